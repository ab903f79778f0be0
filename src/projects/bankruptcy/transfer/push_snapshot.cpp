/*
 * Reads the local workbench tables into PushItems whose fields already have the shape of the
 * template's columns, and checks later that a row is still as it was read. load_push_snapshot
 * opens a read transaction, and read_push_items runs the four readers in it, each handing its
 * SELECT and a row function to each_row, which fill one shared list. The first row that cannot be
 * converted ends the read with an error and no partial list. ensure_local_revision works apart
 * from that transaction, using the id and revision an item carries.
 */
#include "projects/bankruptcy/transfer/push_snapshot.h"

#include "foundation/db/read_txn.h"

#include <chrono>

#include <sqlite3.h>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

constexpr std::string_view kBadDate = "本机日期格式无效，请改成日期后重试。";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The columns of a SELECT * row by name.
struct Row {
    // A reference, so a Row must not outlive its statement, and its values are those of the row
    // the statement currently stands on.
    const db::Statement& q;
    std::map<std::string, int, std::less<>> index;
    explicit Row(const db::Statement& statement) : q(statement) {
        // emplace keeps the first column if two share a name.
        for (int i = 0; i < q.column_count(); ++i) index.emplace(std::string(q.column_name(i)), i);
    }
    int at(std::string_view name) const {
        auto it = index.find(name);
        return it == index.end() ? -1 : it->second;
    }
    // A column that does not exist and one that is NULL both give nullopt; a caller that must tell
    // them apart asks at(), as read_tasks does.
    std::optional<std::string> text(std::string_view name) const {
        const int i = at(name);
        if (i < 0 || q.column_is_null(i)) return std::nullopt;
        return q.column_text(i);
    }
    std::int64_t integer(std::string_view name) const {
        const int i = at(name);
        return i < 0 ? 0 : q.column_int64(i);
    }
};

// An absent or empty text sets no field at all, so the push says nothing about that column instead
// of sending "".
void put_text(PushItem& item, const char* field, const std::optional<std::string>& value) {
    if (value && !value->empty()) item.fields[field] = *value;
}

// No date is fine and sets no field, but a date that is there and can't be read is an error, which
// the readers pass on to stop the whole read.
std::expected<void, std::string> put_date(PushItem& item, const char* field, const std::optional<std::string>& value) {
    if (!value || value->empty()) return {};
    auto ms = push_date_millis(*value);
    if (!ms) return fail(kBadDate);
    item.fields[field] = *ms;
    return {};
}

// A select cell is an array holding one name, the shape build_write_fields asks for. Unlike
// put_text, this sets the field even when the value is empty.
void put_choice(PushItem& item, const char* field, const std::string& value) {
    item.fields[field] = Json::array({value});
}

// The note with the owner line when the read covers every project.
std::expected<std::string, std::string> with_owners(const std::optional<std::string>& note,
                                                    const std::optional<std::string>& owners_json, bool fold) {
    std::string text = note.value_or("");
    // Without folding, the owner list is not even parsed, so a malformed one cannot fail the read
    // of a single project.
    if (!fold) return text;
    auto owners = core::parse_json(owners_json.value_or(""));
    if (!owners || !owners->is_array()) return fail("本机人员名单格式无效。");
    std::string names;
    for (const Json& o : *owners) {
        if (!o.is_string()) return fail("本机人员名单格式无效。");
        names += (names.empty() ? "" : "、") + o.get<std::string>();
    }
    // An empty owner list adds no heading line and returns the note untrimmed.
    if (names.empty()) return text;
    // The owners A and B become the line "本机负责人 / 经办人：A、B" under the note. With an empty note the
    // text would begin with the line break, which the trim removes.
    return std::string(core::trim_unicode_whitespace(text + "\n本机负责人 / 经办人：" + names));
}

