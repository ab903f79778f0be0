/*
 * Turns the rows read from a project's Base tables into one management snapshot of tasks, projects
 * and materials. Cell readers first reduce loosely typed JSON cells to text, people, dates and
 * attachments, giving an empty result where a cell does not fit. The projection then fills one
 * slot per table kind, builds the tasks, builds the projects over an index of those tasks, and
 * last builds the materials, following link fields in both directions. The indexes hold pointers
 * into the rows and the finished task list, so neither may change while they are in use. Deadlines
 * are judged on Shanghai calendar days against the one `now` passed in.
 */
#include "projects/bankruptcy/core/projections.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_number.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

namespace {

constexpr std::string_view kZone = "Asia/Shanghai";

// A row without a string id yields an empty text rather than a failure, so the row is still
// projected.
std::string record_id_text(const Json& row) {
    const Json* id = core::json_member(row, "record_id");
    return id && id->is_string() ? id->get<std::string>() : std::string();
}

// Empty counts as readable: the table was read and had no rows, so counts of zero can be reported
// instead of "unknown".
bool is_readable(const SourceTableRead& t) { return t.status == ReadStatus::Ready || t.status == ReadStatus::Empty; }

// "%Y-%m-%d" with a year of up to four digits and a month and day of one or
// two: the date, when it exists.
std::optional<std::chrono::year_month_day> parse_plain_date(std::string_view text) {
    // Digits are taken up to each part's limit, so "2024-3-5" gives 2024, 3 and 5, while
    // "20240-1-1" fails because the fifth digit stands where a dash must be. The limits also keep
    // the sums far from int overflow.
    int parts[3] = {0, 0, 0};
    const std::size_t limits[3] = {4, 2, 2};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < limits[i]) {
            parts[i] = parts[i] * 10 + (text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (i < 2) {
            if (pos >= text.size() || text[pos] != '-') return std::nullopt;
            ++pos;
        }
    }
    // Anything after the day is refused, so a text with a time of day falls through to the RFC
    // 3339 parser in cell_date_text.
    if (pos != text.size()) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(parts[0]), std::chrono::month(unsigned(parts[1])),
                                          std::chrono::day(unsigned(parts[2]))};
    // Digits alone do not make a date: 2023-02-29 and month 13 are turned away here.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Zero padding makes text order equal date order, which next_node_for_project relies on when it
// compares dates as strings. With years of at most four digits the result is ten characters and
// fits the buffer.
std::string ymd_text(const std::chrono::year_month_day& ymd) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return buf;
}

// Milliseconds since the epoch as an instant, when the clock can hold it.
std::optional<core::SystemTime> millis_instant(const Json& cell) {
    const auto fitting = core::json_int64(cell);
    if (!fitting) return std::nullopt;
    const std::int64_t ms = *fitting;
    // Keeps the milliseconds small enough that multiplying them by 1,000,000 to get nanoseconds
    // still fits in 64 bits. The bound is 9,223,372,036,854 ms, in the year 2262; larger values of
    // either sign give no instant instead of overflowing.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (ms > limit || ms < -limit) return std::nullopt;
    return core::from_unix_millis(ms);
}

std::string date_in_zone(core::SystemTime t) {
    // A snapshot asks for the same instant once per task: the last answer
    // is kept per thread, by the whole second.
    thread_local std::optional<std::pair<std::int64_t, std::string>> last;
    // Rounds down, also before the epoch, so each cached key covers exactly one second. A calendar
    // date cannot change within a second, so the kept text holds for the whole key.
    const std::int64_t second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (last && last->first == second) return last->second;
    std::string text;
    // If the zone conversion fails, a fixed eight-hour shift from UTC stands in, so
    // 2024-03-01T17:00Z still becomes 2024-03-02. The caller gets a date either way.
    if (auto civil = core::to_zone(t, kZone)) text = civil->date_text();
    else text = core::to_utc_civil(t + std::chrono::hours(8)).date_text();
    last.emplace(second, text);
    return text;
}

}  // namespace

std::string shanghai_date_text(core::SystemTime instant) { return date_in_zone(instant); }

std::string_view material_kind_name(MaterialKind kind) {
    // Indexed by the enum's numeric value, so the order here must follow the declaration of
    // MaterialKind. The names also end up in material ids, so renaming one changes the ids of
    // those materials.
    static constexpr std::string_view names[] = {"TaskOutput", "TaskReference", "Archive",       "ArchiveRequest",
                                                 "FinalDraft", "SealedDraft",   "DispatchProof", "WorkingPaper"};
    return names[static_cast<std::size_t>(kind)];
}

SourceStatus source_status_of(const SourceTableRead& t) {
    // The values fill SourceStatus by position and must keep its member order. Rows and field
    // definitions are left behind; just the outcome of the read is carried over.
    return {t.kind, t.table_name, t.status, t.read_at, t.record_count, t.missing_fields, t.message};
}

std::string management_snapshot_to_json(const ManagementSnapshot& snapshot) {
    return core::encode_json_text(snapshot);
}

