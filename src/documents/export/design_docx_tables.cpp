// Tables of the designed Word package: column widths from a table
// definition, equal shares or a fit to the content, borders by the design's
// table kind, rows that repeat or stay whole, risk levels as coloured cells;
// and the one-cell boxed tables that carry callouts.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "documents/export/design_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/pictures.h"

namespace qm::exports {

using namespace export_design;

namespace {

// Word's schema fixes this order for the children of w:tblBorders, so loops that write table
// borders go through the array as it stands.
constexpr std::string_view kSides[] = {"top", "left", "bottom", "right", "insideH", "insideV"};

// Both the layout block and its orientation must be set. The answer switches column sizing to
// header_fit and lets tall body rows break across pages.
bool layout_in_force(const DesignSpec& d) { return d.document_layout && d.document_layout->orientation; }

// Saturating, NaN gives 0.
std::int64_t to_twips(double v) {
    // NaN fails both comparisons below and casting it to an integer is undefined, so it has to be
    // caught first.
    if (std::isnan(v)) return 0;
    // 9.2e18 lies just under 2^63 (about 9.223e18), so whatever passes both limits fits the cast,
    // which drops the fraction.
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Lets labels typed with padding match the fixed lists: "证据 名称" becomes "证据名称".
std::string without_white_space(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        // A zero-length step would leave i where it is and loop forever, so decoding stops there
        // and the rest of the text is dropped.
        if (step.length == 0) break;
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(i, step.length));
        i += step.length;
    }
    return out;
}

// Tries the role's own size, then the 正文 style, then 10.5, skipping sizes that are zero or less.
// The result is therefore positive, which matters because callers divide by it.
double positive_size(const DesignSpec& d, std::string_view role) {
    if (const StyleSpec* s = d.style(role); s && s->size_pt > 0) return s->size_pt;
    if (const StyleSpec* s = d.style("正文"); s && s->size_pt > 0) return s->size_pt;
    return 10.5;
}

// The palette colour a role names, black when the palette lacks it.
std::string palette_entry(const DesignSpec& d, std::string_view role, std::string_view fallback_role) {
    // The fallback role stands in only for an empty role. A role that is named but absent from the
    // palette goes straight to black.
    const std::string_view name = role.empty() ? fallback_role : role;
    const std::string* found = d.color(name);
    return found ? *found : std::string("#000000");
}

// Needs both a name column and a purpose column, each matching exactly once white space is gone. A
// match turns on content fitting even for tables of four columns or fewer.
bool is_evidence_list(const std::vector<std::string>& header) {
    bool name = false, purpose = false;
    for (const std::string& h : header) {
        const std::string t = without_white_space(h);
        if (t == "证据名称" || t == "材料名称") name = true;
        if (t == "证明目的" || t == "证明内容" || t == "证明对象" || t == "证明事项") purpose = true;
    }
    return name && purpose;
}

// The table block's own line setting wins when its pt is positive, then the 单元格 style's, then
// exactly 20 pt.
LineSpec table_cell_line(const DesignSpec& d, bool shrink, double h) {
    LineSpec line;
    if (d.blocks.table.line.pt > 0) line = d.blocks.table.line;
    else if (const StyleSpec* s = d.style("单元格")) line = s->line;
    else line = LineSpec{.rule = "exact", .pt = 20.0, .multiple = 0};
    // When text is cut from h to 12 pt, a fixed line height shrinks in the same ratio: 20 pt at h
    // = 14 becomes 12 * 20 / 14, about 17.1. A height of zero or less is treated as 20 pt, hence
    // 240 / h. Multiples are left alone because they follow the font size.
    if (shrink && (line.rule == "exact" || line.multiple <= 0)) line.pt = line.pt > 0 ? (12 * line.pt) / h : 240 / h;
    return line;
}

double text_em_clamped(std::string_view text, double lo, double hi) {
    return std::clamp(text_width_em(text), lo, hi);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (text == n) return true;
    return false;
}

// The last column takes what the others leave of the text width.
void last_absorbs(std::vector<std::int64_t>& widths, std::int64_t total) {
    // Rounding loss ends up here, so the widths add up to total exactly: 10000 over three equal
    // columns gives 3333, 3333, 3334. The vector must not be empty, since back() is used.
    std::int64_t others = 0;
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) others += widths[i];
    widths.back() = total - others;
}

