/*
 * Reads the litigation cases that are not archived, their open to-dos and their current overview
 * projections, and renders them as one Markdown text with four sections and a line of totals. All
 * reads are limited to the host's data space and finish before any text is built, so a database
 * error returns no partial report. Timeline entries come from JSON payloads, which are checked
 * again here; an unusable payload drops that case's entries without failing the report. The day is
 * a parameter, and the shorter overload supplies the local one.
 */
#include "channels/feishu_bot/daily_report.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "case/case_detail/case_detail.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "channels/feishu_bot/command_text.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using std::chrono::year_month_day;

// Matched as substrings of an event's text, so "第一次开庭" counts through "开庭". The note and the case
// title are not searched.
constexpr std::string_view kImportantWords[] = {"开庭", "传票", "询问", "听证", "庭前会议",
                                                "保全", "续封", "查封", "冻结", "续冻"};

// Runs a query whose single parameter is the data space and turns each row into a Row through
// make. An error part way through discards the rows read so far, so callers get the full result or
// none of it.
template <class Row>
BindingResult<std::vector<Row>> read_rows(db::Connection& c, const std::string& sql, const std::string& space,
                                          Row (*make)(const db::Statement&)) {
    auto q = c.query(sql, space);
    if (!q) return std::unexpected(RemoteBridgeError{BK::Database, q.error().text()});
    std::vector<Row> out;
    for (;;) {
        auto step = q->step();
        if (!step) return std::unexpected(RemoteBridgeError{BK::Database, step.error().text()});
        if (!*step) return out;
        out.push_back(make(*q));
    }
}

struct CaseRow {
    std::string id, title;
};
struct TodoRow {
    std::string case_title, title;
    // Empty when the to-do has no due date; the report then prints "无期限".
    std::optional<std::string> due;
};
struct TimelineRow {
    std::string case_id, case_title, payload;
};

}  // namespace