std::expected<ManagementSnapshot, core::JsonError> management_snapshot_from_json(std::string_view text) {
    return core::decode_json_text<ManagementSnapshot>(text);
}

std::expected<SourceRecord, core::JsonError> source_record_from_json(const Json& value) {
    return core::decode_json<SourceRecord>(value);
}

// ---- cell readers ------------------------------------------------------------------------

const Json* record_cell(const Json& record, std::string_view field) { return core::json_member(record, field); }

// Reads a plain string or a list of strings and objects with a "text" member, and joins the list
// with "、": ["甲", {"text": "乙"}] gives "甲、乙". Blank items are skipped, and a cell with nothing
// left gives no value, never an empty text. Numbers and single objects give no value either.
std::optional<std::string> cell_text(const Json* cell) {
    if (cell == nullptr) return std::nullopt;
    if (cell->is_string()) return non_blank_text(std::string(core::trim_unicode_whitespace(cell->get_ref<const std::string&>())));
    if (!cell->is_array()) return std::nullopt;
    std::string joined;
    bool any = false;
    for (const Json& item : *cell) {
        const Json* text = item.is_string() ? &item : core::json_member(item, "text");
        if (text == nullptr || !text->is_string() || core::is_blank(text->get_ref<const std::string&>())) continue;
        if (any) joined += "、";
        joined += text->get_ref<const std::string&>();
        any = true;
    }
    if (!any) return std::nullopt;
    return joined;
}

// A plain string becomes one person without an id and is not split at separators, so "甲、乙" stays a
// single entry. In a list, an item counts just when it has a non-blank "name"; its id is optional.
std::vector<Person> cell_text_list(const Json* cell) {
    std::vector<Person> out;
    if (cell == nullptr) return out;
    if (cell->is_string()) {
        const std::string_view trimmed = core::trim_unicode_whitespace(cell->get_ref<const std::string&>());
        if (!trimmed.empty()) out.push_back({std::nullopt, std::string(trimmed)});
        return out;
    }
    if (!cell->is_array()) return out;
    for (const Json& item : *cell) {
        const Json* name = core::json_member(item, "name");
        if (name == nullptr || !name->is_string() || core::is_blank(name->get_ref<const std::string&>())) continue;
        const Json* id = core::json_member(item, "id");
        out.push_back({id && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt,
                       name->get<std::string>()});
    }
    return out;
}

// Reduces a cell to a padded Shanghai date. A plain date is tried first and involves no zone:
// "2024-3-5" becomes "2024-03-05". A full timestamp is shifted, so "2024-03-05T20:00:00Z" becomes
// "2024-03-06". A non-string cell is taken as milliseconds since the epoch.
std::optional<std::string> cell_date_text(const Json& cell) {
    if (cell.is_string()) {
        const std::string_view trimmed = core::trim_unicode_whitespace(cell.get_ref<const std::string&>());
        if (auto ymd = parse_plain_date(trimmed)) return ymd_text(*ymd);
        if (auto t = core::parse_rfc3339(trimmed)) return date_in_zone(*t);
        return std::nullopt;
    }
    if (auto t = millis_instant(cell)) return date_in_zone(*t);
    return std::nullopt;
}

// Unlike cell_date_text, this keeps a valid string as written apart from outer whitespace:
// "2024-3-5" is not padded and a timestamp keeps its own offset. Just millisecond values are
// formatted anew, so results may differ in form and should not be compared as text.
std::optional<std::string> cell_timestamp_text(const Json* cell) {
    if (cell == nullptr) return std::nullopt;
    if (cell->is_string()) {
        const std::string_view trimmed = core::trim_unicode_whitespace(cell->get_ref<const std::string&>());
        if (parse_plain_date(trimmed) || core::parse_rfc3339(trimmed)) return std::string(trimmed);
        return std::nullopt;
    }
    if (auto t = millis_instant(*cell)) return core::format_rfc3339(*t);
    return std::nullopt;
}

std::vector<Attachment> cell_attachments(const Json& record, std::string_view field) {
    std::vector<Attachment> out;
    const Json* cell = core::json_member(record, field);
    if (cell == nullptr || !cell->is_array()) return out;
    for (const Json& item : *cell) {
        const Json* name = core::json_member(item, "name");
        // The name is the one required member; an item without it is dropped, while a missing size
        // or type just leaves that member unset.
        if (name == nullptr || !name->is_string()) continue;
        Attachment a;
        a.name = name->get<std::string>();
        // A negative or fractional size is left unset. The unsigned test comes first so that a
        // value above the signed 64-bit range is never read as signed.
        if (const Json* size = core::json_member(item, "size");
            size && size->is_number_integer() && (size->is_number_unsigned() || size->get<std::int64_t>() >= 0))
            a.size = size->get<std::uint64_t>();
        const Json* mime = core::json_member(item, "mime_type");
        // The second spelling is looked up just when the first finds nothing; a "mime_type" that
        // is present but not a string leaves the type unset.
        if (mime == nullptr) mime = core::json_member(item, "mimeType");
        if (mime && mime->is_string()) a.mime_type = mime->get<std::string>();
        out.push_back(std::move(a));
    }
    return out;
}

