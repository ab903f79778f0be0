/*
 * Stores an installation's bankruptcy projects, tasks and management items in the local database
 * and renders the live ones as one JSON snapshot. A record write normalises its input, checks the
 * records it refers to, then runs an UPDATE or INSERT and returns a freshly read snapshot.
 * Updates, deletions and case links name the revision the caller last saw, and an UPDATE that hits
 * no row is explained afterwards as deleted or changed. Deleting only sets a deletion time, which
 * a project shares with the children deleted along with it, so that restoring the project can find
 * them again. The process-wide link lock and the commit probe are the only state kept outside the
 * database.
 */
#include "projects/bankruptcy/core/local.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// The order is a contract with `project_row`, which reads these by position, 0 to 12. A column
// added or moved here must be added or moved there too.
constexpr std::string_view kProjectColumns =
    "id, name, project_type, phase, owners_json, key_dates_json, note, case_id, remote_base_url, remote_project_id, "
    "revision, created_at, updated_at";
// Read by position, 0 to 15, in `task_row`; both the snapshot and the single-task load use this
// list.
constexpr std::string_view kTaskColumns =
    "id, project_id, name, category, owners_json, status, requirements, deadline_notes, start_date, "
    "planned_completion_date, actual_completion_date, progress_notes, reported_at, revision, created_at, updated_at";
// Read by position, 0 to 14, in `item_row`.
constexpr std::string_view kItemColumns =
    "id, project_id, task_id, title, item_type, status, owners_json, note, next_step, followup_at, blocked, "
    "blocked_reason, revision, created_at, updated_at";

// The two answers `explain_miss` can give when an UPDATE changed no row; the item update also uses
// this one when its first lookup finds nothing.
constexpr std::string_view kGone = "找不到这条记录，可能已被删除。";
constexpr std::string_view kStale = "这条记录刚被修改过，请刷新后再改。";

// The limit is told in characters, matching the checks, which count Unicode scalars and not bytes.
std::string too_long(std::string_view label, std::size_t maximum) {
    return std::string(label) + "过长（最多 " + std::to_string(maximum) + " 字）。";
}

std::string compact(const Json& value) { return value.dump(); }

// Reads one column of the current row. A value that can't be read as T becomes a logged store
// error, so the decoders below need only pass the text on.
template <class T>
std::expected<T, std::string> column(const db::Statement& st, int index, std::string_view operation) {
    auto v = st.get<T>(index);
    if (!v) return std::unexpected(local_store_error(operation, v.error().text()));
    return std::move(*v);
}

// Expects the statement to stand on a row selected with `kProjectColumns`. The first unreadable
// column ends the decoding, so no half-filled row is returned.
std::expected<LocalProjectRow, std::string> project_row(const db::Statement& st, std::string_view op) {
    LocalProjectRow r;
    auto fail = [&](const std::string& e) { return std::unexpected(e); };
// The macro uses `st`, `op`, `r` and `fail` from the function around it, so each decoder must
// declare those names. It serves all three decoders and is undefined after the last one.
#define QM_COL(field, T, i)                                   \
    {                                                         \
        auto v = column<T>(st, i, op);                        \
        if (!v) return fail(v.error());                       \
        r.field = std::move(*v);                              \
    }
    // An optional type marks a column that may be NULL; a plain type makes NULL a decoding error
    // instead of an empty value.
    QM_COL(id, std::string, 0)
    QM_COL(name, std::string, 1)
    QM_COL(project_type, std::optional<std::string>, 2)
    QM_COL(phase, std::optional<std::string>, 3)
    QM_COL(owners_json, std::string, 4)
    QM_COL(key_dates_json, std::string, 5)
    QM_COL(note, std::optional<std::string>, 6)
    QM_COL(case_id, std::optional<std::string>, 7)
    QM_COL(remote_base_url, std::optional<std::string>, 8)
    QM_COL(remote_project_id, std::optional<std::string>, 9)
    QM_COL(revision, std::int64_t, 10)
    QM_COL(created_at, std::string, 11)
    QM_COL(updated_at, std::string, 12)
    return r;
}

// Same scheme as `project_row`, for a row selected with `kTaskColumns`. The status stays plain
// text here and is parsed only when the snapshot is built, so an unknown status does not make the
// row unreadable.
std::expected<LocalTaskRow, std::string> task_row(const db::Statement& st, std::string_view op) {
    LocalTaskRow r;
    auto fail = [&](const std::string& e) { return std::unexpected(e); };
    QM_COL(id, std::string, 0)
    QM_COL(project_id, std::string, 1)
    QM_COL(name, std::string, 2)
    QM_COL(category, std::optional<std::string>, 3)
    QM_COL(owners_json, std::string, 4)
    QM_COL(status, std::string, 5)
    QM_COL(requirements, std::optional<std::string>, 6)
    QM_COL(deadline_notes, std::optional<std::string>, 7)
    QM_COL(start_date, std::optional<std::string>, 8)
    QM_COL(planned_completion_date, std::optional<std::string>, 9)
    QM_COL(actual_completion_date, std::optional<std::string>, 10)
    QM_COL(progress_notes, std::optional<std::string>, 11)
    QM_COL(reported_at, std::optional<std::string>, 12)
    QM_COL(revision, std::int64_t, 13)
    QM_COL(created_at, std::string, 14)
    QM_COL(updated_at, std::string, 15)
    return r;
}

// Used only to carry items from the query to the snapshot. `blocked` keeps the stored integer,
// where anything but 0 means blocked.
struct LocalItemRow {
    std::string id, project_id;
    std::optional<std::string> task_id;
    std::string title, item_type, status, owners_json;
    std::optional<std::string> note, next_step, followup_at;
    std::int64_t blocked = 0;
    std::optional<std::string> blocked_reason;
    std::int64_t revision = 0;
    std::string created_at, updated_at;
};

// Positions follow `kItemColumns`; this is the last user of the macro.
std::expected<LocalItemRow, std::string> item_row(const db::Statement& st, std::string_view op) {
    LocalItemRow r;
    auto fail = [&](const std::string& e) { return std::unexpected(e); };
    QM_COL(id, std::string, 0)
    QM_COL(project_id, std::string, 1)
    QM_COL(task_id, std::optional<std::string>, 2)
    QM_COL(title, std::string, 3)
    QM_COL(item_type, std::string, 4)
    QM_COL(status, std::string, 5)
    QM_COL(owners_json, std::string, 6)
    QM_COL(note, std::optional<std::string>, 7)
    QM_COL(next_step, std::optional<std::string>, 8)
    QM_COL(followup_at, std::optional<std::string>, 9)
    QM_COL(blocked, std::int64_t, 10)
    QM_COL(blocked_reason, std::optional<std::string>, 11)
    QM_COL(revision, std::int64_t, 12)
    QM_COL(created_at, std::string, 13)
    QM_COL(updated_at, std::string, 14)
    return r;
#undef QM_COL
}

// Runs one statement on the pool; the number of changed rows.
template <class... Args>
std::expected<std::int64_t, std::string> write_one(const db::V5Database& database, std::string_view operation,
                                                   std::string_view sql, const Args&... args) {
    // The connection is held until this function returns. Callers that go on to `explain_miss` or
    // to the snapshot acquire their own.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error(operation, conn.error().text()));
    // Zero changed rows is a success at this level. Updates guarded by a revision must look at the
    // count themselves.
    auto changed = (*conn)->execute(sql, args...);
    if (!changed) return std::unexpected(local_store_error(operation, changed.error().text()));
    return *changed;
}

std::optional<std::string> bind_text(const std::optional<std::string>& v) { return v; }

// Table names can't be bound as parameters, so they are pasted into the SQL. Taking them from this
// switch limits them to three fixed names.
std::string_view table_of(LocalRecordKind kind) {
    switch (kind) {
        case LocalRecordKind::Project: return "bankruptcy_local_projects";
        case LocalRecordKind::Task: return "bankruptcy_local_tasks";
        case LocalRecordKind::Item: return "bankruptcy_local_management_items";
    }
    // Reached only by a value outside the enumeration; the function still has to return something.
    return "bankruptcy_local_projects";
}

// Keeps "no value" apart from an empty string: the first becomes JSON null, the second stays "".
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }


}  // namespace

