// A regulation's full text fetched from the legal-data service, written
// back into the knowledge base as an unreviewed raw note under raw/notes,
// with one line in the base's log.md, so that the next question about that
// law is answered locally.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "law/local_kb/layout.h"

namespace qm::local_kb {

struct RegulationWriteBack {
    std::filesystem::path note_path;
    std::size_t article_count = 0;
};

// None when the answer carries no regulation (no data, content or title);
// only file-system failures are errors (Io). A log.md that is not text is
// never replaced: the write-back then answers Io with the note written.
std::expected<std::optional<RegulationWriteBack>, LocalKbError> ingest_regulation_detail(
    const std::filesystem::path& root, const core::Json& detail,
    const core::Clock& clock = core::system_clock_instance());

// A note captured into a folder of the base ("raw/companies", "raw/notes"):
// a note already saved under the same de-duplication key is found instead of
// written again (`created` false). The note is written pending review, with
// its kind, source label, capture time and the key's SHA-256 in its header.
struct KbNoteCapture {
    std::filesystem::path note_path;
    bool created = false;
};
std::expected<KbNoteCapture, LocalKbError> capture_kb_note(const std::filesystem::path& root,
                                                           std::string_view folder, std::string_view kind,
                                                           std::string_view title, std::string_view body,
                                                           std::string_view source, std::string_view captured_at,
                                                           std::string_view dedup_key);

// `"*/:<>?\|` as "-", blanks collapsed, at most 100 characters, then blanks,
// dots, hyphens and underscores trimmed from both ends; may be empty.
std::string sanitize_note_stem(std::string_view text);
// "~/…" under $HOME, else the path; always with "/".
std::string display_note_path(const std::filesystem::path& root, const std::filesystem::path& path);
// Lines that begin with 第…条 (Chinese numerals or digits before the 条).
std::size_t count_regulation_articles(std::string_view content);

// ---- case judgments answered by the legal-data service

// A text member trimmed; none when missing, not a text or blank.
std::optional<std::string> nonblank_field(const core::Json& object, std::string_view key);
// A "section" entry whose "name" holds one of the words.
bool section_names_contain(const core::Json& record, std::initializer_list<std::string_view> words);
// The judgment holds the court's reasoning and its result.
bool case_has_reasoning_and_result(const core::Json& record);
// The first case record of an answer ("data" as a list or "data"."lst").
const core::Json* first_case_record(const core::Json& answer);
// Exactly one case record, with content, lacking reasoning or result.
bool case_fulltext_fails_quality_gate(const core::Json& answer);

struct CaseNoteWrite {
    std::filesystem::path note_path;
    std::size_t content_chars = 0;
};
// A full judgment as a pending-review note "[元典案例] …" under raw/notes with
// one log.md line per case; none when the gate or a missing field skips it.
std::expected<std::optional<CaseNoteWrite>, LocalKbError> promote_case_note(
    const std::filesystem::path& root, const core::Json& answer,
    const core::Clock& clock = core::system_clock_instance());

// ---- the Markdown note of a detail answer in the legal-data cache

struct DetailNote {
    std::string kind, id, name, content;  // kind: 法规, 法条 or 案例
};
// "\r", "\n" and spaces as "_", "/" as "／", at most 40 characters.
std::string cache_name_slug(std::string_view text);
// With an answer marked for historical research only, the warning lines first.
std::string apply_historical_note(const core::Json& annotated, std::string content);
// The note of a detail answer of "rh_fg_detail", "rh_ft_detail" or
// "rh_case_details"; none for another tool or without content.
std::optional<DetailNote> detail_note_of(std::string_view service_tool, const core::Json& annotated);
// kind-id_name.md, with "_历史-" and the date for a call with a refer_date.
std::string detail_note_file_name(const DetailNote& note, const core::Json& arguments);
std::string render_detail_note(const DetailNote& note, std::string_view service_tool, std::string_view cached_at);

}  // namespace qm::local_kb
