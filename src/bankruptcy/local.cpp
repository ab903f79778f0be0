/*
 * Keeps an installation's own projects, tasks and management items in local SQLite tables and
 * answers with one JSON snapshot of them. A create or edit first normalises its fields, then
 * writes, then reads the whole snapshot again, so a caller replaces its view instead of patching
 * it. Edits, deletions and case links name the revision they were based on; when no row matches, a
 * second look at the row tells a vanished record from a changed one. Deletion just stamps the
 * rows, and the children taken along with a project carry the project's own stamp, by which a
 * restore finds them again. Most database failures go to the diagnostic log in detail while the
 * caller gets a fixed text.
 */
#include "bankruptcy/local.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "base/diagnostic_log.h"
#include "case_reads/case_material_root.h"
#include "core/ids.h"
#include "core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// The order is a contract with project_row, which reads by position: id is column 0, revision 10,
// updated_at 12. A name inserted in the middle shifts every later index there. load_project and
// the snapshot both select this list.
constexpr std::string_view kProjectColumns =
    "id, name, project_type, phase, owners_json, key_dates_json, note, case_id, remote_base_url, remote_project_id, "
    "revision, created_at, updated_at";
// Read by position in task_row, indexes 0 to 15, by load_task, load_project_tasks and the
// snapshot. Change both places together.
constexpr std::string_view kTaskColumns =
    "id, project_id, name, category, owners_json, status, requirements, deadline_notes, start_date, "
    "planned_completion_date, actual_completion_date, progress_notes, reported_at, revision, created_at, updated_at";
// Read by position in item_row, indexes 0 to 14. The task link at index 2 may be NULL, and blocked
// at index 10 is an integer.
constexpr std::string_view kItemColumns =
    "id, project_id, task_id, title, item_type, status, owners_json, note, next_step, followup_at, blocked, "
    "blocked_reason, revision, created_at, updated_at";

// The answer when the row is absent or carries a deletion time, from explain_miss and from the
// lookup that update_local_item makes before it writes.
constexpr std::string_view kGone = "找不到这条记录，可能已被删除。";
// The answer when the row is still live although a guarded UPDATE matched nothing, which leaves
// the revision as the condition that failed.
constexpr std::string_view kStale = "这条记录刚被修改过，请刷新后再改。";

// The number shown is the limit in Unicode scalars, the unit the callers count in, and not a
// number of bytes.
std::string too_long(std::string_view label, std::size_t maximum) {
    return std::string(label) + "过长（最多 " + std::to_string(maximum) + " 字）。";
}

// Without an indent argument dump() writes no line breaks, so owners and key dates are stored as
// one line of JSON.
std::string compact(const Json& value) { return value.dump(); }

// Reads one column of the current row as T. A failed conversion is logged under the caller's
// operation name and comes back as the fixed store text, so the row readers can pass the error on
// unchanged.
template <class T>
std::expected<T, std::string> column(const db::Statement& st, int index, std::string_view operation) {
    auto v = st.get<T>(index);
    if (!v) return std::unexpected(local_store_error(operation, v.error().text()));
    return std::move(*v);
}

// The statement must already stand on a row, and its SELECT must have used kProjectColumns. The
// first column that cannot be read ends the whole row; no half-filled row is returned.
std::expected<LocalProjectRow, std::string> project_row(const db::Statement& st, std::string_view op) {
    LocalProjectRow r;
    auto fail = [&](const std::string& e) { return std::unexpected(e); };
// Expands to a block of its own, so the name v can be used again for each column. It relies on st,
// op, r and fail being in scope under exactly these names, serves the two row readers below as
// well, and is undefined at the end of item_row.
#define QM_COL(field, T, i)                                   \
    {                                                         \
        auto v = column<T>(st, i, op);                        \
        if (!v) return fail(v.error());                       \
        r.field = std::move(*v);                              \
    }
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

// The counterpart of kTaskColumns. The status stays plain text here and is parsed by the snapshot,
// so a status that the parser does not know does not make the row unreadable.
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

// One management item as stored: owners are still JSON text and the optional members stand for
// columns that may be NULL. The snapshot is the one reader of this form.
struct LocalItemRow {
    std::string id, project_id;
    std::optional<std::string> task_id;
    std::string title, item_type, status, owners_json;
    std::optional<std::string> note, next_step, followup_at;
    // The item writes store 1 or 0; the snapshot treats any other value than 0 as blocked.
    std::int64_t blocked = 0;
    std::optional<std::string> blocked_reason;
    std::int64_t revision = 0;
    std::string created_at, updated_at;
};

// The counterpart of kItemColumns, with the same rule as the other row readers: position decides
// the field, and one bad column fails the row.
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
    // The connection is taken for this single statement and no transaction is opened, so the
    // change is committed on its own as soon as execute succeeds. Work that must change several
    // rows together uses begin_immediate_transaction instead.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error(operation, conn.error().text()));
    auto changed = (*conn)->execute(sql, args...);
    if (!changed) return std::unexpected(local_store_error(operation, changed.error().text()));
    // Zero rows is a success at this level. The guarded UPDATEs compare the count with 0
    // themselves and then ask explain_miss for the reason.
    return *changed;
}

std::optional<std::string> bind_text(const std::optional<std::string>& v) { return v; }

// Table names cannot be bound as SQL parameters, so they are joined into the statement text.
// Taking them from this fixed mapping keeps caller input out of that text.
std::string_view table_of(LocalRecordKind kind) {
    switch (kind) {
        case LocalRecordKind::Project: return "bankruptcy_local_projects";
        case LocalRecordKind::Task: return "bankruptcy_local_tasks";
        case LocalRecordKind::Item: return "bankruptcy_local_management_items";
    }
    // Reached only for a value outside the three enumerators; it gives the function a result on
    // that path too.
    return "bankruptcy_local_projects";
}

// Local owners are bare names, so the id is null in each entry: ["A"] becomes
// [{"id":null,"name":"A"}].
Json persons_json(const std::vector<std::string>& names) {
    Json out = Json::array();
    for (const auto& n : names) out.push_back(Json{{"id", nullptr}, {"name", n}});
    return out;
}

// Turns an absent value into an explicit null, so a view keeps the key whether or not the column
// was filled.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Appends a member the view does not hold yet, without searching its keys.
template <class T>
void put(Json& view, std::string_view key, T&& value) {
    // The JSON object type here is a sequence of pairs that keeps insertion order, and
    // emplace_back adds to its end. Nothing looks for an equal key, so putting the same key twice
    // would leave it in the object twice; a value that has to be replaced later is set with
    // operator[] instead.
    view.get_ref<Json::object_t&>().emplace_back(std::string(key), Json(std::forward<T>(value)));
}

}  // namespace

