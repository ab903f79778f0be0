// The fixed package parts of a written Word document (content types,
// relationships, settings, font table, running header, page-number footer,
// footnotes) and the page-level pieces of its body (section properties,
// section breaks, code blocks, rules, borders, an inline picture).
// Building a part cannot fail: every outside text is escaped here, and
// characters XML forbids are refused before a document is built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/critic_markup/critic_markup.h"
#include "documents/export/word_templates.h"

namespace qm::exports {

// A review mark on a run: tracked insertion or deletion, or a comment
// anchor (a run with an anchor has an empty text).
struct RunReview {
    enum class Kind : std::uint8_t { None, Insertion, Deletion, CommentRangeStart, CommentRangeEnd, CommentReference };
    Kind kind = Kind::None;
    critic_markup::RevisionTag revision;  // Insertion, Deletion
    std::uint32_t comment_id = 0;         // the comment anchors
    bool operator==(const RunReview&) const = default;
};

// One run of body text. A footnote reference run has an empty text and its
// label until the footnotes are numbered.
struct DocxRun {
    std::string text;
    std::optional<std::string> footnote_label;
    std::optional<std::string> highlight;  // "yellow", "green", "cyan" or "magenta"
    bool bold = false, italic = false, code = false, strike = false, underline = false;
    RunReview review;
    bool operator==(const DocxRun&) const = default;
};

struct NumberedFootnote {
    std::uint32_t id = 0;  // from 1, in order of reference
    std::vector<std::vector<DocxRun>> paragraphs;
};

struct PackageParts {
    bool footer = false, header = false, picture = false;
};

std::string content_types_xml(PackageParts parts);
std::string package_rels_xml();

// Who wrote the document and when ("2025-01-31T08:00:00Z", UTC), shown by
// Word under File → Info.
struct DocumentProperties {
    std::string author;
    std::string created;
};
// Adds the core-properties part, its content type and its package
// relationship to a package's part list (which holds "[Content_Types].xml"
// and "_rels/.rels"); "OOXML 作者包含 XML 1.0 非法字符 …" for an author XML
// cannot hold.
std::expected<void, std::string> add_core_properties(std::vector<std::pair<std::string, std::string>>& parts,
                                                     const DocumentProperties& properties);
std::string document_rels_xml(PackageParts parts);
std::string settings_xml(bool update_fields);
std::string font_table_xml();
// One centred 9 pt paragraph per line, a grey rule under the last one.
std::string header_xml_from_lines(const std::vector<std::string>& lines);
// before_page, PAGE, after_page and, with include_total, before_total,
// NUMPAGES, after_total; the runs take the presentation's footer style.
std::string footer_xml(const PageNumberStyle& page_number, const PresentationStyle* presentation);
// The separators and then each footnote, in the body role's fonts at 9 pt.
std::string footnotes_xml(const std::vector<NumberedFootnote>& footnotes, std::string_view east_asia,
                          std::string_view ascii);

// A whole footnotes part of plain-text entries (ascending ids) in the body
// fonts of the plain report look; for a tracked-changes revision that adds
// footnotes to an existing file.
std::string build_footnotes_part(const std::vector<std::pair<std::uint32_t, std::string>>& entries);
// The text the runs of an XML fragment show: w:t text, w:tab as a tab,
// w:br and w:cr as a line feed; deleted text (w:delText) shows nothing.
std::string fragment_text(std::string_view xml);

// Relationship ids the writer gives the optional parts.
inline constexpr std::string_view kHeaderRelId = "rId4";
inline constexpr std::string_view kFooterRelId = "rId5";
inline constexpr std::string_view kPictureRelId = "rId6";

// The page size and margins of the template, with the given header and
// footer references.
std::string section_properties_xml(const WordTemplate& word_template, std::optional<std::string_view> header_rel_id,
                                   std::optional<std::string_view> footer_rel_id);
// Ends a section (a new page follows); that section has no header or footer.
std::string section_break_paragraph(const WordTemplate& word_template);
// A grey-shaded paragraph, lines kept apart by line breaks.
std::string code_block_paragraph(std::string_view text);
// A paragraph drawn as a horizontal rule.
std::string rule_paragraph();
// The border elements of those of top, left, bottom, right named in the
// comma-separated `sides`.
std::string border_elements(std::string_view sides, std::string_view val, std::uint16_t width, std::string_view color);
// A centred inline picture, at 96 dpi and at most 9,777,600 EMU wide;
// `id` tells the pictures of one document apart.
std::string image_paragraph(std::string_view rel_id, std::uint32_t width, std::uint32_t height, std::uint32_t id = 1);

}  // namespace qm::exports
