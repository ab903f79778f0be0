// What a turn may later prove about the legal sources its answer cites: the
// turn's run identity in the agent store, the receipts of legal-data tool
// results, and the seal file written once when the turn succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/paths.h"
#include "tools/citation_preview/legal_data_run.h"
#include "law/citation_receipts/citation_receipts.h"

namespace qm::db {
class V5Database;
}

namespace qm::independent_pi {

inline constexpr std::size_t kSealedSourceCap = 60;
inline constexpr std::size_t kSealedSourceBytes = 1'048'576;

struct CitationSource {
    std::string tool, tool_call_id;
    citation_receipts::DetailCitation citation;
    std::string body;
};
struct BoundMessage {
    std::string entry_id, content_hash;
};

// The citation state of one turn; every member under `mu`.
struct RunCitationState {
    std::mutex mu;
    std::vector<CitationSource> sources;
    std::set<std::string> excluded_targets;
    std::vector<BoundMessage> bound_entries;
    bool bound = false;
    // The assistant entries the session file held when the run began. Not
    // taken: the file was there but could not be read, and the run's answer
    // is never bound.
    std::set<std::string> baseline;
    bool baseline_taken = false;
};

// The durable agent session and running agent run a turn's legal-data
// calls are recorded under.
struct IndependentRunIdentity {
    std::string run_id, session_id, principal_id, data_space_id, capability_snapshot_id;
    std::string binding_key;  // "independent-pi:" + session id
    std::shared_ptr<RunCitationState> citations = std::make_shared<RunCitationState>();
    // One legal-data call of the run at a time.
    std::shared_ptr<std::mutex> call_lock = std::make_shared<std::mutex>();
};
struct RunModelCapability {
    std::string provider_id, model_id;
    bool supports_images = false;
    std::uint64_t context_window = 0;  // 0: unknown (frozen as 32768)
};
// The turn's identity on the one legal-data run routine, or
// "无法为本轮建立运行身份（{step}）" (the failure logged with its step).
std::expected<IndependentRunIdentity, std::string> establish_yuandian_run_identity(const db::V5Database& database,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view session_id,
                                                                                   std::string_view run_id,
                                                                                   const RunModelCapability& model);

// The identity of a message turn that is not a bankruptcy task's: none
// without the program's database or data folders ("本机数据库状态不可用",
// logged as skipped). On success the answers `session_file` already holds
// become the citation baseline: a missing file gives an empty one, a file
// that cannot be read leaves it untaken.
std::expected<IndependentRunIdentity, std::string> establish_turn_run_identity(const db::V5Database* database,
                                                                               const base::V5Paths* paths,
                                                                               std::string_view data_space_id,
                                                                               std::string_view session_id,
                                                                               std::string_view run_id,
                                                                               const RunModelCapability& model,
                                                                               std::string_view session_file);
// The baseline as the run's line handler checks the answer against it;
// none when it was not taken.
std::optional<std::set<std::string>> citation_baseline_of(RunCitationState& state);
// Keeps the entries the line handler bound after `done` as the answer to
// seal; an empty list binds nothing.
void bind_answer_entries(RunCitationState& state, const std::vector<std::pair<std::string, std::string>>& entries);

// A legal-data result's receipt, kept when it is what the host derives
// from the same result.
void register_cite_receipt(RunCitationState& state, std::string_view tool, std::string_view tool_call_id,
                           std::string_view result_text);

using SealRecord = citation_preview::CitationSealPlan;
// <v5>/independent-citations/<session>/<run>.json; "引用身份无效" unless
// both ids are UUIDs.
std::expected<std::filesystem::path, std::string> independent_citation_seal_path(const base::V5Paths& paths,
                                                                                 std::string_view session_id,
                                                                                 std::string_view run_id);
// None when the answer was not bound or nothing is left to seal. A seal is
// written once: an existing seal file is never replaced.
std::expected<std::optional<SealRecord>, std::string> seal_run_citations(RunCitationState& state,
                                                                         const base::V5Paths& paths,
                                                                         std::string_view session_id,
                                                                         std::string_view data_space_id,
                                                                         std::string_view run_id);
// Called with the temporary file once it is written and flushed, before it
// takes the seal's name; lets a test stop the program at that point.
void set_seal_written_hook_for_tests(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace qm::independent_pi
