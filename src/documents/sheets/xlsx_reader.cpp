/*
 * Reads an xlsx workbook held in memory and hands the cells of a sheet to a visitor one at a time.
 * Each part is inflated in pieces from the zip and fed straight to expat, whose events go to a
 * small handler for that kind of part. Opening finds the workbook part, then its relationships,
 * shared strings and styles, and keeps them in State. Reading a sheet comes after that, because
 * its cells point by index into the strings and styles. Failures come back as error text.
 */
#include "documents/sheets/xlsx_reader.h"

#include <expat.h>
#include <zip.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/core/error.h"

namespace qm::sheets {

namespace {

// ---------------------------------------------------------------- XML events

constexpr char kNsSep = '\x01';

// With a namespace-aware parser, expat reports a name as URI, separator and local part; cutting at
// the last separator leaves "row" whatever prefix the document used. The view points into expat's
// memory and holds only during the callback.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto pos = n.rfind(kNsSep);
    return pos == std::string_view::npos ? n : n.substr(pos + 1);
}

// The array alternates names and values and ends with a null. Matching on the local part makes
// "id" find r:id but not sheetId. The returned pointer must be copied if it is to outlive the
// callback.
const char* attr(const char** attrs, std::string_view want) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (local_name(attrs[i]) == want) return attrs[i + 1];
    }
    return nullptr;
}

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const char** attrs) = 0;
    virtual void end(std::string_view name) = 0;
    // One run of characters may arrive in several calls, so handlers append and wait for the end
    // tag before using it.
    virtual void text(std::string_view) {}
    // True once the handler has seen all it needs; the rest is not parsed.
    virtual bool finished() const { return false; }
};

