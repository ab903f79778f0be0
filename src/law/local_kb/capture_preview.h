// Capturing outside material into the knowledge base as a reference note
// under raw/notes, first step: the preview. A web link is fetched and
// parsed, a pasted text or a research note is checked and built; the note
// file is planned (never written) and compared with the notes already
// there; the result waits in memory under a fresh preview id, for at most
// 600 seconds, until a commit takes it once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "law/local_kb/article_page.h"
#include "law/local_kb/layout.h"
#include "law/local_kb/web_fetch.h"

namespace qm::local_kb {

inline constexpr std::size_t kCaptureBodyMaxBytes = 2'097'152;  // 2 MiB; exactly that passes
inline constexpr std::size_t kResearchNoteMaxExcerpts = 60;
inline constexpr std::chrono::seconds kCapturePreviewLifetime{600};
inline constexpr std::size_t kCapturePreviewMaxRecords = 8;
inline constexpr std::uint64_t kCapturePreviewMaxBytes = 16'777'216;  // titles and bodies together

// ---------------------------------------------------------------- input

struct CaptureLinkInput {
    std::string url;
};
struct CapturePasteInput {
    std::string title;
    std::string body;
    std::optional<std::string> source_name, author, url, published_at;
};
struct ResearchNoteExcerptInput {
    enum class Kind { law, kb, case_ } kind = Kind::law;
    std::string law_name, article_number, article_suffix;  // law
    std::optional<std::string> effective_date;             // law
    std::string relative_path;                             // kb
    std::string title;                                     // kb (optional there), case
    std::optional<std::string> case_number;                // case
    bool has_title = false;                                // kb: a title was given
};
struct ResearchNoteInput {
    std::string title, question;
    std::optional<std::string> stance, region, time_point, answer;
    std::vector<ResearchNoteExcerptInput> excerpts;
};
using KbCaptureInput = std::variant<CaptureLinkInput, CapturePasteInput, ResearchNoteInput>;

// The `input` argument, or the reason it is malformed (a serde-style text).
std::expected<KbCaptureInput, std::string> decode_kb_capture_input(const core::Json& value);

// ---------------------------------------------------------------- checks

// "unsupported" or "blocked_address", or none.
std::optional<std::string> validate_capture_link(std::string_view trimmed_link);
// "title_required", "body_too_large", "binary_body" or "unsupported", or none.
std::optional<std::string> validate_capture_paste(const CapturePasteInput& paste);
// "title_required", "question_required", "too_many_excerpts", "body_too_large",
// "binary_body" or "excerpt_invalid", or none.
std::optional<std::string> validate_research_note_input(const ResearchNoteInput& input);

// ---------------------------------------------------------------- research notes

struct ResearchNoteExcerpt {
    ResearchNoteExcerptInput::Kind kind = ResearchNoteExcerptInput::Kind::law;
    std::string law_name, article_number, article_suffix;
    std::optional<std::string> effective_date;
    std::optional<std::string> body;  // the article text, once the law source gave it
    std::string relative_path;
    std::string title;
    std::optional<std::string> case_number;
};
struct ResearchNote {
    std::string title, question;
    std::vector<ResearchNoteExcerpt> excerpts;
    std::string created_at;  // RFC 3339, whole seconds, local offset
    std::optional<std::string> stance, region, time_point, answer;
};

std::string capture_timestamp_now(const core::Clock& clock = core::system_clock_instance());
ResearchNoteExcerpt build_research_note_excerpt(const ResearchNoteExcerptInput& input);
ResearchNote build_research_note(const ResearchNoteInput& input, std::string created_at);
// The law excerpts' texts from the chosen law source; unchanged when none opens.
ResearchNote fill_research_note_law_bodies(ResearchNote note);
std::string render_research_note_body(const ResearchNote& note);
WebArticleCapture research_note_article(const ResearchNote& note);

// ---------------------------------------------------------------- pastes

// Status too_short when the normalised body is empty.
WebArticleCapture article_from_pasted_text(std::string_view title, std::string_view body,
                                           const std::optional<std::string>& source_name,
                                           const std::optional<std::string>& url,
                                           const std::optional<std::string>& published_at);

// ---------------------------------------------------------------- planning

struct KbNotePlan {
    std::filesystem::path absolute_path;
    std::string relative_path;  // from the root, "/" separators
    std::size_t content_chars = 0;
    bool in_library = false;
};
// The value of `key` in a note's "---" header, quotes around it removed.
std::optional<std::string> note_header_value(std::string_view text, std::string_view key);
// Plans the note in raw/notes: never writes. A notes folder that is a link is refused.
std::expected<KbNotePlan, LocalKbError> plan_capture_note(const std::filesystem::path& root,
                                                          const WebArticleCapture& capture);
std::expected<KbNotePlan, LocalKbError> plan_kb_note_file(const std::filesystem::path& folder,
                                                          const WebArticleCapture& capture);

// ---------------------------------------------------------------- the preview store

struct StagedCapture {
    std::string preview_id;
    std::filesystem::path kb_root;
    std::string source_url;  // the link, a paste's URL; empty for research notes
    WebArticleCapture article;
    std::string author;
    std::optional<ResearchNote> research_note;
    core::SteadyTime staged_at{};
    std::uint64_t size = 0;  // bytes of title plus body
};
struct CapturePreviewStore {
    std::vector<StagedCapture> records;  // oldest first
};
using CapturePreviewGuard = std::unique_lock<std::mutex>;
enum class TakeCaptureFailure { expired, not_found };

// The one process-wide store's lock; the store itself through `capture_preview_store`.
CapturePreviewGuard lock_capture_preview_store();
CapturePreviewStore& capture_preview_store(const CapturePreviewGuard& guard);
void store_capture_preview(const CapturePreviewGuard& guard, StagedCapture record, core::SteadyTime now);
// Removes the record whatever its age; answers it only while it is fresh.
std::expected<StagedCapture, TakeCaptureFailure> take_capture_preview(const CapturePreviewGuard& guard,
                                                                      std::string_view preview_id,
                                                                      core::SteadyTime now);

// ---------------------------------------------------------------- the preview

// The first 300 characters, white-space runs as one blank, none at the ends.
std::string capture_excerpt(std::string_view body);
// Logs "[kb_capture] code=…" and answers the code.
std::string capture_failure_code(std::string_view code);
// The same for a failed blocking step: kb_path_unsafe for a root or path
// refusal, io_error for anything else.
std::string capture_failure_code_of(const LocalKbError& error);
// Plans the note, stages the capture, answers the preview record (or a code).
std::expected<core::Json, std::string> finish_capture_preview(
    const KbLayout& layout, std::string_view source_url, const WebArticleCapture& article, std::string_view author,
    std::optional<ResearchNote> note, const core::Clock& clock = core::system_clock_instance());

// The command's work: the preview record, or a failure code (already logged).
std::expected<core::Json, std::string> preview_kb_capture(const KbCaptureInput& input,
                                                          const WebFetchNetwork& network = {},
                                                          const core::CancelToken& cancel = core::CancelToken::never());

}  // namespace qm::local_kb