// The match is exact, so any other wording gives no status. Such a task gets a warning, no
// date-based flags, and is passed over as a project's next node.
std::optional<TaskStatus> parse_bankruptcy_task_status(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "未开始") return TaskStatus::NotStarted;
    if (*text == "办理中") return TaskStatus::InProgress;
    if (*text == "已完成") return TaskStatus::Completed;
    if (*text == "挂起") return TaskStatus::Suspended;
    return std::nullopt;
}

std::optional<std::string> record_date_text(const Json& record, std::string_view field) {
    const Json* cell = core::json_member(record, field);
    return cell ? cell_date_text(*cell) : std::nullopt;
}

std::vector<Person> record_responsible_list(const Json& record) {
    return cell_text_list(core::json_member(record, "负责人"));
}

std::optional<std::string> missing_report_time_warning(bool has_verifiable_report_time) {
    if (has_verifiable_report_time) return std::nullopt;
    return std::string("未记录可核验的汇报时间。");
}

// A missing or unknown status is reported first and alone. The completion-date check concerns just
// Completed tasks, as the others are not expected to have that date.
std::optional<std::string> task_status_warning(std::optional<TaskStatus> status, bool has_actual_completion_date) {
    if (!status) return std::string("任务状态缺失或不属于既有四种状态，请到原记录核对。");
    if (*status == TaskStatus::Completed && !has_actual_completion_date)
        return std::string("台账已完成，但未记录有效实际完成日期。");
    return std::nullopt;
}

// Blankness is only tested, not removed: text with outer spaces comes back with them, so callers
// that need trimmed text must trim first.
std::optional<std::string> non_blank_text(std::string text) {
    if (core::is_blank(text)) return std::nullopt;
    return text;
}

// The pointer leads into the table's own field list and holds only while that list is unchanged.
// With repeated names the first field wins.
const FeishuTableField* find_table_field(const SourceTableRead& table, std::string_view name) {
    for (const auto& f : table.fields)
        if (f.name == name) return &f;
    return nullptr;
}

// Checks the table's schema rather than the row: the column must be a link whose target is the
// expected table, given by id or by name. Without this, record ids of some other table could be
// taken for ids of the target.
bool is_link_field_to(const SourceTableRead& table, std::string_view field, const SourceTableRead& target) {
    const FeishuTableField* f = find_table_field(table, field);
    return f && f->type == "link" && f->link_table &&
           (*f->link_table == target.table_id || *f->link_table == target.table_name);
}

// Returns nothing when the column is not a link to `target`, even if the cell holds ids. Order and
// repeats are kept as in the cell, so callers that need distinct ids must remove repeats
// themselves.
std::vector<std::string> linked_record_ids(const Json& record, std::string_view field, const SourceTableRead& table,
                                           const SourceTableRead& target) {
    std::vector<std::string> out;
    if (!is_link_field_to(table, field, target)) return out;
    const Json* cell = core::json_member(record, field);
    if (cell == nullptr || !cell->is_array()) return out;
    for (const Json& item : *cell)
        if (const Json* id = core::json_member(item, "id"); id && id->is_string())
            out.push_back(id->get<std::string>());
    return out;
}

// ---- attention ---------------------------------------------------------------------------

std::vector<AttentionFlag> task_attention_flags(const std::optional<std::string>& planned_completion_date,
                                                std::optional<TaskStatus> status, bool has_owners,
                                                bool has_progress_notes, std::optional<std::uint16_t> due_soon_days,
                                                core::SystemTime now) {
    std::vector<AttentionFlag> flags;
    // A finished task needs no attention, so it carries no flags even without an owner or with a
    // past planned date.
    if (status == TaskStatus::Completed) return flags;
    if (!has_owners) flags.push_back(AttentionFlag::MissingOwner);
    // Suspension does not end the checks: a suspended task with a past planned date is flagged
    // both Suspended and Overdue.
    if (status == TaskStatus::Suspended) flags.push_back(AttentionFlag::Suspended);
    if (!status || !planned_completion_date) return flags;
    const auto planned = parse_plain_date(*planned_completion_date);
    const auto today = parse_plain_date(date_in_zone(now));
    if (!planned || !today) return flags;
    // Converting to day counts makes the difference right across month ends: 2024-02-28 to
    // 2024-03-01 is 2. Planned for today gives 0, which is not overdue.
    const auto days = (std::chrono::sys_days(*planned) - std::chrono::sys_days(*today)).count();
    bool timed = false;
    if (days < 0) {
        flags.push_back(AttentionFlag::Overdue);
        timed = true;
    } else if (due_soon_days && days <= *due_soon_days) {
        flags.push_back(AttentionFlag::DueSoon);
        timed = true;
    }
    // Raised only next to Overdue or DueSoon, when the owner or the progress notes are missing; a
    // distant deadline does not trigger it.
    if (timed && (!has_owners || !has_progress_notes)) flags.push_back(AttentionFlag::ArrangementUnverified);
    return flags;
}

