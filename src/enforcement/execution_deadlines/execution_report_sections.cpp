/*
 * Turns the Markdown body of an execution report into typed progress, lead and next-step rows, and
 * converts those rows to and from JSON. Parsing cuts the body into lines, finds a section by its
 * heading, checks the table header exactly, then maps cells to fields by column position. Problems
 * do not stop the parse: they collect in the shared ParsedExecutionReport as section errors and
 * counts. The loader reads the stored rows of one document version through the JSON readers and
 * skips payloads that do not fit. Two small helpers match lead rows against a debtor and an asset
 * kind.
 */
#include "enforcement/execution_deadlines/execution_report_sections.h"

#include <array>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/home_board/home_dates.h"

namespace qm::execution_deadlines {

using core::Json;

namespace {

// The views point into body, so body must outlive them. A '\r' before the newline stays on its
// line, and a body that is empty or ends in '\n' yields a final empty line.
std::vector<std::string_view> split_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t nl = body.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(body.substr(start));
            return lines;
        }
        lines.push_back(body.substr(start, nl - start));
        start = nl + 1;
    }
}

// Level of a Markdown heading: leading '#' then a space, tab or line end.
int heading_level(std::string_view line) {
    const std::string_view t = core::trim(line);
    size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n == 0) return 0;
    // A line made up of '#' alone counts as no heading, so it does not close a section.
    if (n == t.size()) return 0;
    const char c = t[n];
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' ? static_cast<int>(n) : 0;
}

// Holds the lines below a heading, without the heading itself, as views into the report body.
struct Section {
    std::vector<std::string_view> lines;
};

// Takes the first level 1 or 2 heading that contains both texts anywhere in its line. The section
// runs to the next level 1 or 2 heading or the end of the body, so deeper headings stay inside it.
std::optional<Section> find_section(const std::vector<std::string_view>& lines, std::string_view number,
                                    std::string_view title) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const int level = heading_level(lines[i]);
        if (level < 1 || level > 2 || lines[i].find(number) == std::string_view::npos ||
            lines[i].find(title) == std::string_view::npos)
            continue;
        Section s;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const int l = heading_level(lines[j]);
            if (l == 1 || l == 2) break;
            s.lines.push_back(lines[j]);
        }
        return s;
    }
    return std::nullopt;
}

// True when each cell is at least three dashes once outer colons are stripped: ":---:" qualifies,
// while "--" or an empty cell makes the whole row count as data.
bool is_separator(const std::vector<std::string>& cells) {
    for (const auto& c : cells) {
        std::string_view t = core::trim(c);
        while (!t.empty() && t.front() == ':') t.remove_prefix(1);
        while (!t.empty() && t.back() == ':') t.remove_suffix(1);
        if (t.size() < 3 || t.find_first_not_of('-') != std::string_view::npos) return false;
    }
    return true;
}

// Trimming comes before the cut, so surrounding blanks do not use up the limit of 200.
std::string clip(std::string_view cell) { return std::string(core::prefix_scalars(core::trim(cell), 200)); }
std::optional<std::string> optional_cell(std::string_view cell) {
    std::string c = clip(cell);
    if (c.empty()) return std::nullopt;
    return c;
}
// A blank cell is simply absent, but a filled cell that is not a valid ten-byte date key also adds
// one to the given count. Either way the caller keeps the row and loses just the date.
std::optional<std::string> report_date(std::string_view cell, std::string_view code, ParsedExecutionReport& out) {
    const std::string_view t = core::trim(cell);
    if (t.empty()) return std::nullopt;
    if (t.size() == 10 && home_board::date_key_days(t)) return std::string(t);
    ++out.counts[std::string(code)];
    return std::nullopt;
}

