// What every master-timeline command answers: the view of one run (where it
// stands and, when it waits for the lawyer, the question of its round as a
// chat-like text block and as numbered options), or of a case without a run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desks/master_timeline/run_state.h"

namespace qm::master_timeline {

struct RoundOption {
    std::string id, label;
    std::optional<std::string> detail, hint;
};

struct RoundPrompt {
    std::uint8_t round = 0;
    std::string title;
    std::vector<RoundOption> options;
    bool allow_all = false, allow_ai_decide = false;
};

struct UnfinishedRunSummary {
    std::string run_id, phase, progress, updated_at;
};

struct TimelineRunView {
    std::optional<std::string> run_id, phase;  // null without a run
    std::string case_file_id, progress;
    std::optional<std::string> error;
    std::optional<RoundPrompt> prompt;
    std::vector<std::string> skipped;
    std::optional<std::string> completed_view_id;
    std::vector<UnfinishedRunSummary> unfinished;
};

// The stage a failed run goes back to when it still holds that stage's
// progress; none for any other run.
std::optional<RunPhase> resume_phase(const std::filesystem::path& base, const RunState& run);

std::vector<UnfinishedRunSummary> summaries_of(const std::vector<RunState>& runs);
TimelineRunView build_run_view(const RunState& run, std::vector<UnfinishedRunSummary> summaries);
std::string materials_round_text(const std::vector<Json>& candidates);
std::string spans_round_text(const std::vector<Json>& buckets, std::string_view span_note);
std::string suggest_chart_kind(const Json& part, const std::vector<std::string>& sentences,
                               const std::vector<std::int64_t>& event_ids);

// The view of a case's run (which must belong to the case), or of the case
// alone with its unfinished runs when no run id is given.
std::expected<TimelineRunView, std::string> read_run_view(const std::filesystem::path& base, std::string_view case_id,
                                                          const std::optional<std::string>& run_id);
// Compact JSON, members in their fixed order.
std::string serialize_run_view(const TimelineRunView& view);

}  // namespace qm::master_timeline