std::expected<std::optional<std::uint16_t>, std::string> load_due_soon_days(db::Pool& pool,
                                                                            const std::string& installation_id) {
    // The database detail goes to the diagnostic log, while the caller gets one fixed text fit for
    // display.
    const auto fail = [](const std::string& detail) {
        base::append_diagnostic_log_line("[bankruptcy] local_store_failed op=load_settings error_class=database detail=" +
                                         detail);
        return std::string("无法读写本机破产工作台数据，请稍后重试。");
    };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail(conn.error().text()));
    auto q = conn->get().query("SELECT due_soon_days FROM bankruptcy_settings WHERE installation_id = ?",
                               installation_id);
    if (!q) return std::unexpected(fail(q.error().text()));
    auto row = q->step();
    // A failed step is an error, whereas a step that finds no row merely means no setting. The two
    // must stay apart, because the second returns success with an empty value.
    if (!row) return std::unexpected(fail(row.error().text()));
    if (!*row || q->column_is_null(0)) return std::optional<std::uint16_t>{};
    const std::int64_t days = q->column_int64(0);
    // An out-of-range stored value such as 400 is treated as not set rather than as an error. The
    // check must precede the cast, which would otherwise wrap values that do not fit 16 bits.
    if (days < 0 || days > 365) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(days));
}

// ---- projection --------------------------------------------------------------------------

SourceTableRead not_read_table(TableKind kind, std::string table_name) {
    // Stands in for a kind the caller supplied no table for. Its NotRead status fails is_readable,
    // so its lack of rows is not mistaken for an empty table.
    SourceTableRead t;
    t.kind = kind;
    t.table_name = std::move(table_name);
    t.status = ReadStatus::NotRead;
    t.message = "本次尚未读取。";
    return t;
}

Task task_from_row(const SourceTableRead& tasks, const SourceTableRead& projects, const Json& row,
                   const std::string& base_url, std::optional<std::uint16_t> due_soon_days, core::SystemTime now) {
    Task t;
    t.id = record_id_text(row);
    t.name = cell_text(core::json_member(row, "任务名称")).value_or("未命名任务");
    // Despite the column's wording, its text must be one of the four status names; a plain yes or
    // no gives no status and leads to the warning below.
    t.source_status = parse_bankruptcy_task_status(cell_text(core::json_member(row, "是否已完成")));
    t.owners = cell_text_list(core::json_member(row, "经办人"));
    t.start_date = record_date_text(row, "任务开始日期");
    t.planned_completion_date = record_date_text(row, "计划完成日期");
    t.actual_completion_date = record_date_text(row, "实际完成日期");
    t.category = cell_text(core::json_member(row, "任务类别"));
    t.requirements = cell_text(core::json_member(row, "任务要求"));
    t.deadline_notes = cell_text(core::json_member(row, "任务期限说明"));
    t.progress_notes = cell_text(core::json_member(row, "完成情况说明"));
    t.project_ids = linked_record_ids(row, "所属项目", tasks, projects);
    // Parent links point back into the task table itself, so it serves as both source and target.
    t.parent_task_ids = linked_record_ids(row, "父记录", tasks, tasks);
    // Works on the members filled above, so it must come after status, owners, planned date and
    // notes have been set.
    t.attention = task_attention_flags(t.planned_completion_date, t.source_status, !t.owners.empty(),
                                       t.progress_notes.has_value(), due_soon_days, now);
    if (auto warning = task_status_warning(t.source_status, t.actual_completion_date.has_value()))
        t.warnings.push_back(std::move(*warning));
    // No column is read for a report time, so `false` is passed and each task gets this warning.
    // With `false` the function returns a text, so the dereference has a value.
    t.warnings.push_back(*missing_report_time_warning(false));
    // An absent or null date cell is simply unset, but one with unusable content, such as "月底", is
    // named in a warning. Otherwise a date someone entered would disappear without a trace.
    for (std::string_view field : {"任务开始日期", "计划完成日期", "实际完成日期"}) {
        const Json* cell = core::json_member(row, field);
        if (cell && !cell->is_null() && !cell_date_text(*cell))
            t.warnings.push_back(std::string(field) + "格式待核对，未用于日期计算。");
    }
    // linked_record_ids has already returned no projects in this case; the warning tells that
    // apart from a task that truly names none.
    if (!is_link_field_to(tasks, "所属项目", projects))
        t.warnings.push_back("所属项目关联字段缺失或目标表不匹配，未推测项目归属。");
    t.source = build_source_record(base_url, tasks, t.id);
    return t;
}

