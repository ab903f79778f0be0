// The report's cover "一、案件要素": label：value lines, and the contacts, fee
// and timeline tables of the report. Prose is never read; lines that do not
// fit are skipped.
#include "foundation/core/trim.h"
#include "projects/overview_projection/overview_projection.h"
#include "projects/overview_projection/text.h"

namespace qm::overview_projection {

using Fail = std::unexpected<std::string>;
using text::contains;

// Peels one pair of markers per pass until a pass changes nothing. For "**`案由`**" the first pass
// removes the stars, the second the backticks, and the third finds nothing left and returns "案由".
// The size test keeps a lone marker from being counted as both opening and closing.
std::string clean_markdown_cell(std::string_view value) {
    std::string s(core::trim(value));
    while (true) {
        const std::string before = s;
        s = std::string(core::trim(s));
        bool paired = false;
        for (std::string_view m : {"**", "__", "*", "_", "`"}) {
            if (s.size() >= 2 * m.size() && s.starts_with(m) && s.ends_with(m)) {
                s = std::string(core::trim(std::string_view(s).substr(m.size(), s.size() - 2 * m.size())));
                paired = true;
                break;
            }
        }
        if (!paired) {
            // Reached only when no pair was found: stars left on one side, as in "案由**", are
            // trimmed. A single "_" or "`" stays, since it may belong to the text.
            s = core::trim_copy(core::trim_chars(s, {"*"}));
        }
        if (s == before) return s;
    }
}

// Expects a name as normalize_procedure_stage returns it, because the comparison is exact. A stage
// outside these lists gives no status.
Text stage_status_class(std::string_view stage) {
    if (stage == "破产") return "破产中";
    if (stage == "立案") return "立案中";
    for (std::string_view s : {"一审", "二审", "再审", "仲裁", "再审审查"})
        if (stage == s) return "审理中";
    for (std::string_view s : {"执行", "首次执行", "恢复执行", "终本恢复", "执行异议", "执行复议", "执行监督"})
        if (stage == s) return "执行中";
    return std::nullopt;
}

namespace {

// The order decides the substring search in normalize_procedure_stage, where the first hit wins.
// Longer names must stand before the names they contain: with "再审" ahead of "再审审查", the latter
// could not be found inside a longer text. "执行" is last for the same reason.
constexpr std::string_view kStages[] = {"破产", "终本恢复", "恢复执行", "首次执行", "执行异议", "执行复议", "执行监督",
                                        "再审审查", "再审", "二审", "一审", "仲裁", "立案", "执行"};
constexpr std::string_view kStatuses[] = {"破产中", "立案中", "仲裁中", "待开庭", "审理中", "已调解",
                                          "上诉期", "二审中", "再审中", "执行中", "已结案", "接案"};

}  // namespace

// Goes from strict to loose: exact name, name plus a known suffix, name anywhere in the text, then
// words that suggest a trial and count as "一审". "二审阶段" is settled by the suffix step, "法院判决后" by
// the last one.
Text normalize_procedure_stage(std::string_view v) {
    for (std::string_view s : kStages)
        if (v == s) return std::string(s);
    for (std::string_view suffix : {"程序阶段", "阶段", "中"})
        if (v.ends_with(suffix)) {
            const std::string_view head = v.substr(0, v.size() - suffix.size());
            for (std::string_view s : kStages)
                if (head == s) return std::string(s);
        }
    // "破产" is left out here, so a mere mention does not make a case a bankruptcy. "破产阶段" still
    // matches through its suffix, but "破产程序" gives no stage.
    for (std::string_view s : kStages)
        if (s != "破产" && contains(v, s)) return std::string(s);
    for (std::string_view w : {"调解", "判决", "开庭", "审理"})
        if (contains(v, w)) return std::string("一审");
    return std::nullopt;
}

Text normalize_case_status(std::string_view v, const Text& stage) {
    for (std::string_view s : kStatuses)
        if (v == s) return std::string(s);
    for (std::string_view s : kStatuses)
        if (contains(v, s)) return std::string(s);
    // Must come before the test for "执行", or "执行完毕" would be reported as still in enforcement.
    if (contains(v, "执行完毕") || contains(v, "已结")) return std::string("已结案");
    if (contains(v, "破产")) return std::string("破产中");
    if (contains(v, "执行")) return std::string("执行中");
    if (contains(v, "上诉")) return std::string("上诉期");
    if (contains(v, "调解")) return std::string("已调解");
    if (contains(v, "开庭") || contains(v, "审理")) return std::string("审理中");
    if (contains(v, "立案")) return std::string("立案中");
    // The wording gave no hint, so the stage decides: "进行中" with stage "二审" becomes "审理中". Without
    // a stage the status is dropped.
    if (!stage) return std::nullopt;
    return stage_status_class(*stage);
}

namespace {

using Row = std::vector<Text>;

// Each cell needs at least three dashes once its alignment colons are removed, so ":---:" counts
// and "--" does not. A data row holding a single "-" is therefore kept as data.
bool is_separator(const std::vector<std::string>& cells) {
    if (cells.empty()) return false;
    for (std::string_view c : cells) {
        c = core::trim(c);
        while (!c.empty() && c.front() == ':') c.remove_prefix(1);
        while (!c.empty() && c.back() == ':') c.remove_suffix(1);
        if (c.size() < 3 || c.find_first_not_of('-') != std::string_view::npos) return false;
    }
    return true;
}

bool header_matches(const std::vector<std::string>& cells, const std::vector<std::string_view>& columns) {
    if (cells.size() != columns.size()) return false;
    for (size_t i = 0; i < cells.size(); ++i)
        if (clean_markdown_cell(cells[i]) != columns[i]) return false;
    return true;
}

// Finds the first header that matches either set of names in number and order, then collects the
// rows below it. No header and a header without rows both give an empty result. Rows are not
// checked against the header's width, so they should be read through cell(), which tolerates short
// ones.
std::vector<Row> parse_cover_table(std::string_view body, const std::vector<std::string_view>& chinese,
                                   const std::vector<std::string_view>& members) {
    const auto lines = text::trimmed_lines(body);
    std::vector<std::string> cells;
    size_t i = 0;
    for (; i < lines.size(); ++i)
        if (text::split_row(lines[i], cells) && (header_matches(cells, chinese) || header_matches(cells, members))) break;
    std::vector<Row> rows;
    if (i == lines.size()) return rows;
    for (++i; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!line.empty() && line.front() == '#') break;
        if (text::split_row(line, cells)) {
            if (is_separator(cells)) continue;
            Row row;
            for (const auto& c : cells) {
                std::string cleaned = clean_markdown_cell(c);
                row.push_back(cleaned.empty() ? Text() : Text(std::move(cleaned)));
            }
            rows.push_back(std::move(row));
            continue;
        }
        // Blank lines and broken table lines are passed over; the first line of other text ends
        // the table.
        if (line.empty() || line.front() == '|') continue;
        break;
    }
    return rows;
}

Text cell(const Row& r, size_t i) {
    if (i >= r.size() || !r[i]) return std::nullopt;
    std::string t(core::trim(*r[i]));
    if (t.empty()) return std::nullopt;
    return t;
}

// Three outcomes: ours, the other side, or unknown. Unlisted wording stays unknown and is not
// counted as the other side.
std::optional<bool> our_side_cell(const Text& v) {
    if (!v) return std::nullopt;
    for (std::string_view t : {"1", "是", "true", "TRUE", "我方"})
        if (*v == t) return true;
    for (std::string_view f : {"0", "否", "false", "FALSE", "对方"})
        if (*v == f) return false;
    return std::nullopt;
}

// The section of the first level-2 heading whose text passes `match`, as
// one text; none when there is no such heading.
std::optional<std::string> level_two_section(const std::vector<std::string_view>& lines,
                                             bool (*match)(std::string_view)) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (markdown_heading_level(lines[i]) != 2u || !match(lines[i])) continue;
        std::string out;
        // Only another level-2 heading ends the section, so level-3 parts stay inside it.
        for (size_t j = i + 1; j < lines.size() && markdown_heading_level(lines[j]) != 2u; ++j) {
            out.append(lines[j]);
            out.push_back('\n');
        }
        return out;
    }
    return std::nullopt;
}

