// A read-only preview of a spreadsheet held in memory: every sheet of an
// .xlsx or .xls workbook as a grid of cell texts, at most 2000 rows of 100
// cells per sheet. Nothing is written or kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/commands/command_table.h"
#include "documents/sheets/xlsx_reader.h"

namespace qm::previews {

using core::Json;

using commands::CommandTable;

inline constexpr std::uint64_t kSpreadsheetPreviewMaxBytes = 20'971'520;
inline constexpr std::size_t kPreviewMaxRows = 2000;
inline constexpr std::size_t kPreviewMaxCells = 100;

struct PreviewSheet {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    bool truncated = false;
};

struct SpreadsheetPreview {
    std::vector<PreviewSheet> sheets;
    std::vector<std::string> warnings;
};

using sheets::SpreadsheetUnpackLimits;

std::expected<SpreadsheetPreview, core::TextError> preview_spreadsheet_bytes(
    std::string_view bytes, std::string_view filename, const SpreadsheetUnpackLimits& limits = {});

// {"sheets": [{"name", "rows", "truncated"}], "warnings": [...]}
Json spreadsheet_preview_json(const SpreadsheetPreview& preview);

// spreadsheet_preview_from_bytes_v5.
void register_spreadsheet_preview_commands(CommandTable& table);

}  // namespace qm::previews
