// A read-only preview of a spreadsheet held in memory: every sheet of an
// .xlsx or .xls workbook as a grid of cell texts, at most 2000 rows of 100
// cells per sheet. Nothing is written or kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "commands/command_table.h"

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

// What an .xlsx may unpack to. A workbook is a zip of XML parts; a small file
// can declare (or inflate to) gigabytes, so every part is checked against
// its declared size and cut off while it is inflated.
struct SpreadsheetUnpackLimits {
    std::uint64_t max_part_bytes = 256ull << 20;
    std::uint64_t max_total_bytes = 1ull << 30;  // all parts read, each counted once
    // An .xls reader sets aside room for every cell a sheet declares, so a
    // tiny file declaring vast sheets would take gigabytes: the sum of the
    // declared sheet sizes is checked first.
    std::uint64_t max_xls_declared_cells = 8'388'608;
};

// One cell as the readers give it.
struct SpreadsheetCell {
    enum class Kind { Empty, Int, Float, Text, Bool, DateTime, IsoText, Error };
    Kind kind = Kind::Empty;
    std::int64_t int_value = 0;
    double float_value = 0;  // Float; DateTime as days since the epoch of the workbook
    bool bool_value = false;
    bool date1904 = false;   // DateTime
    std::string text;        // Text, IsoText
};

// Numbers in plain decimal form, text as stored, booleans as TRUE/FALSE,
// dates as "%Y-%m-%d" or "%Y-%m-%d %H:%M", errors and empty cells as "".
std::string spreadsheet_cell_text(const SpreadsheetCell& cell);

std::expected<SpreadsheetPreview, core::TextError> preview_spreadsheet_bytes(
    std::string_view bytes, std::string_view filename, const SpreadsheetUnpackLimits& limits = {});

// {"sheets": [{"name", "rows", "truncated"}], "warnings": [...]}
Json spreadsheet_preview_json(const SpreadsheetPreview& preview);

// spreadsheet_preview_from_bytes_v5.
void register_spreadsheet_preview_commands(CommandTable& table);

}  // namespace qm::previews
