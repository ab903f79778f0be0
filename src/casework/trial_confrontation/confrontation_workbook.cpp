/*
 * Turns a trial-confrontation analysis held as JSON into a one-sheet Excel workbook and saves it
 * where the user was allowed to write. The export loads a case view, hands its map to the workbook
 * writer, and puts the returned bytes in place of the target file. The sheet is filled strictly
 * from top to bottom with one running row counter, and Sheet turns style descriptions into shared
 * libxlsxwriter formats on the way. Failures travel upwards as strings in std::expected, and the
 * two step macros return at the first one, so no bytes come out of a half-filled sheet.
 */
#include "casework/trial_confrontation/confrontation_workbook.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "case/case_visual_workspace/case_visual_workspace.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"
#include "documents/export_names/export_failure.h"
#include "casework/trial_confrontation/values.h"
#include "casework/trial_confrontation/workbook_file_internal.h"
#include "casework/trial_confrontation/xlsx_book_internal.h"

namespace qm::trial_confrontation {

namespace {

// Zero-based and inclusive: loops run from 0 to 16, which makes seventeen columns. kColumns and
// the list from element_cells are indexed up to this value, so all three must change together.
constexpr lxw_col_t kLastCol = 16;  // Q
constexpr uint32_t kInk = 0x1F2933, kMuted = 0x6B7280, kRed = 0x991B1B;
constexpr std::string_view kTitleFont = "方正小标宋简体";

enum class Align { left, centre, right };

// Describes a cell before any libxlsxwriter format exists. Without font_name the font is picked
// from the text; without font_color no colour is set. border_style is an index from 0 to 3 into
// the two colour tables in Sheet::cell_format. note_text becomes a cell comment and has no part in
// the format.
struct CellStyleSpec {
    std::optional<std::string> note_text;
    std::optional<uint32_t> font_color;
    double font_size = 10.5;
    std::optional<std::string> font_name;
    bool bold = false;
    int border_style = 0;
    Align align = Align::left;
};

using Failure = std::unexpected<std::string>;
Failure writer_failure(lxw_error e) {
    return Failure(export_names::export_failure_message(export_names::ExportFailureMember::workbook_call, lxw_strerror(e)));
}

// Evaluates the call once and, on an error, returns from the enclosing function, which must
// therefore return a std::expected with a string error. The do/while makes it a single statement
// that can sit in an unbraced loop body.
#define QM_LXW(call)                                               \
    do {                                                           \
        const lxw_error qm_lxw_error = (call);                     \
        if (qm_lxw_error != LXW_NO_ERROR) return writer_failure(qm_lxw_error); \
    } while (0)

bool has_cjk(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        // A zero length means nothing could be decoded here; pos would stop advancing and the loop
        // would not end.
        if (step.length == 0) break;
        if (is_cjk_char(step.scalar)) return true;
        pos += step.length;
    }
    return false;
}

// Row heights go to the library in pixels, at 96 pixels to 72 points: 24 points give 32 pixels,
// and 50 give 66.67, rounded to 67. The clamp comes before the cast because converting an
// out-of-range double to uint16_t is undefined.
uint16_t pixels_of_points(double points) {
    const double px = std::round(points * 4.0 / 3.0);
    return static_cast<uint16_t>(std::clamp(px, 0.0, 65535.0));
}

// Writes styled rows and cells to one worksheet. Both pointers are borrowed and the cached formats
// belong to the workbook, so a Sheet must not be used after its book is gone.
class Sheet {
public:
    Sheet(lxw_workbook* book, lxw_worksheet* ws) : book_(book), ws_(ws) {}

