// The second model of an adversarial review, run on our runtime: a one-shot
// background run of its own (conversation, session, run), with the review
// model instead of the agent's, only the reviewer's read tools of the case,
// a time limit, and the review text, the model and the number of lookups
// handed back.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/cross_review/adversarial_review.h"
#include "assembly/run_contract/assembly.h"
#include "foundation/settings/agent_model_options.h"

namespace qm::run_contract {

// The configured models of the agent model list, in list order.
std::vector<cross_review::ReviewModelCandidate> review_candidates_of(
    const std::vector<settings::AgentModelOption>& options);

struct ReviewRunnerSources {
    // The agent model list; none: the runtime's catalog with the broker's
    // credentials and the settings' own profiles.
    std::function<std::expected<std::vector<settings::AgentModelOption>, std::string>(credentials::CredentialBroker&)>
        model_options;
};

// The case assistant's `adversarial_review` as a one-shot native run of our
// runtime; the model choices as below.
std::shared_ptr<cross_review::AdversarialReviewRunner> native_review_runner(
    std::shared_ptr<const AssemblyContext> context, ReviewRunnerSources sources = {});

// A runner whose reviews go through `context` as the slow lines do.
std::shared_ptr<cross_review::AdversarialReviewRunner> slow_line_review_runner(
    std::shared_ptr<const AssemblyContext> context, ReviewRunnerSources sources = {});

}  // namespace qm::run_contract
