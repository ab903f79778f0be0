/*
 * Renders the open cases as one Markdown document for an assistant's memory and replaces the
 * target file with it. Each card is joined by case id with its parties, its overview report and
 * the upcoming entries, and gives one line on the case itself plus lines on near dates. Registered
 * data outranks report extraction, a manual override outranks both, and report values are marked
 * with their source. Gaps are written out, so that a missing value is not read as a fact. The
 * parties come from a separate database read that runs before rendering.
 */
#include "desks/case_memory/case_memory_export.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_domain/projection.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::case_memory {

using core::Json;

// Gathers bytes into words and joins them with one space, so a line break in a title cannot split
// a list line: " 张三 \n 李四 " becomes "张三 李四". Bytes that are not valid UTF-8 count as part of a
// word and are kept.
std::string normalize_inline_text(std::string_view text) {
    std::string out, word;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        if (step.valid && core::is_unicode_whitespace(step.scalar)) {
            if (!word.empty()) {
                if (!out.empty()) out += ' ';
                out += word;
                word.clear();
            }
        } else {
            word.append(text.substr(pos, step.length));
        }
        pos += step.length;
    }
    if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The first three bytes of the id's SHA-256 as six upper-case hex digits: 0A 1B FF gives
// QM-0A1BFF. The code depends on nothing but the id, so it stays the same from one export to the
// next; 24 bits do not rule out two cases sharing one.
std::string case_short_code(std::string_view case_id) {
    const auto digest = core::sha256(case_id);
    return fmt::format("QM-{:02X}{:02X}{:02X}", digest[0], digest[1], digest[2]);
}

// ---- time zones ---------------------------------------------------------------

namespace {

// The library throws for a name it does not know; null lets the callers fall back instead.
const date::time_zone* zone_named(std::string_view name) {
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// TZ wins over the system zone, but only if it names a known zone once a leading colon is removed.
// Other values fall through to the system zone, and to UTC if that cannot be read either.
std::string local_time_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name = tz;
        if (name.front() == ':') name.remove_prefix(1);
        if (zone_named(name)) return std::string(name);
    }
    try {
        return std::string(date::current_zone()->name());
    } catch (const std::exception&) {
        return "UTC";
    }
}

// The calendar day in the given zone, which can differ from the UTC day: 20:00 UTC on 1 March is
// already 2 March in Asia/Shanghai. An unknown zone is treated as UTC.
std::string local_date_text(core::SystemTime now, std::string_view zone) {
    const auto* z = zone_named(zone);
    if (!z) z = zone_named("UTC");
    const auto local = z->to_local(std::chrono::time_point_cast<std::chrono::seconds>(now));
    return date::format("%Y-%m-%d", date::floor<date::days>(local));
}

// ---- one case -----------------------------------------------------------------

namespace {

// A code missing from the table is returned as it is, so an unfamiliar value shows up in the
// export rather than vanishing.
std::string label_of(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
    for (const auto& [k, v] : table)
        if (k == text) return std::string(v);
    return std::string(text);
}

std::string classification_label(std::string_view c) {
    return label_of(c, {{"civil-arbitration", "民商事诉讼或仲裁"},
                        {"criminal", "刑事"},
                        {"administrative", "行政"},
                        {"execution", "执行"}});
}
std::string stage_label(std::string_view s) {
    return label_of(s, {{"intake_filing", "立案阶段"},
                        {"hearing_trial", "开庭审理阶段"},
                        {"appeal_window", "上诉期"},
                        {"second_instance", "二审阶段"},
                        {"retrial", "再审阶段"},
                        {"enforcement", "执行阶段"},
                        {"unknown", "阶段待核对"}});
}
std::string asset_label(std::string_view k) {
    return label_of(k, {{"bank_account", "银行账户"},
                        {"vehicle", "车辆"},
                        {"real_estate", "不动产"},
                        {"other_property", "其他财产"}});
}
std::string measure_label(std::string_view k) {
    return label_of(k, {{"freeze", "冻结"}, {"seal", "查封"}, {"seize", "扣押"}, {"other", "保全"}});
}

// The open phrases must be tested first because they can contain closed ones: "未办结" contains "办结",
// and "尚未结案" contains "结案". Absent text, or text with neither kind of phrase, does not read as
// closed.
bool reads_closed(const std::optional<std::string>& text) {
    if (!text) return false;
    for (std::string_view open : {"未结", "未终结", "尚未", "未办结"})
        if (text->find(open) != std::string::npos) return false;
    for (std::string_view closed : {"已结", "结案", "已终结", "办结", "已调解"})
        if (text->find(closed) != std::string::npos) return true;
    return false;
}

// A party whose name is blank yields nothing; a blank role only drops the brackets.
std::optional<std::string> party_label(const CaseMemoryParty& p) {
    const std::string name = normalize_inline_text(p.name);
    if (name.empty()) return std::nullopt;
    const std::string role = normalize_inline_text(p.legal_role);
    if (role.empty()) return name;
    return name + "（" + role + "）";
}

// Names at most twelve parties, then gives the total: fifteen named parties end with "等共 15 人".
// Nameless parties are not counted, and a list without any name yields nothing so that the caller
// can fall back.
std::optional<std::string> format_party_list(const std::vector<const CaseMemoryParty*>& parties) {
    std::vector<std::string> labels;
    for (const auto* p : parties)
        if (auto l = party_label(*p)) labels.push_back(std::move(*l));
    if (labels.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < labels.size() && i < 12; ++i) out += (i ? "、" : "") + labels[i];
    if (labels.size() > 12) out += fmt::format("等共 {} 人", labels.size());
    return out;
}

// The case-elements contract of the overview projection and what it says.
struct Elements {
    // Both pointers refer into the JSON given to elements_of, which must outlive this object. The
    // contract can be null while the overview is set, when the report has no case-elements row.
    const Json* overview = nullptr;
    const Json* contract = nullptr;

