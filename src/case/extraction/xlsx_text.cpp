/*
 * Turns an .xlsx package, given as a path or as bytes, into text with a heading and a table per
 * worksheet. Both entry points open the ZIP and hand it to read_workbook, which loads the
 * workbook, its relationships and the optional shared strings before any sheet, since cells refer
 * to strings by index and sheets to parts by relationship id. The XML handlers keep their state in
 * locals of the function that starts the walk. One cell budget runs across the sheets, and the
 * outcome says whether the text is complete, truncated or incomplete.
 */
#include <fmt/format.h>

#include <map>
#include <system_error>

#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/extraction/office_package.h"
#include "case/extraction/spreadsheet_layout.h"
#include "case/extraction/xml_reader.h"

namespace qm::extraction {
namespace fs = std::filesystem;

namespace {

// A missing part is a success holding an empty optional, so the caller decides what it means:
// read_required makes it an error, while read_workbook accepts absent shared strings and notes an
// absent sheet.
std::expected<std::optional<std::string>, std::string> read_part(const ZipPackage& zip, const std::string& name) {
    auto bytes = zip.read(name, kMaxPackagePartBytes);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    switch (bytes.error().kind) {
        case ZipPackage::ReadFailure::missing: return std::optional<std::string>();
        case ZipPackage::ReadFailure::too_large: return std::unexpected(fmt::format("{} 解压后超过 256 MB 上限", name));
        case ZipPackage::ReadFailure::open_failed:
            return std::unexpected(fmt::format("打开 {} 失败: {}", name, bytes.error().text));
        case ZipPackage::ReadFailure::read_failed:
            return std::unexpected(fmt::format("读 {} 失败: {}", name, bytes.error().text));
    }
    return std::unexpected(fmt::format("读 {} 失败", name));
}

std::expected<std::string, std::string> read_required(const ZipPackage& zip, const std::string& name) {
    auto part = read_part(zip, name);
    if (!part) return std::unexpected(std::move(part).error());
    if (!*part) return std::unexpected(fmt::format(".xlsx 内找不到 {}", name));
    return std::move(**part);
}

// Collects si texts in document order; read_sheet looks them up by position. The t runs of one si
// are joined, so "ab" and "c" give "abc". An si holding only an empty t still adds an empty
// string, which keeps later positions in place.
std::expected<std::vector<std::string>, std::string> shared_strings(std::string_view bytes) {
    std::vector<std::string> table;
    std::optional<std::string> open;
    int text_depth = 0, phonetic = 0;
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>&, bool empty) {
        if (empty) return;
        // Depth inside rPh: 1 on entry, 2 within a nested t, and back to 0 at the matching end.
        // Phonetic readings therefore never reach the string. Both handlers skip empty elements,
        // which keeps the count balanced.
        if (phonetic > 0) {
            ++phonetic;
            return;
        }
        if (local == "si") open.emplace();
        else if (local == "t") ++text_depth;
        else if (local == "rPh") phonetic = 1;
    };
    ev.end = [&](std::string_view local, bool empty) {
        if (empty) return;
        if (phonetic > 0) {
            --phonetic;
            return;
        }
        if (local == "t") {
            if (text_depth > 0) --text_depth;
        } else if (local == "si" && open) {
            table.push_back(std::move(*open));
            open.reset();
        }
    };
    ev.text = [&](std::string_view text) {
        if (text_depth > 0 && phonetic == 0 && open) *open += text;
    };
    auto walked = walk_xml(bytes, ev);
    if (!walked) return std::unexpected("解析 xl/sharedStrings.xml 失败: " + walked.error());
    return table;
}

// Maps relationship ids to part names. Other relationship types are passed over before their
// targets are resolved, so an odd target there can't fail the read. A repeated Id keeps the last
// target.
std::expected<std::map<std::string, std::string>, std::string> worksheet_relationships(std::string_view bytes) {
    std::map<std::string, std::string> out;
    std::optional<std::string> failure;
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>& attrs, bool) {
        if (local != "Relationship") return;
        std::optional<std::string_view> id, type, target;
        for (const auto& a : attrs) {
            if (a.local() == "Id") id = a.value;
            else if (a.local() == "Type") type = a.value;
            else if (a.local() == "Target") target = a.value;
        }
        if (!id || !target || !type || !type->ends_with("/worksheet")) return;
        auto path = resolve_xlsx_target(*target);
        if (!path) {
            // Stopping makes walk_xml report success, so the message is kept here and tested
            // before the walk's own result.
            failure = path.error();
            ev.stop = true;
            return;
        }
        out[std::string(*id)] = *path;
    };
    auto walked = walk_xml(bytes, ev);
    if (failure) return std::unexpected(*failure);
    if (!walked) return std::unexpected("解析 xl/_rels/workbook.xml.rels 失败: " + walked.error());
    return out;
}

