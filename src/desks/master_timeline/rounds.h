// The rounds the lawyer answers: opening a run over the case's material
// texts (round 1, passed over for a single material), the time-span round
// (passed over when the dates do not spread), the loading of the picked
// materials into the run's sentences with the gate against too broad a
// selection, and the step runner that applies one answer to the round a run
// waits on (style, parts and emphasis included).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desks/master_timeline/run_state.h"

namespace qm::master_timeline {

// More candidate sentences than this send the lawyer back to round 1.
inline constexpr std::size_t kScopeLimit = 800;

std::expected<RunState, std::string> start_run(const std::filesystem::path& base, std::string_view case_file_id,
                                               std::vector<MaterialFile> materials);
void reset_to_materials_round(RunState& run);
void after_materials_picked(RunState& run);
void load_picked_materials(RunState& run);

struct SpanDecision {
    bool needed = false;
    std::string message;
};
SpanDecision spans_round_needed(std::size_t bucket_count, std::int64_t date_total);
std::pair<std::vector<Json>, std::string> span_candidates(const std::vector<Json>& candidates,
                                                          const std::vector<std::int64_t>& picked_ids);

std::expected<std::vector<std::int64_t>, std::string> parse_picked_ids(const std::vector<std::string>& tokens,
                                                                       const std::vector<std::int64_t>& all_ids);
std::expected<void, std::string> check_no_injection(const std::optional<Json>& verdicts, const std::optional<Json>& parts,
                                                    const std::optional<Json>& items, bool allow);

// Loads the run, applies the answer to its round and saves it, under the
// run's lock; the saved record or the refusal.
std::expected<RunState, std::string> advance_step(const std::filesystem::path& base, std::string_view run_id,
                                                  const std::vector<std::string>& selected_ids);

}  // namespace qm::master_timeline