// Gives each column a minimum width, then shares the remaining space among columns with long text.
// Short columns stay at their minimum unless every column is short or the minimums already fill
// the table.
void content_fit(const DesignSpec& d, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows, double h, std::int64_t total,
                 std::vector<std::int64_t>& widths) {
    const TableBlockSpec& t = d.blocks.table;
    const std::size_t n = widths.size();
    // Measures at no more than 12 pt, the size that write_docx_table_row caps the text to when
    // shrink is set.
    const double s = std::min(h, 12.0);
    const double pl = t.cell_pad_left_pt > 0 ? t.cell_pad_left_pt : 4;
    const double pr = t.cell_pad_right_pt > 0 ? t.cell_pad_right_pt : 4;
    struct Fit {
        // hw is the header width held to 2 to 4 em, l the widest line found in the body, o the
        // minimum width in em, and t the column's claim on leftover space.
        double hw = 0, l = 0, o = 4, t = 0;
        bool short_column = false;
    };
    std::vector<Fit> fits(n);
    for (std::size_t i = 0; i < n; ++i) {
        Fit& f = fits[i];
        const std::string name = i < header.size() ? header[i] : std::string();
        f.hw = text_em_clamped(without_white_space(name), 2, 4);
        for (const auto& row : rows) {
            // Rows may have fewer cells than the header; a column without a cell in this row is
            // not measured from it.
            if (i >= row.size()) continue;
            for (std::string_view line : core::split_lines(row[i]))
                f.l = std::max(f.l, text_width_em(core::trim_unicode_whitespace(line)));
        }
        const double m = header_column_weight(name);
        if (m >= 3) {
            // The header's weight sets a floor under the claim: weight 3 gives at least 24 and
            // weight 5 gives 40, however little the cells hold. The minimum stays at 4 em.
            f.t = std::max(std::clamp(f.l, 4.0, 40.0), 8 * m);
        } else if (f.l <= 8) {
            // Content of up to 8 em is kept on one line where space allows. t stays 0, so the
            // column takes no part in sharing the leftover.
            f.o = std::max(f.l, f.hw);
            f.short_column = true;
        } else {
            // The cap at 40 keeps one very long cell from starving the other text columns.
            f.t = std::min(f.l, 40.0);
        }
    }
    // Turns em into twips, with 8% slack on the text, the side padding and 2 pt to spare. For 4 em
    // at 12 pt with 4 pt padding: (51.84 + 8 + 2) * 20 = 1236.8.
    const auto minimum = [&](double o) { return (o * s * 1.08 + pl + pr + 2) * 20; };
    double sum_min = 0;
    for (const Fit& f : fits) sum_min += minimum(f.o);
    // The minimums do not fit, so they are lowered, never raised. A short column may wrap to about
    // half its content: l = 8 with hw = 2 drops from 8 to 4.5 em. Other columns go down to 3 em or
    // their header width.
    if (static_cast<double>(total) < sum_min) {
        for (Fit& f : fits) {
            if (f.short_column) f.o = std::min(f.o, std::max({std::ceil(f.l * 0.5) + 0.5, f.hw, 2.0}));
            else f.o = std::min(f.o, std::max(f.hw, 3.0));
        }
    }
    double big_m = 0, big_t = 0;
    std::vector<double> mins(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Computed again because the squeeze above may have changed o.
        mins[i] = minimum(fits[i].o);
        big_m += mins[i];
        big_t += fits[i].t;
    }
    const double w = static_cast<double>(total);
    // With no room left, or no column claiming any, widths follow the minimums in proportion,
    // which also avoids dividing by a zero big_t. Otherwise leftover goes by t: total 9000,
    // minimums 1000, 1200, 1200 and claims 0, 10, 30 leave 5600, so the columns get 1000, 2600
    // and, through last_absorbs, 5400.
    for (std::size_t i = 0; i + 1 < n; ++i)
        widths[i] = big_m >= w || big_t <= 0 ? to_twips(std::floor(w * mins[i] / big_m))
                                             : to_twips(std::floor(mins[i] + (w - big_m) * fits[i].t / big_t));
    last_absorbs(widths, total);
}