// Runs one SELECT and hands each row to map until the rows end or map fails. The statement must
// have exactly three placeholders in this order: the installation id, then the project id twice
// for "(? IS NULL OR id=?)". A null project id makes that condition true for every row, which
// lifts the filter.
template <class Map>
std::expected<void, std::string> each_row(db::Connection& conn, const std::string& sql, std::string_view failure,
                                          const std::string& installation_id,
                                          const std::optional<std::string>& project_id, Map map) {
    auto q = conn.query(sql, installation_id, project_id, project_id);
    if (!q) return fail(failure);
    for (;;) {
        auto row = q->step();
        if (!row) return fail(failure);
        // A step that succeeds with false marks the end of the rows, while a failed step is an
        // error; mixing them up would pass off a broken read as a short list.
        if (!*row) return {};
        if (auto ok = map(Row(*q)); !ok) return ok;
    }
}

std::expected<void, std::string> read_projects(db::Connection& conn, const std::string& inst,
                                               const std::optional<std::string>& project_id,
                                               std::vector<PushItem>& out) {
    // Maps local date labels to template fields. "受理日期" and "法院受理日期" lead to the same field, so if
    // a project has both, the later entry in its JSON list wins.
    static constexpr std::pair<std::string_view, const char*> kDateLabels[] = {
        {"受理日期", "法院受理日期"},         {"法院受理日期", "法院受理日期"},
        {"指定管理人日期", "指定管理人日期"}, {"发布破产受理公告日期", "发布破产受理公告日期"},
        {"债权申报截止日", "债权申报截止日"}, {"一债会时间", "一债会时间"},
        {"程序终结日期", "程序终结日期"}};
    return each_row(
        conn,
        "SELECT * FROM bankruptcy_local_projects WHERE installation_id=? AND deleted_at IS NULL AND (? IS NULL OR "
        "id=?) ORDER BY created_at,id",
        "无法读取本机项目。", inst, project_id, [&](const Row& r) -> std::expected<void, std::string> {
            // A project leaves project_id and task_id empty; its own id is in local_id.
            PushItem item{r.text("id").value_or(""), std::nullopt, std::nullopt, "project", "projects", "none",
                          r.integer("revision"), {}};
            put_text(item, "项目名称", r.text("name"));
            put_text(item, "类型", r.text("project_type"));
            put_text(item, "当前阶段", r.text("phase"));
            // Owners are folded into the note only when no project id was given, as in the task
            // and item readers.
            auto note = with_owners(r.text("note"), r.text("owners_json"), !project_id);
            if (!note) return std::unexpected(note.error());
            auto dates = core::parse_json(r.text("key_dates_json").value_or(""));
            if (!dates || !dates->is_array()) return fail("项目日期格式无效。");
            for (const Json& d : *dates) {
                // An entry without a string label and a string value is skipped, whereas a known
                // label with an unreadable date below fails the read.
                if (!d.is_object() || !d.contains("label") || !d["label"].is_string() || !d.contains("value") ||
                    !d["value"].is_string())
                    continue;
                const std::string label = d["label"].get<std::string>(), value = d["value"].get<std::string>();
                const char* field = nullptr;
                for (const auto& [l, f] : kDateLabels)
                    if (l == label) field = f;
                // A label with no column of its own is kept as a line of the note, its value
                // unparsed, so the date still reaches the Base as text.
                if (field == nullptr) {
                    *note += "\n关键日期 · " + label + "：" + value;
                    continue;
                }
                auto ms = push_date_millis(value);
                if (!ms) return fail(kBadDate);
                item.fields[field] = *ms;
            }
            // Must come after the loop, which may still add lines to the note. The trim drops the
            // leading line break when the note itself was empty.
            put_text(item, "项目说明", std::string(core::trim_unicode_whitespace(*note)));
            out.push_back(std::move(item));
            return {};
        });
}

