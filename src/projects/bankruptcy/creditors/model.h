// The creditors master table: the table "债权人总表" of a project's Feishu
// Base, one record per creditor. Its 29 columns, their options, the cell
// values that travel to and from the front end, the check that a table has
// the expected columns, the field definitions it is created with, and the
// validation of a row edit.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy::creditors {

using core::Json;

inline constexpr std::string_view kCreditorsTableName = "债权人总表";
inline constexpr std::string_view kSerialColumn = "序号";
inline constexpr std::string_view kNameColumn = "债权人名称";
inline constexpr std::string_view kInitialReviewerColumn = "初审人";
inline constexpr std::string_view kReviewerColumn = "复核人";
inline constexpr std::string_view kBoardIdColumn = "卷宗台 ID";
inline constexpr std::size_t kMaxCreditorTextChars = 20'000;

// The 29 columns in table order.
std::span<const std::string_view> creditor_columns();
bool is_creditor_column(std::string_view name);
bool is_amount_column(std::string_view name);
// The options of a single-select column, in order; none for other columns.
std::optional<std::span<const std::string_view>> column_select_options(std::string_view name);

struct Member {
    std::string id;
    std::string name;
    bool operator==(const Member&) const = default;
};

// One cell: text, number, people, or empty.
using CellValue = std::variant<std::string, double, std::vector<Member>, std::monostate>;
// Ordered by the byte order of the column names.
using CellMap = std::map<std::string, CellValue, std::less<>>;

Json cell_value_json(const CellValue& value);
// A string is text, any number a number, a list of members people, null
// empty; anything else is refused.
std::expected<CellValue, std::string> cell_value_from_json(const Json& json);
Json cell_map_json(const CellMap& cells);
std::expected<CellMap, std::string> cell_map_from_json(const Json& json);

struct CreditorRow {
    std::string id;
    CellMap cells;
    bool mine = false;
    std::optional<bool> initial_reviewer_has_other;  // none: the cell was unreadable
};
Json creditor_row_json(const CreditorRow& row);

struct CreditorsField {
    std::string field_id;
    std::string type;
};

struct CreditorsTableContext {
    std::string base_token;
    std::string table_id;
    std::map<std::string, CreditorsField> fields;
};

bool creditors_schema_complete(const CreditorsTableContext& table);
std::vector<std::string> creditors_missing_columns(const CreditorsTableContext& table);
// From the field-list answer of the command-line tool.
std::expected<CreditorsTableContext, std::string> build_creditors_table_context(std::string base_token,
                                                                               std::string table_id,
                                                                               const Json& field_list);

// The normalised cells of a row edit, or the first refusal.
std::expected<CellMap, std::string> validate_creditor_cells(const CellMap& cells, bool new_row);
// A number for an amount text, null for no amount, or the amount's refusal.
std::expected<CellValue, std::string> amount_cell_value(std::string_view text);
// The JSON object that creates the column's field.
Json creditor_field_definition(std::string_view column);
CellMap insert_new_board_id(CellMap cells);

// Both write one diagnostic line and give back the message.
std::string creditors_validation_error(std::string message);
std::string creditors_boundary_error(std::string_view reason, std::string message);

}  // namespace qm::bankruptcy::creditors