// The data rows of a section's table, each padded or cut to the header.
std::optional<std::vector<std::vector<std::string>>> parse_table(const Section& section,
                                                                 const std::vector<std::string_view>& header,
                                                                 std::string_view key, std::string_view extra_code,
                                                                 ParsedExecutionReport& out) {
    // The first line starting with '|' is taken as the header, and text before it is passed over.
    size_t at = 0;
    while (at < section.lines.size() && !core::trim(section.lines[at]).starts_with("|")) ++at;
    // Both failures return nullopt and leave a message under key. A good header with no data rows
    // returns an empty vector instead and records no error.
    if (at == section.lines.size()) {
        out.section_errors[std::string(key)] = "表头不符：未找到表格";
        return std::nullopt;
    }
    const auto cells = split_report_table_row(section.lines[at]);
    bool header_ok = cells && cells->size() == header.size();
    // Names and order must match exactly, because callers address cells by fixed index.
    for (size_t i = 0; header_ok && i < header.size(); ++i) header_ok = (*cells)[i] == header[i];
    if (!header_ok) {
        out.section_errors[std::string(key)] = "表头不符：" + std::string(core::trim(section.lines[at]));
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t i = at + 1; i < section.lines.size(); ++i) {
        const std::string_view line = section.lines[i];
        const int level = heading_level(line);
        // find_section already stops at levels 1 and 2, so here it is a level 3 heading that ends
        // the search. Without this, a table under a later subheading could supply the rows when
        // the first one has none.
        if (level >= 1 && level <= 3) break;
        const std::string_view t = core::trim(line);
        // Blank lines and prose are tolerated until the first data row; after that, such a line
        // ends the table.
        if (t.empty() || !t.starts_with("|")) {
            if (!rows.empty()) break;
            continue;
        }
        auto row = split_report_table_row(line);
        if (!row || is_separator(*row)) continue;
        // Counted once per row, however many cells are surplus: nine cells under a seven-column
        // header add one.
        if (row->size() > header.size()) {
            row->resize(header.size());
            ++out.counts[std::string(extra_code)];
        }
        // Pads short rows with empty cells, so callers can index up to the header width without
        // checking the size.
        row->resize(header.size());
        rows.push_back(std::move(*row));
    }
    return rows;
}

// Matching is by exact text. The declared size has to follow the list: with too few words the
// spare entries would be empty views, which match an empty string.
constexpr std::array<std::string_view, 15> kSegments = {"申请执行",     "执行立案",     "财产调查", "查封冻结扣押",
                                                         "评估拍卖变卖", "分配与发放",   "执行和解", "终结本次执行",
                                                         "恢复执行",     "执行异议与复议", "失信与限高", "司法拘留",
                                                         "拒执追诉",     "结案",         "其他"};
constexpr std::array<std::string_view, 10> kLeadKinds = {"不动产", "车辆",     "银行存款", "股权",         "应收账款",
                                                          "到期债权", "关联方", "保证人",   "公积金与工资", "其他"};
constexpr std::array<std::string_view, 4> kLeadStatuses = {"待核实", "已查控", "已处置", "已排除"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
    for (auto x : words)
        if (x == w) return true;
    return false;
}

// Makes the JSON parser refuse an object that repeats a key, rather than pick one of the values.
core::JsonReadOptions strict_keys() {
    core::JsonReadOptions o;
    o.duplicate_keys = core::DuplicateKeys::Refuse;
    return o;
}

// Absent values are written as an explicit null, which take_optional reads back as absent.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A required text, or an optional one (missing or null = absent); false when
// a value has another type.
bool take_text(const Json& v, const char* key, std::string& out) {
    const std::string* text = core::json_text_member_ptr(v, key);
    if (text == nullptr) return false;
    out = *text;
    return true;
}
bool take_optional(const Json& v, const char* key, std::optional<std::string>& out) {
    // A missing or null member succeeds and leaves out untouched, so callers pass in a fresh,
    // empty optional.
    const Json* member = core::json_member(v, key, core::JsonNull::absent);
    if (member == nullptr) return true;
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}
// An array is read positionally in the record's key order.
Json as_object(const Json& v, std::initializer_list<const char*> keys) {
    // Anything but an array passes through unchanged, and the readers then reject what is not an
    // object.
    if (!v.is_array()) return v;
    // The length must match exactly; the null returned here fails the readers' is_object test.
    if (v.size() != keys.size()) return Json(nullptr);
    Json o = Json::object();
    size_t i = 0;
    // With the next-step keys, ["a","b",null,"c"] becomes item "a", kind "b", no suggestedDeadline
    // and basis "c". Reordering a key list would therefore change the meaning of payloads in array
    // form.
    for (const char* k : keys) o[k] = v[i++];
    return o;
}

}  // namespace