    // Returns one shared format for equal styles. The text matters only for choosing a font when
    // the style names none: a single Chinese character anywhere makes the whole cell 宋体. The
    // resolved font goes into the key, so the same style can yield two formats.
    lxw_format* cell_format(const CellStyleSpec& s, std::string_view text) {
        const std::string font = s.font_name ? *s.font_name : (has_cjk(text) ? "宋体" : "Times New Roman");
        // The key must cover whatever property is set below; one left out would let a cell pick up
        // a format made for a different look. -1 stands for no colour and cannot clash, since real
        // colours are unsigned.
        const auto key = std::make_tuple(font, s.font_color ? static_cast<int64_t>(*s.font_color) : -1, s.font_size, s.bold,
                                         s.border_style, static_cast<int>(s.align));
        if (auto it = cells_.find(key); it != cells_.end()) return it->second;
        lxw_format* f = workbook_add_format(book_);
        format_set_font_name(f, font.c_str());
        format_set_font_size(f, s.font_size);
        if (s.bold) format_set_bold(f);
        if (s.font_color) format_set_font_color(f, *s.font_color);
        format_set_align(f, s.align == Align::left ? LXW_ALIGN_LEFT : s.align == Align::centre ? LXW_ALIGN_CENTER : LXW_ALIGN_RIGHT);
        // Horizontal and vertical alignment are kept apart in the format, so this second call does
        // not undo the first.
        format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
        format_set_text_wrap(f);
        format_set_border(f, LXW_BORDER_THIN);
        format_set_left_color(f, 0xBFBFBF);
        format_set_right_color(f, 0xBFBFBF);
        // Indexed by border_style without a range check. 0 is grey on both edges, 1 puts a dark
        // line below (column headers), 2 a dark line above (section bands), 3 a softer line above
        // (part bands). Style 2, for example, takes 0x1F2933 for the top and 0xBFBFBF for the
        // bottom.
        static constexpr uint32_t top[] = {0xBFBFBF, 0xBFBFBF, 0x1F2933, 0x9CA3AF};
        static constexpr uint32_t bottom[] = {0xBFBFBF, 0x1F2933, 0xBFBFBF, 0xBFBFBF};
        format_set_top_color(f, top[s.border_style]);
        format_set_bottom_color(f, bottom[s.border_style]);
        cells_.emplace(key, f);
        return f;
    }

    // Format for one script run inside a rich string. It sets font properties only, because
    // alignment, wrapping and borders come from the cell format passed beside it. It picks the
    // font from the script and does not consult the style's font_name.
    lxw_format* run_format(bool cjk, const CellStyleSpec& s) {
        const auto key = std::make_tuple(cjk, s.font_size, s.bold, s.font_color ? static_cast<int64_t>(*s.font_color) : -1);
        if (auto it = runs_.find(key); it != runs_.end()) return it->second;
        lxw_format* f = workbook_add_format(book_);
        format_set_font_name(f, cjk ? "宋体" : "Times New Roman");
        format_set_font_size(f, s.font_size);
        if (s.bold) format_set_bold(f);
        if (s.font_color) format_set_font_color(f, *s.font_color);
        runs_.emplace(key, f);
        return f;
    }

    // Writes a full-width row. Bold wins over muted: a bold band is in ink colour, a plain one is
    // grey only if muted, and otherwise it gets no colour. The height is in points, unlike in
    // merged().
    std::expected<void, std::string> band(lxw_row_t row, const std::string& text, double size, bool bold,
                                          double height_points, int border, bool muted) {
        CellStyleSpec s;
        s.font_size = size;
        s.bold = bold;
        s.border_style = border;
        if (bold) s.font_color = kInk;
        else if (muted) s.font_color = kMuted;
        // Merging gives the format to every cell of the range, so the borders run across the full
        // width. The text is written as a whole with one font, not split by script as in styled().
        QM_LXW(worksheet_merge_range(ws_, row, 0, row, kLastCol, text.c_str(), cell_format(s, text)));
        QM_LXW(worksheet_set_row_pixels(ws_, row, pixels_of_points(height_points), nullptr));
        return {};
    }

    // Like band(), but for a style prepared by the caller and with the height already in pixels.
    std::expected<void, std::string> merged(lxw_row_t row, const std::string& text, const CellStyleSpec& s,
                                            uint16_t pixels) {
        QM_LXW(worksheet_merge_range(ws_, row, 0, row, kLastCol, text.c_str(), cell_format(s, text)));
        QM_LXW(worksheet_set_row_pixels(ws_, row, pixels, nullptr));
        return {};
    }

