// The host's own checks of a contract's figures, run before the model sees
// the contract: amounts in figures against the same amounts in capital
// numerals, price tables recomputed row by row and against their total
// row, and the stated contract total against the price table's total.
// Pure functions of the parsed contract; they never fail: a doubtful case
// gives no item, or an item that says why it was left unchecked.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "casework/contract_review/amounts.h"
#include "casework/contract_review/document.h"
#include "foundation/core/json.h"

namespace qm::contract_review {

struct HostCheck {
    std::string kind;  // amount_pair, total_vs_table, table_row, table_total, skipped_*
    std::optional<std::uint64_t> paragraph_index;
    std::string anchor_text;
    std::string location;
    std::string formula;  // empty for skipped items
    std::string note;
    bool operator==(const HostCheck&) const = default;
};

struct HostChecks {
    std::string summary;
    std::vector<HostCheck> items;
    // Blank summary and no items.
    bool empty() const;
    bool operator==(const HostChecks&) const = default;
};

core::Json host_checks_to_json(const HostChecks& checks);

// ---- excerpts and labels shared by every check and the review run

// White space collapsed to single spaces, "|<>#" turned into their
// full-width forms, cut to `max_chars` characters with "…".
std::string clean_anchor_text(std::string_view text, size_t max_chars);
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars);
// White space collapsed, cut to 120 characters.
std::string collapse_whitespace_excerpt(std::string_view text);
// "第十二条" when the paragraph names its clause, else "第{index+1}段".
std::string clause_location_label(std::string_view text, size_t paragraph_index);

// ---- price tables

enum class ColumnKind { other, unit_price, quantity, amount, net_amount, tax_amount, tax_rate, gross_amount, subtotal, total };
enum class TaxBasis { excluded, included, unspecified };

struct ColumnClass {
    ColumnKind kind = ColumnKind::other;
    TaxBasis tax_basis = TaxBasis::unspecified;
    __int128 multiplier = 1;
    bool unit_unrecognized = false;
    bool percent = false;
};

struct PriceTableTotal {
    Fen total = 0;
    std::vector<Fen> row_values;
    bool has_tax_columns = false;
};

struct PriceTableCheck {
    std::vector<HostCheck> items;
    std::set<size_t> table_paragraphs;
    size_t checked_tables = 0;
    size_t checked_rows = 0;
    size_t price_tables = 0;
    std::vector<PriceTableTotal> table_totals;
};

ColumnClass classify_header_cell(std::string_view header_text);
std::string normalize_cell_text(std::string_view cell_text);
std::optional<Fen> parse_cell_fen(std::string_view cell_text, __int128 multiplier);
std::optional<ScaledDecimal> parse_rate_cell(std::string_view cell_text, bool percent_header);
PriceTableCheck check_price_tables(const std::vector<ContractParagraph>& paragraphs,
                                   const std::vector<ContractTable>& tables, size_t limit);

// ---- the whole check

HostChecks run_host_checks(const ContractDocument& document);

}  // namespace qm::contract_review