std::expected<void, std::string> read_tasks(db::Connection& conn, const std::string& inst,
                                            const std::optional<std::string>& project_id, std::vector<PushItem>& out) {
    // The join drops tasks whose project is deleted, even when the task itself is not. Sorting by
    // id after created_at keeps the order fixed for rows created at the same moment.
    return each_row(
        conn,
        "SELECT t.* FROM bankruptcy_local_tasks t JOIN bankruptcy_local_projects p ON "
        "p.installation_id=t.installation_id AND p.id=t.project_id WHERE t.installation_id=? AND t.deleted_at IS "
        "NULL AND p.deleted_at IS NULL AND (? IS NULL OR p.id=?) ORDER BY t.created_at,t.id",
        "无法读取本机任务。", inst, project_id, [&](const Row& r) -> std::expected<void, std::string> {
            PushItem item{r.text("id").value_or(""), r.text("project_id"), std::nullopt, "task", "tasks", "none",
                          r.integer("revision"), {}};
            // SQLite can store a value of another type in a text column, so these four are checked
            // before use. NULL passes and later sets no field, but a missing column or a number,
            // say, is an error instead of being quietly left out or converted.
            for (const char* column : {"name", "category", "requirements", "deadline_notes"}) {
                const int i = r.at(column);
                if (i < 0 || (!r.q.column_is_null(i) && r.q.column_type(i) != SQLITE_TEXT))
                    return fail("本机任务字段无效。");
            }
            put_text(item, "任务名称", r.text("name"));
            put_text(item, "任务类别", r.text("category"));
            put_text(item, "任务要求", r.text("requirements"));
            put_text(item, "任务期限说明", r.text("deadline_notes"));
            auto note = with_owners(r.text("progress_notes"), r.text("owners_json"), !project_id);
            if (!note) return std::unexpected(note.error());
            put_text(item, "完成情况说明", *note);
            put_choice(item, "是否已完成", r.text("status").value_or(""));
            // The three dates follow the rule of put_date: empty ones are left out and a malformed
            // one ends the read.
            for (const auto& [column, field] :
                 {std::pair{"start_date", "任务开始日期"}, std::pair{"planned_completion_date", "计划完成日期"},
                  std::pair{"actual_completion_date", "实际完成日期"}})
                if (auto ok = put_date(item, field, r.text(column)); !ok) return ok;
            out.push_back(std::move(item));
            return {};
        });
}

// Reads only entries with source 'local' whose task and project are both still there. Owners are
// not folded here.
std::expected<void, std::string> read_progress(db::Connection& conn, const std::string& inst,
                                               const std::optional<std::string>& project_id,
                                               std::vector<PushItem>& out) {
    return each_row(
        conn,
        "SELECT g.* FROM bankruptcy_task_progress g JOIN bankruptcy_local_tasks t ON "
        "t.installation_id=g.installation_id AND t.id=g.task_id AND t.project_id=g.project_id JOIN "
        "bankruptcy_local_projects p ON p.installation_id=t.installation_id AND p.id=t.project_id WHERE "
        "g.installation_id=? AND g.source='local' AND t.deleted_at IS NULL AND p.deleted_at IS NULL AND (? IS NULL "
        "OR p.id=?) ORDER BY g.created_at,g.id",
        "无法读取本机进展。", inst, project_id, [&](const Row& r) -> std::expected<void, std::string> {
            // Progress items carry the fixed revision 1, and the "progress" statement in
            // ensure_local_revision accepts only 1, so the two must change together.
            PushItem item{r.text("id").value_or(""), r.text("project_id"), r.text("task_id"), "progress",
                          "submissions", "none", 1, {}};
            auto files = core::parse_json(r.text("files_json").value_or(""));
            if (!files || !files->is_array()) return fail("本机成果文件列表无效。");
            std::string names;
            for (const Json& f : *files) {
                if (!f.is_string()) return fail("本机成果文件列表无效。");
                const std::string path = f.get<std::string>();
                // Cuts at the last slash of either kind, so "C:\docs\a.pdf" and "/docs/a.pdf" both
                // give "a.pdf" and the folders stay out of the note.
                const auto cut = path.find_last_of("/\\");
                names += (names.empty() ? "" : "、") + (cut == std::string::npos ? path : path.substr(cut + 1));
            }
            std::string note = r.text("note").value_or("");
            // The names are sent as text and the state becomes "pending", because the files
            // themselves are not part of the fields. With no files the state stays "none".
            if (!files->empty()) {
                note += "\n成果文件名（附件待上传）：" + names;
                item.attachment_state = "pending";
            }
            put_text(item, "办理说明", note);
            // The local id goes into the row itself, as it does for management items, so a remote
            // row can be traced back to its local one.
            put_text(item, "操作标识", item.local_id);
            put_text(item, "来源版本", std::string("本机首次推送"));
            put_choice(item, "本次申报状态", r.integer("marked_completed") != 0 ? "已完成" : "办理中");
            put_choice(item, "核验状态", "待核验");
            if (auto ok = put_date(item, "确认时间", r.text("created_at")); !ok) return ok;
            out.push_back(std::move(item));
            return {};
        });
}