    // Blank text counts as absent, so callers need to test only for a value.
    std::optional<std::string> text(std::string_view field) const {
        if (!contract) return std::nullopt;
        const auto values = contract->find("values");
        if (values == contract->end() || !values->is_object()) return std::nullopt;
        const auto v = core::json_text_member(*values, field);
        if (!v) return std::nullopt;
        std::string n = normalize_inline_text(*v);
        if (n.empty()) return std::nullopt;
        return n;
    }
    // Tells apart a field that has no override (none) from one whose override gives no source (an
    // empty string); source_label words the two differently.
    std::optional<std::string> override_source(std::string_view field) const {
        if (!contract) return std::nullopt;
        const auto overrides = contract->find("valueOverrides");
        if (overrides == contract->end() || !overrides->is_array()) return std::nullopt;
        for (const auto& o : *overrides)
            if (core::json_text_member(o, "fieldName") == std::string(field))
                return core::json_text_member(o, "valueSource").value_or("");
        return std::nullopt;
    }
    bool manual(std::string_view field) const { return override_source(field) == std::string("manual"); }
    std::string source_label(std::string_view field) const {
        const auto source = override_source(field);
        if (!source) return "报告提取，待核对";
        if (*source == "manual") return "人工登记";
        if (*source == "project") return "破产项目关联";
        // Reached for any other override source, including an empty one.
        return "助手登记，待核对";
    }
    // Either the whole overview or its case-elements row alone can be marked stale; one mark is
    // enough.
    bool stale() const {
        if (!overview) return false;
        if (core::json_text_member(*overview, "status") == std::string("stale")) return true;
        return contract && core::json_text_member(*contract, "status") == std::string("stale");
    }
};

// Takes the first row that matches both table name and logical key. A value that is not an object,
// such as the null used for a case without a report, leaves both pointers null.
Elements elements_of(const Json& overview) {
    Elements e;
    if (!overview.is_object()) return e;
    e.overview = &overview;
    const auto rows = overview.find("rows");
    if (rows != overview.end() && rows->is_array())
        for (const auto& row : *rows)
            if (core::json_text_member(row, "tableName") == std::string("case_elements") &&
                core::json_text_member(row, "logicalKey") == std::string("case_elements:overview")) {
                e.contract = &row;
                break;
            }
    return e;
}

// Reads a card field with the same blank-is-absent rule as Elements::text, so that an empty
// registration does not hide a report value.
std::optional<std::string> registered(const Json& card, std::string_view key) {
    auto v = core::json_text_member(card, key);
    if (!v) return std::nullopt;
    std::string n = normalize_inline_text(*v);
    if (n.empty()) return std::nullopt;
    return n;
}

// `dueAtUtc` shown in the schedule's zone as "%Y-%m-%d %H:%M".
std::optional<std::string> shown_time(const Json& schedule) {
    const auto precision = core::json_text_member(schedule, "temporalPrecision");
    // A date-only schedule has no clock time to convert, so its stored date is shown unchanged.
    if (precision == std::string("date_only")) return core::json_text_member(schedule, "localDate");
    const auto due = core::json_text_member(schedule, "dueAtUtc");
    const auto instant = due ? core::parse_rfc3339(*due) : std::nullopt;
    if (!instant) return std::nullopt;
    const auto zone = core::json_text_member(schedule, "timezone").value_or("Asia/Shanghai");
    // A zone name the library does not know is replaced by Asia/Shanghai rather than losing the
    // time. There, 2025-03-01T01:30:00Z shows as "2025-03-01 09:30".
    const auto local = core::to_zone(*instant, zone_named(zone) ? zone : "Asia/Shanghai");
    if (!local) return std::nullopt;
    return fmt::format("{} {:02}:{:02}", local->date_text(), local->hour, local->minute);
}

}  // namespace