// Reads year, month and day in one pass, counting the digits of the current field. Leading zeros
// are optional, so "2027-1-5" is accepted, while "2027-02-30" has the right form but fails the
// calendar test at the end.
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text) {
    int parts[3] = {0, 0, 0};
    std::size_t field = 0, digits = 0;
    for (char c : text) {
        if (c == '-') {
            // Refuses a dash with no digit before it, as in "-1-5" or "2027--5", and a third dash.
            if (digits == 0 || field == 2) return std::nullopt;
            ++field;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        // Checked before the digit is added, so the year can't pass 9999 nor the other fields 99,
        // and the array is never indexed past 2.
        if (++digits > (field == 0 ? 4u : 2u)) return std::nullopt;
        parts[field] = parts[field] * 10 + (c - '0');
    }
    // The text must end inside the third field with at least one digit: "2027-01" and "2027-01-"
    // both stop here.
    if (field != 2 || digits == 0) return std::nullopt;
    const std::chrono::year_month_day d{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
    // `ok` knows month lengths and leap years, and also rejects month 0 and day 0.
    if (!d.ok()) return std::nullopt;
    return d;
}


// The one place where a database failure is split in two: the detail goes to the diagnostic log
// under the operation's name, and the caller gets a fixed sentence to show. `operation` is what
// makes the log line traceable, so each step passes its own.
std::string local_store_error(std::string_view operation, std::string_view detail) {
    base::append_diagnostic_log_line("[bankruptcy] local_store_failed op=" + std::string(operation) +
                                     " error_class=database detail=" + std::string(detail));
    return std::string(kLocalStoreFailureText);
}

// ---- field rules -------------------------------------------------------------------------

std::expected<std::string, std::string> normalize_required_text(std::string_view value, std::string_view label,
                                                                std::size_t maximum) {
    // Trimming comes first, so a value of spaces alone counts as empty and surrounding spaces
    // don't use up the limit. Spaces inside the text are kept.
    const std::string_view t = core::trim_unicode_whitespace(value);
    if (t.empty()) return std::unexpected("请填写" + std::string(label) + "。");
    // Counts scalars: with a maximum of 200, a name of 200 Chinese characters passes although it
    // takes 600 bytes in UTF-8.
    if (core::count_scalars(t) > maximum) return std::unexpected(too_long(label, maximum));
    return std::string(t);
}

std::expected<std::optional<std::string>, std::string> normalize_optional_text(const std::optional<std::string>& value,
                                                                               std::string_view label,
                                                                               std::size_t maximum) {
    // The result has two layers: the outer one says whether the input was valid, the inner one
    // whether there is a value. An absent and a blank input both give a valid "no value", which is
    // stored as NULL.
    if (!value) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (core::count_scalars(t) > maximum) return std::unexpected(too_long(label, maximum));
    if (t.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(t));
}

std::expected<std::optional<std::string>, std::string> normalize_date(const std::optional<std::string>& value,
                                                                      std::string_view label) {
    if (!value) return std::optional<std::string>();
    // Blank means no date, just as an absent value does; only text that remains after trimming has
    // to be a real date.
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (t.empty()) return std::optional<std::string>();
    const auto d = parse_calendar_date(t);
    if (!d) return std::unexpected(std::string(label) + "须是 年-月-日 格式的日期。");
    // A parsed year has at most four digits, so the output is ten characters and its terminator.
    // Zero padding turns "2027-1-5" into "2027-01-05", which makes text order equal to date order.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                  static_cast<unsigned>(d->day()));
    return std::optional<std::string>(std::string(buf));
}

std::expected<std::optional<std::string>, std::string> normalize_datetime(const std::optional<std::string>& value,
                                                                          std::string_view label) {
    if (!value) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (t.empty()) return std::optional<std::string>();
    // The time must name its offset from UTC. The value is written back in a uniform form with
    // that same offset, so the local hour the user entered is preserved.
    auto parsed = core::parse_rfc3339_detailed(t);
    if (!parsed) return std::unexpected(std::string(label) + "须是明确的日期时刻。");
    return std::optional<std::string>(core::format_rfc3339_offset(parsed->utc, parsed->offset_seconds));
}

// Blank names are dropped, the rest are trimmed, and repeats are removed while the first position
// is kept: " A", "" and "A" become just "A". One invalid name refuses the whole list.
std::expected<std::vector<std::string>, std::string> normalize_owners(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& raw : names) {
        const std::string_view t = core::trim_unicode_whitespace(raw);
        if (t.empty()) continue;
        bool control = false;
        for (std::size_t pos = 0; pos < t.size();) {
            const core::Utf8Step d = core::decode_utf8_at(t, pos);
            // Decodes whole characters so that the range 0x80 to 0x9f is tested as control
            // characters; testing single bytes would hit parts of ordinary Chinese text.
            if (d.scalar < 0x20 || (d.scalar >= 0x7f && d.scalar <= 0x9f)) control = true;
            // The step is at least one byte, otherwise a decoding length of zero would keep the
            // loop on the same spot forever.
            pos += d.length == 0 ? 1 : d.length;
        }
        if (control || core::count_scalars(t) > 50) return std::unexpected(std::string("人员姓名为空或格式无效。"));
        // Compares the trimmed names exactly. The list is meant to be short, so a linear search is
        // enough.
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.emplace_back(t);
    }
    // Counted after blanks and repeats are gone: 25 entries with 6 repeats leave 19 and pass.
    if (kept.size() > 20) return std::unexpected(std::string("人员最多 20 位。"));
    return kept;
}

// Reads back what the normalisers stored. It does not fail: the snapshot calls it for each record,
// and one damaged list should cost that record its owners, not cost the user the whole snapshot.
std::vector<std::string> decode_owners_json(std::string_view text) {
    // With exceptions turned off, broken text gives a discarded value, for which `is_array` is
    // false, so it takes the same path as a wrong type.
    const Json parsed = Json::parse(text, nullptr, false);
    std::vector<std::string> out;
    bool ok = parsed.is_array();
    if (ok)
        for (const Json& v : parsed) {
            if (!v.is_string()) {
                ok = false;
                break;
            }
            out.push_back(v.get<std::string>());
        }
    if (!ok) {
        base::append_diagnostic_log_line("[bankruptcy] local_store_failed op=owners_json error_class=format");
        // Names read before the bad entry are thrown away too, so a damaged list shows as empty
        // and not as a shorter list that looks complete. The log line carries no content.
        return {};
    }
    return out;
}

// Follows the all-or-nothing rule of `decode_owners_json`. Each entry needs a string label; its
// value may be a string, null or absent, and the last two both mean a date not yet set.
std::vector<std::pair<std::string, std::optional<std::string>>> decode_key_dates_json(std::string_view text) {
    const Json parsed = Json::parse(text, nullptr, false);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    bool ok = parsed.is_array();
    if (ok)
        for (const Json& v : parsed) {
            // The key is tested first because `parsed` is const, and indexing a const JSON object
            // with an absent key is undefined.
            const Json* label = v.is_object() && v.contains("label") ? &v["label"] : nullptr;
            const Json* value = v.is_object() && v.contains("value") ? &v["value"] : nullptr;
            if (!label || !label->is_string() || (value && !value->is_null() && !value->is_string())) {
                ok = false;
                break;
            }
            out.emplace_back(label->get<std::string>(), value && value->is_string()
                                                            ? std::optional<std::string>(value->get<std::string>())
                                                            : std::nullopt);
        }
    if (!ok) {
        base::append_diagnostic_log_line("[bankruptcy] local_store_failed op=key_dates_json error_class=format");
        return {};
    }
    return out;
}

bool is_followup_due(const std::optional<std::string>& followup_at, std::string_view status,
                     core::SystemTime reference) {
    // A resolved item is not due whatever its time says. An unreadable time also gives false, and
    // a time equal to the reference already counts as due.
    if (!followup_at || status == "已解决") return false;
    auto at = core::parse_rfc3339(*followup_at);
    return at && *at <= reference;
}

// Checks the input field by field and stops at the first problem, so the order decides which
// message the user sees: key dates come before the name. Nothing is stored here; the result is
// what create and update bind to their statements.
std::expected<CleanProjectFields, std::string> normalize_project_fields(const LocalProjectFields& f) {
    if (f.key_dates.size() > 20) return std::unexpected(std::string("关键日期最多 20 条。"));
    Json dates = Json::array();
    // A key date needs a label but not a date. A label alone is kept as
    // {"label":"…","value":null}, so a date can be planned before it is known.
    for (const auto& k : f.key_dates) {
        auto label = normalize_required_text(k.label, "关键日期名称", 50);
        if (!label) return std::unexpected(label.error());
        auto value = normalize_date(k.value, "关键日期");
        if (!value) return std::unexpected(value.error());
        dates.push_back(Json{{"label", *label}, {"value", opt(*value)}});
    }
    CleanProjectFields out;
    auto name = normalize_required_text(f.name, "项目名称", 200);
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    auto type = normalize_optional_text(f.project_type, "项目类型", 100);
    if (!type) return std::unexpected(type.error());
    out.project_type = std::move(*type);
    auto phase = normalize_optional_text(f.phase, "当前阶段", 100);
    if (!phase) return std::unexpected(phase.error());
    out.phase = std::move(*phase);
    auto owners = normalize_owners(f.owners);
    if (!owners) return std::unexpected(owners.error());
    // The list is stored as JSON text in a single column; no owners gives "[]" and not NULL, which
    // `decode_owners_json` can read back.
    out.owners_json = compact(Json(*owners));
    auto note = normalize_optional_text(f.note, "项目备注", 10000);
    if (!note) return std::unexpected(note.error());
    out.note = std::move(*note);
    out.key_dates_json = compact(dates);
    return out;
}

// The status is carried over as it came; create and update turn it into its stored text. The other
// fields go through the same trimming and limits for both.
std::expected<CleanTaskFields, std::string> normalize_task_fields(const LocalTaskFields& f) {
    CleanTaskFields out;
    out.status = f.status;
    auto name = normalize_required_text(f.name, "任务名称", 200);
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
    auto category = normalize_optional_text(f.category, "任务类别", 100);
    if (!category) return std::unexpected(category.error());
    out.category = std::move(*category);
    auto owners = normalize_owners(f.owners);
    if (!owners) return std::unexpected(owners.error());
    out.owners_json = compact(Json(*owners));
    // Pairs an input field with its output field by reference, so the loop below writes straight
    // into `out`. `out` must therefore stay where it is until the loop ends.
    struct Text {
        const std::optional<std::string>& in;
        std::optional<std::string>& out;
        std::string_view label;
        int kind;  // 0 text, 1 date, 2 date-time
    };
    // Table order is checking order. A new optional task field needs one row here with the right
    // kind.
    const Text texts[] = {{f.requirements, out.requirements, "任务要求", 0},
                          {f.deadline_notes, out.deadline_notes, "任务期限说明", 0},
                          {f.start_date, out.start_date, "任务开始日期", 1},
                          {f.planned_completion_date, out.planned_completion_date, "计划完成日期", 1},
                          {f.actual_completion_date, out.actual_completion_date, "实际完成日期", 1},
                          {f.progress_notes, out.progress_notes, "完成情况说明", 0},
                          {f.reported_at, out.reported_at, "汇报时间", 2}};
    for (const Text& t : texts) {
        // All three normalisers return the same type, so one error check and one assignment serve
        // them. Blank input ends as no value for each kind.
        auto v = t.kind == 0   ? normalize_optional_text(t.in, t.label, 10000)
                 : t.kind == 1 ? normalize_date(t.in, t.label)
                               : normalize_datetime(t.in, t.label);
        if (!v) return std::unexpected(v.error());
        t.out = std::move(*v);
    }
    return out;
}

// Type and status must equal one of the listed words exactly; they are not trimmed, since they are
// expected to come from a fixed choice.
std::expected<CleanItemFields, std::string> normalize_item_fields(const LocalItemFields& f) {
    static constexpr std::string_view types[] = {"重大疑难", "协调", "个别提醒"};
    static constexpr std::string_view statuses[] = {"待处理", "跟进中", "已解决"};
    if (std::find(std::begin(types), std::end(types), f.item_type) == std::end(types))
        return std::unexpected(std::string("事项类型须是「重大疑难」「协调」或「个别提醒」。"));
    if (std::find(std::begin(statuses), std::end(statuses), f.status) == std::end(statuses))
        return std::unexpected(std::string("事项状态须是「待处理」「跟进中」或「已解决」。"));
    CleanItemFields out;
    out.item_type = f.item_type;
    out.status = f.status;
    // The reason is checked for length even when the item isn't blocked, so an overlong text is
    // refused either way.
    auto reason = normalize_optional_text(f.blocked_reason, "受阻原因", 10000);
    if (!reason) return std::unexpected(reason.error());
    // Tests the inner optional: a reason of spaces alone has already become "no value" and doesn't
    // satisfy the rule.
    if (f.blocked && !*reason) return std::unexpected(std::string("标为受阻时请填写受阻原因。"));
    auto title = normalize_required_text(f.title, "事项标题", 200);
    if (!title) return std::unexpected(title.error());
    out.title = std::move(*title);
    // A blank task id means no linked task. Whether the task exists and fits the project is left
    // to `check_item_task`, which needs the database.
    if (f.task_id) {
        const std::string_view t = core::trim_unicode_whitespace(*f.task_id);
        if (!t.empty()) out.task_id = std::string(t);
    }
    auto owners = normalize_owners(f.owners);
    if (!owners) return std::unexpected(owners.error());
    out.owners_json = compact(Json(*owners));
    auto note = normalize_optional_text(f.note, "事项说明", 10000);
    if (!note) return std::unexpected(note.error());
    out.note = std::move(*note);
    auto next = normalize_optional_text(f.next_step, "下一步安排", 10000);
    if (!next) return std::unexpected(next.error());
    out.next_step = std::move(*next);
    auto followup = normalize_datetime(f.followup_at, "跟进时间");
    if (!followup) return std::unexpected(followup.error());
    out.followup_at = std::move(*followup);
    out.blocked = f.blocked;
    // A reason sent with an item that isn't blocked is dropped, so clearing the flag also clears
    // the stored reason.
    if (f.blocked) out.blocked_reason = std::move(*reason);
    return out;
}

// ---- rows --------------------------------------------------------------------------------

std::expected<LocalProjectRow, std::string> load_project(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const std::string& project_id) {
    // Storage failures along this path are logged and give the general text. They are kept apart
    // from the plain "not found" answer below.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("load_project", conn.error().text()));
    auto st = (*conn)->query("SELECT " + std::string(kProjectColumns) +
                                 " FROM bankruptcy_local_projects WHERE id = ? AND installation_id = ? AND "
                                 "deleted_at IS NULL",
                             project_id, installation_id);
    if (!st) return std::unexpected(local_store_error("load_project", st.error().text()));
    auto row = st->step();
    if (!row) return std::unexpected(local_store_error("load_project", row.error().text()));
    // The same sentence covers an unknown id, a deleted project and a project of another
    // installation. It is an ordinary outcome and isn't logged.
    if (!*row) return std::unexpected(std::string("找不到这个本机项目，可能已被删除。"));
    return project_row(*st, "load_project");
}

// Finds a live task by its id alone. The caller that needs it under a certain project compares
// `project_id` itself, as `check_item_task` does.
std::expected<LocalTaskRow, std::string> load_task(const db::V5Database& database, const std::string& installation_id,
                                                   const std::string& task_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("load_task", conn.error().text()));
    auto st = (*conn)->query("SELECT " + std::string(kTaskColumns) +
                                 " FROM bankruptcy_local_tasks WHERE id = ? AND installation_id = ? AND deleted_at IS "
                                 "NULL LIMIT 1",
                             task_id, installation_id);
    if (!st) return std::unexpected(local_store_error("load_task", st.error().text()));
    auto row = st->step();
    if (!row) return std::unexpected(local_store_error("load_task", row.error().text()));
    if (!*row) return std::unexpected(std::string("找不到这个本机任务，可能已被删除。"));
    return task_row(*st, "load_task");
}