// Feeds a part to a handler piece by piece. Document type declarations
// (and with them entity definitions) never occur in workbook parts and are
// refused, which also shuts out entity expansion bombs.
class XmlStream {
public:
    explicit XmlStream(XmlHandler& handler) : parser_(XML_ParserCreateNS(nullptr, kNsSep)), handler_(handler) {
        // The callbacks get this object's address back, so it must not move while the parser
        // lives; that is why copying is deleted.
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(
            parser_,
            [](void* self, const XML_Char* name, const XML_Char** attrs) {
                auto* me = static_cast<XmlStream*>(self);
                me->handler_.start(local_name(name), attrs);
                // Asked only after a start tag. A handler that finishes at an end tag therefore
                // stops the parser at the next opening tag, or simply runs to the end of the part
                // if there is none.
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
        // An empty last piece must still go through once, since only the final call lets expat
        // report an unclosed document.
        while (len > 0 || last) {
            // XML_Parse takes its length as an int, so large input is split into pieces of at most
            // 1 MiB.
            const int piece = static_cast<int>(std::min<std::size_t>(len, 1 << 20));
            const bool final_piece = last && static_cast<std::size_t>(piece) == len;
            if (XML_Parse(parser_, data, piece, final_piece ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                // A deliberate stop also makes XML_Parse fail, so both flags are looked at before
                // the failure is taken for malformed XML.
                if (done_) return false;
                if (doctype_) return std::unexpected(std::string("XML 含文档类型声明，不予读取"));
                return std::unexpected(fmt::format("XML 格式错误（第 {} 行）：{}", XML_GetCurrentLineNumber(parser_),
                                                   XML_ErrorString(XML_GetErrorCode(parser_))));
            }
            data += piece;
            len -= static_cast<std::size_t>(piece);
            // Without this break, an empty last piece would keep the loop condition true for ever.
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
    static std::expected<ZipParts, std::string> open(std::string_view bytes, const SpreadsheetUnpackLimits& limits) {
        zip_error_t error;
        zip_error_init(&error);
        // The 0 leaves ownership of the buffer with the caller and libzip reads from it in place,
        // so the bytes must outlive this object and any workbook built on it.
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (src == nullptr) {
            // The message belongs to the error object and has to be copied before that is
            // released.
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            return std::unexpected(text);
        }
        zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
        if (za == nullptr) {
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            // A failed open leaves the source with the caller; after a successful one the archive
            // owns it and it must not be freed here.
            zip_source_free(src);
            return std::unexpected(text);
        }
        zip_error_fini(&error);
        return ZipParts(za, limits);
    }
    // Emptying the source's handle leaves one owner, so the archive is discarded once.
    ZipParts(ZipParts&& o) noexcept
        : za_(std::exchange(o.za_, nullptr)), limits_(o.limits_), used_(o.used_), counted_(std::move(o.counted_)) {}
    ~ZipParts() {
        if (za_ != nullptr) zip_discard(za_);
    }

    bool has(const std::string& name) const { return locate(name) >= 0; }

    // Inflates the part into `sink`, piece by piece, never past its declared
    // size or the limits; `sink` answers false to stop early.
    template <class Sink>
    std::expected<void, std::string> stream(const std::string& name, Sink&& sink) {
        const zip_int64_t index = locate(name);
        if (index < 0) return std::unexpected("找不到 " + name);
        zip_stat_t st;
        zip_stat_init(&st);
        // The size is used only if libzip marks it as known, because both the limits and the
        // overrun check below rest on it.
        if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            return std::unexpected(name + " 的大小无法读取");
        }
        const std::uint64_t declared = st.size;
        if (declared > limits_.max_part_bytes) {
            return std::unexpected(fmt::format("{} 解压后 {} 字节，超过单个部件 {} 字节的上限", name, declared,
                                               limits_.max_part_bytes));
        }
        const bool first_time = counted_.insert(name).second;
        if (first_time && used_ + declared > limits_.max_total_bytes) {
            return std::unexpected(fmt::format("解压总量超过 {} 字节的上限", limits_.max_total_bytes));
        }
        // A name is charged on its first read only, so reading the same sheet again does not use
        // up the total.
        if (first_time) used_ += declared;

        zip_file_t* zf = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
        if (zf == nullptr) return std::unexpected(name + "：" + zip_strerror(za_));
        // One byte more than declared is always asked for, so an overrun shows: a part declared as
        // 10 bytes gets a 12-byte buffer, and an 11th byte trips the check. An empty part still
        // gets 2 bytes.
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
            // The read that returns 0 bytes is passed on as well, as the end marker the XML parser
            // needs to close the document.
            auto more = sink(buf.data(), static_cast<std::size_t>(n), n == 0);
            if (!more) {
                result = std::unexpected(std::move(more.error()));
                break;
            }
            // Stopping early is not an error, so the result stays a success. The loop is left by
            // break alone, which lets the close below run in each case.
            if (!*more) break;
            if (n == 0) break;
        }
        zip_fclose(zf);
        return result;
    }

    // The parser lives for this one call, while whatever the handler has gathered stays with the
    // handler.
    std::expected<void, std::string> parse(const std::string& name, XmlHandler& handler) {
        XmlStream xml(handler);
        return stream(name, [&](const char* data, std::size_t len, bool last) { return xml.feed(data, len, last); });
    }

private:
    ZipParts(zip_t* za, const SpreadsheetUnpackLimits& limits) : za_(za), limits_(limits) {}
    zip_int64_t locate(const std::string& name) const {
        zip_int64_t i = zip_name_locate(za_, name.c_str(), 0);
        // An exact match wins; ignoring case is the fallback for archives whose entry names differ
        // in case from the relationships.
        if (i < 0) i = zip_name_locate(za_, name.c_str(), ZIP_FL_NOCASE);
        return i;
    }

    zip_t* za_;
    SpreadsheetUnpackLimits limits_;
    // Declared sizes, not bytes read, of the parts admitted so far.
    std::uint64_t used_ = 0;
    std::set<std::string> counted_;
};

// ---------------------------------------------------------------- workbook parts

std::string join_part(std::string_view dir, std::string_view target) {
    std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                   : std::string(dir) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= joined.size()) {
        const std::size_t slash = joined.find('/', start);
        const std::string seg = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == "..") {
            // A ".." at the root is ignored, so the result cannot climb above the archive.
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

// Keeps the trailing slash that join_part relies on: "xl/workbook.xml" gives "xl/", and a part at
// the root gives an empty string.
std::string dir_of(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

struct Relationship {
    std::string type, target;
};

class RelsHandler : public XmlHandler {
public:
    std::map<std::string, Relationship> by_id;
    void start(std::string_view name, const char** attrs) override {
        if (name != "Relationship") return;
        const char* id = attr(attrs, "Id");
        const char* target = attr(attrs, "Target");
        const char* type = attr(attrs, "Type");
        // An entry without Id or Target is skipped, and a repeated Id takes the later one. A
        // missing type becomes empty: it matches no type test but can still be found by id.
        if (id && target) by_id[id] = {type ? type : "", target};
    }
    void end(std::string_view) override {}
};

struct SheetRef {
    std::string name, rel_id;
};

class WorkbookHandler : public XmlHandler {
public:
    std::vector<SheetRef> sheets;
    bool date1904 = false;
    void start(std::string_view name, const char** attrs) override {
        if (name == "sheet") {
            const char* n = attr(attrs, "name");
            const char* id = attr(attrs, "id");
            // Pushed even when attributes are missing, so positions here stay the sheet indexes
            // that read_sheet takes.
            sheets.push_back({n ? n : "", id ? id : ""});
        } else if (name == "workbookPr") {
            const char* v = attr(attrs, "date1904");
            date1904 = v && (std::string_view(v) == "1" || std::string_view(v) == "true");
        }
    }
    void end(std::string_view) override {}
};

// Tells whether a number format shows a date or time by looking for a date letter outside literals
// in its first section. "yyyy-mm-dd" is one at its first letter; in "0 \"days\"" the letters are
// quoted, so it is not.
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
            if (close == std::string_view::npos) return false;
            // [h], [mm], [ss]: elapsed time; anything else ([Red], [$-804]) is no date.
            const std::string_view inner = code.substr(i + 1, close - i - 1);
            // "[h]:mm" is settled here, whereas "[Red]0.00" has other letters in the brackets and
            // the scan goes on behind them.
            if (!inner.empty() && inner.find_first_not_of("hHmMsS") == std::string_view::npos) return true;
            i = close;
        } else if (c == ';') {
            break;  // the first section decides
        } else if (code.substr(i, 7) == "General" || code.substr(i, 7) == "general") {
            i += 6;
        } else if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm") {
            return true;
        } else {
            switch (c) {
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

// These ids may be used without a numFmt entry: 14 counts as a date with no code given, 0 does
// not.
bool is_builtin_date_format(unsigned id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// Reduces the styles to one flag per cell format, in file order, which is what a cell's s
// attribute indexes. The numFmt entries have to come before cellXfs, because each flag is fixed as
// its xf is read.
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
            // Elements named xf also occur in cellStyleXfs; counting those would shift every
            // index.
            in_cell_xfs_ = true;
        } else if (name == "xf" && in_cell_xfs_) {
            const char* id = attr(attrs, "numFmtId");
            const unsigned fmt_id = id ? static_cast<unsigned>(std::strtoul(id, nullptr, 10)) : 0;
            const auto it = custom_is_date.find(fmt_id);
            // A code defined in the workbook takes precedence over the fixed id ranges.
            xf_is_date.push_back(it != custom_is_date.end() ? it->second : is_builtin_date_format(fmt_id));
        }
    }
    void end(std::string_view name) override {
        if (name == "cellXfs") in_cell_xfs_ = false;
    }

private:
    bool in_cell_xfs_ = false;
};

// Gathers one string per si, joining the t elements of rich text: runs "ab" and "cd" give "abcd".
// Phonetic guides inside rPh are left out, as they would repeat the text as its reading.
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
            // An empty si is stored too, since cells refer to strings by position. The clear
            // afterwards is needed because a moved-from string has no defined content.
            strings.push_back(std::move(current_));
            current_.clear();
            in_si_ = false;
        } else if (name == "rPh") {
            --in_phonetic_;
        } else if (name == "t") {
            in_t_ = false;
        }
    }
    void text(std::string_view s) override {
        if (in_t_) current_.append(s);
    }

private:
    bool in_si_ = false, in_t_ = false;
    int in_phonetic_ = 0;
    std::string current_;
};


