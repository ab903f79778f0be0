// The creditors table as an .xlsx workbook of four sheets: the full table
// and the claim filing register, the service address list and the claim
// review sheet cut from it. Headers bold and wrapped, text columns as text,
// amounts as "#,##0.00", panes frozen right of 债权人名称 and below the
// header, an autofilter over the rows.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "projects/bankruptcy/creditors/model.h"

namespace qm::bankruptcy::creditors {

inline constexpr std::string_view kDifferenceColumn = "不予确认之申报与确认债权差额";

// The workbook file's bytes, in the order of the rows given.
std::expected<std::string, std::string> build_creditors_workbook(const std::vector<CellMap>& rows);

}  // namespace qm::bankruptcy::creditors