struct Sheet {
    std::string name;
    std::string part;
};

// Lists the sheets in workbook order, joined to their parts through rels. A sheet without an id,
// or with one that rels doesn't hold, fails the whole workbook instead of being dropped.
std::expected<std::vector<Sheet>, std::string> workbook_sheets(std::string_view bytes,
                                                               const std::map<std::string, std::string>& rels) {
    std::vector<Sheet> out;
    std::optional<std::string> failure;
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>& attrs, bool) {
        if (local != "sheet") return;
        std::optional<std::string_view> id, name;
        for (const auto& a : attrs) {
            if (a.local() == "id") id = a.value;
            else if (a.local() == "name") name = a.value;
        }
        const std::string shown = name ? std::string(*name) : fmt::format("Sheet{}", out.size() + 1);
        if (!id) {
            failure = fmt::format("工作表「{}」缺 r:id", shown);
        } else if (auto it = rels.find(std::string(*id)); it == rels.end()) {
            failure = fmt::format("工作表「{}」的 {} 在 rels 里找不到", shown, *id);
        } else {
            out.push_back({shown, it->second});
            return;
        }
        ev.stop = true;
    };
    auto walked = walk_xml(bytes, ev);
    if (failure) return std::unexpected(*failure);
    if (!walked) return std::unexpected("解析 xl/workbook.xml 失败: " + walked.error());
    return out;
}

// Reads the leading letters of a cell reference as a base-26 number with A as 1, and returns a
// zero-based column. For AB12, A gives 1, B gives 1 * 26 + 2 = 28, and the result is 27. Without
// leading letters it gives nullopt, and read_sheet falls back to its running column.
std::optional<std::size_t> column_of(std::string_view ref) {
    std::size_t col = 0;
    std::size_t letters = 0;
    for (const char ch : ref) {
        const char c = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        if (c < 'A' || c > 'Z') break;
        // Keeps col * 26 + 26 within size_t, so a long run of letters can't wrap round to a small
        // column.
        if (col > (SIZE_MAX - 26) / 26) return std::nullopt;
        col = col * 26 + static_cast<std::size_t>(c - 'A' + 1);
        ++letters;
    }
    if (letters == 0) return std::nullopt;
    return col - 1;
}

// Keeps a cell on one line and free of ASCII pipes. Going byte by byte suits UTF-8, where no byte
// of a multi-byte character equals these ASCII values. A CR LF pair becomes two spaces.
std::string clean_cell(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\r' || c == '\n') out += ' ';
        else if (c == '|') out += "｜";
        else out += c;
    }
    return out;
}

struct SheetRead {
    std::vector<std::vector<std::string>> rows;
    std::uint64_t cells = 0;
    bool exhausted = false;
};