    // Writes one cell and splits its text by script, so that Chinese and other characters each get
    // their own font within the cell. Only this path writes notes.
    std::expected<void, std::string> styled(lxw_row_t row, lxw_col_t col, const std::string& text,
                                            const CellStyleSpec& s) {
        lxw_format* cell = cell_format(s, text);
        if (text.empty()) {
            // A blank cell still carries the format, so an empty value keeps its borders.
            QM_LXW(worksheet_write_blank(ws_, row, col, cell));
        } else {
            // Script runs: white space joins the run it follows (a leading
            // one opens a Chinese run).
            struct Run {
                bool cjk;
                std::string text;
            };
            std::vector<Run> runs;
            for (size_t pos = 0; pos < text.size();) {
                const core::Utf8Step step = core::decode_utf8_at(text, pos);
                if (step.length == 0) break;
                const std::string_view ch(text.data() + pos, step.length);
                pos += step.length;
                // Joining white space to the previous run avoids needless splits: "第 3 条" gives "第
                // ", "3 " and "条", three runs instead of five. The test comes before the script
                // test because the ideographic space U+3000 would otherwise count as Chinese.
                if (core::is_unicode_whitespace(step.scalar)) {
                    if (runs.empty()) runs.push_back({true, {}});
                    runs.back().text += ch;
                    continue;
                }
                const bool cjk = is_cjk_char(step.scalar);
                if (runs.empty() || runs.back().cjk != cjk) runs.push_back({cjk, {}});
                runs.back().text += ch;
            }
            // libxlsxwriter rejects a rich string with fewer than two fragments, so a single run
            // is written plainly. It then takes the cell format, including a font named by the
            // style, as the column headers do.
            if (runs.size() <= 1) {
                QM_LXW(worksheet_write_string(ws_, row, col, text.c_str(), cell));
            } else {
                // Sized up front, because the list holds pointers to the elements and growth would
                // leave them dangling. The tuples in turn point into the run texts, so runs must
                // stay unchanged until the write returns.
                std::vector<lxw_rich_string_tuple> tuples(runs.size());
                std::vector<lxw_rich_string_tuple*> list;
                for (size_t i = 0; i < runs.size(); ++i) {
                    tuples[i].format = run_format(runs[i].cjk, s);
                    tuples[i].string = runs[i].text.data();
                    list.push_back(&tuples[i]);
                }
                // The library finds the end of the list by this null pointer.
                list.push_back(nullptr);
                QM_LXW(worksheet_write_rich_string(ws_, row, col, list.data(), cell));
            }
        }
        if (s.note_text) {
            lxw_comment_options options{};
            std::string author = "zurevav";
            options.author = author.data();
            QM_LXW(worksheet_write_comment_opt(ws_, row, col, s.note_text->c_str(), &options));
        }
        return {};
    }

    lxw_worksheet* ws() { return ws_; }

private:
    lxw_workbook* book_;
    lxw_worksheet* ws_;
    // Element order and types must match the tuples built in cell_format and run_format.
    std::map<std::tuple<std::string, int64_t, double, bool, int, int>, lxw_format*> cells_;
    std::map<std::tuple<bool, double, bool, int64_t>, lxw_format*> runs_;
};

// The counterpart of QM_LXW for steps that return std::expected: it moves their error into the
// enclosing function's result and returns.
#define QM_STEP(expr)                                    \
    do {                                                 \
        auto qm_step = (expr);                           \
        if (!qm_step) return Failure(std::move(qm_step.error())); \
    } while (0)

// An absent member shows as the text "None"; a present one is shown through
// json_value_display_text, whatever its type.
std::string display_or_none(const Json& holder, std::string_view key) {
    const Json* v = json_member(holder, key);
    return v ? json_value_display_text(*v) : "None";
}

std::string claim_text(const Json& claim) {
    const Json* type = json_member(claim, "type");
    std::string out = json_str_field(claim, "id") + "　【" + (type ? json_value_display_text(*type) : "") + "】　";
    if (const Json* fields = json_member(claim, "fields"); fields && fields->is_object()) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& [label, value] : fields->items()) items.emplace_back(label, json_value_display_text(value));
        // Sorted by label, so the text does not depend on the member order of the JSON object.
        // Strings compare by bytes, not by Chinese reading order.
        std::sort(items.begin(), items.end());
        for (size_t i = 0; i < items.size(); ++i) out += (i ? "　｜　" : "") + items[i].first + "：" + items[i].second;
    }
    if (const auto& breakdown = json_array_field(claim, "breakdown"); !breakdown.empty()) {
        out += "\n构成明细：";
        for (size_t i = 0; i < breakdown.size(); ++i) {
            const Json& item = breakdown[i];
            out += (i ? "；" : "") + display_or_none(item, "item") + " " + display_or_none(item, "amount") + " 元（" +
                   display_or_none(item, "basis") + "）";
        }
    }
    if (const std::string boundary = json_str_field(claim, "boundary"); !boundary.empty()) out += "\n适用边界：" + boundary;
    return out;
}