// Meant for use after a guarded UPDATE changed nothing. That UPDATE demands a matching id,
// installation, revision and no deletion time, so if the row is there and not deleted, only the
// revision can have differed.
std::string explain_miss(const db::V5Database& database, std::string_view table, const std::string& id,
                         const std::string& installation_id) {
    auto conn = database.acquire();
    if (!conn) return local_store_error("explain_miss", conn.error().text());
    auto st = (*conn)->query("SELECT deleted_at FROM " + std::string(table) + " WHERE id = ? AND installation_id = ?",
                             id, installation_id);
    if (!st) return local_store_error("explain_miss", st.error().text());
    auto row = st->step();
    if (!row) return local_store_error("explain_miss", row.error().text());
    // No row and a row with a deletion time give the same answer, since for the user the record is
    // gone in both cases. Example: a live row at revision 4, updated with expected revision 3,
    // passes this line and is reported as changed.
    if (!*row || !st->column_is_null(0)) return std::string(kGone);
    return std::string(kStale);
}

// ---- the snapshot ------------------------------------------------------------------------

namespace {

// Takes an open connection so that the snapshot can use the one it already holds. For each pair of
// project and task it picks the row with the highest rowid, which stands for the latest entry.
std::expected<LatestProgressMap, std::string> latest_progress_on(db::Connection& conn, const std::string& installation_id) {
    // Progress failures have their own log form and their own sentence, so they don't go through
    // `local_store_error`.
    const auto fail = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=progress.latest_local_progress error_class=database detail=" + detail);
        return std::unexpected(std::string("无法读取最新办理进展。"));
    };
    auto st = conn.query(
        "SELECT project_id,task_id,note,created_at,reported_at FROM bankruptcy_task_progress WHERE rowid IN (SELECT "
        "MAX(rowid) FROM bankruptcy_task_progress WHERE installation_id=? AND source='local' AND account_fingerprint='' "
        "AND base_url='' AND projects_table_id='' GROUP BY project_id,task_id)",
        installation_id);
    if (!st) return fail(st.error().text());
    LatestProgressMap out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        auto p = st->get<std::string>(0);
        auto t = st->get<std::string>(1);
        auto n = st->get<std::string>(2);
        auto c = st->get<std::string>(3);
        auto r = st->get<std::optional<std::string>>(4);
        // Only the reported time may be NULL. A NULL in the other columns makes the row
        // undecodable and fails the whole read.
        if (!p || !t || !n || !c || !r) return fail("undecodable progress row");
        // The query groups by this same pair, so each key comes up once and nothing is
        // overwritten.
        out[{*p, *t}] = LatestProgress{*n, *c, *r};
    }
    return out;
}

}  // namespace

