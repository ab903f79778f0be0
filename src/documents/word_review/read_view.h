// The reading view the agent revises by: the body as numbered paragraphs
// ("[#3]"), table cells labelled with their table, row and cell, pending
// tracked changes marked, then the headers and footers. Paragraph numbers
// are the positions in list_paragraph_ranges of word/document.xml, from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/docx_package/docx_package.h"
#include "documents/docx_package/word_xml.h"

namespace qm::word_review {

// At most this many characters of body lines in one view.
inline constexpr std::size_t kReadViewCharacters = 50000;
// Paragraphs listed per header or footer part.
inline constexpr std::size_t kStoryPartParagraphs = 50;

// A header or footer part with its text.
struct StoryPart {
    std::string stem;  // "header2"
    std::uint32_t number = 0;
    docx_package::StoryPartKind kind = docx_package::StoryPartKind::header;
    std::string name;  // "word/header2.xml"
    std::string xml;
};
// The package's header and footer parts whose bytes are UTF-8: headers
// before footers, then by number, then by stem.
std::vector<StoryPart> list_story_parts(const docx_package::DocxPackage& package);
// "页眉 header2" / "页脚 footer1".
std::string story_part_title(const StoryPart& part);

// The view from paragraph `start` on, at most `limit` paragraphs when given;
// or the package opener's message unchanged.
std::expected<std::string, std::string> render_docx_read_view(const std::filesystem::path& path, std::size_t start,
                                                               std::optional<std::size_t> limit);

// The paragraph number of the empty cell right of the cell whose text is
// `label`, or a message for the agent naming what to do instead.
std::expected<std::size_t, std::string> find_label_cell_paragraph(std::string_view document_xml, std::string_view label);

// White space removed everywhere, then trailing ":" and "：".
std::string normalize_cell_label(std::string_view label);
// The fragment holds another w:tbl after its first character.
bool contains_nested_table(std::string_view fragment);
// An insertion, deletion or move outside the paragraph's properties.
bool paragraph_has_tracked_changes(std::string_view paragraph_xml);

}  // namespace qm::word_review
