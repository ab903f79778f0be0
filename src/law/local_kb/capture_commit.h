// Capturing outside material, second step: the commit. A staged preview is
// taken once by its id and written as a note under raw/notes (a web article
// or a pasted text as a reference-opinion note, a research note with its
// question, answer and excerpts). A note already there, by name or by its
// content digest, is answered instead of written; nothing is replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "law/local_kb/capture_preview.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

// raw/notes under the root through the path gate; need not exist. A notes
// folder that is a link is refused (PathEscape "raw/notes").
std::expected<std::filesystem::path, LocalKbError> resolve_kb_notes_dir(const std::filesystem::path& root);

// A text as a JSON string literal; invalid UTF-8 as "".
std::string json_quote(std::string_view text);

// The file text of a reference-opinion note: its "---" header, title, the
// source lines and the body. `fetched_at` is RFC 3339 text.
std::string render_web_article_note(std::string_view url, const WebArticleCapture& article, std::string_view author,
                                    std::string_view fetched_at);
// The file text of a research note, its article built from the note.
std::string render_research_note_file(const ResearchNote& note, const WebArticleCapture& article);

struct KbNoteWritten {
    std::string relative_path;  // from the root, "/" separators
    bool already_existed = false;
};
// Both create the note (never replace one) at the place `plan_kb_note_file`
// gives; a note found there by name or digest is answered, not written.
std::expected<KbNoteWritten, LocalKbError> write_web_article_note(const std::filesystem::path& notes_folder,
                                                                  std::string_view url, const WebArticleCapture& article,
                                                                  std::string_view author,
                                                                  const core::Clock& clock = core::system_clock_instance());
std::expected<KbNoteWritten, LocalKbError> write_research_note_file(const std::filesystem::path& notes_folder,
                                                                    const ResearchNote& note);

struct KbCaptureCommitResult {
    std::string code;  // "ok" or "already_exists"
    std::string relative_path;
    core::Json to_json() const;
};
// The blocking write of a taken preview, under the knowledge base's write lock.
std::expected<KbCaptureCommitResult, LocalKbError> write_staged_capture(
    const KbLayout& layout, StagedCapture staged, const core::Clock& clock = core::system_clock_instance());

// True unless both roots resolve and name the same folder.
bool kb_root_changed(const std::filesystem::path& current, const std::filesystem::path& staged);

// The command's work: the commit record, or a failure code (already logged):
// not_found, expired, kb_not_configured, kb_changed, kb_path_unsafe, io_error, internal.
std::expected<core::Json, std::string> commit_v5_kb_capture(std::string_view preview_id,
                                                            const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::local_kb
