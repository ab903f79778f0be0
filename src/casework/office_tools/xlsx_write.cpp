/*
 * Turns a JSON workbook description into an .xlsx file and a written report of what was computed.
 * Each sheet is first read into a SheetSpec, then all formulas of all sheets are evaluated, and
 * only then is the disk touched, so refused input leaves nothing behind. The writing pass builds
 * the workbook with libxlsxwriter in a hidden scratch file beside the target, reads it back as
 * bytes and publishes those under a free name. The memo filled during evaluation links the two
 * passes: the writer takes each formula's cached value from it by data row and column, so both
 * passes must agree on where the header and data rows lie.
 */
#include "casework/office_tools/xlsx_write.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <cmath>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "casework/office_tools/formula.h"
#include "casework/office_tools/output_files.h"

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolOutcome;

namespace {

using Refusal = std::unexpected<std::string>;

// One checked worksheet. A row may hold fewer cells than there are columns, and widths and formats
// may be shorter than columns or hold empty entries, so readers must test the index and the
// optional before use.
struct SheetSpec {
    std::string name, title;
    std::vector<std::string> columns;
    std::vector<std::vector<SheetCell>> rows;
    std::vector<std::optional<double>> widths;
    std::vector<std::optional<std::string>> formats;
};

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto step = core::decode_utf8_at(s, i);
        n += step.scalar >= 0x10000 ? 2 : 1;
        i += std::max<std::size_t>(1, step.length);
    }
    return n;
}

// Counts in UTF-16 units, where a character from U+10000 up takes two. A character that does not
// fit is dropped whole, so a surrogate pair is not split: with limit 3 and two emoji of two units
// each, the first is kept and the second would make 4, so the loop stops.
std::string cut_utf16(std::string_view s, std::size_t limit) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto step = core::decode_utf8_at(s, i);
        const std::size_t units = step.scalar >= 0x10000 ? 2 : 1;
        if (n + units > limit) break;
        n += units;
        out.append(s.substr(i, std::max<std::size_t>(1, step.length)));
        // Advancing by at least one byte keeps the loop moving even if the decoder reports a
        // length of zero.
        i += std::max<std::size_t>(1, step.length);
    }
    return out;
}

// Estimates display width as the widest line: ASCII counts 1 and everything else 2. For "ab\n项目"
// the lines measure 2 and 4, so the result is 4. The last line has no newline after it, which is
// why the final max is needed.
std::size_t text_width(std::string_view s) {
    std::size_t widest = 0, line = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto step = core::decode_utf8_at(s, i);
        if (step.scalar == '\n') widest = std::max(widest, line), line = 0;
        else line += step.scalar < 0x80 ? 1 : 2;
        i += std::max<std::size_t>(1, step.length);
    }
    return std::max(widest, line);
}

// Expects a scalar: read_sheet refuses arrays and objects first, since the final
// get<std::string>() throws on anything that is not a string.
std::string header_text(const core::Json& v) {
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return format_formula_number(v.get<double>());
    return v.get<std::string>();
}

