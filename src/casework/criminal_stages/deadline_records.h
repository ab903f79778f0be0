// The records a custody deadline is built from before its rows are written:
// the rule that makes a deadline formal, the deadline itself and its binding
// to the custody measure. Each checks itself when built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/records.h"
#include "foundation/core/time.h"

namespace qm::criminal_stages {

enum class FormalDeadlineRuleError : uint8_t {
    MissingVersions = 0,
    UnconfirmedFacts = 1,
};
std::string_view formal_deadline_rule_error_text(FormalDeadlineRuleError e);

// A deadline rule that stands on its versions, its zone and confirmed facts.
class FormalDeadlineRule {
public:
    static std::expected<FormalDeadlineRule, FormalDeadlineRuleError> build(
        std::string rule_version, std::string calendar_version, core::SystemTime due_at, std::string timezone,
        std::vector<case_domain::FactAssertionRecord> facts);

    const std::string& rule_version() const { return rule_version_; }
    const std::string& calendar_version() const { return calendar_version_; }
    core::SystemTime due_at() const { return due_at_; }
    const std::string& timezone() const { return timezone_; }
    const std::vector<case_domain::FactAssertionRecord>& facts() const { return facts_; }

private:
    FormalDeadlineRule() = default;
    std::string rule_version_, calendar_version_;
    core::SystemTime due_at_{};
    std::string timezone_;
    std::vector<case_domain::FactAssertionRecord> facts_;
};

// A deadline of a procedure. It keeps its rule, and is formal, only when the
// procedure and every fact are confirmed and in the procedure's case, the
// rule is complete and rests on the same facts, and the revision is real;
// otherwise the rule is dropped. Building one never fails.
class Deadline {
public:
    static Deadline build(std::string id, const case_domain::ProcedureRecord& procedure,
                          std::vector<case_domain::FactAssertionRecord> facts, std::optional<FormalDeadlineRule> rule,
                          std::string title, int64_t source_revision);

    const std::string& id() const { return id_; }
    const std::string& data_space_id() const { return data_space_id_; }
    const std::string& case_file_id() const { return case_file_id_; }
    const std::string& procedure_id() const { return procedure_id_; }
    const std::vector<case_domain::FactAssertionRecord>& facts() const { return facts_; }
    const std::optional<FormalDeadlineRule>& rule() const { return rule_; }
    const std::string& title() const { return title_; }
    int64_t source_revision() const { return source_revision_; }
    bool formal() const { return formal_; }

private:
    Deadline() = default;
    std::string id_, data_space_id_, case_file_id_, procedure_id_;
    std::vector<case_domain::FactAssertionRecord> facts_;
    std::optional<FormalDeadlineRule> rule_;
    std::string title_;
    int64_t source_revision_ = 0;
    bool formal_ = false;
};

// A deadline bound to a custody measure through the fact it was written
// with: confirmed only when that fact is and the deadline is formal.
class CustodyDeadlineFact {
public:
    static std::expected<CustodyDeadlineFact, case_domain::CriminalDomainError> build(
        std::string binding_id, std::string custody_measure_id, Deadline deadline,
        case_domain::CriminalRecordBinding provenance);

    const std::string& binding_id() const { return binding_id_; }
    const std::string& custody_measure_id() const { return custody_measure_id_; }
    const Deadline& deadline() const { return deadline_; }
    const case_domain::CriminalRecordBinding& provenance() const { return provenance_; }
    case_domain::AssertionStatus assertion_status() const { return assertion_status_; }

private:
    CustodyDeadlineFact(std::string binding_id, std::string custody_measure_id, Deadline deadline,
                        case_domain::CriminalRecordBinding provenance, case_domain::AssertionStatus status)
        : binding_id_(std::move(binding_id)),
          custody_measure_id_(std::move(custody_measure_id)),
          deadline_(std::move(deadline)),
          provenance_(std::move(provenance)),
          assertion_status_(status) {}
    std::string binding_id_, custody_measure_id_;
    Deadline deadline_;
    case_domain::CriminalRecordBinding provenance_;
    case_domain::AssertionStatus assertion_status_;
};

}  // namespace qm::criminal_stages
