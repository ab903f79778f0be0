/*
 * Turns the bytes of an .xls or .xlsx file into small grids of display text, one per sheet, and
 * serves them as JSON through a command. For .xlsx, ZipParts inflates parts and XmlStream drives a
 * handler for each; relationships, shared strings and styles must be read before the sheets, whose
 * cells refer to them by index. For .xls, the declared size is checked before FreeXL opens a
 * temporary copy. Both readers measure a sheet's used range with Bounds, then fill a clipped
 * Window. A sheet that fails becomes a warning while the others go on.
 */
#include "previews/spreadsheet_preview.h"

#include <expat.h>
#include <freexl.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/utf8.h"

namespace qm::previews {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

using Cell = SpreadsheetCell;

std::unexpected<core::TextError> fail(std::string text) { return std::unexpected(core::TextError{std::move(text)}); }

// ---------------------------------------------------------------- dates

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves the origin from 1970-01-01 to 0000-03-01. With years starting in March the leap day is
    // the last day of a year, so month lengths need no leap case.
    z += 719468;
    // A 400-year era has 146097 days. Subtracting 146096 first makes the division round down for
    // negative day counts too, which keeps doe between 0 and 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. For 1970-01-01, doe is 135080 in era 4:
    // (135080 - 92 + 3 - 0) / 365 gives year 369 of the era, that is 1969 counted from March.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on have 153 days, which this linear formula reproduces. In the same
    // example doy is 306, so mp is 1532 / 153 = 10 and the day is 306 - 306 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February.
    // Those two belong to the next civil year, hence the increment below, which turns 1969 into
    // 1970.
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// Turns a spreadsheet serial, whole days plus a fraction of a day, into "YYYY-MM-DD" or
// "YYYY-MM-DD HH:MM". In the 1900 system 45292.5 is day 45292 - 25569 = 19723 since 1970 and half
// a day: "2024-01-01 12:00".
std::string serial_date_text(double serial, bool date1904) {
    // NaN, infinities and absurdly large serials become blank text; the bound also keeps the
    // integer conversions below well in range.
    if (!std::isfinite(serial) || std::fabs(serial) > 3e6) return "";
    // Days from 1970-01-01 to the day before each system's day 1; the 1900
    // system counts a 29 February 1900 that never was, so early serials sit
    // one day later.
    std::int64_t epoch = date1904 ? -24107 : (serial < 60 ? -25568 : -25569);
    double days = std::floor(serial);
    auto secs = static_cast<std::int64_t>(std::llround((serial - days) * 86400.0));
    // Rounding can reach a full day: 0.999999 of a day is 86399.9 seconds and rounds to 86400.
    // That carries into the next date instead of printing hour 24.
    if (secs >= 86400) {
        days += 1;
        secs -= 86400;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(static_cast<std::int64_t>(days) + epoch, y, m, d);
    // A serial without a time part prints the date alone. Otherwise hours and minutes are shown
    // and leftover seconds are dropped.
    if (secs == 0) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, secs / 3600, (secs / 60) % 60);
}

// Prints a number as a reader expects it: 3.0 as "3", 2.5 as "2.5", 3.14159 as "3.1416". At most
// four decimals survive.
std::string float_text(double v) {
    if (!std::isfinite(v)) return "";
    // Below 1e15 a double holds whole numbers exactly and the cast fits 64 bits; larger whole
    // values take the decimal path, where the zeros and the dot are stripped.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
    std::string s = fmt::format("{:.4f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The zeros stop at the dot, so a value that rounded to a whole number still ends in one here.
    if (!s.empty() && s.back() == '.') s.pop_back();
    // A tiny negative such as -0.00001 prints as "-0.0000" and is stripped to "-0"; the sign is
    // dropped.
    if (s == "-0") s = "0";
    return s;
}

// ---------------------------------------------------------------- XML events

constexpr char kNsSep = '\x01';

// The parser hands over names as namespace URI, separator, local name. Keeping only the last part
// makes matching independent of the prefix or namespace a producer chose.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto pos = n.rfind(kNsSep);
    return pos == std::string_view::npos ? n : n.substr(pos + 1);
}

// Expat passes attributes as name, value, name, value, ending in a null name. Returns the first
// one whose local name fits, or null when it is absent. The pointer is the parser's, so handlers
// copy the value within the callback.
const char* attr(const char** attrs, std::string_view want) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (local_name(attrs[i]) == want) return attrs[i + 1];
    }
    return nullptr;
}

// What a part's reader implements. Names arrive without their namespace, and the text of one
// element may come in several calls, so implementations append rather than assign.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const char** attrs) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view) {}
    // True once the handler has seen all it needs; the rest is not parsed.
    virtual bool finished() const { return false; }
};

// Feeds a part to a handler piece by piece. Document type declarations
// (and with them entity definitions) never occur in workbook parts and are
// refused, which also shuts out entity expansion bombs.
class XmlStream {
public:
    // The parser keeps `this` as its user data, so the object must stay where it was built;
    // copying is deleted below. The handler is held by reference and has to outlive the stream.
    explicit XmlStream(XmlHandler& handler) : parser_(XML_ParserCreateNS(nullptr, kNsSep)), handler_(handler) {
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(
            parser_,
            [](void* self, const XML_Char* name, const XML_Char** attrs) {
                auto* me = static_cast<XmlStream*>(self);
                me->handler_.start(local_name(name), attrs);
                // done_ is set before stopping because a stopped parser reports an error from
                // XML_Parse; feed() tells an intended stop from broken XML by this flag.
                if (me->handler_.finished() && !me->done_) {
                    me->done_ = true;
                    XML_StopParser(me->parser_, XML_FALSE);
                }
            },
            [](void* self, const XML_Char* name) { static_cast<XmlStream*>(self)->handler_.end(local_name(name)); });
        XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* s, int len) {
            static_cast<XmlStream*>(self)->handler_.text(std::string_view(s, static_cast<std::size_t>(len)));
        });
        XML_SetStartDoctypeDeclHandler(parser_, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                                   int) {
            // Works like the early stop: the flag goes up first, and feed() turns the resulting
            // parse error into the message about document types.
            auto* me = static_cast<XmlStream*>(self);
            me->doctype_ = true;
            XML_StopParser(me->parser_, XML_FALSE);
        });
    }
    ~XmlStream() { XML_ParserFree(parser_); }
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;

    // False when the handler has finished early and wants no more.
    std::expected<bool, std::string> feed(const char* data, std::size_t len, bool last) {
        // The loop also runs for an empty last piece: expat needs one closing call to notice a
        // document that ends in the middle of an element.
        while (len > 0 || last) {
            // XML_Parse takes an int length, so a large buffer goes in pieces of at most 1 MiB.
            const int piece = static_cast<int>(std::min<std::size_t>(len, 1 << 20));
            // Only the piece that uses up the rest of the last buffer may be marked final; an
            // earlier mark would end the document too soon.
            const bool final_piece = last && static_cast<std::size_t>(piece) == len;
            if (XML_Parse(parser_, data, piece, final_piece ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                // The handler's own stop is checked before the error cases, since it arrives as a
                // failed parse as well.
                if (done_) return false;
                if (doctype_) return std::unexpected(std::string("XML 含文档类型声明，不予读取"));
                return std::unexpected(fmt::format("XML 格式错误（第 {} 行）：{}", XML_GetCurrentLineNumber(parser_),
                                                   XML_ErrorString(XML_GetErrorCode(parser_))));
            }
            data += piece;
            len -= static_cast<std::size_t>(piece);
            if (final_piece) break;
        }
        return true;
    }

private:
    XML_Parser parser_;
    XmlHandler& handler_;
    bool doctype_ = false;
    bool done_ = false;
};