// Collects the case's facts in `f` in reading order and joins them into one work line, then adds
// the hearing, preservation and report-date lines. It does not check whether the case has ended:
// render_case_memory_document filters those first, and the closing-status wording below relies on
// it.
CaseMemoryBlock render_case_block(const Json& card, const std::vector<CaseMemoryParty>& parties, const Json& overview,
                                  const std::vector<CaseMemoryUpcomingEntry>& entries, std::string_view export_date,
                                  std::string_view local_zone) {
    const std::string case_id = core::json_text_member(card, "caseId").value_or("");
    const std::string code = case_short_code(case_id);
    const Elements el = elements_of(overview);
    std::vector<std::string> f;
    f.push_back("案件 " + code + "《" + normalize_inline_text(core::json_text_member(card, "title").value_or("")) +
                "》（登记标题）：登记分类 " +
                classification_label(core::json_text_member(card, "classification").value_or("")));

    std::vector<const CaseMemoryParty*> all, ours, theirs;
    for (const auto& p : parties) {
        all.push_back(&p);
        (p.our_side ? ours : theirs).push_back(&p);
    }
    // With no registered party, the gap is noted only if the report names neither client nor
    // opponent; otherwise the role lines further down supply them.
    if (auto list = format_party_list(all))
        f.push_back("当事人 " + *list);
    else if (!el.text("client") && !el.text("opponent"))
        f.push_back("当事人未登记或未确认");

    // Order of trust for one field: a manual override, then the registered card, then the report.
    // With an override the card is not consulted at all, even if the override's text is blank.
    auto element_or_registered = [&](std::string_view field, std::string_view card_key) -> std::optional<std::string> {
        if (!el.manual(field))
            if (auto r = registered(card, card_key)) return r;
        return el.text(field);
    };
    const auto a = element_or_registered("trial_case_number", "caseNumber");
    const auto b = el.text("enforcement_case_number");
    if (a) f.push_back("案号 " + *a);
    if (b) f.push_back("执行案号 " + *b);
    // The enforcement number comes from the report alone, and either number is enough to suppress
    // this note.
    if (!a && !b) f.push_back("案号未登记或未确认");
    if (auto court = element_or_registered("authority", "courtLabel"))
        f.push_back("审理机关 " + *court);
    else
        f.push_back("审理机关未登记或未确认");

    std::optional<std::string> our_roles;
    for (const auto* p : ours) {
        const std::string role = normalize_inline_text(p->legal_role);
        if (role.empty()) continue;
        our_roles = our_roles ? *our_roles + "、" + role : role;
    }
    const std::pair<std::string_view, std::string_view> roles[] = {
        {"case_type", "案件类型"}, {"our_side", "我方代理立场"}, {"client", "委托人"}, {"opponent", "对方"}};
    // Client, opponent and our side can come from the registered parties; the case type has no
    // such group and always depends on the report.
    for (const auto& [field, label] : roles) {
        std::optional<std::string> group;
        if (field == "client") group = format_party_list(ours);
        if (field == "opponent") group = format_party_list(theirs);
        if (field == "our_side") group = our_roles;
        // Registered grouping beats the report unless the field was overridden by hand. For the
        // client the label also changes, from 委托人 to 我方当事人, because the group lists our parties.
        if (group && !el.manual(field)) {
            f.push_back(std::string(field == "client" ? "我方当事人" : label) + " " + *group + "（已登记分组）");
        } else if (auto v = el.text(field)) {
            f.push_back(std::string(label) + " " + *v + "（" + el.source_label(field) + "）");
        } else {
            f.push_back(std::string(label) + "未登记或未确认");
        }
    }

    const auto x = el.text("procedure_stage");
    const bool stage_manual = el.manual("procedure_stage");
    const bool stale = el.stale();
    const std::string stage_source = core::json_text_member(card, "stageSource").value_or("unknown");
    // True when the report must not speak for the current stage: either a stage is registered, or
    // the report is out of date.
    const bool known_or_stale = stage_source != "unknown" || stale;
    // A stage from the linked bankruptcy project replaces everything the card and report say about
    // the stage.
    if (auto project = core::json_text_member(card, "projectProcedureStage")) {
        f.push_back("当前程序阶段 " + *project + "（破产项目关联）");
    } else {
        if (!stage_manual && known_or_stale) {
            if (stage_source != "unknown") {
                const std::string l =
                    normalize_inline_text(core::json_text_member(card, "currentProcedureLabel").value_or(""));
                const std::string s = stage_label(core::json_text_member(card, "stage").value_or("unknown"));
                // The procedure label is left out when it is blank or only says 待核对, since it
                // would add nothing to the stage.
                f.push_back(l.empty() || l == "待核对" ? "当前处于" + s : "当前处于" + s + "（当前程序：" + l + "）");
            } else {
                // The report is stale and no stage is registered: the old stage is not passed off
                // as the current one and appears only as an old record below.
                f.push_back("当前程序阶段未确认");
            }
        } else if (x) {
            f.push_back("当前程序阶段 " + *x + "（" + el.source_label("procedure_stage") + "）");
        } else {
            f.push_back("当前程序阶段未登记或未确认");
        }
        // Repeats the report's stage beside the registered one, under the same condition that kept
        // it from being used above, so it is not printed twice. With an unknown stage source and a
        // fresh report, "一审" appears once, as the current stage.
        if (!stage_manual && x && known_or_stale)
            f.push_back(std::string(stale ? "旧报告记载" : "报告记载") + "程序阶段 " + *x + "（待核对）");
    }
    const auto r = el.text("case_status");
    if (r) f.push_back("报告办理状态 " + *r + "（" + el.source_label("case_status") + "）");
    // The cards exported are registered as open or unconfirmed, so closing words in the report's
    // status or stage mean the two disagree. The conflict is reported rather than resolved, and it
    // is tested before the registered status is stated.
    if (reads_closed(r) || reads_closed(x))
        f.push_back("状态冲突待核对：登记办理状态与报告结案线索不一致");
    else if (core::json_text_member(card, "eligibility") == std::string("unknown"))
        f.push_back("办理状态待核对，按在办处理");
    else
        f.push_back("登记办理状态：在办");

    if (el.overview) {
        // The case-elements row's own source version comes first, since that is where the values
        // were read; the overview's version is the fallback, and 0 stands when neither is an
        // integer.
        int64_t version = 0;
        if (el.contract && el.contract->contains("sourceReportVersion") &&
            (*el.contract)["sourceReportVersion"].is_number_integer())
            version = (*el.contract)["sourceReportVersion"].get<int64_t>();
        else if (overview.contains("reportVersion") && overview["reportVersion"].is_number_integer())
            version = overview["reportVersion"].get<int64_t>();
        std::string state = "生成未确认，待核对";
        if (stale) {
            using Cause = case_detail::StaleWarningCause;
            switch (case_detail::stale_warning_cause(core::json_text_member(overview, "staleWarning").value_or(""))) {
                case Cause::newer_report: state = "已过期，旧报告已被新版本取代，非当前事实，待核对"; break;
                case Cause::materials_changed: state = "已过期，来自旧材料状态，非当前事实，待核对"; break;
                case Cause::other: state = "已过期，旧报告记录，非当前事实，待核对"; break;
            }
        }
        f.push_back(fmt::format("案件要素来源：总览报告第 {} 版，{}", version, state));
        // Tells the reader that some values did not come from the report version just named. The
        // list has to include each field this function reads through Elements.
        const bool any_manual = std::ranges::any_of(
            std::initializer_list<std::string_view>{"trial_case_number", "enforcement_case_number", "authority",
                                                    "case_type", "procedure_stage", "case_status", "our_side",
                                                    "client", "opponent"},
            [&](std::string_view field) { return el.manual(field); });
        if (any_manual) f.push_back("其中人工覆盖字段按人工登记值导出");
    } else {
        f.push_back("未读取到可用案件总览要素，缺失信息待补全");
    }
    // Only a timestamp with something other than a space after the date is used, so "2024-01-02
    // 03:04:05" adds no part. The month is taken in the local zone: 2024-01-31T20:00:00Z gives
    // "2024-02 建档" in Asia/Shanghai.
    if (const auto created = core::json_text_member(card, "createdAt");
        created && created->size() > 10 && (*created)[10] != ' ')
        if (const auto t = core::parse_rfc3339(*created)) f.push_back(local_date_text(*t, local_zone).substr(0, 7) + " 建档");

    CaseMemoryBlock block;
    block.work_line = fmt::format("- [{}] ", export_date);
    // The separator goes before each part but the first; the full stop and the source mark close
    // the line once.
    for (size_t i = 0; i < f.size(); ++i) block.work_line += (i ? "；" : "") + f[i];
    block.work_line += "。 （读文档所得）";

    const std::string head = fmt::format("- [{}] 案件 {}", export_date, code);
    // A card without hearing data becomes an empty object, whose missing state reads as
    // "unavailable" below.
    const Json next = card.contains("nextHearing") ? card["nextHearing"] : Json::object();
    const std::string next_state = core::json_text_member(next, "state").value_or("unavailable");
    std::optional<std::string> when;
    // A state that announces a hearing is not enough: without a schedule whose time can be shown,
    // the note in the else branch is written instead.
    if ((next_state == "confirmed_upcoming" || next_state == "ai_upcoming") && next.contains("schedule"))
        when = shown_time(next["schedule"]);
    if (when) {
        block.upcoming_lines.push_back(head + " 下次开庭时间为 " + *when +
                                       (next_state == "ai_upcoming" ? "（AI 识别，未经律师核对）" : "") +
                                       "。 （读文档所得）");
    } else {
        // The absence of a hearing gets its own line, so that silence is not taken as proof that
        // none is set.
        const std::string note = next_state == "partial"       ? "庭期数据不完整，待核对"
                                 : next_state == "unavailable" ? "庭期数据不可用，待核对"
                                                               : "未读取到未来 365 天内的开庭安排，不能据此认定没有庭期";
        block.upcoming_lines.push_back(head + "：" + note + "。 （读文档所得）");
    }
    const Json renewals = card.contains("preservationRenewals") ? card["preservationRenewals"] : Json::object();
    const std::string renewal_state = core::json_text_member(renewals, "state").value_or("unavailable");
    // Counts only the confirmed renewal items; the report's entries added later do not change it,
    // so the note about missing reminders can still follow them.
    size_t items = 0;
    if ((renewal_state == "ready" || renewal_state == "partial") && renewals.contains("items") &&
        renewals["items"].is_array())
        for (const auto& item : renewals["items"]) {
            ++items;
            block.upcoming_lines.push_back(
                head + " 的一项" + asset_label(core::json_text_member(item, "assetKind").value_or("")) +
                measure_label(core::json_text_member(item, "measureKind").value_or("")) + "措施将于 " +
                normalize_inline_text(core::json_text_member(item, "expiresOn").value_or("")) +
                " 到期，需要在此前办理续封。 （读文档所得）");
        }
    for (const auto& e : entries) {
        // The entries cover all cases, so each block picks out its own by id.
        if (e.case_id != case_id) continue;
        block.upcoming_lines.push_back(head + " " + (e.hearing ? "报告记载庭期" : "报告记载保全到期") + " " + e.date +
                                       "，" + (e.hearing ? "AI 识别，未经律师核对" : "待核对") +
                                       (e.stale ? "（旧材料记录，已过期）" : "") + "。 （读文档所得）");
    }
    // A ready state with items needs no note. A partial one gets its note even when items were
    // listed, because the list may have gaps. A state outside ready and partial counts as
    // unavailable.
    std::optional<std::string> renewal_note;
    if (renewal_state == "ready" && items == 0)
        renewal_note = "未读取到未来 60 天内已确认且未续封的到期提醒，不能据此认定没有保全或续封事项";
    else if (renewal_state == "partial")
        renewal_note = "续封数据不完整，待核对；已列出的提醒不代表全部保全事项";
    else if (renewal_state != "ready")
        renewal_note = "续封数据不可用，待核对";
    if (renewal_note) block.upcoming_lines.push_back(head + "：" + *renewal_note + "。 （读文档所得）");
    return block;
}