// Stops at the first problem and returns it as a message that begins with the label. Rows and
// columns in messages count from 1 within the data, so they are not Excel row numbers. Formulas
// are only parsed here; their values come later, when the whole sheet is known.
std::expected<SheetSpec, std::string> read_sheet(const core::Json& sheet, const std::string& label) {
    SheetSpec spec;
    if (!sheet.is_object()) return Refusal(label + " 缺少 columns（表头数组）");
    // A name or title that is not a string is ignored rather than refused. An empty name later
    // becomes "Sheet" plus the position in clean_sheet_name.
    if (auto it = sheet.find("name"); it != sheet.end() && it->is_string()) spec.name = it->get<std::string>();
    if (auto it = sheet.find("title"); it != sheet.end() && it->is_string()) {
        // Trimming makes a title of nothing but whitespace count as no title, which matters
        // because an empty title decides that the header sits in the first row.
        spec.title = std::string(core::trim_unicode_whitespace(it->get<std::string>()));
        if (core::count_scalars(spec.title) > 32767) return Refusal(label + " 的 title 过长");
    }
    auto columns = sheet.find("columns");
    if (columns == sheet.end() || !columns->is_array()) return Refusal(label + " 缺少 columns（表头数组）");
    if (columns->empty() || columns->size() > 200) return Refusal(fmt::format("{} 的列数需要在 1 到 {} 之间", label, 200));
    for (std::size_t c = 0; c < columns->size(); ++c) {
        const auto& v = (*columns)[c];
        if (v.is_array() || v.is_object()) return Refusal(fmt::format("{} 表头第 {} 列 必须是文字", label, c + 1));
        spec.columns.push_back(header_text(v));
    }
    auto rows = sheet.find("rows");
    if (rows == sheet.end() || !rows->is_array()) return Refusal(label + " 缺少 rows（行数组）");
    if (rows->size() > 20000)
        return Refusal(fmt::format("{}有 {} 行，超过每个工作表 {} 行的上限；请拆成多个工作表或多个文件", label, rows->size(), 20000));
    for (std::size_t r = 0; r < rows->size(); ++r) {
        const auto& row = (*rows)[r];
        if (!row.is_array()) return Refusal(fmt::format("{} 第 {} 行必须是数组", label, r + 1));
        // Shorter rows are accepted and padded with blank cells when written. Longer ones are
        // refused, because their extra cells would have no header, width or number format.
        if (row.size() > spec.columns.size())
            return Refusal(fmt::format("{} 第 {} 行有 {} 个单元格，多于表头的 {} 列", label, r + 1, row.size(), spec.columns.size()));
        std::vector<SheetCell> cells;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const auto& v = row[c];
            const std::string cl = fmt::format("{} 第 {} 行第 {} 列", label, r + 1, c + 1);
            SheetCell cell;
            // A null leaves the cell default-constructed, the same state the writer uses to pad
            // short rows.
            if (v.is_null()) {
            } else if (v.is_boolean()) {
                cell.kind = SheetCell::Kind::Boolean;
                cell.boolean = v.get<bool>();
            } else if (v.is_number()) {
                cell.kind = SheetCell::Kind::Number;
                cell.number = v.get<double>();
                if (!std::isfinite(cell.number)) return Refusal(cl + " 的数字无法表示");
            } else if (v.is_string()) {
                cell.kind = SheetCell::Kind::Text;
                cell.text = v.get<std::string>();
                if (core::count_scalars(cell.text) > 32767) return Refusal(fmt::format("{} 的文字超过 Excel 单元格上限 {} 字", cl, 32767));
            } else if (v.is_array()) {
                return Refusal(cl + " 只能是文字、数字、布尔或 null，不能是数组；要写公式用 {\"formula\": \"...\"}");
            } else {
                // Exactly one member is allowed, so an object with an extra key beside "formula"
                // is refused instead of having that key dropped. The contains test must come
                // before the const operator[], which requires the key to exist.
                if (v.size() != 1 || !v.contains("formula") || !v["formula"].is_string())
                    return Refusal(cl + " 的对象只支持 {\"formula\": \"SUM(D3:D6)\"} 这一种写法");
                const std::string given = v["formula"].get<std::string>();
                auto parsed = parse_formula(given);
                if (!parsed) return Refusal(fmt::format("{} 的公式「{}」无法使用：{}", cl, given, parsed.error()));
                cell.kind = SheetCell::Kind::Formula;
                // Stores the formula as rendered from its parsed form, not as typed: "b3*2"
                // becomes "B3*2". The text carries no leading "=", which the writer adds.
                cell.text = formula_to_text(**parsed);
            }
            cells.push_back(std::move(cell));
        }
        spec.rows.push_back(std::move(cells));
    }
    if (auto it = sheet.find("column_widths"); it != sheet.end() && !it->is_null()) {
        if (!it->is_array()) return Refusal(label + " 的 column_widths 需要是数字数组");
        for (const auto& w : *it) {
            if (w.is_null()) {
                // An empty entry holds the column's place, so later widths stay aligned; the
                // writer then measures that column itself.
                spec.widths.emplace_back();
                continue;
            }
            if (!w.is_number()) return Refusal(label + " 的 column_widths 需要是数字数组");
            const double d = w.get<double>();
            // Written as !(d > 0) so that NaN is refused along with zero and negative numbers.
            if (!(d > 0) || !std::isfinite(d)) return Refusal(label + " 的 column_widths 需要正数");
            // Positive values out of range are adjusted, not refused: 0.5 becomes 1 and 300
            // becomes 255.
            spec.widths.emplace_back(std::clamp(d, 1.0, 255.0));
        }
    }
    if (auto it = sheet.find("number_formats"); it != sheet.end() && !it->is_null()) {
        if (!it->is_array()) return Refusal(label + " 的 number_formats 需要是数组");
        for (const auto& f : *it) {
            if (f.is_null()) {
                spec.formats.emplace_back();
                continue;
            }
            if (!f.is_string()) return Refusal(label + " 的 number_formats 需要是字符串或 null 的数组");
            const std::string text = f.get<std::string>();
            // A blank format string is treated like null, leaving the column without a number
            // format of its own.
            spec.formats.push_back(core::is_blank(text) ? std::optional<std::string>() : std::optional<std::string>(text));
        }
    }
    return spec;
}

}  // namespace