// Returns the seventeen cells of one element row in the order of kColumns. fill_sheet addresses
// them by position and also ties the centring, the red id and the note to fixed columns, so moving
// an entry means changing those places too.
std::vector<std::string> element_cells(const Json& e) {
    auto s = [&](std::string_view key) { return json_str_field(e, key); };
    // An empty second response or a lone "—" stays as it is; only a real one gets the line with
    // its class below.
    const std::string second = s("second");
    // A missing or non-string direction shows as 未标, while an empty string stays empty.
    std::string direction = json_member(e, "direction") && json_member(e, "direction")->is_string() ? s("direction") : "未标";
    std::string prospect = "证明前景：" + s("prospect") + "\n决定性要件：" + s("decisive") + "\n立场方向：" + direction;
    if (const std::string c = s("burden_conclusion"); !c.empty()) prospect += "\n真伪不明的后果：" + c;
    return {s("id"),
            s("name"),
            s("court_standard"),
            "层次：" + s("layer") + "\n类型：" + s("kind") + "\n证明责任：" + s("burden") + "\n证明标准：" + s("standard"),
            s("dispute"),
            s("facts"),
            s("claim"),
            s("response") + "\n\n抗辩性质：" + s("response_class"),
            s("counter"),
            second.empty() || second == "—" ? second : second + "\n\n抗辩性质：" + s("second_class"),
            "请求方主张：" + s("st_plaintiff") + "\n抗辩方抗辩：" + s("st_defendant") + "\n请求方反制：" + s("st_replik") +
                "\n抗辩方再回应：" + s("st_duplik"),
            "应主张而未主张：" + s("gap") + "\n自陈不利事实：" + s("self_defeat") + "\n研判：" + s("triage") +
                "\n是否真争点：" + s("issue_kind"),
            s("evidence"),
            prospect,
            "法律上把握：" + s("conf_law") + "\n证据上把握：" + s("conf_evid") + "\n依据来源：" + s("source"),
            s("todo"),
            s("figure_ref")};
}

// Accepts the procedural findings as a plain string or as an object with three known keys.
// Whatever yields no text (absent, another type, an empty string, an object with only blank
// fields) ends as 未填.
std::string procedural_summary_text(const Json& c) {
    const Json* p = json_member(c, "procedural");
    if (p && p->is_string()) {
        const std::string& text = p->get_ref<const std::string&>();
        return text.empty() ? "程序事项审查：未填" : "程序事项审查：" + text;
    }
    if (p && p->is_object()) {
        std::string lines;
        for (const auto& [key, label] : {std::pair<std::string_view, std::string_view>{"jurisdiction", "管辖"},
                                         {"parties", "主体"},
                                         {"res_judicata", "重复起诉"}}) {
            // Held in a named string because the trimmed view below points into it.
            const std::string field = json_str_field(*p, key);
            const std::string_view v = core::trim_unicode_whitespace(field);
            // Blank fields leave no line: with "有" under jurisdiction and a space under parties,
            // only "管辖：有" follows the heading.
            if (v.empty()) continue;
            if (!lines.empty()) lines += "\n";
            lines += std::string(label) + "：" + std::string(v);
        }
        if (!lines.empty()) return "程序事项审查\n" + lines;
    }
    return "程序事项审查：未填";
}

std::string joined_display(const std::vector<Json>& items) {
    if (items.empty()) return "无";
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "、" : "") + json_value_display_text(items[i]);
    return out;
}