// ---- the document -----------------------------------------------------------------

bool is_ended_case(const Json& card) {
    // Only these three values exclude a case. A missing or unfamiliar eligibility keeps it in the
    // export, where "unknown" is worded as handled like an open case.
    const auto e = core::json_text_member(card, "eligibility").value_or("");
    return e == "ended_closed" || e == "ended_mediated" || e == "ended_other";
}

// Filters and orders the cards, renders each one, then lays out eleven fixed sections. Near dates
// from every case are gathered in section 10, away from the work lines in section 2; the case code
// at the head of each line ties them together.
std::string render_case_memory_document(const CaseMemoryInputs& in) {
    std::vector<const Json*> included;
    for (const auto& card : in.cards)
        if (!is_ended_case(card)) included.push_back(&card);
    // Ordered by creation text, then by id, so that cases with the same creation text keep a fixed
    // order whatever order the cards arrive in. The times are compared as strings, not as
    // instants.
    std::stable_sort(included.begin(), included.end(), [](const Json* a, const Json* b) {
        const auto ka = std::pair{core::json_text_member(*a, "createdAt").value_or(""),
                                  core::json_text_member(*a, "caseId").value_or("")};
        const auto kb = std::pair{core::json_text_member(*b, "createdAt").value_or(""),
                                  core::json_text_member(*b, "caseId").value_or("")};
        return ka < kb;
    });
    const size_t m = included.size();
    const int64_t skipped_ended = static_cast<int64_t>(in.cards.size() - m);
    const std::string& d = in.export_date;
    std::vector<std::string> work, near;
    // Goes in ahead of the case lines as a warning about all of them; with no case exported there
    // is nothing to warn about.
    if (in.timeline_incomplete && m != 0)
        near.push_back(fmt::format("- [{}] 部分报告庭期或保全日期无法完整读取，待核对；已列提醒不代表全部事项。 （读文档所得）", d));
    // Stand in for cases without an entry in the maps. The default JSON is null, which elements_of
    // reads as no overview.
    static const std::vector<CaseMemoryParty> kNoParties;
    static const Json kNoOverview;
    for (const Json* card : included) {
        const std::string id = core::json_text_member(*card, "caseId").value_or("");
        const auto p = in.parties.find(id);
        const auto o = in.overviews.find(id);
        auto block = render_case_block(*card, p == in.parties.end() ? kNoParties : p->second,
                                       o == in.overviews.end() ? kNoOverview : o->second, in.upcoming, d, in.local_zone);
        work.push_back(std::move(block.work_line));
        for (auto& l : block.upcoming_lines) near.push_back(std::move(l));
    }
    std::string out;
    auto line = [&](std::string_view l) {
        out += l;
        out += '\n';
    };
    auto section = [&](std::string_view title, const std::vector<std::string>& lines) {
        line(title);
        // An empty section still prints its heading with 无, which keeps the numbering 1 to 11
        // complete.
        if (lines.empty()) line("无");
        for (const auto& l : lines) line(l);
        line("");
    };
    line("# 卷宗台 · 案件记忆导出");
    line("");
    line("- 来源：卷宗台（桌面软件），由软件按用户在办案件的登记信息生成，非 AI 对话记忆");
    line("- 导出日期：" + d);
    line(fmt::format("- 覆盖范围：截至导出日登记为在办或办理状态待核对的诉讼案件（共 {} 件），含案件标题、当事人、案号、"
                     "审理机关、程序阶段、近期庭期与保全续封；不含已结案件、尽调项目、接谈，也不含案情正文和材料",
                     m));
    line("");
    section("## 1. 身份与职业", {});
    section("## 2. 正在做的事", work);
    section("## 3. 线上资产", {});
    section("## 4. 设备与环境", {});
    section("## 5. 我用的 AI 和工具",
            {fmt::format("- [{}] 使用「卷宗台」桌面软件管理在办案件的登记、材料和程序节点。 （读文档所得）", d)});
    section("## 6. 知识与能力", {});
    section("## 7. 偏好与习惯", {});
    section("## 8. 我给过你的规矩", {});
    section("## 9. 工作上的人和机构", {});
    section("## 10. 近期在关注和打算做的事", near);
    section("## 11. 其他", {});
    line("---");
    line(fmt::format("- 这是不是全部：这是导出当日软件里登记为在办或办理状态待核对的诉讼案件的全部（{} 件）；案件短码（QM- "
                     "开头）由案件内部编号生成，同一案件跨次导出不变。",
                     m));
    // The counts are dropped only when both are zero. With two ended cases and no unsupported
    // ones, the line gives both figures, 2 and 0.
    const std::string skipped =
        skipped_ended == 0 && in.skipped_unsupported == 0
            ? std::string("尽调项目、接谈、案情正文、证据与材料、证件号")
            : fmt::format("已结案件（{} 件）、无法归类的案件（{} 件）、尽调项目、接谈、案情正文、证据与材料、证件号",
                          skipped_ended, in.skipped_unsupported);
    line("- 跳过了哪几类：" + skipped + "。");
    return out;
}