// Works in a fixed order: drop forbidden characters, trim, substitute a default if nothing is
// left, cut to 31 units, then resolve clashes. Expects `earlier` to hold the final names of the
// sheets before this one.
std::string clean_sheet_name(std::string_view name, std::size_t position, const std::vector<std::string>& earlier) {
    std::string cleaned;
    for (std::size_t i = 0; i < name.size();) {
        const auto step = core::decode_utf8_at(name, i);
        const std::size_t len = std::max<std::size_t>(1, step.length);
        const char32_t c = step.scalar;
        // Drops control characters and the characters Excel forbids in sheet names.
        if (!(c < 32 || (c >= 127 && c <= 159) || std::u32string_view(U"*/:?[\\]").find(c) != std::u32string_view::npos))
            cleaned.append(name.substr(i, len));
        i += len;
    }
    std::string_view s = core::trim_unicode_whitespace(cleaned);
    while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
    // Trimmed a second time because removing the outer apostrophes can expose whitespace that
    // stood inside them.
    std::string base(core::trim_unicode_whitespace(s));
    if (base.empty()) base = fmt::format("Sheet{}", position);
    base = cut_utf16(base, 31);
    // Excel reserves the name History in any letter case. The added underscore gives 8 characters,
    // well within the limit of 31.
    if (core::ascii_lower(base) == "history") base += "_";
    const auto taken = [&](const std::string& n) {
        for (const auto& e : earlier)
            if (core::ascii_lower(e) == core::ascii_lower(n)) return true;
        return false;
    };
    if (!taken(base)) return base;
    // The base is cut again to make room for the suffix: 31 letters b that clash become 28 of them
    // plus "(2)". The suffix grows with k, so the room is recomputed each time. `earlier` is
    // finite, so a free number is found in the end.
    for (int k = 2;; ++k) {
        const std::string suffix = fmt::format("({})", k);
        const std::string candidate = cut_utf16(base, 31 - suffix.size()) + suffix;
        if (!taken(candidate)) return candidate;
    }
}