// Splits on unescaped bars and trims each cell, so "| a \| b | c |" gives "a | b" and "c". A line
// that does not start with '|', or is a lone '|', gives nullopt.
std::optional<std::vector<std::string>> split_report_table_row(std::string_view line) {
    std::string_view t = core::trim(line);
    if (t.size() < 2 || t.front() != '|') return std::nullopt;
    t.remove_prefix(1);
    // The closing bar is optional. It is dropped so that it does not open an extra empty cell,
    // which would break the header's column count, but an escaped bar at the end belongs to the
    // cell's text.
    if (!t.empty() && t.back() == '|' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.remove_suffix(1);
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 0; i < t.size(); ++i) {
        // The backslash disappears only in front of a bar; elsewhere it is kept as ordinary text.
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (t[i] == '|') {
            cells.push_back(std::string(core::trim(cell)));
            cell.clear();
        } else {
            cell += t[i];
        }
    }
    cells.push_back(std::string(core::trim(cell)));
    return cells;
}

// Applies the same heading test as find_section: level 1 or 2, with both texts somewhere in the
// line.
bool is_section_heading(std::string_view line, std::string_view first_words, std::string_view second_words) {
    const int level = heading_level(line);
    return level >= 1 && level <= 2 && line.find(first_words) != std::string_view::npos &&
           line.find(second_words) != std::string_view::npos;
}