// "AB12" → zero-based row 11, column 27.
bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
    std::size_t i = 0;
    std::uint64_t c = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        c = c * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        // Checked at each letter, as the row is at each digit, so a long reference is rejected
        // before the sum can overflow.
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
    // Turns away "12", "AB", "A0" and anything with characters left over, such as "A1:B2".
    if (c == 0 || i == digits_at || i != ref.size() || r == 0) return false;
    row = r - 1;
    col = c - 1;
    return true;
}

// Follows the rows and cells of one sheet, collects the raw text of a cell between its tags and
// converts it at the end tag. Formula text is not collected, so a formula cell yields its stored
// value. The strings, flags and visitor are held by reference and must outlive the handler.
class SheetHandler : public XmlHandler {
public:
    SheetHandler(const std::vector<std::string>& strings, const std::vector<bool>& xf_is_date, bool date1904,
                 const XlsxCellVisitor& visit)
        : strings_(strings), xf_is_date_(xf_is_date), date1904_(date1904), visit_(visit) {}

    void start(std::string_view name, const char** attrs) override {
        if (name == "sheetData") {
            in_data_ = true;
        } else if (!in_data_) {
            return;
        } else if (name == "row") {
            const char* r = attr(attrs, "r");
            // Row numbers start at 1 in the file and at 0 here. A row without a number follows the
            // one before it; the next line makes such a row 0 when it is the first.
            row_ = r ? std::strtoull(r, nullptr, 10) - 1 : row_ + 1;
            if (!r && first_row_) row_ = 0;
            first_row_ = false;
            // The largest value marks a row with no cell yet: a first cell without a reference
            // lands in column 0, the next in column 1.
            col_ = std::numeric_limits<std::uint64_t>::max();
        } else if (name == "c") {
            in_cell_ = true;
            type_.clear();
            style_ = 0;
            v_.clear();
            is_.clear();
            // These tell a missing value from an empty one: a str cell with an empty v is reported
            // as empty text, one without v is not reported.
            has_v_ = has_is_ = false;
            const char* r = attr(attrs, "r");
            std::uint64_t rr = 0, cc = 0;
            if (r && parse_cell_ref(r, rr, cc)) {
                // The cell's own reference overrides the position counted so far, and later cells
                // without one count on from it.
                row_ = rr;
                col_ = cc;
            } else {
                col_ = col_ == std::numeric_limits<std::uint64_t>::max() ? 0 : col_ + 1;
            }
            if (const char* t = attr(attrs, "t")) type_ = t;
            if (const char* s = attr(attrs, "s")) style_ = std::strtoul(s, nullptr, 10);
        } else if (in_cell_ && name == "v") {
            in_v_ = has_v_ = true;
        } else if (in_cell_ && name == "is") {
            in_is_ = has_is_ = true;
        } else if (in_is_ && name == "rPh") {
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
            // The start side counts rPh only inside an inline string, so the guard keeps one found
            // elsewhere from taking the count below zero.
            if (phonetic_ > 0) --phonetic_;
        } else if (name == "is") {
            in_is_ = false;
        } else if (name == "c" && in_cell_) {
            in_cell_ = false;
            finish_cell();
        }
    }
    void text(std::string_view s) override {
        if (in_v_) v_.append(s);
        if (in_t_) is_.append(s);
    }
    bool finished() const override { return finished_; }

private:
    // Turns the collected text into a typed cell by its t attribute. A cell with no value, such as
    // one that is only formatted, returns before the visitor is called.
    void finish_cell() {
        SpreadsheetCell cell;
        if (type_ == "s") {
            if (!has_v_) return;
            char* end = nullptr;
            const unsigned long long idx = std::strtoull(v_.c_str(), &end, 10);
            // A value that is no number or points past the table becomes an error cell instead of
            // failing the sheet; "-1" wraps to a huge index and ends here too.
            if (end == v_.c_str() || idx >= strings_.size()) {
                cell.kind = SpreadsheetCell::Kind::Error;
            } else {
                cell.kind = SpreadsheetCell::Kind::Text;
                cell.text = strings_[idx];
            }
        } else if (type_ == "inlineStr") {
            if (!has_is_) return;
            cell.kind = SpreadsheetCell::Kind::Text;
            cell.text = is_;
        } else if (type_ == "str") {
            if (!has_v_) return;
            cell.kind = SpreadsheetCell::Kind::Text;
            cell.text = v_;
        } else if (type_ == "b") {
            if (!has_v_) return;
            cell.kind = SpreadsheetCell::Kind::Bool;
            cell.bool_value = v_ == "1" || v_ == "true";
        } else if (type_ == "e") {
            if (!has_v_) return;
            cell.kind = SpreadsheetCell::Kind::Error;
        } else if (type_ == "d") {
            if (!has_v_) return;
            cell.kind = SpreadsheetCell::Kind::IsoDateTime;
            cell.text = v_;
        } else {
            // Reached with no type or any type not named above, where an empty value counts as no
            // cell.
            if (!has_v_ || v_.empty()) return;
            char* end = nullptr;
            const double value = std::strtod(v_.c_str(), &end);
            if (end == v_.c_str()) {
                // Content that does not start as a number is kept as text, not lost.
                cell.kind = SpreadsheetCell::Kind::Text;
                cell.text = v_;
            } else if (style_ < xf_is_date_.size() && xf_is_date_[style_]) {
                // The file stores dates as plain numbers, so only the style tells them apart:
                // 45356 under a format with id 14 is a date, under id 0 a number. A style index
                // past the table counts as no date.
                cell.kind = SpreadsheetCell::Kind::DateTime;
                cell.float_value = value;
                cell.date1904 = date1904_;
            } else {
                // Whole numbers come out as Float too; this reader does not produce the Int kind.
                cell.kind = SpreadsheetCell::Kind::Float;
                cell.float_value = value;
            }
        }
        // A visitor answering false ends the reading; the parser picks that up through finished().
        if (!visit_(row_, col_, cell)) finished_ = true;
    }