struct Column {
    std::string_view header;
    double width;
};
// Header and width of each column from left to right, widths in Excel's character units. The order
// is shared with element_cells.
constexpr Column kColumns[] = {{"编号", 12},
                               {"要件名", 26},
                               {"法院审理标准", 46},
                               {"要件属性", 26},
                               {"争议状态", 12},
                               {"待证事实", 46},
                               {"请求方主张（是否满足）", 46},
                               {"抗辩方回应", 46},
                               {"请求方反制", 46},
                               {"抗辩方再回应", 46},
                               {"法律上能否成立（不看证据）", 46},
                               {"初步研判", 46},
                               {"关键证据", 26},
                               {"证明前景与决定性", 46},
                               {"把握程度与依据", 26},
                               {"待补材料", 26},
                               {"对应图中位置", 12}};

// Lays out the whole sheet: title, claims, the element table by part and claim base, then the case
// findings and the reading note. `row` is the next free row throughout, so inserting a row shifts
// everything below without further changes.
std::expected<void, std::string> fill_sheet(Sheet& sheet, const Json& analysis) {
    lxw_worksheet* ws = sheet.ws();
    for (lxw_col_t c = 0; c <= kLastCol; ++c) QM_LXW(worksheet_set_column(ws, c, c, kColumns[c].width, nullptr));
    // Stands in for a missing "case" or "scope", so that the references below have something to
    // bind to. It must live as long as they do.
    const Json null_value;
    const Json* case_ptr = json_member(analysis, "case");
    const Json& c = case_ptr ? *case_ptr : null_value;
    lxw_row_t row = 0;

    CellStyleSpec title;
    title.font_name = std::string(kTitleFont);
    title.font_size = 16;
    title.bold = true;
    title.font_color = kInk;
    QM_STEP(sheet.merged(row++, json_str_field(c, "title"), title, 56));
    QM_STEP(sheet.band(row++, "一、诉请固定", 12, true, 24, 2, false));
    for (const Json& claim : json_array_field(analysis, "claims")) {
        const bool has_boundary = json_member(claim, "boundary") != nullptr;
        // Excel does not fit the height of merged rows to their text, so it is given here: 76
        // points (101 pixels) when the claim has a boundary member, otherwise 50 (67 pixels).
        QM_STEP(sheet.band(row++, claim_text(claim), 10.5, false, has_boundary ? 76 : 50, 0, false));
    }
    QM_STEP(sheet.band(row++, "二、要件与攻防", 12, true, 24, 2, false));

    // Kept because the frozen panes and the filter further down refer to this row again.
    const lxw_row_t header_row = row++;
    CellStyleSpec header;
    header.font_name = std::string(kTitleFont);
    header.bold = true;
    header.font_color = kInk;
    header.align = Align::centre;
    header.border_style = 1;
    for (lxw_col_t col = 0; col <= kLastCol; ++col) {
        QM_STEP(sheet.styled(header_row, col, std::string(kColumns[col].header), header));
    }
    QM_LXW(worksheet_set_row_pixels(ws, header_row, 59, nullptr));
    // Frozen at the header row and column B: the rows above it (the title
    // and the bands) and column A stay in view.
    worksheet_freeze_panes(ws, header_row, 1);

    // Counted over the whole analysis before any element row is written, since both the red
    // marking and the notice depend on the total.
    std::vector<std::string> decisive_ids;
    for (const Json* e : collect_analysis_elements(analysis)) {
        if (json_str_field(*e, "decisive") == "是") decisive_ids.push_back(json_str_field(*e, "id"));
    }
    // One or two decisive elements are marked red. From three on none is, and the notice names
    // them instead: with E1, E4 and E7 it reads 3 处（E1、E4、E7）. The notice is appended to the
    // summary row of every part.
    const bool highlight = decisive_ids.size() < 3;
    std::string notice;
    if (!highlight) {
        std::string ids;
        for (size_t i = 0; i < decisive_ids.size(); ++i) ids += (i ? "、" : "") + decisive_ids[i];
        notice = "　｜　本案决定性要件 " + std::to_string(decisive_ids.size()) + " 处（" + ids + "），争点分散，表内不作单点标注";
    }

    for (const Json& part : json_array_field(analysis, "parts")) {
        QM_STEP(sheet.band(row++, json_str_field(part, "label") + "　·　" + json_str_field(part, "track"), 11, true, 24, 3,
                           false));
        for (const Json& basis : json_array_field(part, "claim_bases")) {
            CellStyleSpec s;
            s.bold = true;
            s.font_color = kInk;
            QM_STEP(sheet.merged(row++,
                                 "请求权基础：" + json_str_field(basis, "basis") + "\n条文性质：" +
                                     json_str_field(basis, "norm_type") + "　｜　" + json_str_field(basis, "verify") +
                                     "　｜　与其他请求权的关系：" + json_str_field(basis, "concurrence") +
                                     "\n法院另作定性的风险：" + json_str_field(basis, "recharacterization_risk"),
                                 s, 77));
            for (const Json& e : json_array_field(basis, "elements")) {
                const auto cells = element_cells(e);
                const bool red = highlight && json_str_field(e, "decisive") == "是";
                for (lxw_col_t col = 0; col <= kLastCol; ++col) {
                    // A fresh style for each cell, so the red, the bold or the note of one column
                    // cannot carry over to the next.
                    CellStyleSpec s;
                    if (col == 0 || col == 4) s.align = Align::centre;
                    if (col == 0 && red) {
                        s.bold = true;
                        s.font_color = kRed;
                    }
                    // Column 7 is 抗辩方回应, the cell that also states the class of the defence; the
                    // note gives the reason for that class.
                    if (col == 7) {
                        if (const std::string reason = json_str_field(e, "class_reason"); !reason.empty()) s.note_text = reason;
                    }
                    QM_STEP(sheet.styled(row, col, cells[col], s));
                }
                ++row;
            }
        }
        CellStyleSpec s;
        QM_STEP(sheet.merged(row++, json_str_field(part, "label") + "　小结：" + json_str_field(part, "summary") + notice, s, 61));
    }
    // Set here, before the closing section, so that filtering covers the header through the last
    // part summary and leaves the rows below out of the range. `row` is already the next free row,
    // hence the minus one; without parts the range is the header row alone.
    QM_LXW(worksheet_autofilter(ws, header_row, 0, row - 1, kLastCol));

    QM_STEP(sheet.band(row++, "三、案件与程序", 12, true, 24, 2, false));
    QM_STEP(sheet.band(row++, procedural_summary_text(c), 10.5, false, 86, 0, false));
    QM_STEP(sheet.band(row++, "初步研判：" + json_str_field(c, "triage"), 10.5, false, 62, 0, false));
    // The row appears only when there are counterattacks; the procedural and triage rows above are
    // written in any case.
    if (const auto& attacks = json_array_field(c, "counterattacks"); !attacks.empty()) {
        std::string text = "攻击性防御（不入抗辩四分法）：";
        for (size_t i = 0; i < attacks.size(); ++i) {
            text += (i ? "；" : "") + display_or_none(attacks[i], "kind") + "，" +
                    std::string(core::trim_unicode_whitespace(json_str_field(attacks[i], "handling")));
        }
        QM_STEP(sheet.band(row++, text, 10.5, false, 62, 0, false));
    }
    const Json* scope_ptr = json_member(analysis, "scope");
    const Json& scope = scope_ptr ? *scope_ptr : null_value;
    const std::string note = json_str_field(scope, "note");
    // The scope row is written only if something was not obtained or there is a note. A list of
    // obtained material alone does not bring it up.
    if (!json_array_field(scope, "not_obtained").empty() || !note.empty()) {
        const Json* maturity = json_member(scope, "maturity");
        std::string text = "本表所据材料范围：已获取 " + joined_display(json_array_field(scope, "obtained")) + "；未获取 " +
                           joined_display(json_array_field(scope, "not_obtained")) + "；材料成熟度 " +
                           (maturity && maturity->is_string() ? maturity->get<std::string>() : std::string("未标"));
        if (!note.empty()) text += "\n" + note;
        QM_STEP(sheet.band(row++, text, 10.5, false, 54, 0, false));
    }
    QM_STEP(sheet.band(row++,
                       "读法：加粗压淡线的整行为一个争点板块；其下一行为该板块的请求权基础与定性风险；再下为逐个构成要件。"
                       "编号标红者为决定性要件。抗辩性质的归类理由见单元格批注。",
                       10.5, false, 32, 0, true));
    return {};
}