// ---------------------------------------------------------------- the zip of parts

class ZipParts {
public:
    // Opens the archive over the caller's bytes. The 0 tells libzip not to take ownership of the
    // buffer, so `bytes` has to stay alive as long as the returned object.
    static std::expected<ZipParts, std::string> open(std::string_view bytes, const SpreadsheetUnpackLimits& limits) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (src == nullptr) {
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            return std::unexpected(text);
        }
        zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
        // The source passes to the archive only when opening succeeds; on failure it still belongs
        // to this function and is freed here, after the error text has been copied.
        if (za == nullptr) {
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            zip_source_free(src);
            return std::unexpected(text);
        }
        zip_error_fini(&error);
        return ZipParts(za, limits);
    }
    // Empties the moved-from handle so that exactly one object discards the archive.
    ZipParts(ZipParts&& o) noexcept
        : za_(std::exchange(o.za_, nullptr)), limits_(o.limits_), used_(o.used_), counted_(std::move(o.counted_)) {}
    // The archive is only read, so it is discarded rather than closed; nothing is written back.
    ~ZipParts() {
        if (za_ != nullptr) zip_discard(za_);
    }

    bool has(const std::string& name) const { return locate(name) >= 0; }

    // Inflates the part into `sink`, piece by piece, never past its declared
    // size or the limits; `sink` answers false to stop early.
    template <class Sink>
    std::expected<void, std::string> stream(const std::string& name, Sink&& sink) {
        // The order matters: the size is checked against the limits before the entry is opened and
        // a byte of it is inflated.
        const zip_int64_t index = locate(name);
        if (index < 0) return std::unexpected("找不到 " + name);
        zip_stat_t st;
        zip_stat_init(&st);
        // An entry without a recorded size is refused, because the limits here and the running
        // check in the loop both rest on that size.
        if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            return std::unexpected(name + " 的大小无法读取");
        }
        const std::uint64_t declared = st.size;
        if (declared > limits_.max_part_bytes) {
            return std::unexpected(fmt::format("{} 解压后 {} 字节，超过单个部件 {} 字节的上限", name, declared,
                                               limits_.max_part_bytes));
        }
        // A sheet is streamed twice, once to measure and once to fill; remembering its name keeps
        // the second pass from being charged to the total again.
        const bool first_time = counted_.insert(name).second;
        if (first_time && used_ + declared > limits_.max_total_bytes) {
            return std::unexpected(fmt::format("解压总量超过 {} 字节的上限", limits_.max_total_bytes));
        }
        if (first_time) used_ += declared;

        zip_file_t* zf = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
        if (zf == nullptr) return std::unexpected(name + "：" + zip_strerror(za_));
        // The buffer is larger than a small part's declared size, so an excess shows up: for 100
        // declared bytes it holds min(101, 1048576) + 1 = 102. Large parts go through about 1 MiB
        // at a time.
        std::string buf(std::min<std::uint64_t>(declared + 1, 1 << 20) + 1, '\0');
        std::uint64_t got = 0;
        std::expected<void, std::string> result;
        for (;;) {
            const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
            if (n < 0) {
                result = std::unexpected(name + "：" + zip_file_strerror(zf));
                break;
            }
            got += static_cast<std::uint64_t>(n);
            // A part that inflates past what it declared is forged.
            if (got > declared) {
                result = std::unexpected(name + " 解压后超过其声明的大小");
                break;
            }
            // The read that returns 0 bytes is passed on as well, with the last flag set, so that
            // an XML parser can check that its document is complete.
            auto more = sink(buf.data(), static_cast<std::size_t>(n), n == 0);
            if (!more) {
                result = std::unexpected(std::move(more.error()));
                break;
            }
            // An early stop by the sink is a success: `result` still holds its default, non-error
            // value.
            if (!*more) break;
            if (n == 0) break;
        }
        zip_fclose(zf);
        return result;
    }

    // Joins the two halves: stream() inflates, XmlStream::feed() parses, and a false from feed()
    // ends the inflating early. The results are left in the handler.
    std::expected<void, std::string> parse(const std::string& name, XmlHandler& handler) {
        XmlStream xml(handler);
        return stream(name, [&](const char* data, std::size_t len, bool last) { return xml.feed(data, len, last); });
    }

private:
    ZipParts(zip_t* za, const SpreadsheetUnpackLimits& limits) : za_(za), limits_(limits) {}
    // Tries the exact name first and falls back to one that ignores case, so an exact match wins
    // when both exist. A negative result means not found.
    zip_int64_t locate(const std::string& name) const {
        zip_int64_t i = zip_name_locate(za_, name.c_str(), 0);
        if (i < 0) i = zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE);
        return i;
    }

    zip_t* za_;
    SpreadsheetUnpackLimits limits_;
    std::uint64_t used_ = 0;
    std::set<std::string> counted_;
};

// ---------------------------------------------------------------- workbook parts