// An open task with a planned date comes before any key date, even when the task is overdue. Among
// tasks the earliest date wins, and the strict comparison lets the first one listed win a tie.
// Planned 2024-05-10 and 2024-04-20 give the second.
std::optional<NextNode> next_node_for_project(const std::vector<const Task*>& tasks,
                                              const std::vector<KeyDate>& key_dates, core::SystemTime now) {
    const Task* best = nullptr;
    for (const Task* t : tasks) {
        // An unset status differs from both values, so tasks of unknown status are skipped along
        // with completed and suspended ones.
        if (t->source_status != TaskStatus::NotStarted && t->source_status != TaskStatus::InProgress) continue;
        if (!t->planned_completion_date) continue;
        if (best == nullptr || *t->planned_completion_date < *best->planned_completion_date) best = t;
    }
    if (best) return NextNode{best->name, best->planned_completion_date, best->id};
    const std::string today = date_in_zone(now);
    const KeyDate* date = nullptr;
    for (const KeyDate& k : key_dates) {
        // Key dates, unlike planned dates, must not have passed; today still counts. Text
        // comparison works because both sides are padded dates.
        if (!k.value || *k.value < today) continue;
        if (date == nullptr || *k.value < *date->value) date = &k;
    }
    // The empty id marks a node that comes from a key date and not from a task.
    if (date) return NextNode{date->label, date->value, std::nullopt};
    return std::nullopt;
}

// The index points into `task_list`, so that vector must outlive it and must not grow or be
// reordered meanwhile. A task linked to several projects appears under each.
std::unordered_map<std::string, std::vector<const Task*>> tasks_by_project(const std::vector<Task>& task_list) {
    std::unordered_map<std::string, std::vector<const Task*>> index;
    for (const Task& t : task_list)
        for (const std::string& id : t.project_ids) {
            auto& own = index[id];
            // All ids of one task are handled in a row, so checking the last entry is enough to
            // keep it once per project. For ids A, B, A, the list of A still ends with this task
            // at the second A.
            if (own.empty() || own.back() != &t) own.push_back(&t);
        }
    return index;
}

Project project_from_row(const SourceTableRead& projects, const SourceTableRead& tasks,
                         const std::unordered_map<std::string, std::vector<const Task*>>& task_index,
                         const Json& row, const std::string& base_url, core::SystemTime now) {
    Project p;
    p.id = record_id_text(row);
    // A lasting empty list lets `own` be a reference in both cases, without copying the task list
    // of each project.
    static const std::vector<const Task*> none;
    const auto found = task_index.find(p.id);
    const std::vector<const Task*>& own = found == task_index.end() ? none : found->second;
    // Three cases are kept apart: the task table was not readable, so its status is passed on; the
    // link column fits, so the tasks found are decisive; the link column does not fit, so zero
    // tasks would be a false claim and the status is Failed.
    if (!is_readable(tasks)) {
        p.task_read_status = tasks.status;
    } else if (is_link_field_to(tasks, "所属项目", projects)) {
        p.task_read_status = own.empty() ? ReadStatus::Empty : ReadStatus::Ready;
    } else {
        p.task_read_status = ReadStatus::Failed;
        p.warnings.push_back("任务所属项目关联缺失或不匹配，无法确认本项目是否有任务。");
    }
    // Counts are set only when the task side could be judged; otherwise they keep their defaults
    // and the read status says why.
    if (p.task_read_status == ReadStatus::Ready || p.task_read_status == ReadStatus::Empty) {
        p.readable_task_count = own.size();
        p.completed_task_count = static_cast<std::uint64_t>(
            std::count_if(own.begin(), own.end(), [](const Task* t) { return t->source_status == TaskStatus::Completed; }));
        const auto linked = linked_record_ids(row, "任务表", projects, tasks);
        if (!linked.empty()) {
            // Compares the project's own list with the tasks that name the project, as sets, so
            // order and repeats do not matter. If the project lists T1 and T2 but just T1 links
            // back, the warning appears. A project that lists no tasks is not compared.
            const std::set<std::string> named(linked.begin(), linked.end());
            std::set<std::string> back;
            for (const Task* t : own) back.insert(t->id);
            if (named != back)
                p.warnings.push_back(
                    "飞书里项目表和任务表的关联记录对不上，部分任务可能没显示，可点『打开项目原记录』核对。");
        }
    }
    p.owners = cell_text_list(core::json_member(row, "项目负责人"));
    // The general owner column is used just when the specific one yields nobody; the two are not
    // merged.
    if (p.owners.empty()) p.owners = record_responsible_list(row);
    std::optional<std::string> name;
    for (std::string_view field : {"项目名称", "项目名", "名称"})
        if (!name) name = cell_text(core::json_member(row, field));
    // When none of the usual name columns has text, the table's primary field is tried, whatever
    // it is called. The search stops at the first primary field even if its cell is blank.
    if (!name)
        for (const auto& f : projects.fields)
            if (f.is_primary) {
                name = cell_text(core::json_member(row, f.name));
                break;
            }
    p.name = name.value_or("未命名项目");
    p.project_type = cell_text(core::json_member(row, "类型"));
    p.phase = cell_text(core::json_member(row, "当前阶段"));
    // Records merely that the cell has text; the link itself is not copied into the project.
    p.working_paper_available = cell_text(core::json_member(row, "工作底稿链接")).has_value();
    // Each label gets an entry even without a date. The cell's text is kept beside the parsed
    // date, so an entry that cannot be parsed can still be shown.
    for (std::string_view label : kProjectKeyDateLabels)
        p.key_dates.push_back(
            {std::string(label), record_date_text(row, label), cell_text(core::json_member(row, label))});
    // Must follow the loop above, since key dates are the fallback when no open task has a planned
    // date.
    p.next_node = next_node_for_project(own, p.key_dates, now);
    p.source = build_source_record(base_url, projects, p.id);
    return p;
}

