/*
 * Checks the three text variants of a cell against one table. Small builders make a cell of one
 * kind with only the fields that kind uses, and the test runs each row through the import, display
 * and extraction conversions in turn. The null pointer is checked apart, because the table holds
 * cells by value.
 */
#include "documents/sheets/cell_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::sheets {
namespace {

using K = SpreadsheetCell::Kind;

// The other builders start from this one, so fields they do not set keep the defaults of
// SpreadsheetCell.
SpreadsheetCell cell(K kind) {
    SpreadsheetCell c;
    c.kind = kind;
    return c;
}
SpreadsheetCell integer(std::int64_t v) {
    SpreadsheetCell c = cell(K::Int);
    c.int_value = v;
    return c;
}
SpreadsheetCell number(double v) {
    SpreadsheetCell c = cell(K::Float);
    c.float_value = v;
    return c;
}
// The serial counts days from the start of the 1900 system unless d1904 is set: 45356 is
// 2024-03-05, and 0 with d1904 is 1904-01-01.
SpreadsheetCell date(double serial, bool d1904 = false) {
    SpreadsheetCell c = cell(K::DateTime);
    c.float_value = serial;
    c.date1904 = d1904;
    return c;
}
// Takes the kind as a parameter because Text, IsoDateTime and IsoDuration all keep their content
// in the text field.
SpreadsheetCell text(K kind, std::string t) {
    SpreadsheetCell c = cell(kind);
    c.text = std::move(t);
    return c;
}
SpreadsheetCell boolean(bool v) {
    SpreadsheetCell c = cell(K::Bool);
    c.bool_value = v;
    return c;
}

// The expected strings stand in the order import, display, extract; a new row must keep it, as the
// rows are filled by position.
struct TextCase {
    SpreadsheetCell cell;
    std::string import, display, extract;
};

TEST(SpreadsheetCellText, ThreeVariants) {
    // The rows sit on the edges of the rules: 0.1 + 0.2 shows exact against four-decimal output,
    // 1e15 is the first value past the integer shortcut, serials 59 and 61 lie on both sides of
    // the 1900 leap day, and 45658.99999999 rounds into the next day. ISO times with a zone expect
    // the date alone.
    const TextCase cases[] = {
        {integer(7), "7", "7", "7"},
        {integer(-42), "-42", "-42", "-42"},
        {number(7.0), "7", "7", "7"},
        {number(-0.0), "0", "0", "0"},
        {number(1234.5), "1234.5", "1234.5", "1234.5"},
        {number(0.1 + 0.2), "0.30000000000000004", "0.3", "0.3"},
        {number(1e15), "1000000000000000", "1000000000000000", "1000000000000000"},
        {number(1e16), "10000000000000000", "10000000000000000", "10000000000000000"},
        {number(999999999999999), "999999999999999", "999999999999999", "999999999999999"},
        {number(2.5), "2.5", "2.5", "2.5"},
        {number(1.0 / 3.0), "0.3333333333333333", "0.3333", "0.3333"},
        {number(1.23456), "1.23456", "1.2346", "1.2346"},
        {number(-1.00001), "-1.00001", "-1", "-1"},
        {number(0.00001), "0.00001", "0", "0"},
        {number(std::nan("")), "", "", ""},
        {number(INFINITY), "", "", ""},
        {text(K::Text, " 原样 "), " 原样 ", " 原样 ", "原样"},
        {text(K::Text, "a|b\nc"), "a|b\nc", "a|b\nc", "a b c"},
        {boolean(true), "TRUE", "TRUE", "TRUE"},
        {boolean(false), "FALSE", "FALSE", "FALSE"},
        {cell(K::Error), "", "", ""},
        {SpreadsheetCell{}, "", "", ""},
        {date(1), "1900-01-01", "1900-01-01", "1900-01-01"},
        {date(59), "1900-02-28", "1900-02-28", "1900-02-28"},
        {date(61), "1900-03-01", "1900-03-01", "1900-03-01"},
        {date(45356), "2024-03-05", "2024-03-05", "2024-03-05"},
        {date(45356 + (9 * 3600 + 30 * 60 + 15) / 86400.0), "2024-03-05 09:30", "2024-03-05 09:30",
         "2024-03-05 09:30"},
        {date(45658.99999999), "2025-01-02", "2025-01-02", "2025-01-02"},
        {date(0, true), "1904-01-01", "1904-01-01", "1904-01-01"},
        {date(1e300), "", "", ""},
        {text(K::IsoDateTime, " 2024-03-05T10:00:00 "), "2024-03-05 10:00", "2024-03-05 10:00", "2024-03-05 10:00"},
        {text(K::IsoDateTime, "2024-03-05 00:00:00"), "2024-03-05", "2024-03-05", "2024-03-05"},
        {text(K::IsoDateTime, "2024-03-05T00:00:00.5"), "2024-03-05 00:00", "2024-03-05 00:00", "2024-03-05 00:00"},
        {text(K::IsoDateTime, "2024-03-05T10:00:00Z"), "2024-03-05", "2024-03-05", "2024-03-05"},
        {text(K::IsoDateTime, "2024-03-05T10:00:00+08:00"), "2024-03-05", "2024-03-05", "2024-03-05"},
        {text(K::IsoDateTime, "2024-03-05"), "2024-03-05", "2024-03-05", "2024-03-05"},
        {text(K::IsoDateTime, "10:30:00"), "10:30:00", "10:30:00", "10:30:00"},
        {text(K::IsoDuration, " PT1H "), "PT1H", "PT1H", "PT1H"},
    };
    for (const TextCase& c : cases) {
        // The expected text is printed on failure to tell which row broke, since the loop gives no
        // index.
        EXPECT_EQ(spreadsheet_cell_text(c.cell), c.import) << c.import;
        EXPECT_EQ(spreadsheet_display_cell_text(c.cell), c.display) << c.display;
        EXPECT_EQ(spreadsheet_extract_cell_text(c.cell), c.extract) << c.extract;
    }
    EXPECT_EQ(spreadsheet_cell_text(nullptr), "");
}

}  // namespace
}  // namespace qm::sheets