std::string join_part(std::string_view dir, std::string_view target) {
    // Resolves a relationship target to an archive name. A leading '/' starts at the package root;
    // otherwise the target is relative to `dir`, which carries its trailing slash. "xl/" with
    // "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and "xl/" with "../a.xml" gives
    // "a.xml".
    std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                   : std::string(dir) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        const std::size_t slash = joined.find('/', start);
        const std::string seg = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A ".." with nothing left to remove is ignored, so a target cannot climb above the
        // package root.
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Keeps the trailing slash so that callers can append a name directly; a part at the root gives
// "".
std::string dir_of(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

struct Relationship {
    std::string type, target;
};

// Collects a relationships part by id. An entry lacking an id or a target is skipped, a missing
// type becomes "", and a repeated id keeps the last entry.
class RelsHandler : public XmlHandler {
public:
    std::map<std::string, Relationship> by_id;
    void start(std::string_view name, const char** attrs) override {
        if (name != "Relationship") return;
        const char* id = attr(attrs, "Id");
        const char* target = attr(attrs, "Target");
        const char* type = attr(attrs, "Type");
        if (id && target) by_id[id] = {type ? type : "", target};
    }
    void end(std::string_view) override {}
};

// A sheet is named in the workbook, but its part is found only through rel_id in the workbook's
// relationships.
struct SheetRef {
    std::string name, rel_id;
};

// Gathers the sheets in workbook order, which becomes the order of the preview, and the date
// system that applies to the whole workbook.
class WorkbookHandler : public XmlHandler {
public:
    std::vector<SheetRef> sheets;
    bool date1904 = false;
    void start(std::string_view name, const char** attrs) override {
        if (name == "sheet") {
            const char* n = attr(attrs, "name");
            // This is the relationship id, written with a namespace prefix in the file; the
            // separate "sheetId" attribute has a different local name and is not picked up.
            const char* id = attr(attrs, "id");
            // A sheet without a name or id is kept with empty text, so that read_xlsx() can report
            // it in a warning rather than drop it silently.
            sheets.push_back({n ? n : "", id ? id : ""});
        } else if (name == "workbookPr") {
            const char* v = attr(attrs, "date1904");
            date1904 = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
        }
    }
    void end(std::string_view) override {}
};

// Judges a custom number format by its first section: an unquoted, unescaped date or time letter
// makes it a date. "yyyy-mm-dd" and "[h]:mm" are dates; "#,##0.00", "[Red]0" and a letter inside
// quotes are not.
bool is_date_format_code(std::string_view code) {
    if (code == "General" || code == "general") return false;
    bool in_quote = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (in_quote) {
            if (c == '"') in_quote = false;
            continue;
        }
        if (c == '"') {
            in_quote = true;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is literal
        } else if (c == '[') {
            const auto close = code.find(']', i);
            // An unclosed bracket makes the code unreadable, so the number is shown as a number.
            if (close == std::string_view::npos) return false;
            // [h], [mm], [ss]: elapsed time; anything else ([Red], [$-804]) is no date.
            const std::string_view inner = code.substr(i + 1, close - i - 1);
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
            // Jumps to the closing bracket, so that letters in a colour or locale tag, such as the
            // 'd' of [Red], are not taken for date letters.
            i = close;
        } else if (c == ';') {
            break;  // the first section decides
        } else if (code.substr(i, 7) == "General" || code.substr(i, 7) == "general") {
            i += 6;
        } else if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm") {
            return true;
        } else {
            switch (c) {
                // 'm' may mean month or minute; both call for the date formatter, so the two need
                // not be told apart.
                case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y':
                case 'h': case 'H': case 's': case 'S':
                    return true;
                default:
                    break;
            }
        }
    }
    return false;
}

// Built-in formats are referred to by id without a format code in the file, so they are recognised
// by id range. StylesHandler asks here only when the workbook defines no format of its own for the
// id.
bool is_builtin_date_format(unsigned id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Builds a table from a cell's style index to "shown as a date". The number formats are looked up
// as each xf arrives, so they have to come before cellXfs in the part, as they do in the standard
// layout.
class StylesHandler : public XmlHandler {
public:
    std::map<unsigned, bool> custom_is_date;
    std::vector<bool> xf_is_date;
    void start(std::string_view name, const char** attrs) override {
        if (name == "numFmt") {
            const char* id = attr(attrs, "numFmtId");
            const char* code = attr(attrs, "formatCode");
            if (id && code) custom_is_date[static_cast<unsigned>(std::strtoul(id, nullptr, 10))] = is_date_format_code(code);
        } else if (name == "cellXfs") {
            // xf elements also occur in the list of named styles. Counting those would shift the
            // indexes that cells use, so only the ones inside cellXfs are recorded.
            in_cell_xfs_ = true;
        } else if (name == "xf" && in_cell_xfs_) {
            const char* id = attr(attrs, "numFmtId");
            // A missing format id counts as 0, which is outside the built-in date ranges unless
            // the workbook itself defines format 0.
            const unsigned fmt_id = id ? static_cast<unsigned>(std::strtoul(id, nullptr, 10)) : 0;
            const auto it = custom_is_date.find(fmt_id);
            xf_is_date.push_back(it != custom_is_date.end() ? it->second : is_builtin_date_format(fmt_id));
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") in_cell_xfs_ = false;
    }

private:
    bool in_cell_xfs_ = false;
};

// Collects the shared strings in file order, since cells refer to them by position. The text runs
// of one entry are joined, and phonetic guides are left out because they only repeat the reading
// of the text.
class SharedStringsHandler : public XmlHandler {
public:
    std::vector<std::string> strings;
    void start(std::string_view name, const char**) override {
        if (name == "si") {
            in_si_ = true;
            current_.clear();
        } else if (name == "rPh") {
            ++in_phonetic_;
        } else if (name == "t" && in_si_ && in_phonetic_ == 0) {
            in_t_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "si") {
            // An entry is pushed even when it has no text; skipping it would shift the index of
            // those after it.
            strings.push_back(std::move(current_));
            current_.clear();
            in_si_ = false;
        } else if (name == "rPh") {
            --in_phonetic_;
        } else if (name == "t") {
            in_t_ = false;
        }
    }
    // The parser may split one text into several calls, hence the append.
    void text(std::string_view s) override {
        if (in_t_) current_.append(s);
    }

private:
    bool in_si_ = false, in_t_ = false;
    int in_phonetic_ = 0;
    std::string current_;
};

// ---------------------------------------------------------------- a sheet

struct Bounds {
    // While this is false the four edges mean nothing, and height() and width() answer 0.
    bool any = false;
    std::uint64_t min_row = 0, max_row = 0, min_col = 0, max_col = 0;
    // Widens the range to include a zero-based cell. The first cell sets all four edges; otherwise
    // the minimum would stick at the initial 0.
    void add(std::uint64_t r, std::uint64_t c) {
        if (!any) {
            min_row = max_row = r;
            min_col = max_col = c;
            any = true;
            return;
        }
        min_row = std::min(min_row, r);
        max_row = std::max(max_row, r);
        min_col = std::min(min_col, c);
        max_col = std::max(max_col, c);
    }
    // The edges are inclusive, hence the + 1: rows 2 to 4 have height 3.
    std::uint64_t height() const { return any ? max_row - min_row + 1 : 0; }
    std::uint64_t width() const { return any ? max_col - min_col + 1 : 0; }
};

// The grid window of a sheet, filled in a second pass once the used range
// is known.
struct Window {
    // Keeps the full used range, not the clipped one: slot() needs its origin and
    // sheet_from_window() its true size.
    Bounds bounds;
    std::vector<std::vector<std::string>> rows;

    // Allocates no more than the preview limits in either direction, however far apart the used
    // cells lie. Cells that are never written stay "".
    explicit Window(const Bounds& b) : bounds(b) {
        rows.assign(std::min<std::uint64_t>(b.height(), kPreviewMaxRows),
                    std::vector<std::string>(std::min<std::uint64_t>(b.width(), kPreviewMaxCells)));
    }
    // Returns the grid cell for a sheet position, or null when it falls outside the window. With a
    // range starting at row 4, column 2, the cell at row 5, column 2 lands in rows[1][0].
    std::string* slot(std::uint64_t r, std::uint64_t c) {
        if (!bounds.any || r < bounds.min_row || c < bounds.min_col) return nullptr;
        // The comparison above comes first because these unsigned differences would wrap for a
        // cell before the origin.
        const std::uint64_t dr = r - bounds.min_row, dc = c - bounds.min_col;
        if (dr >= rows.size() || dc >= kPreviewMaxCells || (!rows.empty() && dc >= rows[0].size())) return nullptr;
        return &rows[dr][dc];
    }
};

// "AB12" → zero-based row 11, column 27.
bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
    // The outputs are written only on success, so a caller may keep using its own position after a
    // false.
    std::size_t i = 0;
    std::uint64_t c = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        // Letters are base-26 digits from A = 1 to Z = 26, without a zero: "AB" is 1 * 26 + 2 =
        // 28, and column 27 after the final - 1.
        c = c * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        // Tested inside the loop so that a long run of letters is refused before the value could
        // wrap; the digits below are held in check the same way.
        if (c > (1u << 24)) return false;
        ++i;
    }
    std::uint64_t r = 0;
    const std::size_t digits_at = i;
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
        r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        if (r > (1u << 30)) return false;
        ++i;
    }
    // Both parts must be present, nothing may follow, and the row must be at least 1, so "AB",
    // "12", "A0" and "$A$1" are refused.
    if (c == 0 || i == digits_at || i != ref.size() || r == 0) return false;
    row = r - 1;
    col = c - 1;
    return true;
}