namespace {

struct MaterialColumn {
    std::string_view column;
    MaterialKind kind;
};

// Names the columns that can each produce a material for a row. Task and draft rows have two such
// columns and can therefore yield two materials.
std::vector<MaterialColumn> material_columns(TableKind kind) {
    switch (kind) {
        case TableKind::Projects: return {{"工作底稿链接", MaterialKind::WorkingPaper}};
        case TableKind::Tasks:
            return {{"成果文件、材料", MaterialKind::TaskOutput}, {"其他任务相关资料", MaterialKind::TaskReference}};
        case TableKind::Archives: return {{"档案附件", MaterialKind::Archive}};
        case TableKind::ArchiveRequests: return {{"档案附件", MaterialKind::ArchiveRequest}};
        case TableKind::Drafts:
            return {{"定稿文件", MaterialKind::FinalDraft}, {"用印文件上传", MaterialKind::SealedDraft}};
        case TableKind::Dispatches: return {{"发送凭证", MaterialKind::DispatchProof}};
    }
    return {};
}

// Rows of these tables become a material even with an empty file column, since the record itself
// has content such as a delivery or archive status. Other tables need an attachment or text in the
// column.
bool unconditional(TableKind kind) {
    return kind == TableKind::Archives || kind == TableKind::ArchiveRequests || kind == TableKind::Dispatches;
}

// std::unique removes only neighbouring repeats, so the sort has to come first.
void sort_unique(std::vector<std::string>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

struct Tables {
    // Indexed by the numeric value of TableKind. Each slot must be set before `of` is called,
    // because it dereferences without a check.
    const SourceTableRead* by_kind[6];
    const SourceTableRead& of(TableKind k) const { return *by_kind[static_cast<std::size_t>(k)]; }
};

// Reverse links, each built once per projection on first use: the tasks
// that name a record of a table through a field, the projects of each task,
// and the drafts that name a dispatch.
struct LinkIndex {
    using Ids = std::unordered_map<std::string, std::vector<std::string>>;
    // Both references must outlive the index. The caches are never refreshed, so the task list has
    // to be complete before the first lookup.
    const Tables& t;
    const std::vector<Task>& task_list;
    std::map<std::pair<const SourceTableRead*, std::string>, Ids> tasks_naming_cache;
    std::optional<Ids> projects_of_task_cache;
    std::map<const SourceTableRead*, std::unordered_map<std::string, std::vector<const Json*>>> drafts_naming_cache;
    std::optional<std::unordered_map<std::string, std::vector<const Json*>>> drafts_by_id_cache;

    // Turns a link around: if task T1 names A1 and A2 in `field`, both A1 and A2 map to T1. This
    // saves a scan of all tasks for each row. An empty result is cached too, and std::map keeps
    // returned references valid when later lookups add entries.
    const Ids& tasks_naming(const SourceTableRead& table, std::string_view field) {
        auto [it, fresh] = tasks_naming_cache.try_emplace({&table, std::string(field)});
        if (fresh) {
            const SourceTableRead& tasks = t.of(TableKind::Tasks);
            for (const Json& task : tasks.records)
                for (const std::string& id : linked_record_ids(task, field, tasks, table))
                    it->second[id].push_back(record_id_text(task));
        }
        return it->second;
    }
    // Collects the project ids already resolved in the finished tasks instead of reading the link
    // cells again.
    const Ids& projects_of_task() {
        if (!projects_of_task_cache) {
            projects_of_task_cache.emplace();
            for (const Task& task : task_list) {
                auto& ids = (*projects_of_task_cache)[task.id];
                ids.insert(ids.end(), task.project_ids.begin(), task.project_ids.end());
            }
        }
        return *projects_of_task_cache;
    }
    // The drafts a dispatch row names, or that name it back, each once.
    std::vector<const Json*> drafts_of_dispatch(const SourceTableRead& dispatches, const Json& row) {
        const SourceTableRead& drafts = t.of(TableKind::Drafts);
        if (!drafts_by_id_cache) {
            drafts_by_id_cache.emplace();
            for (const Json& draft : drafts.records) (*drafts_by_id_cache)[record_id_text(draft)].push_back(&draft);
        }
        auto [it, fresh] = drafts_naming_cache.try_emplace(&dispatches);
        if (fresh)
            for (const Json& draft : drafts.records)
                for (const std::string& id : linked_record_ids(draft, "发文记录", drafts, dispatches))
                    it->second[id].push_back(&draft);
        std::vector<const Json*> out;
        // An id that matches no draft that was read is dropped, since there is no row to take
        // tasks or projects from.
        for (const std::string& id : linked_record_ids(row, "拟发文件", dispatches, drafts))
            if (auto found = drafts_by_id_cache->find(id); found != drafts_by_id_cache->end())
                out.insert(out.end(), found->second.begin(), found->second.end());
        if (auto found = it->second.find(record_id_text(row)); found != it->second.end())
            out.insert(out.end(), found->second.begin(), found->second.end());
        // A draft linked from both sides was added twice. Sorting by address puts equal pointers
        // side by side so that one can go.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

// The tasks a row of `table` belongs to, before sorting (steps shared by a
// draft reached through a dispatch).
std::vector<std::string> row_task_ids(LinkIndex& index, const SourceTableRead& table, const Json& row) {
    // Joins direct links with reverse ones, since a tie may be recorded on either side. The result
    // can hold repeats, and it is empty when the task table was not readable.
    std::vector<std::string> ids;
    const SourceTableRead& tasks = index.t.of(TableKind::Tasks);
    if (!is_readable(tasks)) return ids;
    ids = linked_record_ids(row, "任务表", table, tasks);
    const std::string own = record_id_text(row);
    // A task row belongs to itself, so its files are listed under that task.
    if (table.kind == TableKind::Tasks) ids.push_back(own);
    const auto through = [&](std::string_view field) {
        const auto& naming = index.tasks_naming(table, field);
        if (auto it = naming.find(own); it != naming.end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
    };
    // Archives and drafts can also be named by a task's own link column, so those tasks are added
    // here.
    if (table.kind == TableKind::Archives) through("涉及档案");
    if (table.kind == TableKind::Drafts) through("涉及文件起草");
    return ids;
}

// Joins the projects the row names itself with those of its tasks. A file linked to task T1 alone
// thus still reaches T1's projects. Repeats remain for the caller to remove.
std::vector<std::string> row_project_ids(LinkIndex& index, const SourceTableRead& table, const Json& row,
                                         const std::vector<std::string>& task_ids) {
    std::vector<std::string> ids;
    const SourceTableRead& projects = index.t.of(TableKind::Projects);
    if (is_readable(projects))
        for (std::string_view field : {"所属项目", "项目名"})
            for (auto& id : linked_record_ids(row, field, table, projects)) ids.push_back(std::move(id));
    const auto& of_task = index.projects_of_task();
    for (const std::string& task : task_ids)
        if (auto it = of_task.find(task); it != of_task.end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
    return ids;
}

}  // namespace

ManagementSnapshot project_bankruptcy_base_tables(const Connection& connection, const std::string& base_url,
                                                  const std::string& account_fingerprint,
                                                  const std::string& identity_fingerprint,
                                                  const std::vector<SourceTableRead>& tables, core::SystemTime now,
                                                  std::optional<std::uint16_t> due_soon_days) {
    // All placeholders must be in the vector before their addresses are taken below, because
    // growth would move them. The pointer loop pairs them with slots by position, so
    // kAllTableKinds must list the six kinds in enum order.
    std::vector<SourceTableRead> placeholders;
    for (TableKind kind : kAllTableKinds) {
        auto it = connection.table_names.find(kind);
        placeholders.push_back(not_read_table(
            kind, it != connection.table_names.end() ? it->second : std::string(default_table_name(kind))));
    }
    Tables t{};
    for (std::size_t i = 0; i < 6; ++i) t.by_kind[i] = &placeholders[i];
    // Runs backwards so that the first table of a kind wins: with two task tables at positions 0
    // and 1, slot Tasks is set to 1 and then overwritten with 0.
    for (std::size_t i = tables.size(); i-- > 0;) t.by_kind[static_cast<std::size_t>(tables[i].kind)] = &tables[i];

    ManagementSnapshot s;
    const SourceTableRead& task_table = t.of(TableKind::Tasks);
    const SourceTableRead& project_table = t.of(TableKind::Projects);
    // Tasks come first because the project rows take their counts and next node from them. The
    // list does not grow after this loop, which keeps the pointers in the index valid.
    if (is_readable(task_table))
        for (const Json& row : task_table.records)
            s.tasks.push_back(task_from_row(task_table, project_table, row, base_url, due_soon_days, now));
    if (is_readable(project_table)) {
        const auto task_index = tasks_by_project(s.tasks);
        for (const Json& row : project_table.records)
            s.projects.push_back(project_from_row(project_table, task_table, task_index, row, base_url, now));
    }

    const SourceTableRead& drafts = t.of(TableKind::Drafts);
    LinkIndex links{t, s.tasks};
    for (const SourceTableRead& table : tables) {
        if (!is_readable(table) || table.records.empty()) continue;
        for (const Json& row : table.records) {
            for (const MaterialColumn& column : material_columns(table.kind)) {
                auto attachments = cell_attachments(row, column.column);
                // The text test keeps columns that hold a link or note instead of a file, such as
                // the working-paper link; only a wholly empty column is passed over.
                if (!unconditional(table.kind) && attachments.empty() &&
                    !cell_text(core::json_member(row, column.column)))
                    continue;
                Material m;
                m.kind = column.kind;
                m.attachments = std::move(attachments);
                const std::string rid = record_id_text(row);
                // The material kind is part of the id because one row can yield two materials: a
                // task row's output and reference files share table and record id.
                m.id = std::string(table_kind_name(table.kind)) + ":" + rid + ":" +
                       std::string(material_kind_name(column.kind));
                // The file name column is preferred, then the task name, then the first
                // attachment's name, and last a fixed label.
                std::optional<std::string> name = cell_text(core::json_member(row, "文件名"));
                if (!name) name = cell_text(core::json_member(row, "任务名称"));
                if (!name && !m.attachments.empty()) name = m.attachments.front().name;
                m.name = name.value_or(column.kind == MaterialKind::WorkingPaper ? "工作底稿" : "未命名材料");
                // The first column that yields anyone is used; people from different columns are
                // not mixed.
                for (std::string_view field : {"提交人", "申请人", "创建人"}) {
                    m.submitters = cell_text_list(core::json_member(row, field));
                    if (!m.submitters.empty()) break;
                }
                m.major_category = cell_text(core::json_member(row, "大类"));
                m.minor_category = cell_text(core::json_member(row, "二类"));
                m.file_source = cell_text(core::json_member(row, "文件来源"));
                m.archive_number = cell_text(core::json_member(row, "档案编号"));
                m.pre_archive_number = cell_text(core::json_member(row, "预归档编号"));
                // The presence of the signing-date member decides, not its content: if it is there
                // but unparsable, no business date is set and the sending date is not tried.
                if (const Json* signed_on = core::json_member(row, "文件落款日期"))
                    m.business_date = cell_date_text(*signed_on);
                else
                    m.business_date = record_date_text(row, "发送日期");
                if (table.kind == TableKind::ArchiveRequests) {
                    m.applied_at = cell_timestamp_text(core::json_member(row, "申请日期"));
                    m.archive_status = cell_text(core::json_member(row, "归档情况"));
                }
                if (table.kind == TableKind::Archives)
                    m.archived_at = cell_timestamp_text(core::json_member(row, "归档日期"));
                if (table.kind == TableKind::Dispatches) {
                    m.delivery_status = cell_text(core::json_member(row, "送达情况"));
                    m.feedback_status = cell_text(core::json_member(row, "反馈状态"));
                }
                // Held apart until the row's own project ids are assigned further down, since that
                // assignment would overwrite anything added earlier.
                std::vector<std::string> linked_drafts_projects;
                m.task_ids = row_task_ids(links, table, row);
                // A dispatch also inherits the tasks and projects of the drafts it sends. If it
                // links only to draft D1, and D1 belongs to task T1 of project P1, the material is
                // listed under both T1 and P1.
                if (table.kind == TableKind::Dispatches && is_readable(drafts)) {
                    for (const Json* draft_row : links.drafts_of_dispatch(table, row)) {
                        const Json& draft = *draft_row;
                        auto draft_tasks = row_task_ids(links, drafts, draft);
                        auto draft_projects = row_project_ids(links, drafts, draft, draft_tasks);
                        m.task_ids.insert(m.task_ids.end(), draft_tasks.begin(), draft_tasks.end());
                        linked_drafts_projects.insert(linked_drafts_projects.end(), draft_projects.begin(),
                                                      draft_projects.end());
                    }
                }
                // Done before the project lookup so that a task reached by several routes is
                // looked up once.
                sort_unique(m.task_ids);
                // A project row's material belongs to that project alone, whatever its task links
                // say.
                if (table.kind == TableKind::Projects) {
                    m.project_ids = {rid};
                } else {
                    m.project_ids = row_project_ids(links, table, row, m.task_ids);
                    m.project_ids.insert(m.project_ids.end(), linked_drafts_projects.begin(),
                                         linked_drafts_projects.end());
                    sort_unique(m.project_ids);
                }
                m.source = build_source_record(base_url, table, rid);
                s.materials.push_back(std::move(m));
            }
        }
    }
    const SourceTableRead& requests = t.of(TableKind::ArchiveRequests);
    // The count is set only when the table was readable and has the status column, so an unset
    // count means "unknown" while 0 means that none are pending.
    if (is_readable(requests) && find_table_field(requests, "归档情况")) {
        std::uint64_t pending = 0;
        for (const Json& row : requests.records)
            if (cell_text(core::json_member(row, "归档情况")) == std::optional<std::string>("待审核")) ++pending;
        s.archive_pending_count = pending;
    }
    // Reports all kinds, placeholders included, so a table that was not supplied shows up as not
    // read instead of being absent.
    for (TableKind kind : kAllTableKinds) s.sources.push_back(source_status_of(t.of(kind)));
    s.base_token = base_token_from_url(base_url).value_or("");
    s.account_fingerprint = account_fingerprint;
    s.identity_fingerprint = identity_fingerprint;
    // Uses the same instant as the deadline checks, so the flags match the refresh time shown with
    // them.
    s.refreshed_at = core::format_rfc3339(now);
    s.scope_label = "本页数据来自飞书，只读显示你有权查看的记录。";
    s.warnings = {"本页数据来自飞书，只读显示。", "附件能否打开，以飞书里的权限为准。", "离开页面后会重新读取。"};
    return s;
}

}  // namespace qm::bankruptcy