// Pairs a printed label with the field it fills, so the parser can assign through the member
// pointer. A new cover field needs just one more entry in the table below.
struct CoverLabel {
    std::string_view label;
    Text CaseElementsProjection::*member;
};
const std::vector<CoverLabel>& cover_labels() {
    using E = CaseElementsProjection;
    static const std::vector<CoverLabel> labels = {
        {"案由", &E::cause},
        {"审判案号", &E::trial_case_number},
        {"执行案号", &E::enforcement_case_number},
        {"受理法院/承办机关", &E::authority},
        {"案件类型", &E::case_type},
        {"案件领域", &E::case_domain},
        {"当前程序阶段", &E::procedure_stage},
        {"案件状态", &E::case_status},
        {"我方代理立场", &E::our_side},
        {"委托人", &E::client},
        {"对方当事人", &E::opponent},
        {"诉讼金额", &E::claim_amount},
        {"立案日期", &E::filed_at},
        {"预计结案日期", &E::expected_close_at},
        {"承办法官", &E::handling_judge},
        {"备注", &E::note},
    };
    return labels;
}

}  // namespace

// Reads the cover's label lines first and fails if there is no cover or no known label in it. The
// contact, fee and timeline tables come from elsewhere in the body and may be missing.
std::expected<CaseOverviewProjectionPayload, std::string> parse_case_elements_cover(std::string_view body) {
    const auto lines = text::trimmed_lines(body);
    auto cover = level_two_section(lines, [](std::string_view l) { return contains(l, "一、") && contains(l, "案件要素"); });
    if (!cover) return Fail(std::string("报告没有「一、案件要素」封面，Host 不从散文抠格子"));
    CaseElementsProjection e;
    std::vector<std::string> overflow;
    for (std::string_view raw_line : text::trimmed_lines(*cover)) {
        // Strips bullets, which may also take the opening stars of a bold label: "**案由**：合同纠纷"
        // becomes "案由**：合同纠纷", and clean_markdown_cell removes the stars left on the label.
        std::string_view line = raw_line;
        while (!line.empty() && (line.front() == '-' || line.front() == '*')) line.remove_prefix(1);
        line = core::trim(line);
        // The full-width colon is tried first, so an ASCII colon inside the value does not split
        // the line. The separator's length is kept because the full-width one takes several bytes.
        size_t sep = line.find("：");
        size_t sep_len = std::string_view("：").size();
        if (sep == std::string_view::npos) sep = line.find(':'), sep_len = 1;
        if (sep == std::string_view::npos) continue;
        const std::string_view raw_label = line.substr(0, sep);
        if (raw_label.empty() || contains(raw_label, "|")) continue;
        const std::string label = clean_markdown_cell(raw_label);
        const std::string value = clean_markdown_cell(line.substr(sep + sep_len));
        if (value.empty()) continue;
        std::string kept = value;
        // A value of 250 characters keeps its first 200, and the other 50 go to the note under
        // their label. The cut is made by scalars, and kept.size() then gives the matching byte
        // offset for the remainder.
        if (core::count_scalars(value) > 200) {
            kept = std::string(core::prefix_scalars(value, 200));
            overflow.push_back(label + "余下：" + value.substr(kept.size()));
        }
        for (const auto& l : cover_labels()) {
            if (l.label != label) continue;
            e.*(l.member) = l.member == &CaseElementsProjection::handling_judge ? normalize_handling_judge(kept) : Text(kept);
        }
    }
    // Waits until all lines are read, because the note's own line would otherwise overwrite the
    // remainders. The existing note goes first, and the joined text is again limited to 200
    // characters.
    if (!overflow.empty()) {
        std::string joined;
        for (const auto& o : overflow) joined += (joined.empty() ? "" : "；") + o;
        std::string note = e.note ? *e.note + "；" + joined : joined;
        e.note = std::string(core::prefix_scalars(note, 200));
    }
    if (e == CaseElementsProjection{}) return Fail(std::string("案件要素节没有可解析的字段"));
    // The stage has to be normalised before the status, which falls back on it. An unrecognised
    // stage is cleared.
    if (e.procedure_stage) e.procedure_stage = normalize_procedure_stage(*e.procedure_stage);
    if (e.case_status) e.case_status = normalize_case_status(*e.case_status, e.procedure_stage);

    CaseOverviewProjectionPayload p;
    if (auto people = level_two_section(lines, [](std::string_view l) { return contains(l, "当事人"); })) {
        for (const Row& r : parse_cover_table(*people, {"角色", "姓名", "其他身份", "电话", "邮箱", "证件号", "地址", "我方"},
                                              {"role", "name", "aliases", "phone", "email", "id_no", "address", "is_our_side"}))
            if (cell(r, 1))
                p.party_contacts.push_back(
                    {cell(r, 0), cell(r, 1), cell(r, 2), cell(r, 3), cell(r, 4), cell(r, 5), cell(r, 6), our_side_cell(cell(r, 7))});
    }
    const std::vector<std::string_view> fee_cn = {"项目", "金额", "收费时间", "收据号", "备注"};
    const std::vector<std::string_view> fee_en = {"item", "amount", "charged_at", "receipt_no", "note"};
    std::vector<Row> fee_rows;
    // The level-3 heading is tried first. The search text "## 收费" would also hit inside "### 收费",
    // so it serves only when the first attempt produced no rows.
    for (std::string_view heading : {"### 收费", "## 收费"}) {
        const size_t at = body.find(heading);
        if (at == std::string_view::npos) continue;
        // The heading line itself starts with "#" and would end the table.
        const size_t next_line = body.find('\n', at);
        if (next_line == std::string_view::npos) continue;
        fee_rows = parse_cover_table(body.substr(next_line + 1), fee_cn, fee_en);
        if (!fee_rows.empty()) break;
    }
    for (const Row& r : fee_rows)
        if (cell(r, 0)) p.fee_records.push_back({cell(r, 0), cell(r, 1), cell(r, 2), cell(r, 3), cell(r, 4)});
    if (auto events = level_two_section(lines, [](std::string_view l) { return contains(l, "时间线") || contains(l, "时间轴"); })) {
        for (const Row& r : parse_cover_table(*events, {"事件", "日期", "说明", "到期日"}, {"event", "date", "note", "expires_at"}))
            if (cell(r, 0)) p.case_timeline.push_back({cell(r, 0), cell(r, 1), cell(r, 2), cell(r, 3)});
    }
    p.case_elements = std::move(e);
    // States why all three lists are empty, and is set before the validation so that the validator
    // sees the finished payload.
    if (p.party_contacts.empty() && p.fee_records.empty() && p.case_timeline.empty())
        p.zero_reason = "报告前三节未列出联系人、收费或时间轴节点";
    if (auto v = validate_projection_payload(p); !v) return Fail(v.error());
    return p;
}

}  // namespace qm::overview_projection