// Sizes columns from the header wording alone, without looking at the rows: a minimum that fits
// the label, plus a share of the spare width by header_column_weight.
void header_fit(const DesignSpec& d, const std::vector<std::string>& header, std::int64_t total,
                std::vector<std::int64_t>& widths) {
    const TableBlockSpec& t = d.blocks.table;
    const std::size_t n = widths.size();
    const double hs = positive_size(d, "表头");
    const double pl = t.cell_pad_left_pt > 0 ? t.cell_pad_left_pt : 4;
    const double pr = t.cell_pad_right_pt > 0 ? t.cell_pad_right_pt : 4;
    std::vector<double> mins(n), weights(n);
    double big_o = 0, big_q = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = i < header.size() ? header[i] : std::string();
        const std::string bare = without_white_space(name);
        double em = text_em_clamped(bare, 2, 6);
        // These labels are short but get room for 5 em; 阶段 alone would measure only 2.
        if (equals_any(bare, {"阶段", "服务阶段", "办理阶段", "工作阶段", "事项", "交割事项"})) em = std::max(em, 5.0);
        mins[i] = (em * hs * 1.08 + pl + pr + 2) * 20;
        weights[i] = header_column_weight(name);
        big_o += mins[i];
        big_q += weights[i];
    }
    const double w = static_cast<double>(total);
    // Held at zero when the minimums exceed the table, in which case the columns are scaled down
    // in proportion below. big_q can safely divide because no weight is under 0.8.
    const double extra = std::max(w - big_o, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i)
        widths[i] = big_o > w ? to_twips(std::floor(w * mins[i] / big_o))
                              : to_twips(std::floor(mins[i] + extra * weights[i] / big_q));
    last_absorbs(widths, total);
}

}  // namespace

// Rough width without font metrics: ASCII counts 0.6 em and everything else 1, so "A4纸" is 2.2.
double text_width_em(std::string_view text) {
    double em = 0;
    for (std::size_t i = 0; i < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        if (step.length == 0) break;
        em += step.scalar < 0x80 ? 0.6 : 1.0;
        i += step.length;
    }
    return em;
}

// Weights steer both the sharing of width and alignment: 3 or more marks a long-text column, which
// the fitted layouts align left. The first matching list wins, so the order of the tests matters;
// a header holding both 修改建议 and 金额 gets 5.0, not 1.4.
double header_column_weight(std::string_view header) {
    std::string t = without_white_space(header);
    // Repeats until no colon is left at the end. The full-width colon takes several bytes in
    // UTF-8, so it is cut by its length rather than with pop_back.
    for (;;) {
        if (t.ends_with(":")) t.pop_back();
        else if (t.ends_with("：")) t.resize(t.size() - std::string_view("：").size());
        else break;
    }
    // Whole-label match, unlike the substring lists further down: 数量 gets 0.8, but a longer label
    // containing it does not.
    if (equals_any(t, {"序号", "编号", "证据序号", "证据编号", "材料序号", "材料编号", "条款编号", "条款序号",
                       "事项编号", "项目序号", "页码", "页码范围", "页数", "份数", "数量", "单位", "风险等级",
                       "真实性", "合法性", "状态", "完成状态", "责任方", "责任人", "阶段", "形成时间", "原件情况"}))
        return 0.8;
    if (equals_any(t, {"来源", "证据来源", "材料来源"})) return 1.6;
    if (contains_any(t, {"证明目的", "质证意见", "审查意见", "修改建议", "风险说明", "问题描述", "服务内容",
                         "工作范围", "工作内容", "交付成果", "备注", "事实依据", "法律依据", "具体异议", "待核事项",
                         "关联性与证明力", "前置条件", "完成凭证", "待核风险", "原意与问题", "需确认商业事实"}))
        return 5.0;
    if (contains_any(t, {"证据名称", "材料名称", "项目名称", "条款内容", "原条款", "条款原文", "修改后"})) return 3.0;
    if (contains_any(t, {"金额", "单价", "费用", "报价", "税率", "日期"})) return 1.4;
    return 2.0;
}