// Exports into one folder do not race each other's temporary files.
std::mutex& export_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

bool is_cjk_char(char32_t c) {
    // The bound is strict, so U+2E80 itself is not included. The range is broader than Chinese:
    // full-width punctuation, kana and Hangul pass too.
    if (c > 0x2E80) return true;
    switch (c) {
        // These marks lie below the bound but are common in Chinese text. Without them a quotation
        // mark or a dash would split a Chinese sentence into several runs and switch its font.
        case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x2026:
        case 0x2014: case 0x2013: case 0x00B7: case 0x2015: case 0x2010: return true;
        default: return false;
    }
}

std::expected<std::string, std::string> write_trial_confrontation_workbook(const Json& analysis) {
    XlsxBook book;
    if (!book.get()) return Failure(export_names::export_failure_message(export_names::ExportFailureMember::workbook_call, book.open_error()));
    lxw_worksheet* ws = workbook_add_worksheet(book.get(), "庭审对抗分析");
    if (!ws) return Failure(export_names::export_failure_message(export_names::ExportFailureMember::workbook_call, "sheet could not be added"));
    worksheet_set_comments_author(ws, "zurevav");
    Sheet sheet(book.get(), ws);
    // The sheet must be complete before finish() is called, as that call yields the final bytes.
    // An error here leaves the function and drops the book.
    QM_STEP(fill_sheet(sheet, analysis));
    auto bytes = book.finish();
    if (!bytes) return Failure(export_names::export_failure_message(export_names::ExportFailureMember::workbook_save, bytes.error()));
    return std::move(*bytes);
}

