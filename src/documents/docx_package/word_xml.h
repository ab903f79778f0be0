// Word XML read as text: elements found by scanning for their tags, so that
// every result is a byte span into the text a writer can later splice at.
// Nothing here builds a document tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::docx_package {

// [start, end) in bytes.
struct XmlSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const XmlSpan&) const = default;
};

// The next element named `name` (qualified, such as "w:p") whose tag starts
// at or after `from`: "<" + name followed by white space, "/" or ">", up to
// the ">" ending a self-closing tag or past the first "</" + name + ">".
// Same-named nesting is not balanced; XML comments are not skipped.
std::optional<XmlSpan> find_xml_element(std::string_view xml, std::string_view name, std::size_t from);

// Every w:p in document order, each search going on from the end of the
// previous paragraph. The index in this list is the paragraph number the
// reading view and the revision tools share.
std::vector<XmlSpan> list_paragraph_ranges(std::string_view xml);

// One w:r of a paragraph.
struct DocxRun {
    // w:t text, a tab per empty w:tab, a line feed per empty w:br; nothing
    // from run properties, w:delText or w:instrText.
    std::string text;
    // The run's first w:rPr element verbatim; empty when it has none.
    std::string rpr_xml;
    // The w:r element within the paragraph's XML.
    std::size_t start = 0;
    std::size_t end = 0;
    // Only run properties, w:t, w:tab and w:br inside.
    bool plain = true;
};

// The runs of one w:p's XML in order, wrapped ones (w:ins, w:hyperlink, ...)
// included. A run whose XML is broken keeps the text read before the break.
std::vector<DocxRun> parse_paragraph_runs(std::string_view paragraph_xml);

// The concatenated run texts of one paragraph.
std::string paragraph_plain_text(std::string_view paragraph_xml);

// Header and footer parts: "header" or "footer" and one or two digits.
enum class StoryPartKind { header, footer };
struct HeaderFooterStem {
    StoryPartKind kind = StoryPartKind::header;
    std::uint32_t number = 0;
};
std::optional<HeaderFooterStem> parse_header_footer_stem(std::string_view stem);
// The stem of "word/" + stem + ".xml" when the stem qualifies.
std::optional<std::string> parse_header_footer_part_name(std::string_view part_name);

}  // namespace qm::docx_package
