// The seal of a run's cited legal sources: the row written in the
// transaction that ends the run, and the checks a cited source passes each
// time it is shown again (the run, the sealed file, its checksum, the calls
// that returned each source, the message that cites it).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/native.h"
#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "casework/independent_pi/citations.h"

namespace qm::db {
class Connection;
class V5Database;
}  // namespace qm::db

namespace qm::independent_pi {

inline constexpr std::uintmax_t kTranscriptLineLimit = 16u * 1024 * 1024;

using citation_preview::count_matching_citation_invocations;

// Ends a run in one write transaction: the seal row when there is one (only
// for a completed run whose every source has its call), the run's open
// legal-data calls marked unknown, the run moved to `final_state`.
std::expected<void, std::string> finalize_independent_run_citations(const db::V5Database& database,
                                                                    std::string_view run_id,
                                                                    std::string_view final_state,
                                                                    const std::optional<SealRecord>& plan);
// Called inside that transaction once everything is written, before it
// commits; lets a test stop the program at that point.
void set_run_end_pending_hook_for_tests(std::function<void()> hook);

struct VerifiedSource {
    std::string tool, tool_call_id, target_id, label, body;
    bool historical = false;
    core::Json citation;  // the receipt as sealed
};
struct VerifiedManifest {
    std::vector<VerifiedSource> sources;
    std::vector<BoundMessage> messages;
};
// The sealed manifest of a run after every check, or the first failing
// check's text.
std::expected<VerifiedManifest, std::string> load_verified_citation_manifest(const db::V5Database& database,
                                                                             const base::V5Paths& paths,
                                                                             std::string_view data_space_id,
                                                                             std::string_view session_id,
                                                                             std::string_view run_id);

// Entry id to the current text of every assistant message of a session
// file; a line over 16 MiB is only classified, never loaded.
std::expected<std::map<std::string, std::string>, std::string> read_transcript_assistant_texts(
    const std::filesystem::path& session_file);

// The line rules of that reading, for a reader that has the session's
// lines in memory already: which records are answers (an id seen twice
// among them fails the whole reading with kRepeatedAnswerId), and what a
// line over the limit gives (it fails when it is an answer or
// cannot be classified; `offset` is where the line starts in the file).
inline constexpr std::string_view kRepeatedAnswerId = "消息编号重复，引用不可用";
bool is_checked_answer(const agent_protocol::SessionRecord& record);
std::expected<void, std::string> check_oversized_session_line(const std::filesystem::path& session_file,
                                                              std::uintmax_t offset);

struct CitationPreview {
    std::string title, body;
    bool non_current = false;
};
// A cited source of a sealed message, when the message is still as sealed.
std::expected<CitationPreview, std::string> preview_sealed_citation(const VerifiedManifest& manifest,
                                                                    const std::filesystem::path& session_file,
                                                                    std::string_view entry_id,
                                                                    std::string_view target_id);

}  // namespace qm::independent_pi
