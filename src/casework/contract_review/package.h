// The package layer under the tracked-changes roads: a .docx read under the
// size and safety limits, the small XML services a revision needs
// (escaping, text runs, byte-range edits, id scans), the comments part and
// its registration, the structural check of every rewritten part, the
// comparison of a revised package with its source, and the ZIP writer.
// Every failure is one Chinese sentence; nothing here writes to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/docx_package/docx_package.h"
#include "documents/docx_package/word_xml.h"

namespace qm::contract_review {

using docx_package::DocxPackage;
using docx_package::DocxPart;

struct XmlEdit {
    std::string xml;
    size_t start = 0;
    size_t end = 0;  // start == end: a pure insertion
};

// A paragraph a revision announced it would change.
struct NamedParagraph {
    std::string part;  // "word/document.xml", "word/header1.xml", ...
    size_t index = 0;
};

std::expected<DocxPackage, std::string> read_docx_package(const std::filesystem::path& path);
std::expected<std::string, std::string> write_docx_package(const std::vector<DocxPart>& parts);
void put_package_entry(std::vector<DocxPart>& parts, std::string_view name, std::string bytes);
std::expected<std::optional<std::string>, std::string> find_comments_part(const std::vector<DocxPart>& parts);

// & < > " ' as entities, for text and attribute values alike.
std::string escape_xml_text(std::string_view text);
// <w:r>{rPr}<w:t xml:space="preserve">{text}</w:t></w:r>; empty for no text.
std::string make_text_run(std::string_view rpr_xml, std::string_view text);
// Applies edits from the end towards the start; an overlap or an offset off
// a character boundary abandons everything.
std::expected<std::string, std::string> apply_xml_edits(std::string_view xml, const std::vector<XmlEdit>& edits);

// The decimal value of the element's `…:id` attribute.
std::optional<std::uint64_t> element_numeric_id(std::string_view element_tag);
std::optional<std::uint64_t> max_numeric_id(std::string_view xml);
std::uint64_t next_comment_id(const std::optional<std::string>& comments_xml, std::string_view document_xml);

struct NewComment {
    std::string body;
    std::uint64_t id = 0;
};
std::string comment_body_paragraphs(std::string_view body);
std::string render_comment_elements(const std::vector<NewComment>& comments, std::string_view escaped_author,
                                    std::string_view date);
std::expected<std::string, std::string> merge_comments_part(const std::optional<std::string>& existing,
                                                            const std::vector<NewComment>& comments,
                                                            std::string_view escaped_author, std::string_view date);
std::expected<void, std::string> register_comments_part(std::vector<DocxPart>& parts);
std::string next_relationship_id(std::string_view rels_xml);

std::expected<void, std::string> check_part_structure(std::string_view part_name, std::string_view xml);

std::string text_outside_paragraphs(std::string_view xml);
std::expected<void, std::string> verify_paragraph_changes(std::string_view label, std::string_view before,
                                                          std::string_view after, const std::vector<size_t>& allowed);
std::expected<void, std::string> verify_revised_package(const std::vector<DocxPart>& before,
                                                        const std::vector<DocxPart>& after,
                                                        std::string_view document_before,
                                                        std::string_view document_after,
                                                        const std::vector<NamedParagraph>& named);

}  // namespace qm::contract_review