// Reports every failure it detects as an error outcome through `fail`. Path, sheets and formulas
// are all checked before the target directory is created, and that order must hold for a refusal
// to leave no trace.
IndependentToolOutcome xlsx_write(const core::Json& args, const independent_pi::IndependentToolContext& context,
                                  const XlsxWriteHooks& hooks) {
    const auto fail = [](std::string text) { return IndependentToolOutcome{independent_pi::tool_failure_text("xlsx_write", text), true}; };
    auto path = independent_pi::read_required_text(args, "path");
    if (!path) return fail(path.error());
    auto target = resolve_session_write_target(*path, context.cwd, {"xlsx"});
    if (!target) return fail(target.error());
    // The contains test guards the const operator[], which must not be used with a missing key.
    if (!args.contains("sheets") || !args["sheets"].is_array()) return fail("sheets 必填（数组）");
    const auto& sheets = args["sheets"];
    if (sheets.empty() || sheets.size() > 20) return fail(fmt::format("sheets 需要 1 到 {} 个工作表", 20));
    std::vector<SheetSpec> specs;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        auto spec = read_sheet(sheets[s], fmt::format("第 {} 个工作表", s + 1));
        if (!spec) return fail(spec.error());
        specs.push_back(std::move(*spec));
    }
    // Every formula is computed before anything is written.
    std::vector<std::map<std::pair<std::size_t, std::size_t>, double>> values(specs.size());
    for (std::size_t s = 0; s < specs.size(); ++s) {
        FormulaContext ctx;
        ctx.rows = &specs[s].rows;
        // Zero-based sheet row of the header. It must match `header` in the writing pass: with a
        // title the header is row 1 and the first data row is 2, which Excel shows as row 3. If
        // the two differed, references would be evaluated against other cells than those they name
        // in the file.
        ctx.header_row = specs[s].title.empty() ? 0 : 1;
        ctx.columns = specs[s].columns.size();
        ctx.label = fmt::format("第 {} 个工作表", s + 1);
        for (std::size_t r = 0; r < specs[s].rows.size(); ++r)
            for (std::size_t c = 0; c < specs[s].rows[r].size(); ++c)
                if (specs[s].rows[r][c].kind == SheetCell::Kind::Formula) {
                    // One formula that fails refuses the whole workbook, whichever sheet it is on.
                    auto v = evaluate_formula_cell(ctx, r, c, specs[s].rows[r][c].text);
                    if (!v) return fail(v.error());
                }
        // Keeps the computed values for the writing pass, which looks up every formula cell with
        // at(). That throws on a missing key, so both passes must visit the same cells.
        values[s] = ctx.memo;
    }

    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail("无法创建目标目录：" + os_error_text(ec.value()));
    remove_stale_hidden_siblings(target->parent_path());
    const fs::path scratch = target->parent_path() / hidden_sibling_name(".xlsx.part");
    // From here until workbook_close the library owns the book with its sheets and formats. A
    // return added in between would leak them and skip the cleanup of the scratch file.
    lxw_workbook* book = workbook_new(scratch.c_str());
    if (!book) return fail("生成 Excel 失败：无法创建工作簿");
    // Returns its argument so that a new format can be created and bordered in one expression.
    const auto border = [&](lxw_format* f) {
        format_set_border(f, LXW_BORDER_THIN);
        return f;
    };
    lxw_format* title_format = workbook_add_format(book);
    format_set_bold(title_format);
    format_set_font_size(title_format, 14);
    format_set_align(title_format, LXW_ALIGN_CENTER);
    // Horizontal and vertical alignment are stored separately in the format, so this call does not
    // undo the one before it.
    format_set_align(title_format, LXW_ALIGN_VERTICAL_CENTER);
    lxw_format* header_format = border(workbook_add_format(book));
    format_set_bold(header_format);
    format_set_bg_color(header_format, 0xEFEFEF);
    format_set_align(header_format, LXW_ALIGN_CENTER);
    format_set_align(header_format, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(header_format);
    lxw_format* text_format = border(workbook_add_format(book));
    format_set_align(text_format, LXW_ALIGN_VERTICAL_TOP);
    format_set_text_wrap(text_format);
    lxw_format* bool_format = border(workbook_add_format(book));
    format_set_align(bool_format, LXW_ALIGN_VERTICAL_TOP);

    std::vector<std::string> names, formula_notes, text_notes;
    std::size_t total_rows = 0, formulas = 0;
    for (std::size_t s = 0; s < specs.size(); ++s) {
        const SheetSpec& spec = specs[s];
        // `names` holds just the sheets before this one, so the name is added after the call;
        // otherwise it would clash with itself.
        const std::string name = clean_sheet_name(spec.name, s + 1, names);
        names.push_back(name);
        lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
        const lxw_col_t columns = static_cast<lxw_col_t>(spec.columns.size());
        // One format per column, because cells refer to a format object whose properties are
        // written out at close. A single shared object would give all columns the number format
        // set last.
        std::vector<lxw_format*> number_formats;
        for (lxw_col_t c = 0; c < columns; ++c) {
            lxw_format* f = border(workbook_add_format(book));
            format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
            // `number_formats` may be shorter than the columns; columns past its end, or with an
            // empty entry, keep the default format. Entries beyond the last column are ignored.
            if (c < spec.formats.size() && spec.formats[c]) format_set_num_format(f, spec.formats[c]->c_str());
            number_formats.push_back(f);
        }
        lxw_row_t header = 0;
        if (!spec.title.empty()) {
            // libxlsxwriter refuses to merge a single cell, so a title over one column is written
            // as a plain string.
            if (columns > 1) worksheet_merge_range(sheet, 0, 0, 0, columns - 1, spec.title.c_str(), title_format);
            else worksheet_write_string(sheet, 0, 0, spec.title.c_str(), title_format);
            worksheet_set_row(sheet, 0, 32, nullptr);
            header = 1;
        }
        for (lxw_col_t c = 0; c < columns; ++c) {
            double width = 0;
            if (c < spec.widths.size() && spec.widths[c]) {
                width = *spec.widths[c];
            } else {
                // Starts from the header and widens to the longest cell. Formula and boolean cells
                // count a fixed amount, not their displayed text.
                std::size_t w = text_width(spec.columns[c]);
                for (const auto& row : spec.rows) {
                    if (c >= row.size()) continue;
                    const SheetCell& cell = row[c];
                    if (cell.kind == SheetCell::Kind::Text) w = std::max(w, text_width(cell.text));
                    else if (cell.kind == SheetCell::Kind::Number) w = std::max(w, format_formula_number(cell.number).size());
                    else if (cell.kind == SheetCell::Kind::Boolean) w = std::max<std::size_t>(w, 5);
                    else if (cell.kind == SheetCell::Kind::Formula) w = std::max<std::size_t>(w, 12);
                }
                // Adds 2 for padding and keeps the result between 8 and 60: a widest text of 4
                // gives 6, raised to 8, while 100 gives 102, lowered to 60. Widths given by the
                // caller skip these bounds.
                width = static_cast<double>(std::clamp<std::size_t>(w + 2, 8, 60));
            }
            worksheet_set_column(sheet, c, c, width, nullptr);
            worksheet_write_string(sheet, header, c, spec.columns[c].c_str(), header_format);
        }
        for (std::size_t r = 0; r < spec.rows.size(); ++r) {
            // Sheet row, zero-based: with a title, r = 0 lands on 2. `r` itself stays the data row
            // used for spec.rows and the memo.
            const lxw_row_t row = static_cast<lxw_row_t>(header + 1 + r);
            for (lxw_col_t c = 0; c < columns; ++c) {
                const SheetCell empty;
                // Stands in for cells that a short row leaves out, so the bordered table stays
                // rectangular.
                const SheetCell& cell = c < spec.rows[r].size() ? spec.rows[r][c] : empty;
                const std::string a1 = cell_a1(row, c);
                switch (cell.kind) {
                    // A blank cell is stored only because it carries a format; without one
                    // libxlsxwriter skips it and the border would be missing.
                    case SheetCell::Kind::Empty: worksheet_write_blank(sheet, row, c, text_format); break;
                    case SheetCell::Kind::Text: {
                        worksheet_write_string(sheet, row, c, cell.text.c_str(), text_format);
                        const std::string_view t = core::trim_unicode_whitespace(cell.text);
                        // Text is written as a string whatever it holds. It is reported only if it
                        // would parse as a formula, so "=SUM(A1:A2)" is noted and "=hello" is not.
                        if (t.starts_with('=') && parse_formula(t)) text_notes.push_back(fmt::format("「{}」{}", name, a1));
                        break;
                    }
                    case SheetCell::Kind::Number: worksheet_write_number(sheet, row, c, cell.number, number_formats[c]); break;
                    case SheetCell::Kind::Boolean: worksheet_write_boolean(sheet, row, c, cell.boolean, bool_format); break;
                    case SheetCell::Kind::Formula: {
                        const double value = values[s].at({r, c});
                        // Stores the computed result beside the formula, so a reader that does not
                        // recalculate still shows a value.
                        worksheet_write_formula_num(sheet, row, c, ("=" + cell.text).c_str(), number_formats[c], value);
                        ++formulas;
                        formula_notes.push_back(fmt::format("「{}」{} = {} → {}", name, a1, cell.text, format_formula_number(value)));
                        break;
                    }
                }
            }
        }
        total_rows += spec.rows.size();
        // Freezes everything down to the header, including a title row, while the print repeat
        // below covers the header row alone.
        worksheet_freeze_panes(sheet, header + 1, 0);
        worksheet_repeat_rows(sheet, header, header);
        worksheet_set_landscape(sheet);
        // One page wide; the 0 leaves the number of pages down unlimited.
        worksheet_fit_to_pages(sheet, 1, 0);
    }
    // Writes the file and frees the book even when it returns an error, so no sheet or format
    // pointer may be used after this.
    const lxw_error closed = workbook_close(book);
    if (closed != LXW_NO_ERROR) {
        fs::remove(scratch, ec);
        return fail(std::string("生成 Excel 失败：") + lxw_strerror(closed));
    }
    if (hooks.after_close) hooks.after_close(scratch);
    // The workbook is only what was read back whole; an unreadable or empty
    // scratch file is a failure, never an empty spreadsheet.
    auto read_back = core::read_file(scratch);
    // Removed before the read result is judged, so the cleanup has been tried on both failure
    // paths below. From here the content exists only in memory. An error in `ec` is ignored.
    fs::remove(scratch, ec);
    if (!read_back) return fail("生成 Excel 失败：无法读回生成的工作簿（" + read_back.error().text() + "）");
    if (read_back->empty()) return fail("生成 Excel 失败：生成的工作簿是空文件");
    const std::string bytes = std::move(*read_back);
    auto written = publish_under_free_name(*target, bytes);
    if (!written) return fail(written.error());
    base::append_diagnostic_log_line(
        fmt::format("[xlsx_write] sheets={} rows={} formulas={} bytes={}", specs.size(), total_rows, formulas, bytes.size()));
    // Shows the path that was published, which differs from the requested one when that name was
    // taken, as in 台账（2）.xlsx.
    std::string text = fmt::format("已生成「{}」，共 {} 个工作表、{} 行数据。", display_relative_path(*written, context.cwd),
                                   specs.size(), total_rows);
    if (formulas) {
        std::string listed;
        for (std::size_t i = 0; i < formula_notes.size() && i < 20; ++i) listed += (i ? "；" : "") + formula_notes[i];
        // The number is the total, not the remainder: 21 formulas list 20 and end with 等 21 格.
        if (formulas > 20) listed += fmt::format("；等 {} 格", formulas);
        text += fmt::format("公式 {} 格，结果由软件按公式算出（Excel 打开时会再算一遍）：{}。", formulas, listed);
    }
    if (!text_notes.empty()) {
        std::string listed;
        // Lists at most five such cells and gives no count of the others.
        for (std::size_t i = 0; i < text_notes.size() && i < 5; ++i) listed += (i ? "、" : "") + text_notes[i];
        text += "注意：" + listed + " 是以 = 开头的文字，按文字写入、不会计算；要写公式请把单元格写成 {\"formula\": \"SUM(D3:D6)\"}。";
    }
    text += "合计、差额、利息这类派生数字请用公式，不要心算；从材料抄来的数字软件没法核对，向用户说明时只说你实际核对过的。本表是登记草稿，需律师复核。";
    return {std::move(text), false};
}

}  // namespace qm::office_tools
