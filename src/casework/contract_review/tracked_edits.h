// The tracked-changes engine: small, independent edits applied to a Word
// document held in memory. Each edit names a paragraph and a piece of its
// wording; it may replace or delete that wording, hang a comment on it and
// attach a footnote after it. Tracked, every text change is a Word revision
// under the given author; untracked, the text is changed directly and only
// comments and footnotes are marked. An edit that cannot be placed is
// carried out in a reduced form or left out, with a note; only an unusable
// package or a rewritten part that fails its check refuses the whole call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/contract_review/package.h"
#include "foundation/core/time.h"

namespace qm::contract_review {

struct TrackedEdit {
    std::string anchor_text;
    // None: no text change; blank: delete the anchor; else the new words.
    std::optional<std::string> replacement;
    std::optional<std::string> comment;
    // None, empty or "body": word/document.xml; else "header1", "footer2", ...
    std::optional<std::string> part;
    std::optional<std::string> footnote;
    std::size_t paragraph_index = 0;
};

struct TrackedEditsOutcome {
    std::string bytes;
    std::vector<std::string> skipped, degraded;
    std::vector<NamedParagraph> named_paragraphs;
    std::uint64_t inline_count = 0, comment_count = 0, footnote_count = 0, layered_count = 0;
};

// The same on a package already opened (`open_docx_package`).
std::expected<TrackedEditsOutcome, std::string> apply_tracked_edits(docx_package::DocxPackage package,
                                                                    const std::vector<TrackedEdit>& edits,
                                                                    std::string_view author, bool track_changes,
                                                                    const core::Clock& clock = core::system_clock_instance());
std::expected<TrackedEditsOutcome, std::string> apply_tracked_edits(std::string_view docx_bytes,
                                                                    const std::vector<TrackedEdit>& edits,
                                                                    std::string_view author, bool track_changes,
                                                                    const core::Clock& clock = core::system_clock_instance());

// The story part a name gives ("header" or "footer" and one or two digits).
std::optional<docx_package::HeaderFooterStem> parse_story_part_name(std::string_view name);
// The story part name of an entry "word/{name}.xml", when it is one.
std::optional<std::string> story_part_of_entry(std::string_view entry_name);

// The body of the whole-paragraph comment an unplaceable change becomes.
std::string degraded_comment_text(std::string_view anchor, std::string_view replacement, std::string_view comment);

// Footnotes: the first free id (1 without a footnotes part), and the new
// footnotes added to the package without touching the existing ones.
std::expected<std::int32_t, std::string> next_footnote_id(const std::vector<DocxPart>& parts);
std::expected<void, std::string> merge_footnotes(std::vector<DocxPart>& parts,
                                                 const std::vector<std::pair<std::int32_t, std::string>>& footnotes);
std::expected<void, std::string> register_footnotes_part(std::vector<DocxPart>& parts);

}  // namespace qm::contract_review