// Reads one sheet part in either of two passes: with `bounds` it records where the used cells are,
// with `window` it stores their text. Both passes run the same positioning code, so a cell
// measured at a place is filled at that place.
class SheetHandler : public XmlHandler {
public:
    SheetHandler(const std::vector<std::string>& strings, const std::vector<bool>& xf_is_date, bool date1904,
                 Bounds* bounds, Window* window)
        : strings_(strings), xf_is_date_(xf_is_date), date1904_(date1904), bounds_(bounds), window_(window) {}

    void start(std::string_view name, const char** attrs) override {
        if (name == "sheetData") {
            // Rows and cells count only inside sheetData; the elements before and after it are
            // skipped by the next branch.
            in_data_ = true;
        } else if (!in_data_) {
            return;
        } else if (name == "row") {
            const char* r = attr(attrs, "r");
            const std::uint64_t previous = row_;
            // Row numbers in the file start at 1. A row without a number follows the one before
            // it, and the next line puts it at 0 if it is the first.
            row_ = r ? std::strtoull(r, nullptr, 10) - 1 : row_ + 1;
            if (!r && first_row_) row_ = 0;
            // A row that does not move forward shows that the order cannot be relied on; from then
            // on the early stop is off, because a later row could still belong in the window.
            if (!first_row_ && row_ <= previous) ascending_ = false;
            first_row_ = false;
            // Rows come in order in a well-formed sheet: once past the
            // window, nothing further can land in it.
            if (window_ != nullptr && ascending_ && window_->bounds.any &&
                row_ >= window_->bounds.min_row + window_->rows.size()) {
                finished_ = true;
            }
            // The maximum stands for "no cell yet in this row", so that a first cell without a
            // reference gets column 0 and not 1.
            col_ = std::numeric_limits<std::uint64_t>::max();
        } else if (name == "c") {
            in_cell_ = true;
            // Type, style and collected text are reset for each cell; a leftover value would
            // otherwise show up in the next one.
            type_.clear();
            style_ = 0;
            v_.clear();
            is_.clear();
            has_v_ = has_is_ = false;
            const char* r = attr(attrs, "r");
            std::uint64_t rr = 0, cc = 0;
            // A valid reference sets the row as well as the column. Without one the cell takes the
            // column after its predecessor.
            if (r && parse_cell_ref(r, rr, cc)) {
                row_ = rr;
                col_ = cc;
            } else {
                col_ = col_ == std::numeric_limits<std::uint64_t>::max() ? 0 : col_ + 1;
            }
            if (const char* t = attr(attrs, "t")) type_ = t;
            if (const char* s = attr(attrs, "s")) style_ = std::strtoul(s, nullptr, 10);
        } else if (in_cell_ && name == "v") {
            // Remembering that the element occurred, apart from its text, lets finish_cell() tell
            // an empty value from none.
            in_v_ = has_v_ = true;
        } else if (in_cell_ && name == "is") {
            in_is_ = has_is_ = true;
        } else if (in_is_ && name == "rPh") {
            // Text inside a phonetic guide is skipped here too, as it is for shared strings.
            ++phonetic_;
        } else if (in_is_ && name == "t" && phonetic_ == 0) {
            in_t_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "sheetData") {
            in_data_ = false;
        } else if (name == "v") {
            in_v_ = false;
        } else if (name == "t") {
            in_t_ = false;
        } else if (name == "rPh") {
            if (phonetic_ > 0) --phonetic_;
        } else if (name == "is") {
            in_is_ = false;
        } else if (name == "c" && in_cell_) {
            in_cell_ = false;
            // A cell is judged only at its end, when its type, style and full text are known.
            finish_cell();
        }
    }
    void text(std::string_view s) override {
        if (in_v_) v_.append(s);
        if (in_t_) is_.append(s);
    }
    bool finished() const override { return finished_; }

private:
    // Turns the collected pieces into a typed cell. A cell without a value returns before it is
    // recorded, so one that only carries formatting does not enlarge the used range.
    void finish_cell() {
        Cell cell;
        if (type_ == "s") {
            if (!has_v_) return;
            char* end = nullptr;
            const unsigned long long idx = std::strtoull(v_.c_str(), &end, 10);
            // An index that is unreadable or past the table makes an error cell: it shows as blank
            // but still counts towards the used range.
            if (end == v_.c_str() || idx >= strings_.size()) {
                cell.kind = Cell::Kind::Error;
            } else {
                cell.kind = Cell::Kind::Text;
                cell.text = strings_[idx];
            }
        } else if (type_ == "inlineStr") {
            if (!has_is_) return;
            cell.kind = Cell::Kind::Text;
            cell.text = is_;
        } else if (type_ == "str") {
            if (!has_v_) return;
            cell.kind = Cell::Kind::Text;
            cell.text = v_;
        } else if (type_ == "b") {
            if (!has_v_) return;
            cell.kind = Cell::Kind::Bool;
            cell.bool_value = v_ == "1" || v_ == "true";
        } else if (type_ == "e") {
            if (!has_v_) return;
            cell.kind = Cell::Kind::Error;
        } else if (type_ == "d") {
            if (!has_v_) return;
            // ISO dates stay text, and spreadsheet_cell_text() shortens them later.
            cell.kind = Cell::Kind::IsoText;
            cell.text = v_;
        } else {
            // Numbers, with or without an explicit type, end up here along with unknown types.
            if (!has_v_ || v_.empty()) return;
            char* end = nullptr;
            const double value = std::strtod(v_.c_str(), &end);
            // Nothing could be read as a number, so the raw text is shown instead of a misleading
            // 0.
            if (end == v_.c_str()) {
                cell.kind = Cell::Kind::Text;
                // The file stores dates as plain numbers, so the style is what tells them apart. A
                // style index outside the table means an ordinary number.
                cell.text = v_;
            } else if (style_ < xf_is_date_.size() && xf_is_date_[style_]) {
                cell.kind = Cell::Kind::DateTime;
                cell.float_value = value;
                cell.date1904 = date1904_;
            } else {
                cell.kind = Cell::Kind::Float;
                cell.float_value = value;
            }
        }
        if (bounds_ != nullptr) bounds_->add(row_, col_);
        if (window_ != nullptr) {
            // Cells beyond the preview limits get a null slot and are dropped without being
            // converted to text.
            if (std::string* slot = window_->slot(row_, col_)) *slot = spreadsheet_cell_text(cell);
        }
    }