// Works as a small state machine: a row opens, a c element gathers raw text from its v or t
// children, and the end of c turns that text into the shown value and places it in its column.
std::expected<SheetRead, std::string> read_sheet(std::string_view bytes, const std::vector<std::string>& strings,
                                                 std::uint64_t budget) {
    SheetRead out;
    std::optional<std::vector<std::string>> row;
    std::size_t next_column = 0;
    struct Cell {
        std::optional<std::size_t> column;
        std::string type, value, inline_text;
        bool in_value = false, in_text = false;
    };
    std::optional<Cell> cell;
    // Keeps the open row unless all its cells are blank, then closes it. Without an open row it
    // does nothing, so it can also run after the walk, which saves a row cut off by the budget.
    auto finish_row = [&] {
        if (!row) return;
        bool any = false;
        for (const auto& c : *row) any = any || !core::trim_unicode_whitespace(c).empty();
        if (any) out.rows.push_back(std::move(*row));
        row.reset();
    };
    XmlEvents ev;
    ev.start = [&](std::string_view local, const std::vector<XmlAttribute>& attrs, bool empty) {
        if (local == "row") {
            if (empty) return;
            finish_row();
            row.emplace();
            next_column = 0;
        } else if (local == "c") {
            cell.reset();
            if (empty) return;  // a cell without content yields nothing
            Cell c;
            for (const auto& a : attrs) {
                if (a.local() == "r") c.column = column_of(a.value);
                else if (a.local() == "t") c.type = std::string(a.value);
            }
            cell = std::move(c);
        } else if (cell && !empty) {
            if (local == "v") cell->in_value = true;
            else if (local == "t") cell->in_text = true;
        }
    };
    ev.end = [&](std::string_view local, bool empty) {
        if (local == "row" && !empty) {
            finish_row();
        } else if (local == "c" && !empty && cell) {
            // Tested before counting, so a sheet with exactly budget cells isn't exhausted; one
            // more cell with content is needed for that.
            if (out.cells >= budget) {
                out.exhausted = true;
                ev.stop = true;
                return;
            }
            std::string text;
            if (cell->type == "inlineStr") {
                text = cell->inline_text;
            } else if (cell->type == "b") {
                const std::string v(core::trim_unicode_whitespace(cell->value));
                text = v == "0" ? "FALSE" : v == "1" ? "TRUE" : v;
            } else if (cell->type == "s") {
                std::string_view v = core::trim_unicode_whitespace(cell->value);
                // "+12" gives index 12. An empty value, any other character or a number near the
                // 64-bit limit clears ok, and a bad or out-of-range index leaves the cell empty
                // without failing the sheet.
                if (v.starts_with("+")) v.remove_prefix(1);
                std::uint64_t index = 0;
                bool ok = !v.empty();
                for (const char c : v) {
                    if (c < '0' || c > '9' || index > (UINT64_MAX - 9) / 10) {
                        ok = false;
                        break;
                    }
                    index = index * 10 + static_cast<std::uint64_t>(c - '0');
                }
                if (ok && index < strings.size()) text = strings[index];
            } else {
                // Numbers, errors and formula strings come out as stored, with no number format
                // applied.
                text = cell->value;
            }
            text = clean_cell(std::move(text));
            if (row) {
                // A cell without a usable reference goes right after the last one placed: after C1
                // it lands in column 3, which is D.
                const std::size_t col = cell->column.value_or(next_column);
                // A column far beyond the rows' width is padded only up to a bound.
                if (col < (1u << 20)) {
                    // Only ever grows the row, so a lone D1 gets three empty cells before it. A
                    // second cell for the same column replaces the first.
                    if (row->size() <= col) row->resize(col + 1);
                    (*row)[col] = std::move(text);
                    next_column = col + 1;
                }
            }
            ++out.cells;
            cell.reset();
        } else if (cell && !empty) {
            if (local == "v") cell->in_value = false;
            else if (local == "t") cell->in_text = false;
        }
    };
    // Text outside v and t, such as a formula in f, matches neither flag and is dropped.
    ev.text = [&](std::string_view text) {
        if (!cell) return;
        if (cell->in_value) cell->value += text;
        else if (cell->in_text) cell->inline_text += text;
    };
    auto walked = walk_xml(bytes, ev);
    if (!walked) return std::unexpected("解析工作表失败: " + walked.error());
    finish_row();
    return out;
}