BindingResult<std::string> build_daily_report(const db::V5Database& database, year_month_day today) {
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(RemoteBridgeError{BK::Domain, space.error()});
    auto conn = database.acquire();
    if (!conn) return std::unexpected(RemoteBridgeError{BK::Database, conn.error().text()});
    auto cases = read_rows<CaseRow>(
        conn->get(),
        "SELECT id, title FROM case_files WHERE data_space_id = ?1 AND archived_at IS NULL AND matter_kind = "
        "'litigation' ORDER BY title, id",
        *space, [](const db::Statement& s) { return CaseRow{s.column_text(0), s.column_text(1)}; });
    if (!cases) return std::unexpected(cases.error());
    // Sorting first on "due_at_raw IS NULL" puts dated to-dos ahead of undated ones, since SQLite
    // would otherwise place NULL first. The dates are compared as stored text.
    auto todos = read_rows<TodoRow>(
        conn->get(),
        "SELECT c.title, w.title, w.due_at_raw FROM work_items w JOIN case_files c ON c.id = w.case_file_id AND "
        "c.data_space_id = w.data_space_id WHERE w.data_space_id = ?1 AND w.status IN ('open', 'in_progress') AND "
        "w.deadline_id IS NULL AND w.legacy_occurred_at IS NULL AND w.origin = 'native' AND c.archived_at IS NULL AND "
        "c.matter_kind = 'litigation' ORDER BY w.due_at_raw IS NULL, w.due_at_raw, c.title, w.title",
        *space, [](const db::Statement& s) { return TodoRow{s.column_text(0), s.column_text(1), s.column_optional_text(2)}; });
    if (!todos) return std::unexpected(todos.error());
    // The join on the report head keeps a projection only while its version, catalogue and
    // manifest hash equal the head's and the head is 'current'. Rows of one case come out adjacent
    // with the highest report version first, which the loop below relies on.
    auto timelines = read_rows<TimelineRow>(
        conn->get(),
        "SELECT c.id, c.title, p.payload_json FROM case_files c JOIN case_overview_host_projections p ON "
        "p.case_file_id = c.id AND p.data_space_id = c.data_space_id JOIN case_overview_report_heads h ON "
        "h.id = p.report_head_id AND h.data_space_id = p.data_space_id AND h.case_file_id = p.case_file_id AND "
        "h.current_report_version = p.report_version AND h.current_catalog_id = p.catalog_id AND "
        "h.current_catalog_manifest_sha256 = p.catalog_manifest_sha256 AND h.freshness_state = 'current' "
        "WHERE c.data_space_id = ?1 AND c.archived_at IS NULL AND c.matter_kind = 'litigation' AND " +
            case_detail::usable_overview_projection_condition("p") + " ORDER BY c.title, c.id, p.report_version DESC",
        *space,
        [](const db::Statement& s) { return TimelineRow{s.column_text(0), s.column_text(1), s.column_text(2)}; });
    if (!timelines) return std::unexpected(timelines.error());

    // Timeline entries: today's, and the important ones from today on.
    std::vector<std::string> today_lines;
    std::vector<std::pair<std::chrono::sys_days, std::string>> important;
    std::optional<std::string> last_case;
    for (const auto& row : *timelines) {
        if (last_case == row.case_id) continue;  // only the latest usable projection of a case
        // Set before the payload is examined, so a newest projection that cannot be read leaves
        // the case without entries; an older one is not used in its place.
        last_case = row.case_id;
        auto payload = core::parse_json(row.payload);
        if (!payload || !payload->is_object() || !payload->contains("case_timeline") ||
            !(*payload)["case_timeline"].is_array())
            continue;
        const auto& nodes = (*payload)["case_timeline"];
        // One bad node rejects the whole timeline of the case. It also guarantees that event is a
        // string and that date and note are absent, null or strings, which the get calls below
        // depend on, as they throw on another type.
        const bool well_formed = std::all_of(nodes.begin(), nodes.end(), [](const core::Json& n) {
            auto text_or_null = [&](const char* k) { return !n.contains(k) || n[k].is_null() || n[k].is_string(); };
            return n.is_object() && n.contains("event") && n["event"].is_string() && text_or_null("date") &&
                   text_or_null("note");
        });
        if (!well_formed) continue;
        for (const auto& n : nodes) {
            if (!n.contains("date") || n["date"].is_null()) continue;
            // Kept as stored for printing, while the parsed date is used for comparing: "2026-9-3"
            // is printed in that form but sorts as 3 September.
            const std::string date_text = n["date"].get<std::string>();
            const auto date = read_lenient_ymd(date_text);
            if (!date) continue;
            const std::string event = n["event"].get<std::string>();
            std::string line = "- " + date_text + " · " + row.case_title + " · " + event;
            if (n.contains("note") && n["note"].is_string() && !core::is_blank(n["note"].get<std::string>()))
                line += " · " + n["note"].get<std::string>();
            const auto day = std::chrono::sys_days(*date);
            if (day == std::chrono::sys_days(today)) today_lines.push_back(line);
            // Today is included, so a hearing today appears both among the reminders and under
            // today's entries.
            if (day >= std::chrono::sys_days(today) &&
                std::any_of(std::begin(kImportantWords), std::end(kImportantWords),
                            [&](std::string_view w) { return event.find(w) != std::string::npos; }))
                important.emplace_back(day, line);
        }
    }
    // Pairs sort by day and then by line text. Sorting on the text alone would put "2026-9-3"
    // after "2026-10-01".
    std::sort(important.begin(), important.end());

    char heading[64];
    std::snprintf(heading, sizeof heading, "%04d年%02u月%02u日", static_cast<int>(today.year()),
                  static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
    std::string text = "📊 **每日案件汇报**\n📅 " + std::string(heading) + "\n\n";
    text += "## 🔴 重要提醒\n\n";
    if (important.empty()) {
        text += "暂无重要提醒。\n\n";
    } else {
        // The cap applies after sorting, so the ten earliest reminders remain.
        for (std::size_t i = 0; i < important.size() && i < 10; ++i) text += important[i].second + "\n";
        text += "\n";
    }
    text += "## 🔔 今日事项\n\n";
    if (today_lines.empty()) {
        text += "今日暂无节点记录。\n\n";
    } else {
        for (std::size_t i = 0; i < today_lines.size(); ++i) text += (i ? "\n" : "") + today_lines[i];
        text += "\n\n";
    }
    text += "## ✅ 案件待办\n\n";
    if (todos->empty()) {
        text += "暂无未完成案件待办。\n\n";
    } else {
        std::map<std::string, std::vector<const TodoRow*>> groups;
        for (const auto& t : *todos) groups[t.case_title].push_back(&t);
        for (const auto& [title, rows] : groups) {
            text += "**" + title + "**\n";
            for (const auto* t : rows) text += "- " + t->due.value_or("无期限") + " · " + t->title + "\n";
        }
        text += "\n";
    }
    text += "## 🗂️ 在办案件\n\n";
    if (cases->empty()) {
        text += "当前没有在办案件。\n\n";
    } else {
        for (const auto& c : *cases) text += "- " + c.title + "\n";
        text += "\n";
    }
    // Both totals count rows: two cases sharing a title count as two, although their to-dos stand
    // under one heading.
    text += "---\n📋 共 " + std::to_string(cases->size()) + " 个在办案件 | " + std::to_string(todos->size()) +
            " 条未完成待办\n由 QuillMark 生成";
    return text;
}

BindingResult<std::string> build_daily_report(const db::V5Database& database) {
    return build_daily_report(database, local_today());
}

}  // namespace qm::feishu_bot