// Reads year-month-day in one pass, collecting each number in parts[field]. Leading zeros may be
// missing: "2024-3-5" fills 2024, 3 and 5 and is accepted. Signs, blanks and trailing text are
// refused, so callers trim first.
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text) {
    int parts[3] = {0, 0, 0};
    std::size_t field = 0, digits = 0;
    for (char c : text) {
        if (c == '-') {
            // A dash must follow at least one digit and there may be just two of them, which
            // refuses "-1-2-3", "2024--5" and "2024-1-1-". It also keeps field at 2 or less,
            // inside the array.
            if (digits == 0 || field == 2) return std::nullopt;
            ++field;
            digits = 0;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        // At most four digits for the year and two for month and day. The limit also bounds the
        // numbers, so the multiplication below cannot overflow an int.
        if (++digits > (field == 0 ? 4u : 2u)) return std::nullopt;
        parts[field] = parts[field] * 10 + (c - '0');
    }
    // Both dashes must have been seen and the last part must not be empty: "2024-05" stops with
    // field 1, "2024-05-" with field 2 but no digits.
    if (field != 2 || digits == 0) return std::nullopt;
    const std::chrono::year_month_day d{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
    // The digits alone do not make a date. ok() applies the calendar, so month 13, day 0 and
    // 2023-02-29 are refused while 2024-02-29 passes.
    if (!d.ok()) return std::nullopt;
    return d;
}


// Does two things for one failure: the log line receives the operation and the database detail,
// and the returned text is the same for every operation. Call it once per failure, since each call
// writes a line; errors that already come from a helper are passed on without calling it again.
std::string local_store_error(std::string_view operation, std::string_view detail) {
    base::append_diagnostic_log_line("[bankruptcy] local_store_failed op=" + std::string(operation) +
                                     " error_class=database detail=" + std::string(detail));
    return std::string(kLocalStoreFailureText);
}

// ---- field rules -------------------------------------------------------------------------

std::expected<std::string, std::string> normalize_required_text(std::string_view value, std::string_view label,
                                                                std::size_t maximum) {
    // Trimming comes before both checks, so a value of blanks alone counts as missing and outer
    // blanks do not use up the limit. The limit is inclusive: with a maximum of 200, 200
    // characters pass and 201 are refused.
    const std::string_view t = core::trim_unicode_whitespace(value);
    if (t.empty()) return std::unexpected("请填写" + std::string(label) + "。");
    if (core::count_scalars(t) > maximum) return std::unexpected(too_long(label, maximum));
    return std::string(t);
}

// Absent and blank input both end as none, which the writes store as NULL. A reader therefore does
// not have to tell an empty text from a missing one for fields that came through here.
std::expected<std::optional<std::string>, std::string> normalize_optional_text(const std::optional<std::string>& value,
                                                                               std::string_view label,
                                                                               std::size_t maximum) {
    if (!value) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (core::count_scalars(t) > maximum) return std::unexpected(too_long(label, maximum));
    if (t.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(t));
}

// Accepts the loose form of parse_calendar_date and returns the padded one: "2024-3-5" is stored
// as "2024-03-05". None and blank mean that there is no date and are not errors.
std::expected<std::optional<std::string>, std::string> normalize_date(const std::optional<std::string>& value,
                                                                      std::string_view label) {
    if (!value) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (t.empty()) return std::optional<std::string>();
    const auto d = parse_calendar_date(t);
    if (!d) return std::unexpected(std::string(label) + "须是 年-月-日 格式的日期。");
    // The parser limits the year to four digits, so the longest result is ten characters and the
    // closing NUL, well within the buffer.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                  static_cast<unsigned>(d->day()));
    return std::optional<std::string>(std::string(buf));
}

// The text is rebuilt from the parsed instant together with the offset it was written with, so the
// stored value keeps that offset instead of being moved to UTC. None and blank again mean no
// value.
std::expected<std::optional<std::string>, std::string> normalize_datetime(const std::optional<std::string>& value,
                                                                          std::string_view label) {
    if (!value) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*value);
    if (t.empty()) return std::optional<std::string>();
    auto parsed = core::parse_rfc3339_detailed(t);
    if (!parsed) return std::unexpected(std::string(label) + "须是明确的日期时刻。");
    return std::optional<std::string>(core::format_rfc3339_offset(parsed->utc, parsed->offset_seconds));
}

// Trims each name, skips blanks and drops exact repeats, keeping the order of first appearance: {"
// A ", "B", "A", ""} becomes {"A", "B"}. A name that is too long or holds a control character
// refuses the whole list, not just that entry.
std::expected<std::vector<std::string>, std::string> normalize_owners(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& raw : names) {
        const std::string_view t = core::trim_unicode_whitespace(raw);
        if (t.empty()) continue;
        // The text is decoded to scalars because the range 0x7f to 0x9f cannot be tested on bytes:
        // in UTF-8 the continuation bytes of ordinary characters fall into 0x80 to 0x9f as well.
        bool control = false;
        for (std::size_t pos = 0; pos < t.size();) {
            const core::Utf8Step d = core::decode_utf8_at(t, pos);
            if (d.scalar < 0x20 || (d.scalar >= 0x7f && d.scalar <= 0x9f)) control = true;
            // A step that reports length 0 still moves on by one byte; without that the loop would
            // stay at the same position for ever.
            pos += d.length == 0 ? 1 : d.length;
        }
        if (control || core::count_scalars(t) > 50) return std::unexpected(std::string("人员姓名为空或格式无效。"));
        if (std::find(kept.begin(), kept.end(), t) == kept.end()) kept.emplace_back(t);
    }
    // Counted after blanks and repeats are gone, so 25 entries with 20 different names are
    // accepted.
    if (kept.size() > 20) return std::unexpected(std::string("人员最多 20 位。"));
    return kept;
}

// Reads back what normalize_owners produced. Parsing runs with exceptions off: broken text gives a
// discarded value, which is not an array and so takes the same path as a wrong type.
std::vector<std::string> decode_owners_json(std::string_view text) {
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
    // All or nothing: one entry that is not a string drops the names already collected. The caller
    // gets an empty list and a log line is written, so a damaged owners column does not stop the
    // rest of the snapshot from being read.
    if (!ok) {
        base::append_diagnostic_log_line("[bankruptcy] local_store_failed op=owners_json error_class=format");
        return {};
    }
    return out;
}