std::expected<LatestProgressMap, std::string> latest_local_progress(const db::V5Database& database,
                                                                    const std::string& installation_id) {
    // Acquires a connection for callers outside the snapshot, then shares the reading code. Its
    // own failure is logged in the same form as the query's.
    auto conn = database.acquire();
    if (!conn) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=progress.latest_local_progress error_class=database detail=" +
            conn.error().text());
        return std::unexpected(std::string("无法读取最新办理进展。"));
    }
    return latest_progress_on(conn->get(), installation_id);
}

std::expected<std::vector<LocalTaskRow>, std::string> load_project_tasks(const db::V5Database& database,
                                                                         const std::string& installation_id,
                                                                         const std::string& project_id,
                                                                         std::string_view operation) {
    // The operation name is passed in, so the log names the caller's work and not this helper.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error(operation, conn.error().text()));
    auto st = (*conn)->query("SELECT " + std::string(kTaskColumns) +
                                 " FROM bankruptcy_local_tasks WHERE installation_id = ? AND project_id = ? AND "
                                 "deleted_at IS NULL ORDER BY created_at, id",
                             installation_id, project_id);
    if (!st) return std::unexpected(local_store_error(operation, st.error().text()));
    // Order is by creation time with the id as a tie-breaker, so tasks created at the same moment
    // keep a stable order between reads. A project without tasks gives an empty list, not an
    // error.
    std::vector<LocalTaskRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(local_store_error(operation, row.error().text()));
        if (!*row) break;
        auto t = task_row(*st, operation);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

namespace {

// One JSON object written member by member; the keys are plain ASCII names.
class ObjectText {
public:
    // The object's braces follow this writer's lifetime: the constructor opens and the destructor
    // closes. Scope therefore decides where "}" lands, and an inner writer must end before the
    // outer one writes its next key.
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectText() { out_ += '}'; }
    // A copy would add a second closing brace when destroyed.
    ObjectText(const ObjectText&) = delete;
    ObjectText& operator=(const ObjectText&) = delete;

    // Writes the comma if needed, then the name and colon, and hands back the buffer. The caller
    // must append exactly one JSON value before the next key. After "a" with value 1, asking for
    // "b" leaves {"a":1,"b": waiting for its value.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        // The name is copied without escaping, so it must not hold quotes, backslashes or control
        // characters.
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void text(std::string_view name, std::string_view value) { core::append_json_string(key(name), value); }
    void text(std::string_view name, const std::string& value) { core::append_json_string(key(name), value); }
    // A string literal could convert equally well to a view, a string or an optional string, so
    // without this overload such a call would be ambiguous.
    void text(std::string_view name, const char* value) { core::append_json_string(key(name), value); }
    // The member is written even when there is no value, as null, so readers find the same keys in
    // each record.
    void text(std::string_view name, const std::optional<std::string>& value) {
        if (value) core::append_json_string(key(name), *value);
        else key(name) += "null";
    }
    void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    void integer(std::string_view name, std::int64_t value) { core::append_json_integer(key(name), value); }
    void count(std::string_view name, std::uint64_t value) { core::append_json_unsigned(key(name), value); }
    // The text is inserted unchanged and must already be complete JSON; a plain string would need
    // its own quotation marks, as in "\"local\"".
    void raw(std::string_view name, std::string_view json) { key(name) += json; }
    // `["id"]`, or `[]` for none.
    void id_list(std::string_view name, const std::string* id) {
        std::string& o = key(name);
        o += '[';
        if (id) core::append_json_string(o, *id);
        o += ']';
    }

private:
    // Only a reference is kept, so the target string must outlive the writer. Several nested
    // writers append to the same string in turn.
    std::string& out_;
    bool first_ = true;
};

// Local records store names only, so each person is written with a null id beside the name.
void append_persons(std::string& out, const std::vector<std::string>& names) {
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":null,\"name\":";
        core::append_json_string(out, names[i]);
        out += '}';
    }
    out += ']';
}

// Reads every row of `st` into `rows` through `decode`.
template <class Row, class Decode>
std::expected<void, std::string> read_rows(db::DbResult<db::Statement> st, std::vector<Row>& rows, std::string_view operation,
                                           Decode decode) {
    // Takes the query's result as it is, failed or not, so callers can pass the query straight in
    // and handle one error.
    if (!st) return std::unexpected(local_store_error(operation, st.error().text()));
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(local_store_error(operation, row.error().text()));
        if (!*row) return {};
        auto r = decode(*st, operation);
        if (!r) return std::unexpected(r.error());
        // Rows read before a later failure stay in `rows`. The snapshot returns at once on an
        // error, so it doesn't use such a partial list.
        rows.push_back(std::move(*r));
    }
}

}  // namespace

