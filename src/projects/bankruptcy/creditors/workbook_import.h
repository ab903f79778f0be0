// Reading a creditors workbook (.xlsx) into the rows an import would add:
// the sheet "总表" or the first, a header row among the first five rows,
// the table's columns by header text, rows de-duplicated by (序号, 债权人名称)
// against the table and within the file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/creditors/model.h"

namespace qm::bankruptcy::creditors {

inline constexpr std::size_t kMaxCreditorsWorkbookBytes = 20'971'520;
inline constexpr std::size_t kMaxCreditorRows = 2'000;

struct BlankCell {
    std::uint64_t row = 0;  // sheet row number, the first is 1
    std::string field;
    bool operator==(const BlankCell&) const = default;
};

struct CreditorsImportPreview {
    std::vector<CellMap> rows;
    std::vector<std::uint64_t> skipped_rows;
    std::vector<BlankCell> blank_cells;
    std::vector<std::string> ignored_columns;
    std::size_t existing_count = 0;
};
Json creditors_import_preview_json(const CreditorsImportPreview& preview);

// The import key text of a cell already in the table.
std::string existing_key_text(const CellMap& cells, std::string_view column);

std::expected<CreditorsImportPreview, std::string> parse_creditors_workbook(std::string_view bytes,
                                                                           const std::vector<CellMap>& existing);
// The checks that need no table: the workbook's form and every row's cells.
// `command` is the command's full name, for the log line.
std::expected<void, std::string> precheck_creditors_workbook(std::string_view bytes, std::string_view command);

}  // namespace qm::bankruptcy::creditors