// Reads the array that normalize_project_fields stores, in its order. A missing value and a null
// value both become none; a label without a date is a valid entry.
std::vector<std::pair<std::string, std::optional<std::string>>> decode_key_dates_json(std::string_view text) {
    const Json parsed = Json::parse(text, nullptr, false);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    bool ok = parsed.is_array();
    if (ok)
        for (const Json& v : parsed) {
            // contains is asked first because operator[] on a const JSON object requires the key
            // to exist. The pointers lead into the parsed document, which outlives the loop.
            const Json* label = v.is_object() && v.contains("label") ? &v["label"] : nullptr;
            const Json* value = v.is_object() && v.contains("value") ? &v["value"] : nullptr;
            // The label must be text, and the value text, null or absent. Any other shape ends the
            // loop and empties the whole list below.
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

// Compares instants, so the offset of the stored text does not matter: 2024-05-01T09:00:00+08:00
// is due from 01:00 UTC that day, that moment included. A resolved item, a missing time and a time
// that cannot be parsed all give false.
bool is_followup_due(const std::optional<std::string>& followup_at, std::string_view status,
                     core::SystemTime reference) {
    if (!followup_at || status == "已解决") return false;
    auto at = core::parse_rfc3339(*followup_at);
    return at && *at <= reference;
}

// Checks stop at the first failure, and that message is the one the user sees; the key dates are
// checked before the name. The result covers just the fields the user edits here. The case link
// and the remote ids are not part of it, so an ordinary project update leaves those columns alone.
std::expected<CleanProjectFields, std::string> normalize_project_fields(const LocalProjectFields& f) {
    // Counted on the raw list before any entry is looked at. Unlike owners, key dates with the
    // same label are all kept.
    if (f.key_dates.size() > 20) return std::unexpected(std::string("关键日期最多 20 条。"));
    Json dates = Json::array();
    for (const auto& k : f.key_dates) {
        auto label = normalize_required_text(k.label, "关键日期名称", 50);
        if (!label) return std::unexpected(label.error());
        auto value = normalize_date(k.value, "关键日期");
        if (!value) return std::unexpected(value.error());
        // The label is required but the date is not: an entry without a date is stored with value
        // null and is shown that way again.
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
    out.owners_json = compact(Json(*owners));
    auto note = normalize_optional_text(f.note, "项目备注", 10000);
    if (!note) return std::unexpected(note.error());
    out.note = std::move(*note);
    out.key_dates_json = compact(dates);
    return out;
}

// Turns the task input into what the INSERT and UPDATE bind. The status is already an enumeration
// and is copied as it is; the two writers encode it to text.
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
    // One row of the table below: where a value comes from, where its clean form goes, and which
    // rule applies. The members are references, so the assignment in the loop writes straight into
    // the result even though the row itself is const.
    struct Text {
        const std::optional<std::string>& in;
        std::optional<std::string>& out;
        std::string_view label;
        int kind;  // 0 text, 1 date, 2 date-time
    };
    // The order of the rows is the order of checking, and so decides which message appears when
    // several fields are wrong. All seven fields are optional; blank ones end as none.
    const Text texts[] = {{f.requirements, out.requirements, "任务要求", 0},
                          {f.deadline_notes, out.deadline_notes, "任务期限说明", 0},
                          {f.start_date, out.start_date, "任务开始日期", 1},
                          {f.planned_completion_date, out.planned_completion_date, "计划完成日期", 1},
                          {f.actual_completion_date, out.actual_completion_date, "实际完成日期", 1},
                          {f.progress_notes, out.progress_notes, "完成情况说明", 0},
                          {f.reported_at, out.reported_at, "汇报时间", 2}};
    for (const Text& t : texts) {
        auto v = t.kind == 0   ? normalize_optional_text(t.in, t.label, 10000)
                 : t.kind == 1 ? normalize_date(t.in, t.label)
                               : normalize_datetime(t.in, t.label);
        if (!v) return std::unexpected(v.error());
        t.out = std::move(*v);
    }
    return out;
}

// Unlike a task's status, the type and status of an item arrive as text, so they are compared with
// fixed lists before anything else. The comparison is exact, without trimming.
std::expected<CleanItemFields, std::string> normalize_item_fields(const LocalItemFields& f) {
    static constexpr std::string_view types[] = {"重大疑难", "协调", "个别提醒"};
    // The last of these, "已解决", is also the literal that is_followup_due tests. Rewording it in
    // one place alone would make resolved items count as due.
    static constexpr std::string_view statuses[] = {"待处理", "跟进中", "已解决"};
    if (std::find(std::begin(types), std::end(types), f.item_type) == std::end(types))
        return std::unexpected(std::string("事项类型须是「重大疑难」「协调」或「个别提醒」。"));
    if (std::find(std::begin(statuses), std::end(statuses), f.status) == std::end(statuses))
        return std::unexpected(std::string("事项状态须是「待处理」「跟进中」或「已解决」。"));
    CleanItemFields out;
    out.item_type = f.item_type;
    out.status = f.status;
    // The reason is normalised whether or not the item is blocked, so an overlong one is refused
    // in both cases.
    auto reason = normalize_optional_text(f.blocked_reason, "受阻原因", 10000);
    if (!reason) return std::unexpected(reason.error());
    // A reason of blanks became none above and therefore counts as missing here.
    if (f.blocked && !*reason) return std::unexpected(std::string("标为受阻时请填写受阻原因。"));
    auto title = normalize_required_text(f.title, "事项标题", 200);
    if (!title) return std::unexpected(title.error());
    out.title = std::move(*title);
    // A blank id means that no task is linked. Whether the task exists and belongs to the project
    // needs the database and is checked later by check_item_task.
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
    // Stored for a blocked item and left none otherwise, so clearing the flag also clears the old
    // reason even when the input still carries it.
    if (f.blocked) out.blocked_reason = std::move(*reason);
    return out;
}

// ---- rows --------------------------------------------------------------------------------

std::expected<LocalProjectRow, std::string> load_project(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const std::string& project_id) {
    // A project in the trash, one of another installation and an unknown id all give the same "not
    // found" answer. The create calls for tasks and items rely on this to refuse a parent that is
    // not live.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("load_project", conn.error().text()));
    auto st = (*conn)->query("SELECT " + std::string(kProjectColumns) +
                                 " FROM bankruptcy_local_projects WHERE id = ? AND installation_id = ? AND "
                                 "deleted_at IS NULL",
                             project_id, installation_id);
    if (!st) return std::unexpected(local_store_error("load_project", st.error().text()));
    auto row = st->step();
    if (!row) return std::unexpected(local_store_error("load_project", row.error().text()));
    if (!*row) return std::unexpected(std::string("找不到这个本机项目，可能已被删除。"));
    return project_row(*st, "load_project");
}

std::expected<LocalTaskRow, std::string> load_task(const db::V5Database& database, const std::string& installation_id,
                                                   const std::string& task_id) {
    // Applies the same three conditions as load_project. It does not compare the task with any
    // project; a caller that expects a particular one checks project_id on the returned row.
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

// Called after a guarded UPDATE changed nothing, to say why. If an edit expects revision 3 and the
// row is now at 4, the row is found alive and the answer is kStale. A failure of this lookup is
// returned as the store text in the same string. The table name goes into the SQL as text, so it
// has to be one of the fixed names.
std::string explain_miss(const db::V5Database& database, std::string_view table, const std::string& id,
                         const std::string& installation_id) {
    auto conn = database.acquire();
    if (!conn) return local_store_error("explain_miss", conn.error().text());
    auto st = (*conn)->query("SELECT deleted_at FROM " + std::string(table) + " WHERE id = ? AND installation_id = ?",
                             id, installation_id);
    if (!st) return local_store_error("explain_miss", st.error().text());
    auto row = st->step();
    if (!row) return local_store_error("explain_miss", row.error().text());
    // No row and a row with a deletion time are treated alike; what remains is a live row, whose
    // revision must have moved on.
    if (!*row || !st->column_is_null(0)) return std::string(kGone);
    return std::string(kStale);
}

// ---- the snapshot ------------------------------------------------------------------------

namespace {

// Takes an open connection so that the snapshot can use the one it already holds, while
// latest_local_progress brings its own. It has its own log line and message, apart from
// local_store_error.
std::expected<LatestProgressMap, std::string> latest_progress_on(db::Connection& conn, const std::string& installation_id) {
    const auto fail = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=progress.latest_local_progress error_class=database detail=" + detail);
        return std::unexpected(std::string("无法读取最新办理进展。"));
    };
    // The inner query finds the highest rowid for each project and task, so the entry that counts
    // is chosen by its place in the table and not by its reported time. An entry entered
    // afterwards for an earlier day can therefore be the latest one.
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
        // These tests ask whether the columns could be read. For reported_at that differs from
        // having a value: a NULL reads well and is kept as none.
        if (!p || !t || !n || !c || !r) return fail("undecodable progress row");
        // The key is the pair of project and task id, the same pair the snapshot uses for its
        // lookup.
        out[{*p, *t}] = LatestProgress{*n, *c, *r};
    }
    return out;
}

}  // namespace

std::expected<LatestProgressMap, std::string> latest_local_progress(const db::V5Database& database,
                                                                    const std::string& installation_id) {
    // The failure to get a connection is logged here because the helper, which logs the query
    // failures, is not reached in that case. The operation name and the message are kept the same
    // in both places.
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
    // The caller supplies the operation name for the log, so a failure is reported under the
    // command that needed the tasks. An unknown project gives an empty list and no error. Ordering
    // by id after the creation time keeps rows created at the same moment in a stable order.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error(operation, conn.error().text()));
    auto st = (*conn)->query("SELECT " + std::string(kTaskColumns) +
                                 " FROM bankruptcy_local_tasks WHERE installation_id = ? AND project_id = ? AND "
                                 "deleted_at IS NULL ORDER BY created_at, id",
                             installation_id, project_id);
    if (!st) return std::unexpected(local_store_error(operation, st.error().text()));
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

std::expected<Json, std::string> read_local_snapshot(const db::V5Database& database,
                                                     const std::string& installation_id) {
    // One reading of the clock serves the attention flags, the next node, the follow-up test and
    // readAt, so the parts of one snapshot cannot disagree about what is already due.
    const core::SystemTime now = core::system_clock_instance().now();
    const std::string read_at = core::format_rfc3339(now);
    // An expected around an optional: the outer failure ends the read, while an inner none means
    // that no number of days is set and is reported as null in dueSoonDays.
    auto window = load_due_soon_days(database.pool(), installation_id);
    if (!window) return std::unexpected(window.error());

    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("read_projects", conn.error().text()));
    db::Connection& c = conn->get();

    // The row reads share one connection, and each sits in a block so that its statement is
    // finished before the next one starts. Any failure among them ends the snapshot; a partial
    // list is not returned.
    std::vector<LocalProjectRow> projects;
    {
        auto st = c.query("SELECT " + std::string(kProjectColumns) +
                              " FROM bankruptcy_local_projects WHERE installation_id = ? AND deleted_at IS NULL ORDER "
                              "BY created_at, id",
                          installation_id);
        if (!st) return std::unexpected(local_store_error("read_projects", st.error().text()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("read_projects", row.error().text()));
            if (!*row) break;
            auto p = project_row(*st, "read_projects");
            if (!p) return std::unexpected(p.error());
            projects.push_back(std::move(*p));
        }
    }
    std::vector<LocalTaskRow> tasks;
    {
        auto st = c.query("SELECT " + std::string(kTaskColumns) +
                              " FROM bankruptcy_local_tasks WHERE installation_id = ? AND deleted_at IS NULL ORDER BY "
                              "created_at, id",
                          installation_id);
        if (!st) return std::unexpected(local_store_error("read_tasks", st.error().text()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("read_tasks", row.error().text()));
            if (!*row) break;
            auto t = task_row(*st, "read_tasks");
            if (!t) return std::unexpected(t.error());
            tasks.push_back(std::move(*t));
        }
    }
    std::vector<LocalItemRow> items;
    {
        auto st = c.query("SELECT " + std::string(kItemColumns) +
                              " FROM bankruptcy_local_management_items WHERE installation_id = ? AND deleted_at IS "
                              "NULL ORDER BY created_at, id",
                          installation_id);
        if (!st) return std::unexpected(local_store_error("read_items", st.error().text()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("read_items", row.error().text()));
            if (!*row) break;
            auto i = item_row(*st, "read_items");
            if (!i) return std::unexpected(i.error());
            items.push_back(std::move(*i));
        }
    }
    // Read on the connection already held, not through latest_local_progress, which would ask for
    // a second one.
    auto latest = latest_progress_on(c, installation_id);
    if (!latest) return std::unexpected(latest.error());

    // The ids of the live projects decide what else is shown: tasks and items whose project is not
    // among them are skipped below, even when their own rows are not deleted.
    std::set<std::string> project_ids;
    for (const auto& p : projects) project_ids.insert(p.id);

    // Task views first: the project views count and rank them.
    std::vector<Task> task_models;  // for the next-node rule
    Json task_views = Json::array();
    // The tasks that made it into the snapshot. The item views consult it, so an item does not
    // point at a task the reader cannot find.
    std::set<std::string> task_ids;
    for (const auto& t : tasks) {
        if (!project_ids.contains(t.project_id)) continue;
        // May hold no value when the stored text is not a known status; the view then shows null,
        // and the task is not counted as completed.
        const auto status = parse_bankruptcy_task_status(t.status);
        const auto owners = decode_owners_json(t.owners_json);
        const auto found = latest->find({t.project_id, t.id});
        // Points into the map, which is not changed after it was read, so the pointer stays valid.
        // Null means that nothing was registered for this task.
        const LatestProgress* progress = found == latest->end() ? nullptr : &found->second;
        // Either source is enough: notes on the task row itself or an entry in the progress table.
        const bool confirmed = t.progress_notes.has_value() || progress != nullptr;
        Json attention = Json::array();
        // Owners whose JSON could not be decoded arrive here as an empty list and so count as no
        // owner at all.
        for (AttentionFlag f : task_attention_flags(t.planned_completion_date, status, !owners.empty(), confirmed,
                                                    *window, now))
            attention.push_back(core::encode_json(f));
        Json warnings = Json::array();
        if (auto w = task_status_warning(status, t.actual_completion_date.has_value())) warnings.push_back(*w);
        if (auto w = missing_report_time_warning(progress != nullptr || t.reported_at.has_value()))
            warnings.push_back(*w);
        Json v = Json::object();
        v.get_ref<Json::object_t&>().reserve(32);  // one allocation per view
        // A placeholder that fixes the position of the key in the object. The true value is known
        // after the sync links have been read, and replaces it further down.
        put(v, "syncedToTeamBase", false);
        put(v, "id", t.id);
        put(v, "origin", "local");
        put(v, "revision", t.revision);
        put(v, "name", t.name);
        put(v, "projectIds", Json::array({t.project_id}));
        put(v, "category", opt(t.category));
        put(v, "owners", persons_json(owners));
        put(v, "sourceStatus", status ? core::encode_json(*status) : Json(nullptr));
        put(v, "requirements", opt(t.requirements));
        put(v, "deadlineNotes", opt(t.deadline_notes));
        put(v, "startDate", opt(t.start_date));
        put(v, "plannedCompletionDate", opt(t.planned_completion_date));
        put(v, "actualCompletionDate", opt(t.actual_completion_date));
        put(v, "progressNotes", opt(t.progress_notes));
        put(v, "reportedAt", opt(t.reported_at));
        put(v, "latestProgressNote", progress ? Json(progress->note) : Json(nullptr));
        put(v, "latestProgressRegisteredAt", progress ? Json(progress->created_at) : Json(nullptr));
        put(v, "latestProgressReportedAt", progress ? opt(progress->reported_at) : Json(nullptr));
        // Stays an empty array because the local task table has no parent column; the key is there
        // so that the view has it at all.
        put(v, "parentTaskIds", Json::array());
        put(v, "attention", std::move(attention));
        put(v, "createdAt", t.created_at);
        put(v, "updatedAt", t.updated_at);
        put(v, "warnings", std::move(warnings));
        task_views.push_back(std::move(v));
        task_ids.insert(t.id);
        // A small model beside the JSON view, carrying what the project step needs: the id, name
        // and project, the status and the planned date.
        Task m;
        m.id = t.id;
        m.name = t.name;
        m.project_ids = {t.project_id};
        m.source_status = status;
        m.planned_completion_date = t.planned_completion_date;
        task_models.push_back(std::move(m));
    }

    // Case titles, asked once per case id during this read.
    std::optional<std::string> space;
    // A failure here does not end the snapshot. Without a data space every case lookup returns
    // null for title and availability, and the projects are still shown.
    if (auto resolved = case_reads::resolve_personal_data_space(database)) space = *resolved;
    std::map<std::string, std::pair<Json, Json>> case_answers;
    // Gives title and availability as a pair. A live case gives its title and true, an archived
    // one its title and false, a case that is not there null and false, and a failed lookup null
    // and null, so "unknown" stays distinct from "unavailable".
    const auto case_of = [&](const std::string& case_id) -> std::pair<Json, Json> {
        if (!space) return {nullptr, nullptr};
        if (auto it = case_answers.find(case_id); it != case_answers.end()) return it->second;
        auto st = c.query("SELECT title, archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2", case_id,
                          *space);
        if (!st) return {nullptr, nullptr};
        auto row = st->step();
        if (!row) return {nullptr, nullptr};
        // The second column is archived_at, so a NULL there means the case can still be used.
        std::pair<Json, Json> answer = *row ? std::pair<Json, Json>{Json(st->column_text(0)), Json(st->column_is_null(1))}
                                            : std::pair<Json, Json>{Json(nullptr), Json(false)};
        // Only real answers are remembered, the missing case included. After a failed query
        // nothing is stored, and the next project with the same case asks again.
        case_answers[case_id] = answer;
        return answer;
    };

    // Records pushed to the installation's current team Base.
    std::set<std::string> synced_projects, synced_tasks;
    {
        // The join keeps links whose Base is the one now recorded as the installation's sync
        // target. A record linked just to another Base gets no badge.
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
            auto entity = st->get<std::string>(0);
            auto local = st->get<std::string>(1);
            if (!entity || !local)
                return std::unexpected(local_store_error("read_sync_badges", "undecodable sync link"));
            (*entity == "project" ? synced_projects : synced_tasks).insert(*local);
        }
    }
    // operator[] finds the existing key and overwrites its value; put would add the key a second
    // time.
    for (Json& v : task_views) v["syncedToTeamBase"] = synced_tasks.contains(v["id"].get<std::string>());

    // The keys are views of strings inside task_models and the values point at its elements, so
    // that vector must not grow or move from here on. Grouping once spares a pass over all tasks
    // for each project.
    std::map<std::string_view, std::vector<const Task*>> tasks_by_project;
    for (const Task& m : task_models) tasks_by_project[m.project_ids.front()].push_back(&m);
    Json project_views = Json::array();
    for (const auto& p : projects) {
        std::vector<const Task*> own;
        if (auto found = tasks_by_project.find(p.id); found != tasks_by_project.end()) own = found->second;
        // Comparing an optional status with Completed is false when there is none. Three tasks of
        // which one is completed and one has an unknown status give readableTaskCount 3 and
        // completedTaskCount 1.
        std::uint64_t completed = 0;
        for (const Task* m : own)
            if (m->source_status == TaskStatus::Completed) ++completed;
        std::vector<KeyDate> key_dates;
        Json key_json = Json::array();
        for (const auto& [label, value] : decode_key_dates_json(p.key_dates_json)) {
            // The value is passed twice because a local key date was already normalised when it
            // was stored; there is no separate raw text, and the JSON entry repeats it in the same
            // way.
            key_dates.push_back(KeyDate{label, value, value});
            key_json.push_back(Json{{"label", label}, {"value", opt(value)}, {"rawValue", opt(value)}});
        }
        const auto next = next_node_for_project(own, key_dates, now);
        // Stays null for both parts when the project has no linked case, so no lookup is made for
        // it.
        std::pair<Json, Json> kase{nullptr, nullptr};
        if (p.case_id) kase = case_of(*p.case_id);
        Json v = Json::object();
        v.get_ref<Json::object_t&>().reserve(32);  // one allocation per view
        put(v, "syncedToTeamBase", synced_projects.contains(p.id));
        put(v, "id", p.id);
        put(v, "origin", "local");
        put(v, "revision", p.revision);
        put(v, "name", p.name);
        put(v, "projectType", opt(p.project_type));
        put(v, "phase", opt(p.phase));
        put(v, "owners", persons_json(decode_owners_json(p.owners_json)));
        put(v, "keyDates", std::move(key_json));
        put(v, "note", opt(p.note));
        put(v, "caseId", opt(p.case_id));
        put(v, "caseTitle", kase.first);
        put(v, "caseAvailable", kase.second);
        put(v, "remoteBaseUrl", opt(p.remote_base_url));
        put(v, "remoteProjectId", opt(p.remote_project_id));
        put(v, "readableTaskCount", own.size());
        put(v, "completedTaskCount", completed);
        v["nextNode"] = next ? Json{{"name", next->name}, {"date", opt(next->date)}, {"taskId", opt(next->task_id)}}
                             : Json(nullptr);
        put(v, "createdAt", p.created_at);
        put(v, "updatedAt", p.updated_at);
        // Projects carry the key for the same shape as the tasks; no rule adds a warning to a
        // local project here.
        put(v, "warnings", Json::array());
        project_views.push_back(std::move(v));
    }

    Json item_views = Json::array();
    for (const auto& i : items) {
        // The same rule as for tasks: an item is shown only with its live project.
        if (!project_ids.contains(i.project_id)) continue;
        Json v = Json::object();
        v.get_ref<Json::object_t&>().reserve(32);  // one allocation per view
        put(v, "id", i.id);
        put(v, "origin", "local");
        put(v, "revision", i.revision);
        put(v, "projectIds", Json::array({i.project_id}));
        // A link to a task that is in the trash is shown as no link, but the id stays in the
        // item's row. Restoring the task makes the link appear again without touching the item.
        put(v, "taskIds", i.task_id && task_ids.contains(*i.task_id) ? Json::array({*i.task_id}) : Json::array());
        put(v, "title", i.title);
        put(v, "itemType", i.item_type);
        put(v, "status", i.status);
        put(v, "owners", persons_json(decode_owners_json(i.owners_json)));
        put(v, "note", opt(i.note));
        put(v, "nextStep", opt(i.next_step));
        put(v, "followupAt", opt(i.followup_at));
        put(v, "blocked", i.blocked != 0);
        put(v, "blockedReason", opt(i.blocked_reason));
        put(v, "followUpDue", is_followup_due(i.followup_at, i.status, now));
        put(v, "createdAt", i.created_at);
        put(v, "updatedAt", i.updated_at);
        item_views.push_back(std::move(v));
    }

    Json out = Json::object();
    out["projects"] = std::move(project_views);
    out["tasks"] = std::move(task_views);
    out["managementItems"] = std::move(item_views);
    out["dueSoonDays"] = *window ? Json(**window) : Json(nullptr);
    out["readAt"] = read_at;
    return out;
}