// Checks come first and the disk is touched last: load the view, build the bytes, check the grant,
// then replace the file under the lock. An error before the lock leaves the folder as it was.
std::expected<std::string, std::string> export_trial_confrontation_xlsx(db::Pool& pool, std::string_view data_space_id,
                                                                        const WorkbookExportRequest& request,
                                                                        const WorkbookExportHooks& hooks) {
    auto workspace = case_visual_workspace::load_case_visual_workspace(pool, data_space_id, request.case_file_id);
    if (!workspace) return Failure(std::move(workspace.error()));
    // The load has two negative outcomes: an error, passed on above, and a successful answer
    // without a workspace, reported here.
    if (!*workspace) return Failure("visual_workspace_scope_not_found");
    const auto& views = (*workspace)->workspace.views;
    const auto view = std::find_if(views.begin(), views.end(),
                                   [&](const case_visual_workspace::CaseVisualViewPayload& v) { return v.id == request.view_id; });
    // A view with the right id but another kind is reported like a missing one.
    if (view == views.end() || view->kind != "trial_confrontation") return Failure("visual_workspace_view_not_found");
    // Built before the lock is taken, so a large workbook does not hold up other exports.
    auto bytes = write_trial_confrontation_workbook(view->map);
    if (!bytes) return Failure(std::move(bytes.error()));

    const std::filesystem::path target = export_names::export_file_path(request.save_path, "庭审对抗分析表.xlsx", ".xlsx");
    // Only where the lawyer chose in the save dialog (the file there, under
    // its cleaned name): no folder is made, and a relative path is never
    // granted.
    commands::PathGrants& grants = commands::path_grants();
    // The grant is checked, and later consumed, under the path exactly as requested, not under the
    // cleaned target name. Both calls must use the same string.
    if (!grants.may_write(request.save_path)) return Failure(commands::save_not_granted_text(request.save_path));
    const std::filesystem::path parent = target.parent_path();
    // Held over both the clean-up and the replacement; otherwise one export could remove the
    // temporary file another is still writing.
    const std::lock_guard lock(export_lock());
    // The new workbook is written unnamed and dies with a killed writer; only
    // a writer killed in the instant between naming and renaming it (or one
    // on a file system without unnamed files) leaves a temporary file, which
    // the next export of that workbook clears.
    (void)core::remove_atomic_write_leftovers(parent, target.filename().string());
    auto written = replace_workbook_file(target, *bytes, core::user_file_mode(), hooks.before_replace);
    if (!written) return Failure("visual_export_write_failed: " + written.error().text());
    // Reached only after a successful write, so a failed one does not use up the grant here.
    grants.consume_write(request.save_path);
    // A file name may hold bytes that are not UTF-8; they are replaced so that the answer is valid
    // text.
    return core::to_valid_utf8_lossy(target.string());
}

}  // namespace qm::trial_confrontation
