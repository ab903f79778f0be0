// The method's rules over a trial-confrontation analysis, run before any
// figure is drawn: claim types and particulars, money claims and their
// breakdown, the procedural station, maturity and stance, the marks of each
// element, the classes of answers, offensive defences and the material base.
#pragma once

#include <string>
#include <vector>

#include "foundation/core/json.h"

namespace qm::trial_confrontation {

struct CheckIssue {
    std::string code;     // "J1", "P1", "K2", ...
    std::string message;  // the sentence shown to the lawyer
    bool operator==(const CheckIssue&) const = default;
};

// Every finding, in the rules' fixed order; any JSON value is accepted.
std::vector<CheckIssue> validate_trial_confrontation_analysis(const core::Json& document);

// The findings' messages joined by "；", as the render command reports them.
std::string join_issue_messages(const std::vector<CheckIssue>& issues);

}  // namespace qm::trial_confrontation
