// How the writers recognise the parts of a Chinese legal document in the
// document representation: signature blocks, label/value lines, callout
// and risk styles, table columns, captions and sample text. Pure functions:
// every output format gives a document the same roles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/export_design/design_family.h"
#include "documents/export_design/document_ir.h"

namespace qm::export_design {

struct BlockRange {
    size_t first = 0;
    size_t end = 0;  // exclusive
    bool operator==(const BlockRange&) const = default;
};

// At the first colon of either kind: the trimmed texts before and after it.
std::optional<std::pair<std::string, std::string>> split_label_value(std::string_view text);
// The lines of the paragraphs before the first heading (at most 20 blocks),
// trimmed, empty lines dropped.
std::vector<std::string> leading_paragraph_lines(const IrBlocks& blocks);
bool looks_like_signature(std::string_view text);
// A closing rule followed by one to four short signature-like paragraphs.
std::optional<BlockRange> trailing_signature_block(const DesignSpec& design, const IrBlocks& blocks);

enum class ClosingKind { salutation, annex, other };

struct HeadingNumbering {
    bool demote = false;
    uint8_t level = 1;
    bool operator==(const HeadingNumbering&) const = default;
};

struct TocEntry {
    std::string text;
    size_t block_index = 0;
    uint8_t level = 1;  // 1..3
    bool operator==(const TocEntry&) const = default;
};

// The document kind the design was built for: its own, or the one its
// layout family stands for.
std::optional<LegalDocumentType> effective_document_kind(const DesignSpec& design);

ClosingKind closing_line_kind(std::string_view text);
bool is_closing_heading(const DesignSpec& design, std::string_view heading);
bool is_annex_heading(std::string_view text);
bool is_annex_title(const IrBlock& block);
bool is_signature_block_line(std::string_view text, std::optional<LegalDocumentType> kind);
// "落款", "当事人", "标题 1" or "正文"; none outside the legal document kinds.
std::optional<std::string> paragraph_role(const DesignSpec& design, const IrBlocks& blocks, size_t index);
HeadingNumbering heading_numbering_level(const DesignSpec& design, uint8_t level, std::string_view text);
std::optional<TocEntry> toc_entry_for_block(const DesignSpec& design, const IrBlocks& blocks, size_t index);
bool is_table_like_block(const DesignSpec& design, const IrBlock& block);
bool is_signature_table(const DesignSpec& design, const std::vector<IrInlines>& header, size_t row_count);
bool title_is_letter_like(std::string_view title, std::string_view kind_name);
bool is_chinese_numeral_char(char32_t c);
std::string leading_numeral_run(std::string_view text);

bool is_party_line(std::string_view text);
bool is_party_label_line(std::string_view text);
bool is_date_line(std::string_view text);
bool is_signature_date_line(std::string_view text);
bool is_signature_line(std::string_view text);

std::string title_style_name(const DesignSpec& design);
// "risk_high", "risk_mid" or "risk_low" for 高, 中, 低.
std::optional<std::string> risk_level_style(std::string_view text);
// (label style, body style) of a callout.
std::pair<std::string, std::string> block_label_styles(const DesignSpec& design, std::string_view label);
std::optional<CalloutBlockSpec> callout_spec_for_label(const DesignSpec& design, std::string_view label);

std::optional<std::vector<ColumnDef>> find_table_columns(const DesignSpec& design,
                                                         const std::vector<std::string>& header);
// "center" or "left".
std::string table_column_alignment(std::string_view header, size_t column,
                                   const std::vector<std::vector<std::string>>& rows);
bool is_info_label(std::string_view text);
bool is_label_value_table(const std::vector<IrInlines>& header, const std::vector<std::vector<IrInlines>>& rows);

bool is_table_caption(std::string_view text);
bool is_source_line(std::string_view text);
bool is_book_title_line(std::string_view text);
bool is_bold_only_paragraph(const IrBlock& block);
bool is_sample_text(std::string_view text);
std::string drop_sample_text(bool sample, std::string_view text);

std::optional<std::pair<std::string, std::string>> split_leading_number(std::string_view text);
std::vector<std::string> split_chars_into_lines(std::string_view text, size_t n);
bool line_uses_multiple(const LineSpec& line);

}  // namespace qm::export_design