// Builds the JSON directly as text in four stages: load all rows, write the tasks, write the
// projects that count those tasks, then write the items. A failure while loading returns an error
// in place of an incomplete snapshot.
std::expected<std::string, std::string> read_local_snapshot_text(const db::V5Database& database,
                                                                 const std::string& installation_id) {
    // One reading of the clock serves the attention flags, the next node, the due items and
    // `readAt`, so the parts of a snapshot can't disagree about the present time.
    const core::SystemTime now = core::system_clock_instance().now();
    const std::string read_at = core::format_rfc3339(now);
    // The value inside may itself be empty, which means that no due-soon marking is wanted; that
    // is different from a failed load.
    auto window = load_due_soon_days(database.pool(), installation_id);
    if (!window) return std::unexpected(window.error());

    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("read_projects", conn.error().text()));
    // The reads that follow are separate statements with no transaction begun here, so a record
    // may change between them. The loops below cope with that by skipping tasks and items whose
    // project isn't in the list just read.
    db::Connection& c = conn->get();

    // From the point where ids are put into the maps below, these row vectors must not grow or
    // change, because the maps hold views into their strings.
    std::vector<LocalProjectRow> projects;
    if (auto done = read_rows(c.query("SELECT " + std::string(kProjectColumns) +
                                          " FROM bankruptcy_local_projects WHERE installation_id = ? AND deleted_at "
                                          "IS NULL ORDER BY created_at, id",
                                      installation_id),
                              projects, "read_projects", project_row);
        !done)
        return std::unexpected(done.error());
    std::vector<LocalTaskRow> tasks;
    if (auto done = read_rows(c.query("SELECT " + std::string(kTaskColumns) +
                                          " FROM bankruptcy_local_tasks WHERE installation_id = ? AND deleted_at IS "
                                          "NULL ORDER BY created_at, id",
                                      installation_id),
                              tasks, "read_tasks", task_row);
        !done)
        return std::unexpected(done.error());
    std::vector<LocalItemRow> items;
    if (auto done = read_rows(c.query("SELECT " + std::string(kItemColumns) +
                                          " FROM bankruptcy_local_management_items WHERE installation_id = ? AND "
                                          "deleted_at IS NULL ORDER BY created_at, id",
                                      installation_id),
                              items, "read_items", item_row);
        !done)
        return std::unexpected(done.error());
    auto latest = latest_progress_on(c, installation_id);
    if (!latest) return std::unexpected(latest.error());

    // Records pushed to the installation's current team Base.
    std::unordered_set<std::string> synced_projects, synced_tasks;
    {
        // A link counts only if its Base is the installation's present target. A record pushed to
        // an earlier target gets no badge.
        auto st = c.query(
            "SELECT l.entity,l.local_id FROM bankruptcy_sync_links l JOIN bankruptcy_sync_targets s ON "
            "s.installation_id=l.installation_id AND s.base_token=l.base_token WHERE l.installation_id=? AND l.entity "
            "IN ('project','task')",
            installation_id);
        if (!st) return std::unexpected(local_store_error("read_sync_badges", st.error().text()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("read_sync_badges", row.error().text()));
            if (!*row) break;
            // The query lets through only the two entities, so anything that isn't a project is a
            // task.
            auto entity = st->get<std::string>(0);
            auto local = st->get<std::string>(1);
            if (!entity || !local)
                return std::unexpected(local_store_error("read_sync_badges", "undecodable sync link"));
            (*entity == "project" ? synced_projects : synced_tasks).insert(std::move(*local));
        }
    }

    // The live projects, each with the tasks the next-node rule ranks.
    std::unordered_map<std::string_view, std::vector<const Task*>> tasks_by_project;
    tasks_by_project.reserve(projects.size());
    // Each live project gets an entry, even one without tasks. The map therefore also answers
    // whether a project is live, and the lookup in the project loop can't fail.
    for (const auto& p : projects) tasks_by_project.try_emplace(p.id);

    std::string out;
    // An estimate to avoid repeated growth, not a limit. With 10 projects, 50 tasks and 20 items
    // it reserves 1024 + 6000 + 45000 + 12000 = 64024 bytes.
    out.reserve(1024 + projects.size() * 600 + tasks.size() * 900 + items.size() * 600);

    // Task views first, into their own text: the project views count and
    // rank the tasks.
    std::string task_text;
    task_text.reserve(tasks.size() * 900);
    std::deque<Task> task_models;  // stable addresses for the next-node rule
    // The ids of the tasks that were really written. The items use it to decide whether a task
    // link may be shown.
    std::unordered_set<std::string_view> task_ids;
    task_ids.reserve(tasks.size());
    std::string attention_text;
    task_text += '[';
    for (const auto& t : tasks) {
        const auto own = tasks_by_project.find(t.project_id);
        // A task under a project that isn't in the list is left out entirely: it is neither
        // written nor counted, and items won't link to it.
        if (own == tasks_by_project.end()) continue;
        // An unknown stored status gives no value. The task is still shown, with a null
        // `sourceStatus`, and is not counted as completed.
        const auto status = parse_bankruptcy_task_status(t.status);
        const auto owners = decode_owners_json(t.owners_json);
        const auto found = latest->find({t.project_id, t.id});
        const LatestProgress* progress = found == latest->end() ? nullptr : &found->second;
        // Either form of evidence counts: a note on the task itself or an entry in the progress
        // table.
        const bool confirmed = t.progress_notes.has_value() || progress != nullptr;
        // The buffer is cleared and reused for each task; it has to be finished before the view
        // below copies it.
        attention_text.assign(1, '[');
        bool first = true;
        for (AttentionFlag f : task_attention_flags(t.planned_completion_date, status, !owners.empty(), confirmed,
                                                    *window, now)) {
            if (!first) attention_text += ',';
            first = false;
            attention_text += core::encode_json_text(f);
        }
        attention_text += ']';
        // Tasks may have been skipped, so a loop index couldn't tell whether a comma is due. The
        // set is filled after each view and is empty only before the first one.
        if (task_ids.size()) task_text += ',';
        {
            // The block around this writer closes the object before the next round adds its comma.
            ObjectText v(task_text);
            v.flag("syncedToTeamBase", synced_tasks.contains(t.id));
            v.text("id", t.id);
            v.raw("origin", "\"local\"");
            v.integer("revision", t.revision);
            v.text("name", t.name);
            v.id_list("projectIds", &t.project_id);
            v.text("category", t.category);
            append_persons(v.key("owners"), owners);
            if (status) v.raw("sourceStatus", core::encode_json_text(*status));
            else v.raw("sourceStatus", "null");
            v.text("requirements", t.requirements);
            v.text("deadlineNotes", t.deadline_notes);
            v.text("startDate", t.start_date);
            v.text("plannedCompletionDate", t.planned_completion_date);
            v.text("actualCompletionDate", t.actual_completion_date);
            v.text("progressNotes", t.progress_notes);
            v.text("reportedAt", t.reported_at);
            // The three progress members are always present: with values from the latest entry, or
            // all null. Only the reported time can be null within an entry.
            if (progress) {
                v.text("latestProgressNote", progress->note);
                v.text("latestProgressRegisteredAt", progress->created_at);
                v.text("latestProgressReportedAt", progress->reported_at);
            } else {
                v.raw("latestProgressNote", "null");
                v.raw("latestProgressRegisteredAt", "null");
                v.raw("latestProgressReportedAt", "null");
            }
            v.raw("parentTaskIds", "[]");
            v.raw("attention", attention_text);
            v.text("createdAt", t.created_at);
            v.text("updatedAt", t.updated_at);
            // `w` is the shared task text. Nothing else may be written through `v` until the
            // bracket is closed, or it would end up inside the array.
            std::string& w = v.key("warnings");
            w += '[';
            bool any = false;
            // Each helper returns a text or nothing, and the list shows those that apply. For the
            // second one, a reported time on the task or the presence of a progress entry is
            // enough to count as reported.
            for (auto warning : {task_status_warning(status, t.actual_completion_date.has_value()),
                                 missing_report_time_warning(progress != nullptr || t.reported_at.has_value())})
                if (warning) {
                    if (any) w += ',';
                    any = true;
                    core::append_json_string(w, *warning);
                }
            w += ']';
        }
        task_ids.insert(t.id);
        // A reduced copy with what the ranking of the next node and the completed count need. It
        // lives in a deque because adding at its end leaves earlier elements in place, and the
        // project lists keep pointers to them.
        Task& m = task_models.emplace_back();
        m.id = t.id;
        m.name = t.name;
        m.project_ids = {t.project_id};
        m.source_status = status;
        m.planned_completion_date = t.planned_completion_date;
        // `own` is still valid here: the map itself has not been changed since the lookup, only
        // the list inside it.
        own->second.push_back(&m);
    }
    task_text += ']';

    // Case titles, asked once per case id during this read.
    std::optional<std::string> space;
    // A failure to find the data space is tolerated. It only means that case titles can't be told,
    // and the rest of the snapshot is still useful.
    if (auto resolved = case_reads::resolve_personal_data_space(database)) space = *resolved;
    std::map<std::string, std::pair<std::string, std::string>> case_answers;  // title and availability as JSON
    // Gives title and availability as ready JSON. Both null means the case couldn't be looked up;
    // null and false means no such case; a title with false means an archived case; a title with
    // true means one that can be used.
    const auto case_of = [&](const std::string& case_id) -> std::pair<std::string, std::string> {
        if (!space) return {"null", "null"};
        if (auto it = case_answers.find(case_id); it != case_answers.end()) return it->second;
        auto st = c.query("SELECT title, archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2", case_id,
                          *space);
        // A failed query returns before the answer is stored, so another project with the same
        // case asks again.
        if (!st) return {"null", "null"};
        auto row = st->step();
        if (!row) return {"null", "null"};
        std::pair<std::string, std::string> answer{"null", "false"};
        if (*row) {
            // The placeholder "null" has to be cleared first, since the title is appended to the
            // string and not assigned.
            answer.first.clear();
            core::append_json_string(answer.first, st->column_text(0));
            answer.second = st->column_is_null(1) ? "true" : "false";
        }
        case_answers[case_id] = answer;
        return answer;
    };

    out += "{\"projects\":[";
    for (std::size_t n = 0; n < projects.size(); ++n) {
        const auto& p = projects[n];
        // No check for the end is needed, because each project was entered in the map above.
        const std::vector<const Task*>& own = tasks_by_project.find(p.id)->second;
        std::uint64_t completed = 0;
        for (const Task* m : own)
            if (m->source_status == TaskStatus::Completed) ++completed;
        std::vector<KeyDate> key_dates;
        // The date is used twice, as value and as raw value: local dates are normalised before
        // they are stored, so there is no second, original form. The label can be moved, but the
        // value must be copied.
        for (auto& [label, value] : decode_key_dates_json(p.key_dates_json))
            key_dates.push_back(KeyDate{std::move(label), value, value});
        const auto next = next_node_for_project(own, key_dates, now);
        std::pair<std::string, std::string> kase{"null", "null"};
        // A project without a linked case keeps null for both, without a query.
        if (p.case_id) kase = case_of(*p.case_id);
        if (n) out += ',';
        // The comma is written first, because this constructor already puts the opening brace into
        // `out`. The object closes at the end of the loop body.
        ObjectText v(out);
        v.flag("syncedToTeamBase", synced_projects.contains(p.id));
        v.text("id", p.id);
        v.raw("origin", "\"local\"");
        v.integer("revision", p.revision);
        v.text("name", p.name);
        v.text("projectType", p.project_type);
        v.text("phase", p.phase);
        append_persons(v.key("owners"), decode_owners_json(p.owners_json));
        std::string& k = v.key("keyDates");
        k += '[';
        for (std::size_t i = 0; i < key_dates.size(); ++i) {
            if (i) k += ',';
            // Closes at the end of each round, before the next comma, and leaves the outer
            // writer's state untouched.
            ObjectText d(k);
            d.text("label", key_dates[i].label);
            d.text("value", key_dates[i].value);
            d.text("rawValue", key_dates[i].value);
        }
        k += ']';
        v.text("note", p.note);
        v.text("caseId", p.case_id);
        v.raw("caseTitle", kase.first);
        v.raw("caseAvailable", kase.second);
        v.text("remoteBaseUrl", p.remote_base_url);
        v.text("remoteProjectId", p.remote_project_id);
        // The count covers the project's tasks in this snapshot, so deleted ones are not in it.
        // `completed` is a subset of the same list.
        v.count("readableTaskCount", own.size());
        v.count("completedTaskCount", completed);
        if (next) {
            // The writer's scope is this branch, so the inner object is closed before `createdAt`
            // is added to the project.
            ObjectText node(v.key("nextNode"));
            node.text("name", next->name);
            node.text("date", next->date);
            node.text("taskId", next->task_id);
        } else {
            v.raw("nextNode", "null");
        }
        v.text("createdAt", p.created_at);
        v.text("updatedAt", p.updated_at);
        v.raw("warnings", "[]");
    }
    out += "],\"tasks\":";
    out += task_text;
    out += ",\"managementItems\":[";
    bool first_item = true;
    for (const auto& i : items) {
        // As with tasks, an item whose project isn't live is left out. The separate flag for the
        // first item is needed because skipped entries make the index useless for placing commas.
        if (!tasks_by_project.contains(i.project_id)) continue;
        if (!first_item) out += ',';
        first_item = false;
        ObjectText v(out);
        v.text("id", i.id);
        v.raw("origin", "\"local\"");
        v.integer("revision", i.revision);
        v.id_list("projectIds", &i.project_id);
        // The link is shown only if the task is part of this snapshot. With the task in the trash
        // the list is empty, yet the row keeps its id, so the link shows again once the task is
        // restored.
        v.id_list("taskIds", i.task_id && task_ids.contains(*i.task_id) ? &*i.task_id : nullptr);
        v.text("title", i.title);
        v.text("itemType", i.item_type);
        v.text("status", i.status);
        append_persons(v.key("owners"), decode_owners_json(i.owners_json));
        v.text("note", i.note);
        v.text("nextStep", i.next_step);
        v.text("followupAt", i.followup_at);
        v.flag("blocked", i.blocked != 0);
        v.text("blockedReason", i.blocked_reason);
        // Judged against the same moment as `readAt`, so an item falling due exactly then is
        // already marked.
        v.flag("followUpDue", is_followup_due(i.followup_at, i.status, now));
        v.text("createdAt", i.created_at);
        v.text("updatedAt", i.updated_at);
    }
    out += "],\"dueSoonDays\":";
    // Two layers again: the outer one was checked at the start, the inner one decides between a
    // number and null. A stored 0 is written as 0.
    if (*window) core::append_json_unsigned(out, **window);
    else out += "null";
    out += ",\"readAt\":";
    core::append_json_string(out, read_at);
    out += '}';
    return out;
}