    // References to tables owned by read_xlsx(), which have to outlive the handler.
    const std::vector<std::string>& strings_;
    const std::vector<bool>& xf_is_date_;
    bool date1904_;
    // One of the two pointers is null in either pass, and neither is owned.
    Bounds* bounds_;
    Window* window_;

    bool in_data_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
    bool has_v_ = false, has_is_ = false, first_row_ = true, ascending_ = true, finished_ = false;
    int phonetic_ = 0;
    // Zero-based position of the current cell. It outlives the cell because the next one may leave
    // out its reference.
    std::uint64_t row_ = 0, col_ = 0;
    std::string type_;
    unsigned long style_ = 0;
    std::string v_, is_;
};

PreviewSheet sheet_from_window(std::string name, Window&& window) {
    PreviewSheet sheet;
    sheet.name = std::move(name);
    // Compares the full used range with the limits, since the stored rows are already cut down to
    // them. A range exactly at the limit is not truncated.
    sheet.truncated = window.bounds.any &&
                      (window.bounds.height() > kPreviewMaxRows || window.bounds.width() > kPreviewMaxCells);
    sheet.rows = std::move(window.rows);
    return sheet;
}

// Damage to the archive, the workbook or its shared tables fails the whole file; trouble in a
// single sheet is only noted as a warning.
std::expected<SpreadsheetPreview, std::string> read_xlsx(std::string_view bytes,
                                                         const SpreadsheetUnpackLimits& limits) {
    ZipParts zip = QM_TRY(ZipParts::open(bytes, limits));

    // The customary location, used unless the package's root relationships name another one.
    std::string workbook_part = "xl/workbook.xml";
    if (zip.has("_rels/.rels")) {
        RelsHandler root;
        QM_TRY(zip.parse("_rels/.rels", root));
        for (const auto& [id, rel] : root.by_id) {
            // Only the end of the type is compared, because the URI before it differs between
            // variants of the format.
            if (rel.type.ends_with("/officeDocument")) workbook_part = join_part("", rel.target);
        }
    }
    if (!zip.has(workbook_part)) return std::unexpected("找不到工作簿 " + workbook_part);
    WorkbookHandler workbook;
    QM_TRY(zip.parse(workbook_part, workbook));

    const std::string dir = dir_of(workbook_part);
    // A part's relationships lie in a "_rels" folder beside it: "xl/workbook.xml" leads to
    // "xl/_rels/workbook.xml.rels".
    const std::string rels_part = dir + "_rels/" + workbook_part.substr(dir.size()) + ".rels";
    RelsHandler rels;
    if (zip.has(rels_part)) QM_TRY(zip.parse(rels_part, rels));
    // Default names next to the workbook, replaced below when the relationships say otherwise.
    std::string strings_part = dir + "sharedStrings.xml", styles_part = dir + "styles.xml";
    for (const auto& [id, rel] : rels.by_id) {
        if (rel.type.ends_with("/sharedStrings")) strings_part = join_part(dir, rel.target);
        if (rel.type.ends_with("/styles")) styles_part = join_part(dir, rel.target);
    }
    SharedStringsHandler strings;
    // Shared strings and styles are optional. Without them the tables stay empty: a string index
    // then gives an error cell, and no cell counts as a date.
    if (zip.has(strings_part)) QM_TRY(zip.parse(strings_part, strings));
    StylesHandler styles;
    if (zip.has(styles_part)) QM_TRY(zip.parse(styles_part, styles));

    SpreadsheetPreview preview;
    for (const SheetRef& ref : workbook.sheets) {
        const auto warn = [&](const std::string& reason) {
            preview.warnings.push_back("工作表「" + ref.name + "」读取失败：" + reason);
        };
        const auto rel = rels.by_id.find(ref.rel_id);
        // Without its relationship the sheet's part cannot be located, so the sheet is named in a
        // warning and the next one is tried.
        if (rel == rels.by_id.end()) {
            warn("工作簿里找不到它的关系 " + ref.rel_id);
            continue;
        }
        const std::string part = join_part(dir, rel->second.target);
        Bounds bounds;
        // First pass: finds the used range without keeping any text, so the memory needed does not
        // depend on how widely the cells are spread.
        SheetHandler measure(strings.strings, styles.xf_is_date, workbook.date1904, &bounds, nullptr);
        if (auto r = zip.parse(part, measure); !r) {
            warn(r.error());
            continue;
        }
        Window window(bounds);
        // A sheet without used cells needs no second pass; it is still listed, with no rows.
        if (bounds.any) {
            // Second pass: inflates and parses the same part again, this time storing text, and
            // may stop once the rows have passed the window.
            SheetHandler fill(strings.strings, styles.xf_is_date, workbook.date1904, nullptr, &window);
            if (auto r = zip.parse(part, fill); !r) {
                warn(r.error());
                continue;
            }
        }
        preview.sheets.push_back(sheet_from_window(ref.name, std::move(window)));
    }
    return preview;
}

// ---------------------------------------------------------------- .xls

std::string freexl_reason(int code) {
    // Puts FreeXL's status codes into words for the user; a code not listed is shown as its
    // number.
    switch (code) {
        case FREEXL_INSUFFICIENT_MEMORY: return "内存不足";
        case FREEXL_INVALID_CFBF_HEADER: return "不是有效的 Excel 97-2003 文件（CFBF 文件头无效）";
        case FREEXL_CFBF_READ_ERROR: case FREEXL_CFBF_SEEK_ERROR: return "文件已损坏（读取失败）";
        case FREEXL_CFBF_INVALID_SIGNATURE: case FREEXL_CFBF_INVALID_SECTOR_SIZE:
        case FREEXL_CFBF_EMPTY_FAT_CHAIN: case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "文件已损坏（CFBF 结构无效）";
        case FREEXL_BIFF_INVALID_BOF: return "工作簿记录无效（BOF）";
        case FREEXL_BIFF_INVALID_SST: return "共享字符串表无效";
        case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "共享字符串序号无效";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "文件里没有工作簿";
        case FREEXL_BIFF_ILLEGAL_SHEET_INDEX: return "工作表序号无效";
        case FREEXL_INVALID_CHARACTER: return "字符编码无效";
        case FREEXL_UNSUPPORTED_CHARSET: return "不支持的字符集";
        case FREEXL_FILE_NOT_FOUND: return "无法读取文件";
        default: return fmt::format("读取失败（代码 {}）", code);
    }
}