// Estimates the height in points by wrapping each cell's text character by character; the cell
// with the most lines sets the row. The padding fallbacks of 3 and 4 pt equal the 60 and 80 twips
// that write_docx_table writes.
double estimate_table_row_height(const DesignSpec& d, const std::vector<std::int64_t>& widths,
                                 const std::vector<IrInlines>& cells, bool is_header, const LineSpec& line) {
    const TableBlockSpec& t = d.blocks.table;
    const double h1 = std::max(positive_size(d, is_header ? "表头" : "单元格"), 1.0);
    const double pl = t.cell_pad_left_pt > 0 ? t.cell_pad_left_pt : 4;
    const double pr = t.cell_pad_right_pt > 0 ? t.cell_pad_right_pt : 4;
    const double pt = t.cell_pad_top_pt > 0 ? t.cell_pad_top_pt : 3;
    const double pb = t.cell_pad_bottom_pt > 0 ? t.cell_pad_bottom_pt : 3;
    const double m = line_uses_multiple(line) ? line.multiple * 1.15 * h1 : line.pt;
    // Even a tighter fixed line height is counted as at least 1.15 times the font size.
    const double line_height = std::max(m, 1.15 * h1);
    std::size_t lines = 1;
    for (std::size_t i = 0; i < widths.size() && i < cells.size(); ++i) {
        // Em that fit on one line, with 5% held back and never below 1. A 2400-twip column with 4
        // pt padding at 10.5 pt gives 112 / 10.5 * 0.95, about 10.1, so ten full-width characters.
        const double cap = std::max(1.0, (static_cast<double>(widths[i]) / 20 - pl - pr) / h1 * 0.95);
        const std::string text = inline_plain_text(cells[i]);
        std::size_t count = 1, chars = 0;
        double x = 0;
        for (std::size_t at = 0; at < text.size();) {
            const core::Utf8Step step = core::decode_utf8_at(text, at);
            if (step.length == 0) break;
            // Bounds the work on huge cells. Infinity compares as taller than any page, so the
            // caller lets such a row split.
            if (++chars > 100000) return std::numeric_limits<double>::infinity();
            const std::string_view ch = std::string_view(text).substr(at, step.length);
            at += step.length;
            if (step.scalar == '\n') {
                ++count;
                x = 0;
                continue;
            }
            const double advance = step.scalar == '\t' ? 4 : text_width_em(ch);
            // The x > 0 test keeps a character wider than the whole line, such as a tab in a
            // narrow column, from first leaving an empty line behind.
            if (x > 0 && x + advance > cap) {
                ++count;
                x = advance;
            } else {
                x += advance;
            }
        }
        lines = std::max(lines, count);
    }
    return pt + line_height * static_cast<double>(lines) + pb;
}