std::expected<SpreadsheetTextOutcome, std::string> read_workbook(const ZipPackage& zip) {
    auto workbook = read_required(zip, "xl/workbook.xml");
    if (!workbook) return std::unexpected(std::move(workbook).error());
    auto rels_part = read_required(zip, "xl/_rels/workbook.xml.rels");
    if (!rels_part) return std::unexpected(std::move(rels_part).error());
    auto strings_part = read_part(zip, "xl/sharedStrings.xml");
    if (!strings_part) return std::unexpected(std::move(strings_part).error());
    std::vector<std::string> strings;
    if (*strings_part) {
        auto table = shared_strings(**strings_part);
        if (!table) return std::unexpected(std::move(table).error());
        strings = std::move(*table);
    }
    auto rels = worksheet_relationships(*rels_part);
    if (!rels) return std::unexpected(std::move(rels).error());
    auto sheets = workbook_sheets(*workbook, *rels);
    if (!sheets) return std::unexpected(std::move(sheets).error());
    if (sheets->empty()) return std::unexpected(std::string(".xlsx 里没有任何工作表"));

    SpreadsheetTextOutcome out;
    bool missing = false, any_rows = false;
    std::uint64_t total = 0;
    for (const auto& sheet : *sheets) {
        auto part = read_part(zip, sheet.part);
        if (!part) return std::unexpected(std::move(part).error());
        if (!*part) {
            missing = true;
            continue;
        }
        // What earlier sheets left over. Once they have used it all, the next sheet gets 0 and its
        // first cell with content ends the read.
        const std::uint64_t budget = total >= kSpreadsheetCellBudget ? 0 : kSpreadsheetCellBudget - total;
        auto read = read_sheet(**part, strings, budget);
        if (!read) return std::unexpected(std::move(read).error());
        write_sheet_heading(out.text, sheet.name);
        write_table(out.text, read->rows);
        any_rows = any_rows || !read->rows.empty();
        total += read->cells;
        if (read->exhausted) {
            out.text += fmt::format("〔只读到前 {} 个单元格〕\n\n", total);
            // A sheet found missing earlier outranks truncation. Sheets after this one haven't
            // been looked at and have no say.
            out.completeness = missing ? SpreadsheetCompleteness::incomplete : SpreadsheetCompleteness::truncated;
            out.cells_read = total;
            return out;
        }
    }
    // Sheets without a single non-blank row also give incomplete, so complete means that at least
    // one row was written.
    out.completeness =
        missing || !any_rows ? SpreadsheetCompleteness::incomplete : SpreadsheetCompleteness::complete;
    return out;
}

}  // namespace

// Refuses targets with a URL scheme before path resolution, then gives an escape from the package
// its own message, apart from other failures. The result is the part name that read_part later
// looks up.
std::expected<std::string, std::string> resolve_xlsx_target(std::string_view target) {
    if (target.find("://") != std::string_view::npos)
        return std::unexpected(fmt::format("xlsx relationship target 不在本地包内: {}", target));
    auto path = resolve_package_target(target, "xl", true);
    if (path) return std::move(*path);
    if (path.error() == PackageTargetFailure::escape) return std::unexpected(fmt::format("xlsx relationship target 越界: {}", target));
    return std::unexpected(fmt::format("xlsx relationship target 越出 xl/: {}", target));
}

// The size limit is applied before the ZIP is opened. ec must be tested before size, because a
// failed file_size returns the largest value and would be reported as a file that is too big.
std::expected<SpreadsheetTextOutcome, std::string> read_xlsx_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected("文件不存在: " + path.string());
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("读元信息失败: " + ec.message());
    if (size > kMaxOfficeFileBytes)
        return std::unexpected(fmt::format(".xlsx 过大({} MB),超过 50 MB 上限", mib_one_decimal(size)));
    auto zip = ZipPackage::open(path);
    if (!zip) return std::unexpected("读 .xlsx zip 失败(可能不是 OOXML 格式,是旧 .xls 二进制?): " + zip.error());
    return read_workbook(*zip);
}

// Takes the package by value because open_bytes needs to own it while the archive is read. From
// there the part and cell limits are the same as for a file.
std::expected<SpreadsheetTextOutcome, std::string> read_xlsx_package_bytes(std::string bytes) {
    auto zip = ZipPackage::open_bytes(std::move(bytes));
    if (!zip) return std::unexpected("读 .xlsx zip 失败(可能不是 OOXML 格式,是旧 .xls 二进制?): " + zip.error());
    return read_workbook(*zip);
}

}  // namespace qm::extraction