// ---- writes ------------------------------------------------------------------------------

std::expected<Json, std::string> create_local_project(const db::V5Database& database,
                                                      const std::string& installation_id,
                                                      const LocalProjectFields& fields) {
    // The input is normalised before the database is touched, so refused input leaves no trace. A
    // new project starts at revision 1 with equal creation and change times, and its case link and
    // remote ids are left out of the INSERT. The new id is not returned separately; it is found in
    // the snapshot.
    const std::string now = core::now_rfc3339();
    auto f = normalize_project_fields(fields);
    if (!f) return std::unexpected(f.error());
    auto done = write_one(database, "create_project",
                          "INSERT INTO bankruptcy_local_projects (id, installation_id, name, project_type, phase, "
                          "owners_json, key_dates_json, note, revision, created_at, updated_at) VALUES "
                          "(?,?,?,?,?,?,?,?,1,?,?)",
                          core::new_uuid_v4(), installation_id, f->name, f->project_type, f->phase, f->owners_json,
                          f->key_dates_json, f->note, now, now);
    if (!done) return std::unexpected(done.error());
    // By now the row is committed. An error from this read means that the view could not be built,
    // not that the project was not created; the same holds for the other writes that end this way.
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> update_local_project(const db::V5Database& database,
                                                      const std::string& installation_id,
                                                      const UpdateLocalProjectInput& input) {
    // Replaces every editable field at once. An optional field that is absent in the input becomes
    // NULL, so the caller has to send the complete set and not just what changed.
    const std::string now = core::now_rfc3339();
    auto f = normalize_project_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // The revision in the WHERE clause settles competing edits. If two windows both hold revision
    // 3, the first update raises it to 4, and the second matches no row and is told to refresh.
    // The deletion test in the same clause keeps an edit from reaching a record in the trash.
    auto changed = write_one(database, "update_project",
                             "UPDATE bankruptcy_local_projects SET name = ?, project_type = ?, phase = ?, owners_json = "
                             "?, key_dates_json = ?, note = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND "
                             "installation_id = ? AND revision = ? AND deleted_at IS NULL",
                             f->name, f->project_type, f->phase, f->owners_json, f->key_dates_json, f->note, now,
                             input.id, installation_id, input.expected_revision);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(explain_miss(database, "bankruptcy_local_projects", input.id, installation_id));
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> create_local_task(const db::V5Database& database, const std::string& installation_id,
                                                   const CreateLocalTaskInput& input) {
    // The fields are checked before the project, so a bad field is reported first even when the
    // project is gone as well.
    const std::string now = core::now_rfc3339();
    auto f = normalize_task_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // Refuses a project that is unknown, deleted or of another installation; a task under such a
    // project would not be shown by the snapshot.
    if (auto p = load_project(database, installation_id, input.project_id); !p) return std::unexpected(p.error());
    // Stored as the text of the status's JSON form; the snapshot parses that text back into the
    // enumeration.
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
    // Follows the project update: all editable fields are replaced and the expected revision
    // guards the write. The project id is not among the columns set, so an edit cannot move a task
    // to another project.
    const std::string now = core::now_rfc3339();
    auto f = normalize_task_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    const std::string status = core::encode_json(f->status).get<std::string>();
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

// Keeps the rule that an item's task lies in the item's own project. No task passes at once;
// otherwise the task must be live, which load_task checks, and must name the same project, so an
// item of project P1 cannot link a task of P2.
std::expected<void, std::string> check_item_task(const db::V5Database& database, const std::string& installation_id,
                                                 const std::string& project_id,
                                                 const std::optional<std::string>& task_id) {
    if (!task_id) return {};
    auto task = load_task(database, installation_id, *task_id);
    if (!task) return std::unexpected(task.error());
    if (task->project_id != project_id) return std::unexpected(std::string("关联的任务不属于这个项目。"));
    return {};
}

}  // namespace

std::expected<Json, std::string> create_local_item(const db::V5Database& database, const std::string& installation_id,
                                                   const CreateLocalItemInput& input) {
    const std::string now = core::now_rfc3339();
    auto f = normalize_item_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    if (auto p = load_project(database, installation_id, input.project_id); !p) return std::unexpected(p.error());
    // Uses the cleaned task id, in which blanks have already become none, and the project id that
    // load_project has just confirmed.
    if (auto t = check_item_task(database, installation_id, input.project_id, f->task_id); !t)
        return std::unexpected(t.error());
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
    // Works in three steps: clean the fields, learn the item's project, then write under the
    // revision guard. The project is taken from the stored row because the UPDATE does not change
    // it and the task link has to be checked against it.
    const std::string now = core::now_rfc3339();
    auto f = normalize_item_fields(input.fields);
    if (!f) return std::unexpected(f.error());
    // Filled inside a block of its own, so the connection is given back before check_item_task and
    // write_one each take one.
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
        // A deleted or unknown item is answered here. If the item is deleted or changed between
        // this read and the UPDATE, the revision guard still catches it and explain_miss gives the
        // reason.
        if (!*row) return std::unexpected(std::string(kGone));
        auto id = st->get<std::string>(0);
        if (!id) return std::unexpected(local_store_error("update_item", id.error().text()));
        project_id = *id;
    }
    // A linked task must be live at the time of saving. If the task has gone to the trash since,
    // sending its id again is refused; sending none drops the link.
    if (auto t = check_item_task(database, installation_id, project_id, f->task_id); !t)
        return std::unexpected(t.error());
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
    // Lists deleted projects together with the tasks and items that were deleted by themselves.
    // Children of a deleted project are left out: they cannot be restored before it, and those
    // deleted with it return when it is restored.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(local_store_error("list_trash", conn.error().text()));
    // The parameter ?1 is bound once and used in all three parts. Each part delivers the same six
    // columns, with NULL for the project columns of a project, and the sixth, the deletion time,
    // puts the newest entry first.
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
    // Used for deletions and for a changed case link. Every early return gives an empty list, so a
    // problem here means that no session is stopped, not that the caller's work is refused.
    std::vector<std::string> out;
    auto conn = database.acquire();
    if (!conn) return out;
    std::string project_id;
    std::optional<std::string> task_id;
    // Sessions are recorded per project and task, so an item has none to stop.
    if (input.kind == LocalRecordKind::Item) return out;
    if (input.kind == LocalRecordKind::Project) {
        project_id = input.id;
    } else {
        // The input names just the task, while the sessions are stored under the project too, so
        // the project id is fetched first. A task that is not found has no sessions to report.
        auto st = (*conn)->query("SELECT project_id FROM bankruptcy_local_tasks WHERE id = ? AND installation_id = ?",
                                 input.id, installation_id);
        if (!st) return out;
        auto row = st->step();
        if (!row || !*row) return out;
        project_id = st->column_text(0);
        task_id = input.id;
    }
    // For a project task_id is none and binds NULL, which makes the last condition true for each
    // of its sessions. For a task it narrows the list to that one.
    auto st = (*conn)->query(
        "SELECT session_id FROM bankruptcy_task_sessions WHERE installation_id = ?1 AND origin = 'local' AND "
        "project_id = ?2 AND (?3 IS NULL OR task_id = ?3)",
        installation_id, project_id, task_id);
    // Logs the failure and returns an empty list, so ids collected before a failing row are
    // dropped as well.
    const auto logged = [&](const std::string& detail) {
        base::append_diagnostic_log_line("[bankruptcy] local_sessions_lookup error_class=database detail=" + detail);
        return std::vector<std::string>{};
    };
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
    // Collected before anything is marked but used after the commit, so a refused or failed
    // deletion stops no session.
    const std::vector<std::string> sessions = local_sessions_of(database, installation_id, input);
    // One string for the record and all its children. restore_local_record compares it for
    // equality, so asking the clock again for the children would leave them in the trash.
    const std::string at = core::now_rfc3339();
    const std::string table(table_of(input.kind));
    {
        // Children are recognised by the project's own deletion time, so the
        // record and its children are marked together or not at all.
        auto begun = db::begin_immediate_transaction(database);
        if (!begun) return std::unexpected(local_store_error("delete_begin", begun.error().text()));
        // Held in an optional so that it can be ended early, before the end of the block, on the
        // path where no row matched.
        std::optional<db::WriteTxn> txn(std::move(*begun));
        auto changed = txn->conn().execute("UPDATE " + table +
                                               " SET deleted_at = ?, revision = revision + 1, updated_at = ? WHERE id = "
                                               "? AND installation_id = ? AND revision = ? AND deleted_at IS NULL",
                                           at, at, input.id, installation_id, input.expected_revision);
        if (!changed) return std::unexpected(local_store_error("delete_record", changed.error().text()));
        if (*changed == 0) {
            // Ends the transaction first, because explain_miss takes a connection of its own and
            // the write lock is of no more use.
            txn.reset();
            return std::unexpected(explain_miss(database, table, input.id, installation_id));
        }
        // Only children that are still live are stamped; one deleted earlier keeps its own time. A
        // task deleted at 10:00 in a project deleted at 11:00 therefore stays in the trash when
        // the project comes back. Deleting a task does not touch the items linked to it.
        if (input.kind == LocalRecordKind::Project)
            for (std::string_view child : {"bankruptcy_local_tasks", "bankruptcy_local_management_items"}) {
                auto marked = txn->conn().execute("UPDATE " + std::string(child) +
                                                      " SET deleted_at = ?, revision = revision + 1, updated_at = ? "
                                                      "WHERE project_id = ? AND installation_id = ? AND deleted_at IS "
                                                      "NULL",
                                                  at, at, input.id, installation_id);
                if (!marked) return std::unexpected(local_store_error("delete_children", marked.error().text()));
            }
        // Runs while everything is marked but nothing is committed yet, which is the moment at
        // which a break must leave the old state in place.
        run_local_commit_probe("delete");
        if (auto done = txn->commit(); !done)
            return std::unexpected(local_store_error("delete_commit", done.error().text()));
    }
    // The callback may be empty, and then the sessions are left running. It is called outside the
    // transaction, so stopping a session does not hold the write lock.
    if (stop_session)
        for (const std::string& id : sessions) stop_session(id);
    return read_local_snapshot(database, installation_id);
}

std::expected<Json, std::string> restore_local_record(const db::V5Database& database,
                                                      const std::string& installation_id,
                                                      const RestoreLocalInput& input) {
    // Takes no expected revision: being in the trash is the condition. The revision is still
    // raised for each restored row, so an edit based on the state before the deletion is refused
    // as stale.
    const std::string now = core::now_rfc3339();
    const std::string table(table_of(input.kind));
    {
        // All checks run inside the transaction that makes the change, so the deletion time read
        // below cannot be altered by another writer before it is used. An early return leaves
        // without a commit.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(local_store_error("restore_begin", txn.error().text()));
        // Read before the record is cleared, since the UPDATE removes the value and it is needed
        // afterwards to find the children.
        std::string deleted_at;
        {
            auto st = txn->conn().query("SELECT deleted_at FROM " + table + " WHERE id = ? AND installation_id = ?",
                                        input.id, installation_id);
            if (!st) return std::unexpected(local_store_error("restore_load", st.error().text()));
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("restore_load", row.error().text()));
            // An unknown id and a record that is not deleted get the same answer.
            if (!*row || st->column_is_null(0)) return std::unexpected(std::string("这条记录不在回收站里。"));
            deleted_at = st->column_text(0);
        }
        // A task or item whose project is still deleted would be live but missing from the
        // snapshot, so the project has to come back first.
        if (input.kind != LocalRecordKind::Project) {
            auto st = txn->conn().query("SELECT p.deleted_at FROM bankruptcy_local_projects p JOIN " + table +
                                            " r ON r.project_id = p.id WHERE r.id = ? AND r.installation_id = ?",
                                        input.id, installation_id);
            if (!st) return std::unexpected(local_store_error("restore_project", st.error().text()));
            auto row = st->step();
            if (!row) return std::unexpected(local_store_error("restore_project", row.error().text()));
            if (!*row || !st->column_is_null(0)) return std::unexpected(std::string("所属项目已删除，请先恢复项目。"));
        }
        auto cleared = txn->conn().execute("UPDATE " + table +
                                               " SET deleted_at = NULL, revision = revision + 1, updated_at = ? WHERE "
                                               "id = ? AND installation_id = ? AND deleted_at IS NOT NULL",
                                           now, input.id, installation_id);
        if (!cleared) return std::unexpected(local_store_error("restore_record", cleared.error().text()));
        // Equality with the project's own deletion time selects just the children that were taken
        // along with it. Ones deleted separately at another time stay in the trash and can be
        // restored one by one.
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
// The static lives inside the function, so it is built at the first call and does not depend on
// the order in which other globals are set up. It is empty until a probe is set.
std::function<void(std::string_view)>& commit_probe() {
    static std::function<void(std::string_view)> probe;
    return probe;
}
}  // namespace

void set_local_commit_probe(std::function<void(std::string_view stage)> probe) { commit_probe() = std::move(probe); }
// Does nothing when no probe is set. The probe has no result, so by returning it cannot change
// what the caller does next.
void run_local_commit_probe(std::string_view stage) {
    if (commit_probe()) commit_probe()(stage);
}

// One lock for the whole process. Changing a case link holds it exclusively, so anyone holding it
// shared sees no link change until they let go.
std::shared_mutex& project_link_lock() {
    static std::shared_mutex lock;
    return lock;
}

std::expected<Json, std::string> link_local_project_case(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const LinkLocalCaseInput& input,
                                                         const StopSession& stop_session) {
    // Resolved before the lock is taken, so a failure here returns without waiting for it.
    auto space = case_reads::resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    // Held until the function returns, through the session callbacks and the final snapshot. The
    // mutex is not recursive, so stop_session must not take this lock on the same thread.
    std::unique_lock exclusive(project_link_lock());
    const std::string now = core::now_rfc3339();
    // None or blank input leaves this empty, which means the link is to be removed; the case
    // lookup below is then skipped and NULL is written.
    std::optional<std::string> case_id;
    if (input.case_id) {
        const std::string_view t = core::trim_unicode_whitespace(*input.case_id);
        if (!t.empty()) case_id = std::string(t);
    }
    if (case_id) {
        auto conn = database.acquire();
        if (!conn) return std::unexpected("读取关联案件失败：" + conn.error().text());
        auto st = (*conn)->query("SELECT archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2", *case_id,
                                 *space);
        if (!st) return std::unexpected("读取关联案件失败：" + st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取关联案件失败：" + row.error().text());
        // The case must lie in the personal data space and must not be archived. This applies at
        // the moment of linking; a case archived later keeps its link, and the snapshot shows it
        // as not available.
        if (!*row || !st->column_is_null(0)) return std::unexpected(std::string("这个案件不存在或已归档，不能关联。"));
    }
    auto changed = write_one(database, "link_case",
                             "UPDATE bankruptcy_local_projects SET case_id = ?, revision = revision + 1, updated_at = ? "
                             "WHERE id = ? AND installation_id = ? AND revision = ? AND deleted_at IS NULL",
                             case_id, now, input.project_id, installation_id, input.expected_revision);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0)
        return std::unexpected(explain_miss(database, "bankruptcy_local_projects", input.project_id, installation_id));
    // The project's sessions are stopped after any successful change, a removed link included.
    // DeleteLocalInput is borrowed here to carry the kind and the id; its revision of 0 is not
    // looked at by the lookup.
    if (stop_session)
        for (const std::string& id :
             local_sessions_of(database, installation_id, DeleteLocalInput{LocalRecordKind::Project, input.project_id, 0}))
            stop_session(id);
    return read_local_snapshot(database, installation_id);
}

// ---- settings ----------------------------------------------------------------------------

std::expected<std::optional<std::uint16_t>, std::string> validate_due_soon_days(std::optional<std::uint16_t> days) {
    // The type is unsigned, so the upper end is the only one to test: 0 and 365 pass, 366 is
    // refused. None is valid and means that nothing is marked as due soon.
    if (days && *days > 365) return std::unexpected(std::string("临期天数须在 0–365 天之间，留空则不标临期。"));
    return days;
}

std::expected<Json, std::string> save_bankruptcy_settings(const db::V5Database& database,
                                                          const std::string& installation_id,
                                                          const SaveSettingsInput& input) {
    const std::string now = core::now_rfc3339();
    auto days = validate_due_soon_days(input.due_soon_days);
    if (!days) return std::unexpected(days.error());
    // Widened to a 64-bit integer for binding. None binds NULL, so saving an empty field clears an
    // earlier number instead of keeping it.
    const std::optional<std::int64_t> bound =
        *days ? std::optional<std::int64_t>(**days) : std::optional<std::int64_t>();
    // One row per installation: the first save inserts it, later ones run into the conflict on
    // installation_id and overwrite the number and the time. There is no revision here, so the
    // last save wins.
    auto done = write_one(database, "save_settings",
                          "INSERT INTO bankruptcy_settings (installation_id, due_soon_days, updated_at) VALUES (?, ?, ?) "
                          "ON CONFLICT(installation_id) DO UPDATE SET due_soon_days = excluded.due_soon_days, "
                          "updated_at = excluded.updated_at",
                          installation_id, bound, now);
    if (!done) return std::unexpected(done.error());
    // Answers with the value just stored and does not read a snapshot, unlike the record writes.
    // The attention flags follow the new number at the next snapshot.
    return Json{{"dueSoonDays", bound ? Json(*bound) : Json(nullptr)}};
}

std::expected<Json, std::string> get_bankruptcy_settings(const db::V5Database& database,
                                                         const std::string& installation_id) {
    // Uses the same loader as the snapshot, so the settings view and the attention flags work from
    // the same value. A failure is passed on; no stored number gives null.
    auto days = load_due_soon_days(database.pool(), installation_id);
    if (!days) return std::unexpected(days.error());
    return Json{{"dueSoonDays", *days ? Json(**days) : Json(nullptr)}};
}

}  // namespace qm::bankruptcy