// The three sections are handled independently, so a missing or malformed one records its error
// and the others are still read.
ParsedExecutionReport parse_execution_report_sections(std::string_view body) {
    ParsedExecutionReport out;
    const auto lines = split_lines(body);

    if (const auto s = find_section(lines, "三、", "执行进程")) {
        if (auto rows = parse_table(*s, {"日期", "环节", "事项", "结果/状态", "下一动作", "到期日", "来源"}, "progress",
                                    "progress_extra_columns", out))
            for (const auto& c : *rows) {
                ReportProgressRow r;
                r.segment = clip(c[1]);
                // An unlisted segment is replaced by the catch-all word and counted: "查封" becomes
                // "其他", since the list has just the longer "查封冻结扣押". An empty segment stays empty
                // and is not counted.
                if (!r.segment.empty() && !listed(kSegments, r.segment)) {
                    r.segment = "其他";
                    ++out.counts["progress_segment_normalized"];
                }
                r.occurred_on = report_date(c[0], "progress_occurred_on_invalid", out);
                r.item = clip(c[2]);
                r.status = optional_cell(c[3]);
                r.next_action = optional_cell(c[4]);
                r.due_on = report_date(c[5], "progress_due_on_invalid", out);
                r.source = optional_cell(c[6]);
                out.progress.push_back(std::move(r));
            }
    } else {
        out.section_errors["progress"] = "缺少「三、执行进程」节";
    }

    if (const auto s = find_section(lines, "四、", "财产线索")) {
        const std::vector<std::string_view> seven = {"被执行人", "线索类型", "线索内容", "来源",
                                                     "状态",     "可执行性", "建议动作"};
        const std::vector<std::string_view> eight = {"被执行人", "线索类型", "线索内容", "来源",
                                                     "来源日期", "状态",     "可执行性", "建议动作"};
        // Leads come in two layouts, with or without a source date column. Any header that is not
        // exactly the seven-column one is checked against the eight-column one, so that check
        // produces the error for unknown headers.
        bool short_form = false;
        // Looks at the first '|' line and stops, which is the same line parse_table will use as
        // its header.
        for (const auto line : s->lines)
            if (core::trim(line).starts_with("|")) {
                const auto cells = split_report_table_row(line);
                // The size test must come first, because this form of std::equal reads as many
                // entries from seven as there are cells.
                short_form = cells && cells->size() == seven.size() &&
                             std::equal(cells->begin(), cells->end(), seven.begin());
                break;
            }
        if (auto rows = parse_table(*s, short_form ? seven : eight, "lead", "lead_extra_columns", out)) {
            out.has_source_date = !short_form;
            for (const auto& c : *rows) {
                ReportLeadRow r;
                // A running index lets one sequence serve both layouts, so the statements must
                // stay in column order. Status, for example, is cell 4 in the short form and cell
                // 5 in the long one.
                size_t i = 0;
                r.debtor = optional_cell(c[i++]);
                r.lead_kind = clip(c[i++]);
                // Unlike progress segments, unlisted kinds and statuses keep their original text
                // and are just counted.
                if (!r.lead_kind.empty() && !listed(kLeadKinds, r.lead_kind)) ++out.counts["lead_kind_unlisted"];
                r.content = clip(c[i++]);
                r.source = optional_cell(c[i++]);
                // Kept as clipped text without the report_date check, so it may hold something
                // other than a date.
                if (!short_form) r.source_date = optional_cell(c[i++]);
                r.status = optional_cell(c[i++]);
                if (r.status && !listed(kLeadStatuses, *r.status)) ++out.counts["lead_status_unlisted"];
                r.executability = optional_cell(c[i++]);
                r.suggested_action = optional_cell(c[i++]);
                out.leads.push_back(std::move(r));
            }
        }
    } else {
        out.section_errors["lead"] = "缺少「四、财产线索」节";
    }

    if (const auto s = find_section(lines, "五、", "下一步")) {
        // The suggested deadline also stays free text. The row is filled by position, so the cell
        // order here must agree with the field order of ReportNextStepRow.
        if (auto rows = parse_table(*s, {"事项", "类型", "建议期限", "依据"}, "next_step", "next_step_extra_columns", out))
            for (const auto& c : *rows)
                out.next_steps.push_back(ReportNextStepRow{clip(c[0]), clip(c[1]), optional_cell(c[2]), optional_cell(c[3])});
    } else {
        out.section_errors["next_step"] = "缺少「五、下一步」节";
    }
    return out;
}

// The keys written by these overloads are the ones the read functions look up, so a rename has to
// be made on both sides.
Json report_row_json(const ReportProgressRow& r) {
    return Json{{"occurredOn", opt(r.occurred_on)}, {"segment", r.segment},        {"item", r.item},
                {"status", opt(r.status)},          {"nextAction", opt(r.next_action)}, {"dueOn", opt(r.due_on)},
                {"source", opt(r.source)}};
}
Json report_row_json(const ReportLeadRow& r) {
    return Json{{"debtor", opt(r.debtor)},          {"leadKind", r.lead_kind},
                {"content", r.content},             {"source", opt(r.source)},
                {"sourceDate", opt(r.source_date)}, {"status", opt(r.status)},
                {"executability", opt(r.executability)}, {"suggestedAction", opt(r.suggested_action)}};
}
Json report_row_json(const ReportNextStepRow& r) {
    return Json{{"item", r.item}, {"kind", r.kind}, {"suggestedDeadline", opt(r.suggested_deadline)}, {"basis", opt(r.basis)}};
}