core::Json case_memory_summary_json(const CaseMemoryExportSummary& s) {
    Json j = Json::object();
    j["path"] = s.path;
    j["caseCount"] = s.case_count;
    j["skippedEnded"] = s.skipped_ended;
    j["skippedUnsupported"] = s.skipped_unsupported;
    return j;
}

// Renders the whole document in memory before touching the file, and returns the counts for the
// user. A path that is only whitespace is refused first.
std::expected<CaseMemoryExportSummary, std::string> write_case_memory_file(std::string_view save_path,
                                                                           const CaseMemoryInputs& in) {
    const std::string path(core::trim_unicode_whitespace(save_path));
    if (path.empty()) return std::unexpected(std::string("保存路径为空"));
    const std::string document = render_case_memory_document(in);
    // Replaced whole: a failed write leaves the earlier file as it was.
    if (auto written = core::atomic_replace_file(path, document, core::user_file_mode()); !written) {
        // The log gets the kind of error and not the path; the full error text goes to the caller.
        base::append_diagnostic_log_line("[case-memory-export] operation=write failed kind=" +
                                         std::string(written.error().kind_name()));
        return std::unexpected("写入文件失败：" + written.error().text());
    }
    CaseMemoryExportSummary s;
    s.path = path;
    // Uses the same test as the document's filter, so the count returned equals the one printed in
    // the file.
    for (const auto& card : in.cards) s.case_count += is_ended_case(card) ? 0 : 1;
    s.skipped_ended = static_cast<int64_t>(in.cards.size()) - s.case_count;
    s.skipped_unsupported = in.skipped_unsupported;
    return s;
}