// Reads one cell into the type shared with .xlsx, or hands back FreeXL's status code. Types
// without a case leave the cell as it was constructed.
std::expected<Cell, int> xls_cell(const void* handle, unsigned row, unsigned short col) {
    FreeXL_CellValue v;
    const int rc = freexl_get_cell_value(handle, row, col, &v);
    if (rc != FREEXL_OK) return std::unexpected(rc);
    Cell cell;
    switch (v.type) {
        case FREEXL_CELL_INT:
            cell.kind = Cell::Kind::Int;
            cell.int_value = v.value.int_value;
            break;
        case FREEXL_CELL_DOUBLE:
            cell.kind = Cell::Kind::Float;
            cell.float_value = v.value.double_value;
            break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
            cell.kind = Cell::Kind::Text;
            // Copies the text into the cell, so that it no longer depends on the reader's handle;
            // a null pointer becomes "".
            cell.text = v.value.text_value ? v.value.text_value : "";
            break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME: {
            // The reader writes "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS".
            std::string t = v.value.text_value ? v.value.text_value : "";
            // A time on its own gets a date in front so that the same cutting works for it:
            // "08:30:00" ends as "1899-12-31 08:30".
            if (v.type == FREEXL_CELL_TIME) t = "1899-12-31 " + t;
            // Sixteen characters reach to the minutes: "2024-05-01 13:45:10" becomes "2024-05-01
            // 13:45". At exactly midnight only the ten characters of the date are kept, as
            // serial_date_text() does for .xlsx.
            if (t.size() >= 16 && t.substr(10) != " 00:00:00") {
                t = t.substr(0, 16);
            } else {
                t = t.substr(0, std::min<std::size_t>(t.size(), 10));
            }
            // The date is already formatted, so it is stored as text and skips the serial
            // conversion.
            cell.kind = Cell::Kind::Text;
            cell.text = std::move(t);
            break;
        }
        default:
            break;
    }
    return cell;
}

// ---------------------------------------------------------------- .xls size check