// Writes one w:tr. row_index is 0 for the header and runs from 1 to body_rows for the body;
// body_rows_1 is the row count with the header included.
std::string write_docx_table_row(const DesignSpec& d, const TableBlockSpec& spec, const std::vector<std::int64_t>& widths,
                                 const std::vector<std::string>& aligns, const std::vector<IrInlines>& cells,
                                 bool is_header, std::size_t row_index, std::size_t body_rows, std::size_t body_rows_1,
                                 const LineSpec& line, std::optional<std::size_t> risk_column, double header_height_pt,
                                 bool shrink) {
    const bool f = layout_in_force(d) && spec.kind != "signature";
    // The header, and rows of tables outside the layout mode, are always kept whole. Only body
    // rows under the layout go through the height check below.
    bool cant_split = is_header || !f;
    if (!cant_split) {
        const PageSpec& p = d.page;
        // Page height inside the margins, turned from mm into points, less the header that repeats
        // on each page and 12 pt of slack. 297 mm with 25.4 mm margins gives about 697.9; a 22 pt
        // header leaves about 663.9.
        const double available =
            std::max(0.0, (p.height_mm - p.margin_top_mm - p.margin_bottom_mm) * 72 / 25.4 - header_height_pt - 12);
        // A row that would not fit on a page of its own must be free to break.
        cant_split = available >= estimate_table_row_height(d, widths, cells, false, line);
    }
    std::string out = "<w:tr><w:trPr>";
    if (cant_split) out += R"(<w:cantSplit w:val="true"/>)";
    if (is_header && (f || spec.repeat_header || spec.kind == "three_line")) out += R"(<w:tblHeader w:val="true"/>)";
    out += "</w:trPr>";
    // Keep-with-next on each row but the last holds a small table together without tying it to the
    // paragraph after it. It applies up to 8 rows including the header; with 7 body rows, rows 0
    // to 6 carry it.
    const bool keep = !f && (spec.cant_split || spec.keep_together) && body_rows_1 < 9 && row_index < body_rows;

    const std::string row_role = is_header ? "表头" : "单元格";
    const StyleSpec row_style = docx_style_or(d, row_role, docx_empty_style());
    std::optional<std::string> header_fill;
    if (is_header && !spec.header_fill.empty()) header_fill = docx_color_hex(palette_entry(d, spec.header_fill, ""));
    const std::string outer = palette_entry(d, spec.border_color, "table_border");
    const std::string rule = palette_entry(d, spec.row_color, "table_row_line");
    // The is_header test matters for a table without body rows, where the header's index 0 equals
    // body_rows.
    const bool last_body = !is_header && row_index == body_rows;

    for (std::size_t i = 0; i < widths.size(); ++i) {
        static const IrInlines kEmpty;
        // A short row is filled up with empty cells, so each row has as many cells as the grid has
        // columns; surplus cells are not written.
        const IrInlines& inlines = i < cells.size() ? cells[i] : kEmpty;
        // The schema fixes the order inside w:tcPr: width, borders, shading, then vertical
        // alignment. New properties have to be slotted in accordingly.
        out += fmt::format(R"(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="dxa"/>)", widths[i]);
        // The table-level borders of this kind are written with width 0, so the lines come from
        // the cells: one above the header, one below it, row_pt lines between body rows and the
        // outer line under the last.
        if (spec.kind == "three_line") {
            out += "<w:tcBorders>";
            if (is_header) {
                out += docx_border_side("top", spec.outer_pt, outer) + docx_border_side("left", 0, std::nullopt) +
                       docx_border_side("bottom", spec.header_bottom_pt, outer) +
                       docx_border_side("right", 0, std::nullopt);
            } else {
                out += docx_border_side("top", 0, std::nullopt) + docx_border_side("left", 0, std::nullopt) +
                       (last_body ? docx_border_side("bottom", spec.outer_pt, outer)
                                  : docx_border_side("bottom", spec.row_pt, rule)) +
                       docx_border_side("right", 0, std::nullopt);
            }
            out += "</w:tcBorders>";
        }
        std::optional<std::string> risk_role;
        if (!is_header && risk_column && *risk_column == i) {
            risk_role = risk_level_style(inline_plain_text(inlines));
            // Colouring needs both the level's fill and risk_text in the palette; lacking either,
            // the cell is written as an ordinary one.
            if (risk_role && !(d.color(*risk_role) && d.color("risk_text"))) risk_role.reset();
        }
        if (risk_role)
            out += fmt::format(R"(<w:shd w:val="clear" w:color="auto" w:fill="{}"/>)",
                               docx_escape_text(docx_color_hex(*d.color(*risk_role))));
        else if (header_fill)
            out += fmt::format(R"(<w:shd w:val="clear" w:color="auto" w:fill="{}"/>)", docx_escape_text(*header_fill));
        out += R"(<w:vAlign w:val="center"/></w:tcPr>)";

        StyleSpec style = row_style;
        std::string role = row_role;
        // Headers are centred whatever the column's alignment; body cells fall back to left when
        // none is given.
        std::string align = is_header ? "center" : (i < aligns.size() && !aligns[i].empty() ? aligns[i] : "left");
        if (risk_role) {
            // The 风险色块 style is optional. Without it the cell style stays, but the centring and
            // the risk_text colour still apply.
            if (const StyleSpec* s = d.style("风险色块")) {
                style = *s;
                role = "风险色块";
            }
            style.align = "center";
            style.color = "risk_text";
            align = "center";
        }
        if (shrink) {
            double size = style.size_pt;
            // A style without its own size is judged by the 正文 size. Only sizes above 12 are
            // changed, so smaller text is never enlarged.
            if (size <= 0)
                if (const StyleSpec* body = d.style("正文"); body && body->size_pt > 0) size = body->size_pt;
            if (size > 12) style.size_pt = 12;
        }
        DocxPpr p;
        p.style_id = docx_style_id(role);
        p.keep_next = keep;
        p.spacing = docx_spacing(0, 0, line, false);
        p.jc = std::string(docx_jc_value(align));
        std::string para = "<w:p>" + docx_ppr(p);
        // An empty cell still gets its paragraph, because Word requires at least one in each w:tc.
        if (!inlines.empty()) docx_inline_runs(d, style, inlines, false, false, para);
        para += "</w:p>";
        out += docx_close_container(para) + "</w:tc>";
    }
    out += "</w:tr>";
    return out;
}

