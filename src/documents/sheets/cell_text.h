// One cell of a workbook as the readers give it, and the one family of
// conversions from a cell to text: the import variant (exact numbers), the
// display variant of the table preview, and the extraction variant of
// material text (tidied onto one line). They differ only in how a
// floating-point number is written and in the final clean-up.
#pragma once

#include <cstdint>
#include <string>

namespace qm::sheets {

struct SpreadsheetCell {
    enum class Kind { Empty, Int, Float, Text, Bool, DateTime, IsoDateTime, IsoDuration, Error };
    Kind kind = Kind::Empty;
    std::int64_t int_value = 0;
    double float_value = 0;  // Float; DateTime as days since the epoch of the workbook
    bool bool_value = false;
    bool date1904 = false;   // DateTime
    std::string text;        // Text, IsoDateTime, IsoDuration
};

// The shortest decimal text that reads back to the same number, never in
// exponent form, an integral value without a fraction; "" when not finite.
std::string shortest_decimal_text(double value);
// Integral values below 1e15 as integers, others to four decimals with the
// trailing zeros dropped; "" when not finite.
std::string spreadsheet_number_text(double value);
// Dates as "%Y-%m-%d", or "%Y-%m-%d %H:%M" when the time is not midnight.
std::string spreadsheet_date_cell_text(const SpreadsheetCell& cell);

// No cell (outside the used range) reads as empty.
std::string spreadsheet_cell_text(const SpreadsheetCell* cell);
inline std::string spreadsheet_cell_text(const SpreadsheetCell& cell) { return spreadsheet_cell_text(&cell); }
std::string spreadsheet_display_cell_text(const SpreadsheetCell& cell);
// Tabs, line breaks and "|" become spaces; the text is trimmed.
std::string spreadsheet_extract_cell_text(const SpreadsheetCell& cell);

}  // namespace qm::sheets