std::uint32_t le32(std::string_view b, std::size_t at) {
    // Does not check the range: the caller makes sure that four bytes are there. The step through
    // unsigned char keeps a byte of 0x80 or more from spreading its sign over the upper bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
unsigned le16(std::string_view b, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// The compound file's streams, read just far enough to find the workbook.
class CompoundFile {
public:
    // Marks the end of a sector chain; as a start value it means an empty chain.
    static constexpr std::uint32_t kEnd = 0xFFFFFFFE;

    // Loads the tables in the order they depend on each other: header, list of FAT sectors, FAT,
    // then directory, mini FAT and mini stream, which are chains through that FAT.
    static std::expected<CompoundFile, std::string> open(std::string_view bytes) {
        CompoundFile cf(bytes);
        // The 512 bytes cover the header reads that follow: the last of the 109 sector entries
        // ends at 76 + 4 * 109 = 512.
        if (bytes.size() < 512 || bytes.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
            return std::unexpected(std::string("不是有效的 Excel 97-2003 文件（CFBF 文件头无效）"));
        }
        const unsigned shift = le16(bytes, 0x1E), mini_shift = le16(bytes, 0x20);
        // Accepts shifts 9 and 12 only, that is sectors of 512 or 4096 bytes, and mini sectors of
        // 64 bytes, the size chain() works with.
        if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
        cf.sector_ = std::size_t{1} << shift;
        cf.cutoff_ = le32(bytes, 0x38);
        // The sector list of the FAT: 109 entries in the header, then a chain.
        std::vector<std::uint32_t> fat_sectors;
        const std::uint32_t fat_count = le32(bytes, 0x2C);
        for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(bytes, 0x4C + 4 * i));
        std::uint32_t difat = le32(bytes, 0x44);
        for (std::size_t guard = 0; difat != kEnd && difat != 0xFFFFFFFF && fat_sectors.size() < fat_count; ++guard) {
            // A chain longer than the file has sectors must run in a circle; without this count it
            // could loop on.
            if (guard > cf.sector_count()) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
            const auto sector = cf.sector(difat);
            if (!sector) return std::unexpected(sector.error());
            // The last entry of such a sector points to the next one: with 512 bytes there are 128
            // entries, 127 of them for FAT sectors.
            const std::size_t per = cf.sector_ / 4 - 1;
            for (std::size_t i = 0; i < per && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(*sector, 4 * i));
            difat = le32(*sector, 4 * per);
        }
        for (std::uint32_t s : fat_sectors) {
            const auto sector = cf.sector(s);
            if (!sector) return std::unexpected(sector.error());
            // Joined in order, the FAT sectors form one table in which entry n names the sector
            // that follows sector n.
            for (std::size_t i = 0; i < cf.sector_ / 4; ++i) cf.fat_.push_back(le32(*sector, 4 * i));
        }
        auto dir = cf.chain(le32(bytes, 0x30), cf.fat_, /*mini=*/false);
        if (!dir) return std::unexpected(dir.error());
        cf.dir_ = std::move(*dir);
        // At least one 128-byte entry is needed, because the root entry is read below.
        if (cf.dir_.size() < 128) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
        auto minifat = cf.chain(le32(bytes, 0x3C), cf.fat_, false);
        // A broken mini FAT is not an error yet: only streams below the cutoff use it, and chain()
        // fails for those if entries are missing.
        if (minifat) {
            for (std::size_t i = 0; i + 4 <= minifat->size(); i += 4) cf.minifat_.push_back(le32(*minifat, i));
        }
        // The root entry holds the mini stream.
        auto ministream = cf.chain(le32(cf.dir_, 116), cf.fat_, false);
        if (ministream) cf.ministream_ = std::move(*ministream);
        return cf;
    }

    // The stream of that name (compared without regard to ASCII case).
    std::expected<std::optional<std::string>, std::string> stream(std::string_view want) const {
        // Directory entries are 128 bytes each. An empty optional means that no stream has this
        // name, an error that the stream was found but cannot be read. `want` must be lower-case,
        // since only the stored name is folded.
        for (std::size_t at = 0; at + 128 <= dir_.size(); at += 128) {
            if (dir_[at + 66] != 2) continue;  // not a stream
            // The stored length is in bytes and comes from the file, so it is capped at the 64
            // bytes of the name field.
            const unsigned len = std::min<unsigned>(le16(dir_, at + 64), 64);
            std::string name;
            for (unsigned i = 0; i + 1 < len; i += 2) {
                const unsigned c = le16(dir_, at + i);
                if (c == 0) break;
                // Characters outside ASCII become '?', which is enough to keep them from matching
                // the plain names asked for.
                name.push_back(c < 128 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?');
            }
            if (name != want) continue;
            const std::uint64_t size = le32(dir_, at + 120);
            // Streams smaller than the cutoff are kept in 64-byte units inside the mini stream,
            // with their own table.
            const bool mini = size < cutoff_;
            auto data = chain(le32(dir_, at + 116), mini ? minifat_ : fat_, mini);
            if (!data) return std::unexpected(data.error());
            if (data->size() < size) return std::unexpected(std::string("文件已损坏（读取失败）"));
            // A chain yields whole units, so the padding after the stream's true size is cut off.
            // 1000 bytes, for example, occupy 16 mini sectors or 1024 bytes.
            data->resize(static_cast<std::size_t>(size));
            return std::optional<std::string>(std::move(*data));
        }
        return std::optional<std::string>();
    }

private:
    explicit CompoundFile(std::string_view bytes) : bytes_(bytes) {}
    std::size_t sector_count() const { return bytes_.size() / sector_; }
    std::expected<std::string_view, std::string> sector(std::uint32_t n) const {
        // The header takes up the place of one sector, so sector 0 starts one sector into the
        // file. The 64-bit arithmetic keeps a huge number from wrapping past the range check.
        const std::uint64_t at = (static_cast<std::uint64_t>(n) + 1) * sector_;
        if (at + sector_ > bytes_.size()) return std::unexpected(std::string("文件已损坏（读取失败）"));
        return bytes_.substr(static_cast<std::size_t>(at), sector_);
    }
    // Follows a table from `start` to the end mark and joins the units. The table decides where to
    // go next, `mini` where the data lies: in the mini stream or in the file.
    std::expected<std::string, std::string> chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                                  bool mini) const {
        std::string out;
        const std::size_t unit = mini ? 64 : sector_;
        for (std::uint32_t s = start, steps = 0; s != kEnd; ++steps) {
            // A number outside the table is damage or one of the special marks; more steps than
            // the table has entries means a circle.
            if (s >= table.size() || steps > table.size()) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
            if (mini) {
                // Mini sectors count from the start of the mini stream, without the header offset
                // of ordinary ones.
                const std::uint64_t at = static_cast<std::uint64_t>(s) * unit;
                if (at + unit > ministream_.size()) return std::unexpected(std::string("文件已损坏（读取失败）"));
                out.append(ministream_, static_cast<std::size_t>(at), unit);
            } else {
                const auto sec = sector(s);
                if (!sec) return std::unexpected(sec.error());
                out.append(*sec);
            }
            s = table[s];
        }
        return out;
    }

    // A view of the caller's bytes, which must outlive this object; the tables and streams below
    // are copies.
    std::string_view bytes_;
    std::size_t sector_ = 512;
    std::uint32_t cutoff_ = 4096;
    std::vector<std::uint32_t> fat_, minifat_;
    std::string dir_, ministream_;
};

// The cells the workbook's sheets declare (their DIMENSIONS records).
std::expected<std::uint64_t, std::string> xls_declared_cells(std::string_view bytes) {
    // Adds up rows times columns over the sheets, reading only record headers and dimensions, so
    // that read_xls() can refuse a huge grid before the reader gets the file.
    auto cf = CompoundFile::open(bytes);
    if (!cf) return std::unexpected(cf.error());
    auto stream = cf->stream("workbook");
    if (!stream) return std::unexpected(stream.error());
    if (!*stream) {
        // Older workbooks name the stream "Book", so that is tried when there is no "Workbook".
        stream = cf->stream("book");
        if (!stream) return std::unexpected(stream.error());
    }
    if (!*stream) return std::unexpected(std::string("文件里没有工作簿"));
    const std::string& s = **stream;
    std::uint64_t cells = 0;
    for (std::size_t at = 0; at + 4 <= s.size();) {
        // The stream is a series of records: two bytes of type, two of length, then the content.
        const unsigned type = le16(s, at), len = le16(s, at + 2);
        // A record that runs past the end stops the scan without an error; what has been counted
        // so far is returned.
        if (at + 4 + len > s.size()) break;
        // The longer layout has 32-bit row numbers, the shorter one below 16-bit. The end row and
        // end column are exclusive and count from 0: 1000 and 20 add 20000 cells, even if the
        // first rows are empty.
        if (type == 0x0200 && len >= 14) {
            cells += static_cast<std::uint64_t>(le32(s, at + 8)) * le16(s, at + 14);
        } else if (type == 0x0200 && len >= 10) {
            cells += static_cast<std::uint64_t>(le16(s, at + 6)) * le16(s, at + 10);
        }
        // Moves on by at least the four header bytes, so the scan ends even with records of length
        // 0.
        at += 4 + len;
    }
    return cells;
}

// Owns one file on disk and removes it on destruction. Copying is deleted, as two owners would
// remove the same path.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::expected<void, std::string> write(std::string_view bytes) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string templ = (dir / "quillmark-preview-XXXXXX.xls").string();
        // The 4 is the length of ".xls": mkstemps replaces the six X before that ending.
        const int fd = ::mkstemps(templ.data(), 4);  // owner-only, a fresh name
        if (fd < 0) return std::unexpected(core::IoError::last_os_error().text());
        // Recorded as soon as the file exists, so the destructor removes it even if writing fails.
        path_ = templ;
        auto w = core::write_all_fd(fd, bytes);
        ::close(fd);
        if (!w) return std::unexpected(w.error().text());
        return {};
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::expected<SpreadsheetPreview, std::string> read_xls(std::string_view bytes, const SpreadsheetUnpackLimits& limits) {
    // Runs on the bytes in memory, before anything is written to disk or handed to the reader.
    const std::uint64_t declared = QM_TRY(xls_declared_cells(bytes));
    if (declared > limits.max_xls_declared_cells) {
        return std::unexpected(fmt::format("工作表声明的单元格过多（{} 个，上限 {} 个）", declared,
                                           limits.max_xls_declared_cells));
    }
    // The reader opens files by name only: the bytes go to a private
    // temporary file that is removed again right after.
    TempFile file;
    QM_TRY(file.write(bytes));
    const void* handle = nullptr;
    const int rc = freexl_open(file.path().c_str(), &handle);
    // Declared after `file` and so destroyed before it: the handle is closed first, then the file
    // is removed. It also covers the early returns below.
    struct Closer {
        const void* h;
        ~Closer() {
            if (h) freexl_close(h);
        }
    } closer{handle};
    if (rc != FREEXL_OK) return std::unexpected(freexl_reason(rc));

    unsigned int count = 0;
    if (int r = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count); r != FREEXL_OK) {
        return std::unexpected(freexl_reason(r));
    }
    SpreadsheetPreview preview;
    for (unsigned short index = 0; index < count; ++index) {
        const char* raw_name = nullptr;
        std::string name;
        if (freexl_get_worksheet_name(handle, index, &raw_name) == FREEXL_OK && raw_name) {
            // The name goes into JSON and into warnings, so invalid bytes are replaced first.
            name = core::to_valid_utf8_lossy(raw_name);
        }
        const auto warn = [&](int code) {
            preview.warnings.push_back("工作表「" + name + "」读取失败：" + freexl_reason(code));
        };
        // Dimensions and cell reads refer to the active sheet, so it has to be selected before
        // either.
        if (int r = freexl_select_active_worksheet(handle, index); r != FREEXL_OK) {
            warn(r);
            continue;
        }
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (int r = freexl_worksheet_dimensions(handle, &rows, &cols); r != FREEXL_OK) {
            warn(r);
            continue;
        }
        Bounds bounds;
        int failed = FREEXL_OK;
        // Measures first, as for .xlsx: the sheet's dimensions may include empty borders, which
        // the used range leaves out.
        for (unsigned r = 0; r < rows && failed == FREEXL_OK; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                auto cell = xls_cell(handle, r, c);
                if (!cell) {
                    failed = cell.error();
                    break;
                }
                if (cell->kind != Cell::Kind::Empty) bounds.add(r, c);
            }
        }
        // A cell that cannot be read while measuring drops the whole sheet with a warning, instead
        // of showing part of it.
        if (failed != FREEXL_OK) {
            warn(failed);
            continue;
        }
        Window window(bounds);
        // The window is already clipped to the limits, so its own size bounds the loops; the
        // offsets are added to the first used row and column.
        for (std::size_t dr = 0; dr < window.rows.size(); ++dr) {
            for (std::size_t dc = 0; dc < window.rows[dr].size(); ++dc) {
                auto cell = xls_cell(handle, static_cast<unsigned>(bounds.min_row + dr),
                                     static_cast<unsigned short>(bounds.min_col + dc));
                // An error at this point leaves the slot blank.
                if (cell) window.rows[dr][dc] = spreadsheet_cell_text(*cell);
            }
        }
        preview.sheets.push_back(sheet_from_window(std::move(name), std::move(window)));
    }
    return preview;
}

