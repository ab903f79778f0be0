// `adversarial_review` of the independent agent: a document on this
// computer, or a text, attacked by a second model in a one-shot review run
// that sees only the brief; the opinion is kept as a Markdown report under
// "产出/对抗审查" and handed back to be weighed point by point.
//
// The model choice, the single-login rule, the temporary folder and the
// answer are the case assistant's review's own (src/cross_review); the run
// itself is the program's managed review runner.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/cross_review/adversarial_review.h"
#include "casework/independent_pi/host_dispatch.h"

namespace qm::independent_pi {

struct IndependentReviewInput {
    std::string goal, stance;
    std::optional<std::string> background;
    std::optional<std::string> target_path, target_text;
    cross_review::ReviewerRole role = cross_review::ReviewerRole::opposing_counsel;
    std::optional<std::string> case_id, model;
};
// Every text trimmed; a missing, non-string or blank value is absent. The
// first failing check's message.
std::expected<IndependentReviewInput, std::string> parse_independent_review_input(const core::Json& arguments);

// The first free report name of a role's finished run in `folder`, created
// new ("{stamp}-{label}.md", then "（2）" … "（199）"); its file name.
std::expected<std::string, std::string> create_review_report_file(const std::filesystem::path& folder,
                                                                  std::string_view stamp, std::string_view label,
                                                                  std::string_view content);

struct ReviewReportFields {
    std::string_view role_label, model_label, time, recorded_brief, opinion;
    uint64_t calls = 0;
};
std::string compose_review_report(const ReviewReportFields& fields);

struct IndependentReviewPorts {
    // The review runner; default: the application's managed one.
    std::function<std::shared_ptr<cross_review::AdversarialReviewRunner>(const IndependentToolContext&)> runner;
    // The settings as they stand; default: the settings file.
    cross_review::ReviewSettingsLoader load_settings;
    // The local file reader (`read_document`); required for a path target.
    // With its description the reviewer may call it too.
    IndependentToolArm read_document;
    std::optional<agent_protocol::PiToolDefinition> read_document_definition;
    // The moment a run finished; default: now.
    std::function<std::time_t()> now;
    // The clock the review's time limit runs on; none: the steady clock.
    const core::Clock* clock = nullptr;
};

IndependentToolOutcome run_independent_adversarial_review(const core::Json& arguments,
                                                          const IndependentToolContext& context,
                                                          const IndependentReviewPorts& ports);

agent_protocol::PiToolDefinition independent_adversarial_review_definition();

bool register_adversarial_review_arm(IndependentToolArms& arms, IndependentReviewPorts ports);

}  // namespace qm::independent_pi