std::expected<Json, std::string> read_local_snapshot(const db::V5Database& database,
                                                     const std::string& installation_id) {
    // Parses the text built above, so both forms of the snapshot come from one writer and can't
    // drift apart. Text that won't parse is treated as a store error.
    auto text = read_local_snapshot_text(database, installation_id);
    if (!text) return std::unexpected(text.error());
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::unexpected(local_store_error("read_snapshot", parsed.error().text()));
    return std::move(*parsed);
}

// ---- writes ------------------------------------------------------------------------------

std::expected<Json, std::string> create_local_project(const db::V5Database& database,
                                                      const std::string& installation_id,
                                                      const LocalProjectFields& fields) {
    // Taken once and bound twice, so a new record has equal creation and update times.
    const std::string now = core::now_rfc3339();
    auto f = normalize_project_fields(fields);
    if (!f) return std::unexpected(f.error());
    // Revision 1 is written into the statement itself; each later change adds one. Case and remote
    // links aren't part of the fields and stay unset until their own operations fill them.
    auto done = write_one(database, "create_project",
                          "INSERT INTO bankruptcy_local_projects (id, installation_id, name, project_type, phase, "
                          "owners_json, key_dates_json, note, revision, created_at, updated_at) VALUES "
                          "(?,?,?,?,?,?,?,?,1,?,?)",
                          core::new_uuid_v4(), installation_id, f->name, f->project_type, f->phase, f->owners_json,
                          f->key_dates_json, f->note, now, now);
    if (!done) return std::unexpected(done.error());
    // Callers get the whole state after the write, so they needn't merge a single record into what
    // they show.
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> update_local_project(const db::V5Database& database,
                                                      const std::string& installation_id,
                                                      const UpdateLocalProjectInput& input) {
    // The input is validated before the database is touched, so a refused form leaves the revision
    // as it was.
    const std::string now = core::now_rfc3339();
    auto f = normalize_project_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // The revision in the WHERE clause prevents silent overwriting. If two editors both hold
    // revision 3, the first update raises it to 4; the second then matches no row and is told that
    // the record changed.
    auto changed = write_one(database, "update_project",
                             "UPDATE bankruptcy_local_projects SET name = ?, project_type = ?, phase = ?, owners_json = "
                             "?, key_dates_json = ?, note = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND "
                             "installation_id = ? AND revision = ? AND deleted_at IS NULL",
                             f->name, f->project_type, f->phase, f->owners_json, f->key_dates_json, f->note, now,
                             input.id, installation_id, input.expected_revision);
    if (!changed) return std::unexpected(changed.error());
    // No changed row isn't a database error, so the reason is looked up and returned in the user's
    // terms.
    if (*changed == 0)
        return std::unexpected(explain_miss(database, "bankruptcy_local_projects", input.id, installation_id));
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> create_local_task(const db::V5Database& database, const std::string& installation_id,
                                                   const CreateLocalTaskInput& input) {
    const std::string now = core::now_rfc3339();
    auto f = normalize_task_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // The project must be live in this installation. Otherwise the task would be stored but left
    // out of each snapshot.
    if (auto p = load_project(database, installation_id, input.project_id); !p) return std::unexpected(p.error());
    // The status is stored as the text its JSON form uses, which `parse_bankruptcy_task_status`
    // has to read back in the snapshot.
    const std::string status = core::encode_json(f->status).get<std::string>();
    auto done = write_one(database, "create_task",
                          "INSERT INTO bankruptcy_local_tasks (id, installation_id, project_id, name, category, "
                          "owners_json, status, requirements, deadline_notes, start_date, planned_completion_date, "
                          "actual_completion_date, progress_notes, reported_at, revision, created_at, updated_at) "
                          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?)",
                          core::new_uuid_v4(), installation_id, input.project_id, f->name, f->category, f->owners_json,
                          status, f->requirements, f->deadline_notes, f->start_date, f->planned_completion_date,
                          f->actual_completion_date, f->progress_notes, f->reported_at, now, now);
    if (!done) return std::unexpected(done.error());
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> update_local_task(const db::V5Database& database, const std::string& installation_id,
                                                   const UpdateLocalTaskInput& input) {
    const std::string now = core::now_rfc3339();
    auto f = normalize_task_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    const std::string status = core::encode_json(f->status).get<std::string>();
    // The project id is not among the columns set, so an update can't move a task to another
    // project. Fields left empty in the input are written as NULL: the update replaces the task's
    // fields as a whole.
    auto changed = write_one(database, "update_task",
                             "UPDATE bankruptcy_local_tasks SET name = ?, category = ?, owners_json = ?, status = ?, "
                             "requirements = ?, deadline_notes = ?, start_date = ?, planned_completion_date = ?, "
                             "actual_completion_date = ?, progress_notes = ?, reported_at = ?, revision = revision + 1, "
                             "updated_at = ? WHERE id = ? AND installation_id = ? AND revision = ? AND deleted_at IS NULL",
                             f->name, f->category, f->owners_json, status, f->requirements, f->deadline_notes,
                             f->start_date, f->planned_completion_date, f->actual_completion_date, f->progress_notes,
                             f->reported_at, now, input.id, installation_id, input.expected_revision);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(explain_miss(database, "bankruptcy_local_tasks", input.id, installation_id));
    return read_local_snapshot(database, installation_id);
}

namespace {

std::expected<void, std::string> check_item_task(const db::V5Database& database, const std::string& installation_id,
                                                 const std::string& project_id,
                                                 const std::optional<std::string>& task_id) {
    // An item may belong to the project alone, so no task id passes at once.
    if (!task_id) return {};
    auto task = load_task(database, installation_id, *task_id);
    if (!task) return std::unexpected(task.error());
    // The task exists but under another project. Storing such a link would tie the item to work
    // that its own project doesn't contain.
    if (task->project_id != project_id) return std::unexpected(std::string("关联的任务不属于这个项目。"));
    return {};
}

}  // namespace

std::expected<Json, std::string> create_local_item(const db::V5Database& database, const std::string& installation_id,
                                                   const CreateLocalItemInput& input) {
    const std::string now = core::now_rfc3339();
    auto f = normalize_item_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // The project is checked before the task, so a deleted project is reported as such and not as
    // a problem with its task.
    if (auto p = load_project(database, installation_id, input.project_id); !p) return std::unexpected(p.error());
    if (auto t = check_item_task(database, installation_id, input.project_id, f->task_id); !t)
        return std::unexpected(t.error());
    // Binds the task id from the normalised fields, where a blank id has become NULL. The blocked
    // flag is stored as 1 or 0, and its reason is already empty when the flag is off.
    auto done = write_one(database, "create_item",
                          "INSERT INTO bankruptcy_local_management_items (id, installation_id, project_id, task_id, "
                          "title, item_type, status, owners_json, note, next_step, followup_at, blocked, "
                          "blocked_reason, revision, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,1,?,?)",
                          core::new_uuid_v4(), installation_id, input.project_id, f->task_id, f->title, f->item_type,
                          f->status, f->owners_json, f->note, f->next_step, f->followup_at,
                          static_cast<std::int64_t>(f->blocked ? 1 : 0), f->blocked_reason, now, now);
    if (!done) return std::unexpected(done.error());
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> update_local_item(const db::V5Database& database, const std::string& installation_id,
                                                   const UpdateLocalItemInput& input) {
    const std::string now = core::now_rfc3339();
    auto f = normalize_item_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // The update input names only the item, so its project is read from the stored row. The inner
    // block ends the statement and gives up the connection before the next check acquires its own.
    std::string project_id;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(local_store_error("update_item", conn.error().text()));
        auto st = (*conn)->query(
            "SELECT project_id FROM bankruptcy_local_management_items WHERE id = ? AND installation_id = ? AND "
            "deleted_at IS NULL",
            input.id, installation_id);
        if (!st) return std::unexpected(local_store_error("update_item", st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(local_store_error("update_item", row.error().text()));
        // Here a missing or deleted item is found before the revision is compared, so
        // `explain_miss` isn't needed for this case.
        if (!*row) return std::unexpected(std::string(kGone));
        auto id = st->get<std::string>(0);
        if (!id) return std::unexpected(local_store_error("update_item", id.error().text()));
        project_id = *id;
    }
    // The task may have been changed by this update, so it is checked against the item's stored
    // project again.
    if (auto t = check_item_task(database, installation_id, project_id, f->task_id); !t)
        return std::unexpected(t.error());
    // The revision check still decides: the lookup above only supplied the project and doesn't
    // protect against a change made since.
    auto changed = write_one(database, "update_item",
                             "UPDATE bankruptcy_local_management_items SET task_id = ?, title = ?, item_type = ?, "
                             "status = ?, owners_json = ?, note = ?, next_step = ?, followup_at = ?, blocked = ?, "
                             "blocked_reason = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND "
                             "installation_id = ? AND revision = ? AND deleted_at IS NULL",
                             f->task_id, f->title, f->item_type, f->status, f->owners_json, f->note, f->next_step,
                             f->followup_at, static_cast<std::int64_t>(f->blocked ? 1 : 0), f->blocked_reason, now,
                             input.id, installation_id, input.expected_revision);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(explain_miss(database, "bankruptcy_local_management_items", input.id, installation_id));
    return read_local_snapshot(database, installation_id);
}

// ---- trash -------------------------------------------------------------------------------

std::expected<Json, std::string> list_local_trash(const db::V5Database& database, const std::string& installation_id) {
    // Joins the three kinds into one list, newest deletion first. Tasks and items are listed only
    // while their project is live; those of a deleted project are represented by the project's own
    // entry and turn up separately only if they are still deleted after its restoration.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("list_trash", conn.error().text()));
    auto st = (*conn)->query(
        "SELECT 'project', id, name, NULL, NULL, deleted_at FROM bankruptcy_local_projects WHERE installation_id = ?1 "
        "AND deleted_at IS NOT NULL "
        "UNION ALL SELECT 'task', t.id, t.name, t.project_id, p.name, t.deleted_at FROM bankruptcy_local_tasks t JOIN "
        "bankruptcy_local_projects p ON p.id = t.project_id WHERE t.installation_id = ?1 AND t.deleted_at IS NOT NULL "
        "AND p.deleted_at IS NULL "
        "UNION ALL SELECT 'item', i.id, i.title, i.project_id, p.name, i.deleted_at FROM "
        "bankruptcy_local_management_items i JOIN bankruptcy_local_projects p ON p.id = i.project_id WHERE "
        "i.installation_id = ?1 AND i.deleted_at IS NOT NULL AND p.deleted_at IS NULL "
        "ORDER BY 6 DESC",
        installation_id);
    if (!st) return std::unexpected(local_store_error("list_trash", st.error().text()));
    Json out = Json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(local_store_error("list_trash", row.error().text()));
        if (!*row) break;
        Json e = Json::object();
        e["kind"] = st->column_text(0);
        e["id"] = st->column_text(1);
        e["name"] = st->column_text(2);
        // Projects have no parent, so both project members are null for them. For tasks and items
        // they tell the user where the record would return to.
        e["projectId"] = opt(st->column_optional_text(3));
        e["projectName"] = opt(st->column_optional_text(4));
        e["deletedAt"] = st->column_text(5);
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

// The local sessions of the work a deletion takes; never fails the deletion.
std::vector<std::string> local_sessions_of(const db::V5Database& database, const std::string& installation_id,
                                           const DeleteLocalInput& input) {
    // Looks up which sessions belong to a project or a task. Failures give an empty list, so the
    // worst outcome is a session that isn't stopped.
    std::vector<std::string> out;
    // Returns a new empty list, so ids already collected are dropped when a later step fails.
    const auto logged = [&](const std::string& detail) {
        base::append_diagnostic_log_line("[bankruptcy] local_sessions_lookup error_class=database detail=" + detail);
        return std::vector<std::string>{};
    };
    auto conn = database.acquire();
    if (!conn) return logged(conn.error().text());
    std::string project_id;
    std::optional<std::string> task_id;
    // Items have no sessions of their own, so deleting one stops nothing.
    if (input.kind == LocalRecordKind::Item) return out;
    if (input.kind == LocalRecordKind::Project) {
        project_id = input.id;
    } else {
        // Sessions are stored under project and task together, so for a task its project has to be
        // found first.
        auto st = (*conn)->query("SELECT project_id FROM bankruptcy_local_tasks WHERE id = ? AND installation_id = ?",
                                 input.id, installation_id);
        if (!st) return out;
        auto row = st->step();
        if (!row || !*row) return out;
        project_id = st->column_text(0);
        task_id = input.id;
    }
    // For a project the third parameter is NULL, which switches the task condition off and takes
    // the sessions of all its tasks; for a task only its own sessions match.
    auto st = (*conn)->query(
        "SELECT session_id FROM bankruptcy_task_sessions WHERE installation_id = ?1 AND origin = 'local' AND "
        "project_id = ?2 AND (?3 IS NULL OR task_id = ?3)",
        installation_id, project_id, task_id);
    if (!st) return logged(st.error().text());
    for (;;) {
        auto row = st->step();
        if (!row) return logged(row.error().text());
        if (!*row) break;
        out.push_back(st->column_text(0));
    }
    return out;
}

}  // namespace

std::expected<Json, std::string> delete_local_record(const db::V5Database& database, const std::string& installation_id,
                                                     const DeleteLocalInput& input, const StopSession& stop_session) {
    // Collected before the transaction and used only after the commit, so a refused or failed
    // deletion stops no session.
    const std::vector<std::string> sessions = local_sessions_of(database, installation_id, input);
    // This one value is written to the project and to its children. Restoring compares for
    // equality, so a second clock reading for the children would leave them in the trash.
    const std::string at = core::now_rfc3339();
    const std::string table(table_of(input.kind));
    {
        // Children are recognised by the project's own deletion time, so the
        // record and its children are marked together or not at all.
        auto begun = db::begin_immediate_transaction(database);
        if (!begun) return std::unexpected(local_store_error("delete_begin", begun.error().text()));
        // Held in an optional so that it can be ended early, in the branch where nothing was
        // changed.
        std::optional<db::WriteTxn> txn(std::move(*begun));
        // Only the record itself is compared with the expected revision; its children follow
        // without a check of their own.
        auto changed = txn->conn().execute("UPDATE " + table +
                                               " SET deleted_at = ?, revision = revision + 1, updated_at = ? WHERE id = "
                                               "? AND installation_id = ? AND revision = ? AND deleted_at IS NULL",
                                           at, at, input.id, installation_id, input.expected_revision);
        if (!changed) return std::unexpected(local_store_error("delete_record", changed.error().text()));
        if (*changed == 0) {
            // Ends the transaction before `explain_miss` acquires a connection of its own, so the
            // write lock isn't kept during that lookup.
            txn.reset();
            return std::unexpected(explain_miss(database, table, input.id, installation_id));
        }
        // Only children that are still live are marked. One already in the trash keeps its earlier
        // time, which later tells it apart from those deleted with the project.
        if (input.kind == LocalRecordKind::Project)
            for (std::string_view child : {"bankruptcy_local_tasks", "bankruptcy_local_management_items"}) {
                auto marked = txn->conn().execute("UPDATE " + std::string(child) +
                                                      " SET deleted_at = ?, revision = revision + 1, updated_at = ? "
                                                      "WHERE project_id = ? AND installation_id = ? AND deleted_at IS "
                                                      "NULL",
                                                  at, at, input.id, installation_id);
                if (!marked) return std::unexpected(local_store_error("delete_children", marked.error().text()));
            }
        // Gives an installed hook the moment when all marks are made but not yet committed.
        run_local_commit_probe("delete");
        if (auto done = txn->commit(); !done)
            return std::unexpected(local_store_error("delete_commit", done.error().text()));
    }
    // The callback may be empty, in which case sessions are left running. By now the deletion is
    // final, whatever the callback does.
    if (stop_session)
        for (const std::string& id : sessions) stop_session(id);
    return read_local_snapshot(database, installation_id);
}

// Takes a record out of the trash without asking for an expected revision. The revision is still
// raised, so a form opened before the deletion can't overwrite the restored record.
std::expected<Json, std::string> restore_local_record(const db::V5Database& database,
                                                      const std::string& installation_id,
                                                      const RestoreLocalInput& input) {
    const std::string now = core::now_rfc3339();
    const std::string table(table_of(input.kind));
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(local_store_error("restore_begin", txn.error().text()));
        std::string deleted_at;
        {
            // The deletion time has to be read before it is cleared, because the children are
            // found by it. The block ends the statement before the same connection writes.
            auto st = txn->conn().query("SELECT deleted_at FROM " + table + " WHERE id = ? AND installation_id = ?",
                                        input.id, installation_id);
            if (!st) return std::unexpected(local_store_error("restore_load", st.error().text()));
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("restore_load", row.error().text()));
            // Covers both an unknown id and a record that is live, for example because it was
            // restored a moment ago.
            if (!*row || st->column_is_null(0)) return std::unexpected(std::string("这条记录不在回收站里。"));
            deleted_at = st->column_text(0);
        }
        // A task or item can't come back before its project. It would be live in the database but
        // absent from the snapshot, which skips records of deleted projects.
        if (input.kind != LocalRecordKind::Project) {
            auto st = txn->conn().query("SELECT p.deleted_at FROM bankruptcy_local_projects p JOIN " + table +
                                            " r ON r.project_id = p.id WHERE r.id = ? AND r.installation_id = ?",
                                        input.id, installation_id);
            if (!st) return std::unexpected(local_store_error("restore_project", st.error().text()));
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("restore_project", row.error().text()));
            if (!*row || !st->column_is_null(0)) return std::unexpected(std::string("所属项目已删除，请先恢复项目。"));
        }
        // Clears the time of the record itself; for a task or an item this is the only row
        // changed.
        auto cleared = txn->conn().execute("UPDATE " + table +
                                               " SET deleted_at = NULL, revision = revision + 1, updated_at = ? WHERE "
                                               "id = ? AND installation_id = ? AND deleted_at IS NOT NULL",
                                           now, input.id, installation_id);
        if (!cleared) return std::unexpected(local_store_error("restore_record", cleared.error().text()));
        // Returns just the children deleted together with the project. If a task was deleted at
        // 10:00 and the project at 11:00, restoring the project brings back the rows marked 11:00
        // and leaves that task in the trash.
        if (input.kind == LocalRecordKind::Project)
            for (std::string_view child : {"bankruptcy_local_tasks", "bankruptcy_local_management_items"}) {
                auto back = txn->conn().execute("UPDATE " + std::string(child) +
                                                    " SET deleted_at = NULL, revision = revision + 1, updated_at = ? "
                                                    "WHERE project_id = ? AND installation_id = ? AND deleted_at = ?",
                                                now, input.id, installation_id, deleted_at);
                if (!back) return std::unexpected(local_store_error("restore_children", back.error().text()));
            }
        if (auto done = txn->commit(); !done)
            return std::unexpected(local_store_error("restore_commit", done.error().text()));
    }
    return read_local_snapshot(database, installation_id);
}

// ---- case links ----------------------------------------------------------------------------

namespace {
// A static inside a function is created on first use, which avoids questions of initialisation
// order. Access isn't synchronised, so set the probe while no deletion is running.
std::function<void(std::string_view)>& commit_probe() {
    static std::function<void(std::string_view)> probe;
    return probe;
}
}  // namespace

void set_local_commit_probe(std::function<void(std::string_view stage)> probe) { commit_probe() = std::move(probe); }
// Does nothing while no probe is set. A probe runs inside the open write transaction, so what it
// does delays the commit.
void run_local_commit_probe(std::string_view stage) {
    if (commit_probe()) commit_probe()(stage);
}

// One lock for the whole process. Linking takes it exclusively; being a shared mutex, it also lets
// several readers of the link hold it together.
std::shared_mutex& project_link_lock() {
    static std::shared_mutex lock;
    return lock;
}

std::expected<Json, std::string> link_local_project_case(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const LinkLocalCaseInput& input,
                                                         const StopSession& stop_session) {
    // Resolved before the lock is taken, so a failure here doesn't wait for others or hold them
    // up.
    auto space = case_reads::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    // Held until the function returns, so the check of the case, the update and the stopping of
    // sessions form one step for other holders. `stop_session` must not take this lock on the same
    // thread, or it would block itself.
    std::unique_lock exclusive(project_link_lock());
    const std::string now = core::now_rfc3339();
    std::optional<std::string> case_id;
    // An absent or blank id removes the link: `case_id` stays empty and is written as NULL.
    if (input.case_id) {
        const std::string_view t = core::trim_unicode_whitespace(*input.case_id);
        if (!t.empty()) case_id = std::string(t);
    }
    // A new link needs a case that exists in this data space and isn't archived. Removing a link
    // skips the check, so it also works when the old case is no longer available.
    if (case_id) {
        auto conn = database.acquire();
        if (!conn) return std::unexpected("读取关联案件失败：" + conn.error().text());
        auto st = (*conn)->query("SELECT archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2", *case_id,
                                 *space);
        if (!st) return std::unexpected("读取关联案件失败：" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取关联案件失败：" + row.error().text());
        if (!*row || !st->column_is_null(0)) return std::unexpected(std::string("这个案件不存在或已归档，不能关联。"));
    }
    // Guarded by the revision like other edits, so a link can't be set on a project that changed
    // since the caller read it.
    auto changed = write_one(database, "link_case",
                             "UPDATE bankruptcy_local_projects SET case_id = ?, revision = revision + 1, updated_at = ? "
                             "WHERE id = ? AND installation_id = ? AND revision = ? AND deleted_at IS NULL",
                             case_id, now, input.project_id, installation_id, input.expected_revision);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(explain_miss(database, "bankruptcy_local_projects", input.project_id, installation_id));
    // Counted only after the row was changed, and for removing a link as well as for setting one.
    telemetry::count_feature(telemetry::feature_key(telemetry::FeatureKey::BankruptcyProjectLink));
    // Running sessions were started under the previous link, so all of the project's sessions are
    // stopped. The deletion input is used only to carry the kind and the id; the lookup doesn't
    // read its revision, hence the 0.
    if (stop_session)
        for (const std::string& id :
             local_sessions_of(database, installation_id, DeleteLocalInput{LocalRecordKind::Project, input.project_id, 0}))
            stop_session(id);
    return read_local_snapshot(database, installation_id);
}

// ---- settings ----------------------------------------------------------------------------

std::expected<std::optional<std::uint16_t>, std::string> validate_due_soon_days(std::optional<std::uint16_t> days) {
    // The type has no negative values, so only the upper bound needs a test. 0 and 365 are both
    // allowed, and 0 is a real setting, unlike an empty value, which turns the marking off.
    if (days && *days > 365) return std::unexpected(std::string("临期天数须在 0–365 天之间，留空则不标临期。"));
    return days;
}

std::expected<Json, std::string> save_bankruptcy_settings(const db::V5Database& database,
                                                          const std::string& installation_id,
                                                          const SaveSettingsInput& input) {
    const std::string now = core::now_rfc3339();
    auto days = validate_due_soon_days(input.due_soon_days);
    if (!days) return std::unexpected(days.error());
    // Widened to the integer type that is bound for the column; an empty value is stored as NULL.
    const std::optional<std::int64_t> bound =
        *days ? std::optional<std::int64_t>(**days) : std::optional<std::int64_t>();
    // Keeps one row per installation: the first save inserts it and later ones overwrite it. There
    // is no revision here, so the last save wins.
    auto done = write_one(database, "save_settings",
                          "INSERT INTO bankruptcy_settings (installation_id, due_soon_days, updated_at) VALUES (?, ?, ?) "
                          "ON CONFLICT(installation_id) DO UPDATE SET due_soon_days = excluded.due_soon_days, "
                          "updated_at = excluded.updated_at",
                          installation_id, bound, now);
    if (!done) return std::unexpected(done.error());
    // Returns just the saved setting and not a snapshot, so a caller that shows due-soon marks has
    // to read the snapshot again.
    return Json{{"dueSoonDays", bound ? Json(*bound) : Json(nullptr)}};
}

std::expected<Json, std::string> get_bankruptcy_settings(const db::V5Database& database,
                                                         const std::string& installation_id) {
    // Uses the same loader as the snapshot, so the value shown in the settings is the one the
    // attention flags are computed with.
    auto days = load_due_soon_days(database.pool(), installation_id);
    if (!days) return std::unexpected(days.error());
    return Json{{"dueSoonDays", *days ? Json(**days) : Json(nullptr)}};
}

}  // namespace qm::bankruptcy