// The text after the last dot of the last component, lower-cased; none when
// the only dot is the first character.
std::optional<std::string> extension_of(std::string_view filename) {
    // Looking only at the last component keeps a dot in a folder name from counting: "a.b/report"
    // has no extension. "Report.XLSX" gives "xlsx", ".xls" gives none.
    const auto slash = filename.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(last.substr(dot + 1));
    if (!core::is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

}  // namespace

// The one place where cell values become display text, for both file formats. Empty and error
// cells both show as "", so an error is not visible as such in the preview.
std::string spreadsheet_cell_text(const SpreadsheetCell& cell) {
    switch (cell.kind) {
        case Cell::Kind::Int: return fmt::format("{}", cell.int_value);
        case Cell::Kind::Float: return float_text(cell.float_value);
        case Cell::Kind::Text: return cell.text;
        case Cell::Kind::Bool: return cell.bool_value ? "TRUE" : "FALSE";
        case Cell::Kind::DateTime: return serial_date_text(cell.float_value, cell.date1904);
        case Cell::Kind::IsoText: {
            const std::string_view t = core::trim_unicode_whitespace(cell.text);
            // Cuts an ISO date-time to its date: "2024-05-01T13:45:00" becomes "2024-05-01". The
            // length is tested first so that index 4 exists; a bare time such as "08:30:00" is
            // returned whole.
            if (t.size() >= 10 && t[4] == '-') return std::string(t.substr(0, 10));
            return std::string(t);
        }
        case Cell::Kind::Empty:
        case Cell::Kind::Error: return "";
    }
    return "";
}

// Checks the size, then picks the reader by the file name's extension alone; content that does not
// match it fails inside that reader. Either way the error text names the format that was tried.
std::expected<SpreadsheetPreview, core::TextError> preview_spreadsheet_bytes(std::string_view bytes,
                                                                             std::string_view filename,
                                                                             const SpreadsheetUnpackLimits& limits) {
    const std::string name(filename);
    if (bytes.size() > kSpreadsheetPreviewMaxBytes) return fail("「" + name + "」超过 20MB 预览上限");
    const std::optional<std::string> ext = extension_of(filename);
    if (ext == "xls") {
        auto preview = read_xls(bytes, limits);
        if (!preview) return fail("打开 .xls 失败: " + preview.error());
        return std::move(*preview);
    }
    if (ext == "xlsx") {
        auto preview = read_xlsx(bytes, limits);
        if (!preview) return fail("打开 .xlsx 失败: " + preview.error());
        return std::move(*preview);
    }
    return fail("不支持预览的表格格式：" + name);
}

// Shapes the preview as {"sheets": [{"name", "rows", "truncated"}], "warnings": []}; rows are
// arrays of strings, and an empty sheet has an empty array.
Json spreadsheet_preview_json(const SpreadsheetPreview& preview) {
    Json sheets = Json::array();
    for (const PreviewSheet& sheet : preview.sheets) {
        Json rows = Json::array();
        for (const auto& row : sheet.rows) rows.push_back(Json(row));
        Json s = Json::object();
        s["name"] = sheet.name;
        s["rows"] = std::move(rows);
        s["truncated"] = sheet.truncated;
        sheets.push_back(std::move(s));
    }
    Json out = Json::object();
    out["sheets"] = std::move(sheets);
    out["warnings"] = Json(preview.warnings);
    return out;
}

void register_spreadsheet_preview_commands(CommandTable& table) {
    // Takes the file as a raw body or as JSON and answers with the preview's JSON or a failure
    // text. The size is checked separately for each form before the bytes are used.
    table.add_sync("spreadsheet_preview_from_bytes_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string filename = QM_TRY(call.arg<std::string>("filename"));
        // Refuse an oversized payload by its length, before a byte of it is
        // converted or unpacked.
        if (const Json* payload = call.payload().is_bytes() ? nullptr : &std::get<Json>(call.payload().value);
            payload != nullptr && payload->is_object()) {
            const auto it = payload->find("bytes");
            if (it != payload->end()) {
                // For an array the element count is the byte count. Any other type counts as 0
                // here and is left to the argument conversion below to deal with.
                const std::size_t size = it->is_binary() ? it->get_binary().size() : it->is_array() ? it->size() : 0;
                if (size > kSpreadsheetPreviewMaxBytes) {
                    return CommandAnswer::failure("「" + filename + "」超过 20MB 预览上限");
                }
            }
        }
        // The file comes as the raw body (octet-stream, the other arguments
        // beside it) or as an array of byte values.
        std::vector<std::uint8_t> from_json;
        // Only a view, into the call's body or into from_json. The vector is therefore declared
        // outside the branch, or it would be gone before the preview reads it.
        std::string_view bytes;
        if (const std::string* body = call.body_bytes()) {
            if (body->size() > kSpreadsheetPreviewMaxBytes) {
                return CommandAnswer::failure("「" + filename + "」超过 20MB 预览上限");
            }
            bytes = *body;
        } else {
            from_json = QM_TRY(call.arg<std::vector<std::uint8_t>>("bytes"));
            bytes = std::string_view(reinterpret_cast<const char*>(from_json.data()), from_json.size());
        }
        auto preview = preview_spreadsheet_bytes(bytes, filename);
        if (!preview) return CommandAnswer::failure(std::move(preview.error().message));
        return spreadsheet_preview_json(*preview);
    });
}

}  // namespace qm::previews
