// The contract reader: a Word contract read into numbered paragraphs, runs
// and top-level tables, with byte offsets into the text of
// word/document.xml.
//
// Every `paragraph_index` of a review (risks, host checks, tracked changes,
// comments) is a position in the paragraph list read here: all `w:p`
// elements of the main document in order, table cells and empty
// paragraphs included. The XML is scanned as text, never built into a
// tree, so that writers can splice new XML into exactly the places read.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/docx_package/word_xml.h"

namespace qm::contract_review {

struct ContractParagraph {
    std::vector<std::string> runs;
    size_t index = 0;
    size_t start = 0;  // offset of "<w:p" in document_xml
    size_t end = 0;    // just past the element
    std::string text() const;
};

struct ContractDocument {
    std::vector<ContractParagraph> paragraphs;
    std::string document_xml;
};

struct TableCell {
    std::vector<size_t> paragraph_indices;
    size_t start = 0;
    size_t end = 0;
};

struct ContractTable {
    size_t index = 0;  // ordinal among the top-level tables opened
    size_t start = 0;
    size_t end = 0;
    std::vector<std::vector<TableCell>> rows;
    bool merged_or_nested = false;
};

// Largest word/document.xml inflated; a bigger one is refused rather than
// read into memory.
inline constexpr std::uint64_t kMaxDocumentXmlBytes = 200ull * 1024 * 1024;
// Largest contract file read.
inline constexpr std::uint64_t kMaxContractFileBytes = 50ull * 1024 * 1024;

std::expected<ContractDocument, std::string> read_contract_docx(const std::filesystem::path& path);
std::expected<std::string, std::string> read_document_xml(const std::filesystem::path& path);

// Every `w:p` (docx_package::list_paragraph_ranges) with its runs' text
// (docx_package::parse_paragraph_runs), numbered from 0.
std::vector<ContractParagraph> parse_paragraphs(std::string_view xml);
std::vector<ContractTable> extract_tables(std::string_view document_xml,
                                          const std::vector<ContractParagraph>& paragraphs);
// Each paragraph's trimmed text, empty ones dropped, joined with one space.
std::string table_cell_text(const TableCell& cell, const std::vector<ContractParagraph>& paragraphs);
std::optional<std::string> contract_title(const std::vector<ContractParagraph>& paragraphs);
std::string contract_name_stem(std::string_view name);

}  // namespace qm::contract_review
