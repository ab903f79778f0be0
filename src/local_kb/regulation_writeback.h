// A regulation's full text fetched from the legal-data service, written
// back into the knowledge base as an unreviewed raw note under raw/notes,
// with one line in the base's log.md, so that the next question about that
// law is answered locally.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"
#include "local_kb/layout.h"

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

// `"*/:<>?\|` as "-", blanks collapsed, at most 100 characters, then blanks,
// dots, hyphens and underscores trimmed from both ends; may be empty.
std::string sanitize_note_stem(std::string_view text);
// "~/…" under $HOME, else the path; always with "/".
std::string display_note_path(const std::filesystem::path& root, const std::filesystem::path& path);
// Lines that begin with 第…条 (Chinese numerals or digits before the 条).
std::size_t count_regulation_articles(std::string_view content);

}  // namespace qm::local_kb