// The LEFT JOIN keeps items that belong to no task. An item that names a task is read only if that
// task exists in the same project and is not deleted, which the condition on t.id checks.
std::expected<void, std::string> read_items(db::Connection& conn, const std::string& inst,
                                            const std::optional<std::string>& project_id, std::vector<PushItem>& out) {
    return each_row(
        conn,
        "SELECT i.* FROM bankruptcy_local_management_items i JOIN bankruptcy_local_projects p ON "
        "p.installation_id=i.installation_id AND p.id=i.project_id LEFT JOIN bankruptcy_local_tasks t ON "
        "t.installation_id=i.installation_id AND t.id=i.task_id AND t.project_id=i.project_id WHERE "
        "i.installation_id=? AND i.deleted_at IS NULL AND p.deleted_at IS NULL AND (i.task_id IS NULL OR (t.id IS "
        "NOT NULL AND t.deleted_at IS NULL)) AND (? IS NULL OR p.id=?) ORDER BY i.created_at,i.id",
        "无法读取本机管理事项。", inst, project_id, [&](const Row& r) -> std::expected<void, std::string> {
            PushItem item{r.text("id").value_or(""), r.text("project_id"), r.text("task_id"), "item", "management",
                          "none", r.integer("revision"), {}};
            put_text(item, "标题", r.text("title"));
            put_text(item, "操作标识", item.local_id);
            put_choice(item, "类型", r.text("item_type").value_or(""));
            put_choice(item, "状态", r.text("status").value_or(""));
            // Set for false too, unlike the text fields, so an item that isn't blocked says so.
            item.fields["受阻"] = r.integer("blocked") != 0;
            auto note = with_owners(r.text("note"), r.text("owners_json"), !project_id);
            if (!note) return std::unexpected(note.error());
            put_text(item, "事项说明", *note);
            put_text(item, "下一步安排", r.text("next_step"));
            put_text(item, "受阻原因", r.text("blocked_reason"));
            if (auto ok = put_date(item, "跟进时间", r.text("followup_at")); !ok) return ok;
            if (auto ok = put_date(item, "业务更新时间", r.text("updated_at")); !ok) return ok;
            out.push_back(std::move(item));
            return {};
        });
}

}  // namespace

// The entity in front keeps items of different tables apart even if their ids were equal.
std::string push_item_key(const PushItem& item) { return std::string(item.entity) + ":" + item.local_id; }

std::optional<std::int64_t> push_date_millis(std::string_view text) {
    // A full instant is tried first and keeps its own offset; only text that is not one goes on to
    // the plain day form.
    if (auto instant = core::parse_rfc3339(text))
        return std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Checked before number() runs, which subtracts '0' from each character without a test of its
    // own.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // Refuses days the calendar lacks, such as 2023-02-29 or month 13, which the digit check lets
    // through.
    if (!day.ok()) return std::nullopt;
    const auto midnight = std::chrono::sys_days(day);
    // Midnight at +08:00 comes eight hours, or 28,800,000 ms, before midnight UTC. For 2024-03-05
    // that is 1709596800000 - 28800000 = 1709568000000.
    return std::chrono::duration_cast<std::chrono::milliseconds>(midnight.time_since_epoch()).count() - 28'800'000;
}

// Opens no transaction itself, so a caller that needs the four reads to agree must have one open
// on conn, as load_push_snapshot does.
std::expected<std::vector<PushItem>, std::string> read_push_items(db::Connection& conn,
                                                                  const std::string& installation_id,
                                                                  const std::optional<std::string>& project_id) {
    std::vector<PushItem> items;
    // The order puts projects before tasks and tasks before the progress and items that refer to
    // them. The first failure drops what was gathered so far.
    for (auto read : {read_projects, read_tasks, read_progress, read_items})
        if (auto ok = read(conn, installation_id, project_id, items); !ok) return std::unexpected(ok.error());
    return items;
}

