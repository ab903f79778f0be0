/*
 * Turns one cell into text without keeping any state. The import and display variants each write
 * Float in their own way and send the other kinds to common_text, which passes the date kinds on
 * to spreadsheet_date_cell_text; extraction tidies what the display variant returns. A date held
 * as a serial number goes through calendar arithmetic, while ISO text is checked position by
 * position and cut. Nothing reports an error: numbers and serials that cannot be written give an
 * empty string, and unrecognised ISO text falls back to its first ten characters or to itself.
 */
#include "documents/sheets/cell_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/core/utf8.h"

namespace qm::sheets {

namespace {

using Kind = SpreadsheetCell::Kind;


// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // The shift puts day 0 at 0000-03-01, so a year starts in March and its leap day comes last.
    // For z = 0 this gives era 4, year 369 of that era and day 306, which is 1 January; the
    // March-based year 1969 becomes 1970 in the last step.
    z += 719468;
    // Integer division truncates toward zero, so a negative z is lowered first to get the floor
    // and keep doe within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::string serial_date_text(double serial, bool date1904) {
    // The bound must come before the casts below: converting a double such as 1e300 to an integer
    // is undefined.
    if (!std::isfinite(serial) || std::fabs(serial) > 3e6) return "";
    // Days from 1970-01-01 to the day before each system's day 1; the 1900
    // system counts a 29 February 1900 that never was, so early serials sit
    // one day later.
    std::int64_t epoch = date1904 ? -24107 : (serial < 60 ? -25568 : -25569);
    // With the two 1900 offsets, serials 59 and 60 both read as 1900-02-28 and 61 as 1900-03-01.
    // Rounding down rather than toward zero keeps the time fraction non-negative for negative
    // serials.
    double days = std::floor(serial);
    auto secs = static_cast<std::int64_t>(std::llround((serial - days) * 86400.0));
    // Rounding can fill the whole day: 45658.99999999 gives 86400 seconds, which must become
    // midnight of the next day and not 24:00.
    if (secs >= 86400) {
        days += 1;
        secs -= 86400;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(static_cast<std::int64_t>(days) + epoch, y, m, d);
    if (secs == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, secs / 3600, (secs / 60) % 60);
}

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Does no checking itself: callers run digits over the same range first, and four digits at most
// cannot overflow an int.
int number_at(std::string_view s, std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool valid_date(int y, int m, int d) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes the table; February passes with 29 days here
    // and is settled by the leap rule below.
    if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m != 2 || d <= 28 || leap;
}

// "YYYY-MM-DD" exactly.
bool is_calendar_date(std::string_view s) {
    return s.size() == 10 && digits(s.substr(0, 4)) && s[4] == '-' && digits(s.substr(5, 2)) && s[7] == '-' &&
           digits(s.substr(8, 2)) && valid_date(number_at(s, 0, 4), number_at(s, 5, 2), number_at(s, 8, 2));
}

// "YYYY-MM-DD[T ]HH:MM[:SS[.fff]]" without a zone: the date, and the time
// of day unless it is exactly midnight.
std::optional<std::string> local_datetime_text(std::string_view s) {
    // The length test comes first, since the fixed positions up to 15 are read without further
    // bounds checks.
    if (s.size() < 16 || !is_calendar_date(s.substr(0, 10)) || (s[10] != 'T' && s[10] != ' ')) return std::nullopt;
    if (!digits(s.substr(11, 2)) || s[13] != ':' || !digits(s.substr(14, 2))) return std::nullopt;
    const int hour = number_at(s, 11, 2), minute = number_at(s, 14, 2);
    if (hour > 23 || minute > 59) return std::nullopt;
    bool midnight = hour == 0 && minute == 0;
    std::string_view rest = s.substr(16);
    if (!rest.empty()) {
        // A zone right after the minutes fails here, and one after the seconds fails at the
        // fraction test, so the caller keeps only the date as written.
        if (rest.size() < 3 || rest[0] != ':' || !digits(rest.substr(1, 2)) || number_at(rest, 1, 2) > 59)
            return std::nullopt;
        midnight = midnight && rest.substr(1, 2) == "00";
        rest.remove_prefix(3);
        if (!rest.empty()) {
            if (rest[0] != '.' || !digits(rest.substr(1))) return std::nullopt;
            // The fraction counts too: "00:00:00.5" is not midnight and keeps its "00:00", while
            // "00:00:00.000" leaves the date alone.
            midnight = midnight && rest.substr(1).find_first_not_of('0') == std::string_view::npos;
        }
    }
    const std::string date(s.substr(0, 10));
    if (midnight) return date;
    return date + " " + std::string(s.substr(11, 5));
}

std::string tidy(std::string s) {
    // Replacing before trimming lets a "|" at either end disappear. Each character becomes one
    // space, so runs are not merged, and the four are ASCII and never part of a longer UTF-8
    // sequence.
    for (auto& c : s)
        if (c == '\t' || c == '\r' || c == '\n' || c == '|') c = ' ';
    return std::string(core::trim_unicode_whitespace(s));
}

// The kinds on which the three variants agree; floats are left to the caller.
std::string common_text(const SpreadsheetCell& cell) {
    switch (cell.kind) {
        case Kind::Int: return fmt::format("{}", cell.int_value);
        case Kind::Text: return cell.text;
        case Kind::Bool: return cell.bool_value ? "TRUE" : "FALSE";
        case Kind::DateTime:
        case Kind::IsoDateTime:
        case Kind::IsoDuration: return spreadsheet_date_cell_text(cell);
        case Kind::Float:
        case Kind::Empty:
        case Kind::Error: return "";
    }
    return "";
}

}  // namespace

std::string shortest_decimal_text(double value) {
    if (!std::isfinite(value)) return {};
    // Fixed notation needs 309 digits for the largest doubles and some 330 characters for the
    // smallest, so 400 is enough.
    std::vector<char> buf(400);
    const auto done = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (done.ec != std::errc()) return {};
    std::string out(buf.data(), done.ptr);
    if (out == "-0") out = "0";
    return out;
}

std::string spreadsheet_number_text(double v) {
    if (!std::isfinite(v)) return "";
    // The bound keeps the cast in range, and the cast also turns -0.0 into 0.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
    std::string s = fmt::format("{:.4f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The point stops the loop above, so "1000000000000000.0000" loses only its decimals. A small
    // negative such as -0.00001 is down to "-0" here, hence the next check.
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

std::string spreadsheet_date_cell_text(const SpreadsheetCell& cell) {
    if (cell.kind == Kind::DateTime) return serial_date_text(cell.float_value, cell.date1904);
    if (cell.kind != Kind::IsoDateTime && cell.kind != Kind::IsoDuration) return "";
    const std::string_view t = core::trim_unicode_whitespace(cell.text);
    if (cell.kind == Kind::IsoDateTime) {
        if (auto local = local_datetime_text(t)) return *local;
        if (is_calendar_date(t)) return std::string(t);
    }
    // Text like "2024-03-05T10:00:00Z" keeps its date with no conversion between zones; "10:30:00"
    // is too short and stays whole.
    if (t.size() >= 10 && t[4] == '-') return std::string(t.substr(0, 10));
    return std::string(t);
}

std::string spreadsheet_cell_text(const SpreadsheetCell* cell) {
    if (cell == nullptr) return "";
    if (cell->kind == Kind::Float) return shortest_decimal_text(cell->float_value);
    return common_text(*cell);
}

std::string spreadsheet_display_cell_text(const SpreadsheetCell& cell) {
    if (cell.kind == Kind::Float) return spreadsheet_number_text(cell.float_value);
    return common_text(cell);
}

std::string spreadsheet_extract_cell_text(const SpreadsheetCell& cell) {
    return tidy(spreadsheet_display_cell_text(cell));
}

}  // namespace qm::sheets