// Settles widths and alignments first, then writes table properties, grid and rows from the same
// width vector. A column definition takes precedence, then the layout's header_fit, then
// content_fit for wide or evidence tables, and otherwise equal shares.
std::string write_docx_table(const DesignSpec& d, const std::vector<IrInlines>& header,
                             const std::vector<std::vector<IrInlines>>& rows) {
    const TableBlockSpec& spec = d.blocks.table;
    std::vector<std::string> header_texts;
    // Plain text serves matching and measuring only; the rows are written from the original
    // inlines with their formatting.
    for (const IrInlines& cell : header) header_texts.push_back(inline_plain_text(cell));
    std::vector<std::vector<std::string>> row_texts;
    for (const auto& row : rows) {
        std::vector<std::string> texts;
        for (const IrInlines& cell : row) texts.push_back(inline_plain_text(cell));
        row_texts.push_back(std::move(texts));
    }
    const std::int64_t total = docx_text_width(d);
    // At least one column even for an empty header, so the equal split does not divide by zero and
    // last_absorbs has an element to set.
    const std::size_t n = std::max<std::size_t>(header.size(), 1);
    const double h = positive_size(d, "单元格");
    const bool layout = layout_in_force(d);
    const std::optional<std::vector<ColumnDef>> definition = find_table_columns(d, header_texts);
    const bool fit = !definition && !layout && (header.size() > 4 || is_evidence_list(header_texts));
    // Text is reduced only where content_fit, which measures at 12 pt at most, sets the widths.
    const bool shrink = fit && h > 12;
    const LineSpec line = table_cell_line(d, shrink, h);

    std::vector<std::int64_t> widths(n, total / static_cast<std::int64_t>(n));
    std::vector<std::string> aligns(n);
    for (std::size_t i = 0; i < n; ++i)
        aligns[i] = table_column_alignment(i < header_texts.size() ? std::string_view(header_texts[i]) : "", i, row_texts);
    if (definition) {
        std::int64_t so_far = 0;
        for (std::size_t k = 0; k < definition->size() && k < n; ++k) {
            const ColumnDef& c = (*definition)[k];
            // c.width is a fraction of the text width: 0.25 of 9000 is 2250. The last column takes
            // the remainder, so rounding in the earlier ones does not change the sum.
            widths[k] = k + 1 == n ? total - so_far : docx_round(c.width * static_cast<double>(total));
            so_far += widths[k];
            if (!c.align.empty()) aligns[k] = c.align;
        }
    } else {
        if (fit) content_fit(d, header_texts, row_texts, h, total, widths);
        else if (layout) header_fit(d, header_texts, total, widths);
        // Long-text columns are set left here, overriding what table_column_alignment chose from
        // the cells.
        if (fit || layout)
            for (std::size_t i = 0; i < n; ++i)
                if (header_column_weight(i < header_texts.size() ? header_texts[i] : std::string()) >= 3) aligns[i] = "left";
        // Needed for equal shares, where the division may leave a remainder; after either fit it
        // gives the same result again.
        last_absorbs(widths, total);
    }

    std::string out = fmt::format(R"(<w:tbl><w:tblPr><w:tblOverlap w:val="never"/><w:tblW w:w="{}" w:type="dxa"/><w:jc w:val="left"/><w:tblBorders>)",
                                  total);
    if (spec.kind == "grid" || spec.kind == "box") {
        const std::string colour = palette_entry(d, spec.border_color, "table_border");
        const double width = spec.border_pt > 0 ? spec.border_pt : 0.5;
        for (std::string_view side : kSides) out += docx_border_side(side, width, colour);
    } else if (spec.kind == "action") {
        const std::string colour = palette_entry(d, spec.row_color, "table_row_line");
        const double width = spec.row_pt > 0 ? spec.row_pt : 0.5;
        // This kind shows only the horizontal lines between rows; the other five sides are written
        // with width 0.
        for (std::string_view side : kSides)
            out += side == "insideH" ? docx_border_side(side, width, colour) : docx_border_side(side, 0, std::nullopt);
    } else {
        // Every other kind gets no table-level lines; three_line draws its own in
        // write_docx_table_row.
        for (std::string_view side : kSides) out += docx_border_side(side, 0, std::nullopt);
    }
    // Sizes are in points, fallbacks already in twips: 60 is 3 pt and 80 is 4 pt. Changing them
    // means changing the fallbacks in the fit and height functions too.
    const auto pad = [](double pt, std::int64_t fallback) { return pt > 0 ? docx_round(20 * pt) : fallback; };
    // Fixed layout makes Word keep the computed widths instead of refitting columns to their
    // content.
    out += fmt::format(
        R"(</w:tblBorders><w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="{}" w:type="dxa"/><w:left w:w="{}" w:type="dxa"/>)"
        R"(<w:bottom w:w="{}" w:type="dxa"/><w:right w:w="{}" w:type="dxa"/></w:tblCellMar>)"
        R"(<w:tblLook w:firstColumn="0" w:firstRow="1" w:lastColumn="0" w:lastRow="0" w:noHBand="0" w:noVBand="1" w:val="04A0"/></w:tblPr><w:tblGrid>)",
        pad(spec.cell_pad_top_pt, 60), pad(spec.cell_pad_left_pt, 80), pad(spec.cell_pad_bottom_pt, 60),
        pad(spec.cell_pad_right_pt, 80));
    for (std::int64_t w : widths) out += fmt::format(R"(<w:gridCol w:w="{}"/>)", w);
    out += "</w:tblGrid>";

    const std::optional<std::size_t> risk = find_risk_column(header_texts);
    // Measured only under the layout, the one case where the row writer uses it to work out the
    // space on a page.
    const double header_height = layout ? estimate_table_row_height(d, widths, header, true, line) : 0;
    const std::size_t body = rows.size();
    out += write_docx_table_row(d, spec, widths, aligns, header, true, 0, body, body + 1, line, risk, header_height,
                                shrink);
    for (std::size_t j = 0; j < rows.size(); ++j)
        out += write_docx_table_row(d, spec, widths, aligns, rows[j], false, j + 1, body, body + 1, line, risk,
                                    header_height, shrink);
    out += "</w:tbl>";
    return out;
}