// Maps each case id to its parties. Any database failure gives up the whole read with one general
// message, so the caller does not receive a map cut short.
std::expected<std::map<std::string, std::vector<CaseMemoryParty>>, std::string> load_case_memory_parties(
    db::Pool& pool, std::string_view space) {
    const std::string failed = "读取案件当事人失败";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(failed);
    // Only litigation cases of this data space with an active projection are read, and the
    // revision must agree with the active row on space, case and domain revision.
    auto stmt = conn->get().query(
        "SELECT active.case_file_id, revision.projection_json FROM active_case_projections active JOIN case_files file "
        "ON file.id = active.case_file_id AND file.data_space_id = active.data_space_id AND file.matter_kind = "
        "'litigation' JOIN case_projection_revisions revision ON revision.id = active.projection_id AND "
        "revision.data_space_id = active.data_space_id AND revision.case_file_id = active.case_file_id AND "
        "revision.domain_revision = active.domain_revision WHERE active.data_space_id = ? ORDER BY active.case_file_id",
        space);
    if (!stmt) return std::unexpected(failed);
    std::map<std::string, std::vector<CaseMemoryParty>> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(failed);
        if (!*row) break;
        auto projection = case_domain::parse_case_projection(stmt->column_text(1));
        // One projection that does not parse does not stop the export; its case simply has no
        // entry and is rendered as having no registered parties.
        if (!projection) continue;
        std::vector<CaseMemoryParty> parties;
        const auto& rep = projection->represented_parties;
        // The side is decided by row id among the clients, not by the list a party stands in: an
        // opponent sharing a client's row id counts as ours.
        auto ours = [&](const std::string& row_id) {
            return std::ranges::any_of(rep.clients, [&](const auto& c) { return c.row_id == row_id; });
        };
        for (const auto& p : rep.clients) parties.push_back({p.name, p.legal_role, ours(p.row_id)});
        for (const auto& p : rep.opponents) parties.push_back({p.name, p.legal_role, ours(p.row_id)});
        out[stmt->column_text(0)] = std::move(parties);
    }
    return out;
}

}  // namespace qm::case_memory