std::expected<std::vector<PushItem>, std::string> load_push_snapshot(db::Pool& pool,
                                                                     const std::string& installation_id,
                                                                     const std::optional<std::string>& project_id) {
    // One read transaction, so the four reads see one state of the workbench
    // without holding up its writers.
    auto txn = db::ReadTxn::begin(pool);
    if (!txn) return fail("无法读取本机推送清单。");
    auto items = read_push_items(txn->conn(), installation_id, project_id);
    if (!items) return items;
    // A failed commit fails the whole load, even though the items have already been read.
    if (!txn->commit()) return fail("无法完成读取推送清单。");
    return items;
}

// Counts the row with this id and revision that is not deleted and whose parents are not deleted
// either. It takes its own connection from the pool, so it sees the state at the time of the call,
// not that of the snapshot. The parents' revisions are not compared: an edited project does not
// fail its tasks.
std::expected<void, std::string> ensure_local_revision(db::Pool& pool, const std::string& installation_id,
                                                       const PushItem& item) {
    // The statements all bind the installation id, the local id and the revision in that order, so
    // a new one must keep it. For "progress" the last is compared with the constant 1 instead of a
    // column.
    static constexpr std::pair<std::string_view, std::string_view> kStatements[] = {
        {"project",
         "SELECT COUNT(*) FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND revision=? AND "
         "deleted_at IS NULL"},
        {"task",
         "SELECT COUNT(*) FROM bankruptcy_local_tasks t JOIN bankruptcy_local_projects p ON p.id=t.project_id AND "
         "p.installation_id=t.installation_id WHERE t.installation_id=? AND t.id=? AND t.revision=? AND t.deleted_at "
         "IS NULL AND p.deleted_at IS NULL"},
        {"item",
         "SELECT COUNT(*) FROM bankruptcy_local_management_items i JOIN bankruptcy_local_projects p ON "
         "p.id=i.project_id AND p.installation_id=i.installation_id LEFT JOIN bankruptcy_local_tasks t ON "
         "t.id=i.task_id AND t.project_id=i.project_id AND t.installation_id=i.installation_id WHERE "
         "i.installation_id=? AND i.id=? AND i.revision=? AND i.deleted_at IS NULL AND p.deleted_at IS NULL AND "
         "(i.task_id IS NULL OR (t.id IS NOT NULL AND t.deleted_at IS NULL))"},
        {"progress",
         "SELECT COUNT(*) FROM bankruptcy_task_progress g JOIN bankruptcy_local_tasks t ON t.id=g.task_id AND "
         "t.project_id=g.project_id AND t.installation_id=g.installation_id JOIN bankruptcy_local_projects p ON "
         "p.id=t.project_id AND p.installation_id=t.installation_id WHERE g.installation_id=? AND g.id=? AND ?=1 AND "
         "g.source='local' AND t.deleted_at IS NULL AND p.deleted_at IS NULL"},
    };
    std::string_view sql;
    for (const auto& [entity, statement] : kStatements)
        if (entity == item.entity) sql = statement;
    // An entity that matches no statement is refused before a connection is taken.
    if (sql.empty()) return fail("推送记录类型无效。");
    auto conn = pool.acquire();
    if (!conn) return fail("无法核对本机记录版本。");
    auto q = conn->get().query(sql, installation_id, item.local_id, item.revision);
    if (!q) return fail("无法核对本机记录版本。");
    auto row = q->step();
    // COUNT(*) yields one row even when nothing matches, so having no row here means the query
    // failed, not that the record is gone.
    if (!row || !*row) return fail("无法核对本机记录版本。");
    // A changed revision, a deleted row and a deleted parent all count 0, which is why one message
    // covers both editing and the recycle bin.
    if (q->column_int64(0) != 1) return fail("这条本机记录已修改或放入回收站，请刷新后重试。");
    return {};
}

}  // namespace qm::bankruptcy