// Wraps finished body XML in a one-cell table. inner is inserted without escaping, so it must
// already be valid block content.
std::string write_docx_callout_box(const DesignSpec& d, const CalloutBlockSpec& callout, std::string_view inner) {
    double size = 12;
    if (const StyleSpec* body = d.style("正文")) size = body->size_pt;
    // Characters times body size in points times 20: 2 characters at 12 pt are 480 twips.
    const std::int64_t indent = callout.indent_chars > 0 ? docx_round(callout.indent_chars * size * 20) : 0;
    // The indent comes off both sides, so the box sits centred in the text width; the floor of 200
    // twips keeps a large indent from giving a zero or negative width.
    const std::int64_t width = std::max<std::int64_t>(docx_text_width(d) - 2 * indent, 200);
    const std::int64_t pad = callout.pad_pt > 0 ? docx_round(20 * callout.pad_pt) : 160;

    std::string out = fmt::format(R"(<w:tbl><w:tblPr><w:tblOverlap w:val="never"/><w:tblW w:w="{}" w:type="dxa"/><w:jc w:val="left"/>)",
                                  width);
    if (indent > 0) out += fmt::format(R"(<w:tblInd w:w="{}" w:type="dxa"/>)", indent);
    out += "<w:tblBorders>";
    // The table itself draws nothing; the bar is a border of the single cell below.
    for (std::string_view side : kSides) out += docx_border_side(side, 0, std::nullopt);
    out += fmt::format(
        R"(</w:tblBorders><w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="{0}" w:type="dxa"/><w:left w:w="{0}" w:type="dxa"/>)"
        R"(<w:bottom w:w="{0}" w:type="dxa"/><w:right w:w="{0}" w:type="dxa"/></w:tblCellMar></w:tblPr>)"
        R"(<w:tblGrid><w:gridCol w:w="{1}"/></w:tblGrid><w:tr><w:trPr><w:cantSplit w:val="true"/></w:trPr><w:tc><w:tcPr>)"
        R"(<w:tcW w:w="{1}" w:type="dxa"/><w:tcBorders>)",
        pad, width);
    const auto colour = [&](std::string_view role) {
        const std::string* found = d.color(role);
        return found ? *found : std::string("#000000");
    };
    const std::optional<std::string> nil;
    // A top_bar callout without a positive top width falls through to the left bar, and to no
    // border at all if that has no width either.
    if (callout.kind == "top_bar" && callout.top_border_pt > 0) {
        out += docx_border_side("top", callout.top_border_pt, colour(callout.top_border_color)) +
               docx_border_side("left", 0, nil) + docx_border_side("bottom", 0, nil) + docx_border_side("right", 0, nil);
    } else if (callout.left_border_pt > 0) {
        out += docx_border_side("top", 0, nil) + docx_border_side("left", callout.left_border_pt, colour(callout.left_border_color)) +
               docx_border_side("bottom", 0, nil) + docx_border_side("right", 0, nil);
    } else {
        for (std::string_view side : {"top", "left", "bottom", "right"}) out += docx_border_side(side, 0, nil);
    }
    out += "</w:tcBorders>";
    if (!callout.fill.empty())
        out += fmt::format(R"(<w:shd w:val="clear" w:color="auto" w:fill="{}"/>)",
                           docx_escape_text(docx_color_hex(colour(callout.fill))));
    out += R"(<w:vAlign w:val="top"/></w:tcPr>)";
    // A cell must hold a paragraph, so an empty callout gets a blank one.
    out += docx_close_container(inner.empty() ? docx_empty_paragraph() : std::string(inner));
    out += "</w:tc></w:tr></w:tbl>";
    return out;
}

}  // namespace qm::exports
