// The visible conversation of a session, rebuilt from the runtime's own
// session file: the lawyer's questions and the agent's final answers in file
// order, the questions that never reached the runtime merged in by time, and
// the files the agent wrote with its tools listed under the answer of their
// turn, and the page images of a trial print under the answer of its turn
// (or the last entry before the next question). Reading only; an unreadable file gives an empty conversation.
// - `independent_pi_read_transcript` ({sessionId}) answers the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::independent_pi {

inline constexpr std::uint64_t kArtifactSessionBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kArtifactSessionLines = 100'000;

struct TranscriptImage {
    std::string data_base64, mime_type;
};
struct FailedSendView {
    std::string id, reason;
    std::uint32_t image_count = 0;
};
struct ArtifactView {
    std::string path, tool, provenance;
};
struct ArtifactRecord {
    std::string tool_call_id, tool, path, provenance;
};

struct TranscriptEntry {
    std::optional<std::string> entry_id, run_id;
    std::vector<core::Json> detail_citations;
    std::vector<ArtifactView> artifacts;
    std::optional<std::string> artifact_history_warning;
    std::string role, content;
    std::vector<TranscriptImage> images;
    std::optional<FailedSendView> failed_send;
    // The page images of the turn's last trial print that are still there.
    std::vector<std::string> preview_images;
    std::optional<std::string> timestamp;  // kept for merging, never shown
};
core::Json transcript_entry_json(TranscriptEntry entry);
// Appends the text of transcript_entry_json(entry), written straight from the
// entry: a long conversation is answered without building its value first.
void append_transcript_entry_json(std::string& out, const TranscriptEntry& entry);

// Questions and answers of the file in order; empty for an empty path, an
// unreadable file or one that is not UTF-8.
std::vector<TranscriptEntry> parse_session_transcript(const std::filesystem::path& session_file);

struct FailedSendRow {
    std::string id, content, failure_reason, created_at;
    std::int64_t image_count = 0;
};
// Rows in (created_at, id) order go in front of the first entry that is
// strictly later; the rest at the end.
std::vector<TranscriptEntry> merge_failed_sends(std::vector<TranscriptEntry> entries,
                                                const std::vector<FailedSendRow>& rows);

// Files the runtime's own tools wrote in the working folder, as the session
// file shows them.
std::vector<ArtifactRecord> scan_session_tool_artifacts(std::string_view bytes, const std::filesystem::path& cwd);
// Entry id of the final answer of each turn to the files of that turn.
std::map<std::string, std::vector<ArtifactView>> map_answer_artifacts(std::string_view bytes,
                                                                      const std::vector<ArtifactRecord>& records);

void register_transcript_commands(commands::CommandTable& table);

}  // namespace qm::independent_pi