    const std::vector<std::string>& strings_;
    const std::vector<bool>& xf_is_date_;
    bool date1904_;
    const XlsxCellVisitor& visit_;

    bool in_data_ = false, in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false;
    bool has_v_ = false, has_is_ = false, first_row_ = true, finished_ = false;
    int phonetic_ = 0;
    std::uint64_t row_ = 0, col_ = 0;
    std::string type_;
    unsigned long style_ = 0;
    std::string v_, is_;
};
}  // namespace

// Lives on the heap behind the workbook, so moving a workbook does not move the archive or the
// tables. The archive stays open because sheets are inflated only on request.
struct XlsxWorkbook::State {
    ZipParts zip;
    std::string dir;
    RelsHandler rels;
    SharedStringsHandler strings;
    StylesHandler styles;
    WorkbookHandler workbook;
    std::vector<std::string> names;
};

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
// Defaulted here because destroying the state needs its full definition, which exists only in this
// file.
XlsxWorkbook::~XlsxWorkbook() = default;

std::expected<XlsxWorkbook, std::string> XlsxWorkbook::open(std::string_view bytes,
                                                            const SpreadsheetUnpackLimits& limits) {
    ZipParts zip = QM_TRY(ZipParts::open(bytes, limits));

    // The conventional place, used unless the package relationships name another.
    std::string workbook_part = "xl/workbook.xml";
    if (zip.has("_rels/.rels")) {
        RelsHandler root;
        QM_TRY(zip.parse("_rels/.rels", root));
        for (const auto& [id, rel] : root.by_id) {
            // Only the end of the type is compared, because the URI before it differs between the
            // transitional and strict forms of the format.
            if (rel.type.ends_with("/officeDocument")) workbook_part = join_part("", rel.target);
        }
    }
    if (!zip.has(workbook_part)) return std::unexpected("找不到工作簿 " + workbook_part);
    // The archive is moved into the state, so from here on it must be reached through state->zip.
    auto state = std::unique_ptr<State>(new State{std::move(zip), dir_of(workbook_part), {}, {}, {}, {}, {}});
    QM_TRY(state->zip.parse(workbook_part, state->workbook));

    const std::string& dir = state->dir;
    // Relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" has
    // "xl/_rels/workbook.xml.rels".
    const std::string rels_part = dir + "_rels/" + workbook_part.substr(dir.size()) + ".rels";
    if (state->zip.has(rels_part)) QM_TRY(state->zip.parse(rels_part, state->rels));
    std::string strings_part = dir + "sharedStrings.xml", styles_part = dir + "styles.xml";
    for (const auto& [id, rel] : state->rels.by_id) {
        if (rel.type.ends_with("/sharedStrings")) strings_part = join_part(dir, rel.target);
        if (rel.type.ends_with("/styles")) styles_part = join_part(dir, rel.target);
    }
    // Both parts may be absent. Without strings, shared-string cells turn into errors; without
    // styles, no number is read as a date.
    if (state->zip.has(strings_part)) QM_TRY(state->zip.parse(strings_part, state->strings));
    if (state->zip.has(styles_part)) QM_TRY(state->zip.parse(styles_part, state->styles));
    for (const auto& ref : state->workbook.sheets) state->names.push_back(ref.name);
    return XlsxWorkbook(std::move(state));
}

const std::vector<std::string>& XlsxWorkbook::sheet_names() const { return state_->names; }

// Takes an index into sheet_names() and parses that sheet afresh on each call, so it can be
// repeated. Cells reach the visitor in file order with zero-based row and column, and a visitor
// that stops early still yields success.
std::expected<void, std::string> XlsxWorkbook::read_sheet(std::size_t index, const XlsxCellVisitor& visit) {
    if (index >= state_->workbook.sheets.size()) return std::unexpected(std::string("工作簿里没有这张工作表"));
    const auto& ref = state_->workbook.sheets[index];
    // The sheet entry holds only a relationship id; the part's name comes from the relationship's
    // target, so sheet order need not follow file names.
    const auto rel = state_->rels.by_id.find(ref.rel_id);
    if (rel == state_->rels.by_id.end()) return std::unexpected("工作簿里找不到它的关系 " + ref.rel_id);
    SheetHandler handler(state_->strings.strings, state_->styles.xf_is_date, state_->workbook.date1904, visit);
    return state_->zip.parse(join_part(state_->dir, rel->second.target), handler);
}

}  // namespace qm::sheets