// Accepts an object or a seven-element array. One missing required text or one value of the wrong
// type rejects the whole row, so no half-filled row comes back.
std::optional<ReportProgressRow> read_progress_row(const Json& value) {
    const Json v = as_object(value, {"occurredOn", "segment", "item", "status", "nextAction", "dueOn", "source"});
    if (!v.is_object()) return std::nullopt;
    ReportProgressRow r;
    if (!take_optional(v, "occurredOn", r.occurred_on) || !take_text(v, "segment", r.segment) ||
        !take_text(v, "item", r.item) || !take_optional(v, "status", r.status) ||
        !take_optional(v, "nextAction", r.next_action) || !take_optional(v, "dueOn", r.due_on) ||
        !take_optional(v, "source", r.source))
        return std::nullopt;
    return r;
}
std::optional<ReportLeadRow> read_lead_row(const Json& value) {
    const Json v = as_object(value, {"debtor", "leadKind", "content", "source", "sourceDate", "status",
                                     "executability", "suggestedAction"});
    if (!v.is_object()) return std::nullopt;
    ReportLeadRow r;
    if (!take_optional(v, "debtor", r.debtor) || !take_text(v, "leadKind", r.lead_kind) ||
        !take_text(v, "content", r.content) || !take_optional(v, "source", r.source) ||
        !take_optional(v, "sourceDate", r.source_date) || !take_optional(v, "status", r.status) ||
        !take_optional(v, "executability", r.executability) || !take_optional(v, "suggestedAction", r.suggested_action))
        return std::nullopt;
    return r;
}
std::optional<ReportNextStepRow> read_next_step_row(const Json& value) {
    const Json v = as_object(value, {"item", "kind", "suggestedDeadline", "basis"});
    if (!v.is_object()) return std::nullopt;
    ReportNextStepRow r;
    if (!take_text(v, "item", r.item) || !take_text(v, "kind", r.kind) ||
        !take_optional(v, "suggestedDeadline", r.suggested_deadline) || !take_optional(v, "basis", r.basis))
        return std::nullopt;
    return r;
}

// Database errors fail the whole load, while a payload that cannot be read drops just its own row.
// An empty result therefore does not prove that nothing is stored.
db::DbResult<ExecutionReportRows> load_execution_report_rows(db::Connection& conn, std::string_view data_space_id,
                                                             std::string_view case_id, std::string_view document_id,
                                                             int64_t version) {
    // Rows are appended as they arrive, so ordering by ordinal is what keeps each list in
    // sequence. The arguments bind to the placeholders by position.
    auto st = conn.query(
        "SELECT section, ordinal, payload_json, created_at FROM execution_report_section_rows "
        "WHERE data_space_id = ? AND case_file_id = ? AND document_id = ? AND document_version = ? "
        "ORDER BY section, ordinal",
        data_space_id, case_id, document_id, version);
    if (!st) return std::unexpected(st.error());
    ExecutionReportRows out;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        const std::string section = st->column_text(0);
        // The table's text form: a key given twice does not read.
        const auto payload = core::parse_json(st->column_text(2), strict_keys());
        if (!payload) continue;
        // A section name other than these three is ignored.
        if (section == "progress") {
            if (auto r = read_progress_row(*payload)) out.progress.push_back(std::move(*r));
        } else if (section == "lead") {
            if (auto r = read_lead_row(*payload)) out.leads.push_back(std::move(*r));
        } else if (section == "next_step") {
            if (auto r = read_next_step_row(*payload)) out.next_steps.push_back(std::move(*r));
        }
    }
    return out;
}

// The kinds are spelled as in kLeadKinds so they can equal a row's lead_kind: "C2" gives "不动产".
// Other codes give nullopt, which is_controlled_lead_row treats as no match.
std::optional<std::string_view> checklist_lead_kind(std::string_view item_code) {
    static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"C1", "银行存款"}, {"C2", "不动产"}, {"C3", "车辆"}, {"C8", "公积金与工资"}};
    for (const auto& [code, kind] : kinds)
        if (code == item_code) return kind;
    return std::nullopt;
}

// Debtor and kind must both be present and match exactly. The status must then be "已查控" or "已处置",
// so a row that is "待核实", "已排除" or without a status returns false.
bool is_controlled_lead_row(std::string_view debtor, std::optional<std::string_view> lead_kind,
                            const ReportLeadRow& row) {
    if (!row.debtor || *row.debtor != debtor) return false;
    if (!lead_kind || row.lead_kind != *lead_kind) return false;
    return row.status && (*row.status == "已查控" || *row.status == "已处置");
}

}  // namespace qm::execution_deadlines
