/*
 * Takes one Feishu record whose remote copy changed and writes it over the matching local project,
 * task or management item. The import runs in one database transaction: it checks the stored
 * publish link, reads each cell strictly, updates the local row under a revision guard, then
 * rebuilds that row and compares it with the Feishu record. The sync link moves to the new remote
 * hash and local revision last, just before the commit. Any mismatch returns an error before that
 * commit, so the cell readers refuse what they can't interpret instead of guessing.
 */
#include "projects/bankruptcy/transfer/transfer_pull.h"

#include <set>

#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/transfer/push_snapshot.h"
#include "projects/bankruptcy/core/record_people.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/team_bases/team_members.h"
#include "projects/bankruptcy/transfer/transfer_journal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Wraps a user-facing message so that it converts to any std::expected with a string error,
// whatever its value type. Nothing is logged here; database and JSON failures go through the two
// helpers below.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Splits a database failure in two: the operation and raw detail go to the diagnostic log, while
// the caller gets only the Chinese text. Keep the detail out of text, since it is what the import
// returns.
std::unexpected<std::string> db_fail(std::string_view op, std::string_view detail, std::string_view text) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=" + std::string(op) +
                                     " error_class=database detail=" + std::string(detail));
    return fail(text);
}
constexpr std::string_view kImportOp = "project_transfer_pull.import";

// A JSON step that failed, logged with the reader's category and position;
// a value of the wrong shape, or one the writer refuses, has neither.
std::unexpected<std::string> json_fail(std::string_view text, const core::JsonError& error = {}) {
    log_json_failure(kImportOp, error);
    return fail(text);
}

// Compact JSON text, or none when a text in the value is not valid UTF-8.
std::optional<std::string> json_text(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Asks for a JSON null to count as absent, so the readers below treat nullptr as an empty cell and
// need no separate null case.
const Json* cell(const Json& record, const std::string& column) {
    return core::json_member(record, column, core::JsonNull::absent);
}

// Accepts a plain string or an array of text segments, which are joined with no separator:
// [{"text":"甲"},{"text":"公司"}] gives "甲公司". One segment without a string "text" fails the whole
// cell, because skipping it would store a shortened value. The result has three states: an error,
// an empty optional for a missing or empty cell, and the text itself, untrimmed.
std::expected<std::optional<std::string>, std::string> pull_text_cell(const Json& record, const std::string& column) {
    const Json* c = cell(record, column);
    if (c == nullptr) return std::nullopt;
    std::string text;
    if (c->is_string()) text = c->get<std::string>();
    else if (c->is_array()) {
        for (const Json& part : *c) {
            if (!part.is_object() || !part.contains("text") || !part["text"].is_string())
                return fail(column + "格式无法识别。");
            text += part["text"].get<std::string>();
        }
    } else
        return fail(column + "格式无法识别。");
    if (text.empty()) return std::nullopt;
    return text;
}

// Whitespace alone counts as missing here, although pull_text_cell lets it through. The text comes
// back with its outer spaces intact.
std::expected<std::string, std::string> pull_required_text_cell(const Json& record, const std::string& column) {
    auto text = pull_text_cell(record, column);
    if (!text) return std::unexpected(text.error());
    // text is an expected holding an optional, so the error must be ruled out first, then the
    // empty optional, before the second dereference is valid.
    if (!*text || core::is_blank(**text)) return fail(column + "不能为空。");
    return **text;
}

// An absent cell gives an empty optional, which later clears the local date. A cell that is
// present but unreadable must therefore be an error, or bad input would erase a good date.
std::expected<std::optional<std::string>, std::string> pull_date_cell(const Json& record, const std::string& column) {
    const Json* c = cell(record, column);
    if (c == nullptr) return std::nullopt;
    auto date = cell_date_text(*c);
    if (!date) return fail(column + "日期无法识别。");
    return *date;
}

// Reads a moment rather than a day, and returns it in one RFC 3339 form whichever input form it
// came in.
std::expected<std::optional<std::string>, std::string> pull_datetime_cell(const Json& record,
                                                                          const std::string& column) {
    const Json* c = cell(record, column);
    if (c == nullptr) return std::nullopt;
    std::optional<core::SystemTime> at;
    // Integers are taken as milliseconds since the epoch, so 1000 is one second past it. A
    // fractional number matches neither branch, leaves at empty and is refused below.
    if (c->is_number_integer()) at = core::SystemTime(std::chrono::milliseconds(c->get<std::int64_t>()));
    else if (c->is_string()) at = core::parse_rfc3339(c->get<std::string>());
    if (!at) return fail(column + "时间无法识别。");
    return core::format_rfc3339(*at);
}

// Requires exactly one choice, given as a bare string or as an object with a "name": ["甲"] and
// [{"name":"甲"}] both give "甲". Unlike the text and date readers, it treats an absent cell as an
// error, because the fields read this way have no empty state.
std::expected<std::string, std::string> pull_single_option_cell(const Json& record, const std::string& column) {
    const Json* c = cell(record, column);
    if (c == nullptr || !c->is_array()) return fail(column + "格式无法识别。");
    if (c->size() != 1) return fail(column + "须有一个选项。");
    const Json& option = (*c)[0];
    if (option.is_string()) return option.get<std::string>();
    if (option.is_object() && option.contains("name") && option["name"].is_string())
        return option["name"].get<std::string>();
    return fail(column + "格式无法识别。");
}

// Proves both that the column exists and that it has the expected type. Later calls to cols.at()
// on the same column rely on this having succeeded, since at() throws on a missing key.
std::expected<void, std::string> require_column_type(const PushFieldMap& cols, const std::string& column,
                                                     std::string_view kind) {
    auto it = cols.find(column);
    if (it == cols.end() || it->second.field_type != kind) return fail(column + "列类型不符，请核对飞书表。");
    return {};
}

// Stops at the first mismatch, so the user sees one column name at a time, in the order the list
// is written.
std::expected<void, std::string> require_columns(const PushFieldMap& cols,
                                                 std::initializer_list<std::pair<const char*, const char*>> kinds) {
    for (const auto& [column, kind] : kinds)
        if (auto ok = require_column_type(cols, column, kind); !ok) return ok;
    return {};
}

// Stored key dates: objects {"label","value"} or [label, value] pairs.
std::expected<std::vector<LocalKeyDateInput>, core::JsonError> parse_key_dates_json(std::string_view text) {
    // A syntax error keeps the parser's own details, while a well-formed value of the wrong shape
    // returns a default JsonError, so the log entry carries no position for it.
    auto read = core::parse_json(text);
    if (!read) return std::unexpected(read.error());
    const Json& parsed = *read;
    if (!parsed.is_array()) return std::unexpected(core::JsonError{});
    std::vector<LocalKeyDateInput> out;
    for (const Json& e : parsed) {
        // The two pointers are set together or not at all, so testing label for null also covers
        // value. A null value is allowed and means a label without a date; a single bad entry
        // rejects the whole list.
        const Json* label = nullptr;
        const Json* value = nullptr;
        if (e.is_object() && e.size() == 2 && e.contains("label") && e.contains("value")) {
            label = &e["label"];
            value = &e["value"];
        } else if (e.is_array() && e.size() == 2) {
            label = &e[0];
            value = &e[1];
        }
        if (label == nullptr || !label->is_string() || !(value->is_string() || value->is_null()))
            return std::unexpected(core::JsonError{});
        out.push_back({label->get<std::string>(),
                       value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt});
    }
    return out;
}

// Writes the object form only, so entries that parse_key_dates_json read as pairs are stored as
// objects after an import. A label without a date keeps its place with a null value.
Json key_dates_json(const std::vector<LocalKeyDateInput>& dates) {
    Json out = Json::array();
    for (const auto& d : dates) out.push_back(Json{{"label", d.label}, {"value", d.value ? Json(*d.value) : Json()}});
    return out;
}

// Each string serves both as a Feishu column name and as the label of a stored key date. The
// project branch uses the list to drop old dates, to read new ones and to check for emptied
// columns, so a change here alters all three.
const char* const kDateColumns[] = {"法院受理日期", "指定管理人日期", "发布破产受理公告日期",
                                    "债权申报截止日", "一债会时间",   "程序终结日期"};

// Text in these columns can carry generated lines, so the final comparison strips both sides
// before judging them equal instead of comparing the cells directly.
bool is_note_column(const std::string& column) {
    return column == "项目说明" || column == "完成情况说明" || column == "事项说明";
}

// Any entity other than project or task falls through to the item column. import_remote_row has
// already refused unknown entities by the time it calls this.
std::string owner_column(std::string_view entity) {
    if (entity == "project") return "项目负责人";
    if (entity == "task") return "经办人";
    return "责任人";
}

// names holds everyone in the cell, in cell order; refs holds just those also found among the
// project contacts, so it can be shorter.
struct People {
    std::vector<std::string> names;
    std::vector<PersonRef> refs;
};

// Reads the owner cell and looks up each person by open id under this installation, account and
// base. With two people of whom one is a known contact, names gets two entries and refs one; an
// unknown contact is not an error. An absent cell gives empty lists, which clears the owners.
std::expected<People, std::string> read_people(db::Connection& conn, const std::string& installation_id,
                                               const BaseTarget& target, const Json& record,
                                               const std::string& column) {
    People out;
    const Json* c = cell(record, column);
    if (c == nullptr) return out;
    if (!c->is_array()) return fail(column + "人员格式无法识别。");
    std::set<std::string> ids, names;
    for (const Json& person : *c) {
        const Json name = person.is_object() ? person.value("name", Json()) : Json();
        if (!name.is_string() || core::is_blank(name.get<std::string>())) return fail(column + "缺少姓名。");
        // A person that is not an object has already been turned away by the name check above,
        // which matters because value() throws on other JSON types.
        const Json id = person.value("id", Json());
        if (!id.is_string() || !is_valid_open_id(id.get<std::string>())) return fail(column + "人员身份无法识别。");
        // Either a repeated id or a repeated name is refused. Two different people with the same
        // name fail too, because owners_json stores names alone and could not tell them apart.
        if (!ids.insert(id.get<std::string>()).second || !names.insert(name.get<std::string>()).second)
            return fail(column + "有重复人员，无法安全写回。");
        out.names.push_back(name.get<std::string>());
        auto q = conn.query("SELECT name FROM bankruptcy_project_contacts WHERE installation_id=? AND "
                            "account_fingerprint=? AND base_token=? AND open_id=?",
                            installation_id, target.account_fingerprint, target.base_token, id.get<std::string>());
        if (!q) return db_fail("project_transfer_pull.read_people", q.error().message, "无法核对项目联系人。");
        auto found = q->step();
        if (!found) return db_fail("project_transfer_pull.read_people", found.error().message, "无法核对项目联系人。");
        // The query only decides whether the person is a known contact. The name kept in the
        // reference is the one from the Feishu record, so it agrees with the entry in names.
        if (*found) out.refs.push_back({id.get<std::string>(), name.get<std::string>()});
    }
    return out;
}

// Absent text is treated as empty text, so a missing note, a blank note and a note made up only of
// generated lines all become the same empty optional.
std::optional<std::string> note_of(const std::optional<std::string>& text, bool project) {
    return strip_generated_note_lines(text.value_or(""), project);
}

}  // namespace

// Rebuilds the text line by line without the generated ones, then trims the result. "本机负责人 /
// 经办人：甲\n进展正常" becomes "进展正常". Lines are matched by prefix, so a change to the wording of the
// generated lines has to be made here as well, or they would be stored as if a person had typed
// them.
std::optional<std::string> strip_generated_note_lines(std::string_view text, bool project) {
    std::string kept;
    std::size_t start = 0;
    bool first = true;
    // The test uses <= so that empty text and the empty piece after a final newline still get a
    // pass; the break on end == text.size() is what ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Dropping the carriage return turns CRLF text into LF text, so the two line-ending styles
        // compare equal.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Key date lines are stripped for projects only. In a task or item note, the same prefix
        // is kept as ordinary text.
        const bool generated = line.starts_with("本机负责人 / 经办人：") || (project && line.starts_with("关键日期 · "));
        if (!generated) {
            // The newline goes before each kept line except the first, so removing a generated
            // line leaves no gap in its place.
            if (!first) kept += '\n';
            kept += line;
            first = false;
        }
        if (end == text.size()) break;
        start = end + 1;
    }
    // trimmed is a view into kept, so it has to be copied into a new string before kept goes out
    // of scope.
    const std::string_view trimmed = core::trim_unicode_whitespace(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Translates the Feishu task record linked from an item into a local task id. An empty optional
// means the item has no task; a link that can't be matched is an error, so it is not mistaken for
// no link. The import calls it once before the update and again after it, to check the stored
// task.
std::expected<std::optional<std::string>, std::string> resolve_item_task_link(db::Connection& conn,
                                                                              const std::string& installation_id,
                                                                              const BaseTarget& target,
                                                                              const PlannedRow& row,
                                                                              const Json& record) {
    if (auto ok = require_column_type(row.cols, "关联任务", "link"); !ok) return std::unexpected(ok.error());
    auto tasks = target.table_ids.find("tasks");
    // The column must point at this base's own task table, because a record id is looked up below
    // together with that table id. The at() call can't throw, since the type check above proved
    // that the column exists.
    if (tasks == target.table_ids.end() || row.cols.at("关联任务").link_table != tasks->second)
        return fail("关联任务列指向的数据表不符。");
    const Json* c = cell(record, "关联任务");
    if (c == nullptr || (c->is_array() && c->empty())) return std::nullopt;
    if (!c->is_array()) return fail("关联任务格式无法识别。");
    // A local item has a single task_id, so a second link would have nowhere to go.
    if (c->size() > 1) return fail("关联任务不止一条，无法安全写回。");
    const Json id = (*c)[0].is_object() ? (*c)[0].value("id", Json()) : Json();
    if (!id.is_string() || !is_valid_feishu_id(id.get<std::string>())) return fail("关联任务格式无法识别。");
    if (!target.project_id) return fail("缺少项目范围。");
    // The join demands a task that still exists, is not deleted and belongs to the same project. A
    // leftover sync link to a deleted task thus finds no row and ends in the error below.
    auto q = conn.query(
        "SELECT l.local_id FROM bankruptcy_project_sync_links l JOIN bankruptcy_local_tasks t ON "
        "t.installation_id=l.installation_id AND t.project_id=l.project_id AND t.id=l.local_id AND t.deleted_at IS NULL "
        "WHERE l.installation_id=? AND l.account_fingerprint=? AND l.base_token=? AND l.project_id=? AND "
        "l.entity='task' AND l.table_id=? AND l.record_id=?",
        installation_id, target.account_fingerprint, target.base_token, *target.project_id, tasks->second,
        id.get<std::string>());
    if (!q) return db_fail("project_transfer_pull.task_link", q.error().message, "无法核对关联任务。");
    auto found = q->step();
    if (!found) return db_fail("project_transfer_pull.task_link", found.error().message, "无法核对关联任务。");
    if (!*found) return fail("关联任务不属于本项目或尚未对应本机任务。");
    return q->column_text(0);
}

// The plan must carry the issue "remoteChanged" and the Feishu record as it was captured; nothing
// is fetched again here. Checks come first, then the guarded update, the read-back and the new
// baseline. The single commit is the last step, so keep any new check above it.
std::expected<void, std::string> import_remote_row(db::Pool& pool, const std::string& installation_id,
                                                   const BaseTarget& target, const PlannedRow& planned) {
    const PushItem& row = planned.row;
    const std::string entity(row.entity);
    if (planned.issue != "remoteChanged" || (entity != "project" && entity != "task" && entity != "item"))
        return fail("这条记录不能以飞书为准，请重新准备。");
    if (!planned.before) return fail("飞书记录不存在。");
    const Json& before = *planned.before;
    if (!target.project_id) return fail("缺少项目范围。");
    const std::string& project_id = *target.project_id;
    const std::string owner = owner_column(entity);
    if (auto ok = require_column_type(planned.cols, owner, "user"); !ok) return ok;

    // The write lock is taken before the first read, so the link, revision and pending operations
    // checked below can't be changed by another writer before the update.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return db_fail(kImportOp, txn.error().message, "无法开始本机写回事务。");
    db::Connection& conn = txn->conn();

    auto table = target.table_ids.find(std::string(row.table_key));
    if (table == target.table_ids.end()) return fail("项目表缺失。");
    const std::string& table_id = table->second;
    const Json record_id = before.value("record_id", Json());
    if (!record_id.is_string() || !is_valid_feishu_id(record_id.get<std::string>())) return fail("飞书记录标识无效。");

    // The baseline the row was published on.
    std::optional<std::string> old_hash;
    std::int64_t old_revision = 0;
    {
        auto q = conn.query(
            "SELECT last_remote_hash,pushed_local_revision FROM bankruptcy_project_sync_links WHERE installation_id=? "
            "AND account_fingerprint=? AND base_token=? AND project_id=? AND entity=? AND local_id=? AND table_id=? AND "
            "record_id=?",
            installation_id, target.account_fingerprint, target.base_token, project_id, entity, row.local_id,
            table_id, record_id.get<std::string>());
        if (!q) return db_fail(kImportOp, q.error().message, "无法核对发布基线。");
        auto found = q->step();
        if (!found) return db_fail(kImportOp, found.error().message, "无法核对发布基线。");
        if (!*found) return fail("发布对应关系已变化，请重新准备。");
        old_hash = q->column_optional_text(0);
        // The hash and revision read here are used again in the last UPDATE, which applies only if
        // the link still holds both values.
        old_revision = q->column_int64(1);
    }
    auto new_hash = remote_record_hash(before);
    if (!new_hash) return std::unexpected(new_hash.error());
    // An equal hash means this remote state is already the baseline, so there is nothing to
    // import. A link with no stored hash passes, and its null is carried into the final update.
    if (old_hash && *old_hash == *new_hash) return fail("飞书记录已核对，请重新准备。");
    {
        // An earlier send with status pending or unknown may still have changed the remote row, so
        // its outcome has to be settled before the import. Keys join entity and local id with a
        // colon, for example "task:t1".
        auto q = conn.query(
            "SELECT EXISTS(SELECT 1 FROM bankruptcy_transfer_operations WHERE installation_id=? AND "
            "account_fingerprint=? AND base_token=? AND project_id=? AND item_key=? AND status IN ('pending','unknown'))",
            installation_id, target.account_fingerprint, target.base_token, project_id, entity + ":" + row.local_id);
        if (!q) return db_fail(kImportOp, q.error().message, "无法核对待确认操作。");
        auto found = q->step();
        if (!found || !*found) return db_fail(kImportOp, found ? "no row" : found.error().message, "无法核对待确认操作。");
        if (q->column_int64(0) != 0) return fail("上次发送结果待核对，请先核对。");
    }
    // Tasks and items must still hang under this project in Feishu. Without this check, a record
    // moved to another project would overwrite a row in the wrong one.
    if (entity != "project") {
        if (auto ok = require_column_type(planned.cols, "所属项目", "link"); !ok) return ok;
        auto projects = target.table_ids.find("projects");
        if (projects == target.table_ids.end()) return fail("项目表缺失。");
        if (planned.cols.at("所属项目").link_table != projects->second) return fail("所属项目列指向的数据表不符。");
        // A project's own link row uses the project id as its local_id, which is why project_id is
        // bound twice.
        auto q = conn.query(
            "SELECT record_id FROM bankruptcy_project_sync_links WHERE installation_id=? AND account_fingerprint=? AND "
            "base_token=? AND project_id=? AND entity='project' AND local_id=? AND table_id=?",
            installation_id, target.account_fingerprint, target.base_token, project_id, project_id, projects->second);
        if (!q) return db_fail(kImportOp, q.error().message, "无法核对所属项目。");
        auto found = q->step();
        if (!found) return db_fail(kImportOp, found.error().message, "无法核对所属项目。");
        const Json* link = cell(before, "所属项目");
        if (link == nullptr || !link->is_array()) return fail("所属项目格式无法识别。");
        // The order of the tests matters: column_text is read only if a row was found, and the
        // first element only once the array is known to have exactly one.
        const bool same = *found && link->size() == 1 && (*link)[0].is_object() &&
                          (*link)[0].value("id", Json()) == Json(q->column_text(0));
        if (!same) return fail("飞书记录所属项目已变化，无法写回。");
    }
    auto people = read_people(conn, installation_id, target, before, owner);
    if (!people) return std::unexpected(people.error());
    const std::optional<std::string> owners_text = json_text(Json(people->names));
    if (!owners_text) return json_fail("无法保存人员姓名。");
    const std::string& owners_json = *owners_text;
    const std::string now = core::now_rfc3339();
    // Must match the revision=revision+1 in the updates below: a row planned at revision 4 is
    // looked up at 5 from here on.
    const std::int64_t new_revision = row.revision + 1;

    std::expected<std::int64_t, db::DbError> written = 0;
    // Each branch sets its own message just before it executes, so the shared failure check after
    // the branches can name the right kind of record.
    const char* write_failure = "";
    if (entity == "task") {
        // All columns are checked before any cell is read, so a renamed or retyped column is
        // reported as such and not taken for an empty cell that would clear the local field.
        if (auto ok = require_columns(planned.cols, {{"任务名称", "text"},
                                                     {"任务类别", "text"},
                                                     {"任务要求", "text"},
                                                     {"任务期限说明", "text"},
                                                     {"完成情况说明", "text"},
                                                     {"是否已完成", "select"},
                                                     {"任务开始日期", "datetime"},
                                                     {"计划完成日期", "datetime"},
                                                     {"实际完成日期", "datetime"}});
            !ok)
            return ok;
        auto status = pull_single_option_cell(before, "是否已完成");
        if (!status) return std::unexpected(status.error());
        auto name = pull_required_text_cell(before, "任务名称");
        if (!name) return std::unexpected(name.error());
        auto category = pull_text_cell(before, "任务类别");
        if (!category) return std::unexpected(category.error());
        // The parsed status goes into the field check, while the UPDATE stores the option text
        // itself. An option the parser doesn't know stops the import here.
        auto parsed_status = parse_bankruptcy_task_status(*status);
        if (!parsed_status) return fail("是否已完成选项无法识别。");
        auto requirements = pull_text_cell(before, "任务要求");
        if (!requirements) return std::unexpected(requirements.error());
        auto deadline = pull_text_cell(before, "任务期限说明");
        if (!deadline) return std::unexpected(deadline.error());
        auto start = pull_date_cell(before, "任务开始日期");
        if (!start) return std::unexpected(start.error());
        auto planned_date = pull_date_cell(before, "计划完成日期");
        if (!planned_date) return std::unexpected(planned_date.error());
        auto actual = pull_date_cell(before, "实际完成日期");
        if (!actual) return std::unexpected(actual.error());
        auto progress_text = pull_text_cell(before, "完成情况说明");
        if (!progress_text) return std::unexpected(progress_text.error());
        // Generated lines are removed before saving, so the local note holds only what people
        // wrote.
        const std::optional<std::string> progress = note_of(*progress_text, false);
        LocalTaskFields f{*name, *category, people->names, *parsed_status, *requirements, *deadline, *start,
                          *planned_date, *actual, progress, std::nullopt};
        // f exists for this validation; the UPDATE binds the values pulled from the record, which
        // are also what the comparison at the end expects to find.
        if (auto ok = normalize_task_fields(f); !ok) return std::unexpected(ok.error());
        write_failure = "无法写回任务。";
        // The revision test makes this a compare-and-set: a local edit made since the plan leaves
        // zero rows updated. The EXISTS clause gives the same result when the parent project has
        // been deleted.
        written = conn.execute(
            "UPDATE bankruptcy_local_tasks SET name=?,category=?,owners_json=?,status=?,requirements=?,"
            "deadline_notes=?,start_date=?,planned_completion_date=?,actual_completion_date=?,progress_notes=?,"
            "revision=revision+1,updated_at=? WHERE installation_id=? AND project_id=? AND id=? AND revision=? AND "
            "deleted_at IS NULL AND EXISTS(SELECT 1 FROM bankruptcy_local_projects p WHERE p.installation_id=? AND "
            "p.id=? AND p.deleted_at IS NULL)",
            *name, *category, owners_json, *status, *requirements, *deadline, *start, *planned_date, *actual, progress,
            now, installation_id, project_id, row.local_id, row.revision, installation_id, project_id);
    } else if (entity == "project") {
        if (auto ok = require_columns(planned.cols, {{"项目名称", "text"},
                                                     {"类型", "text"},
                                                     {"当前阶段", "text"},
                                                     {"项目说明", "text"},
                                                     {"法院受理日期", "datetime"},
                                                     {"指定管理人日期", "datetime"},
                                                     {"发布破产受理公告日期", "datetime"},
                                                     {"债权申报截止日", "datetime"},
                                                     {"一债会时间", "datetime"},
                                                     {"程序终结日期", "datetime"}});
            !ok)
            return ok;
        // Feishu has columns for only some key dates, so the new list merges two sources: stored
        // dates without a column, then the dates found in the record.
        std::vector<LocalKeyDateInput> dates;
        {
            // Reading at the planned revision ensures that the dates carried over belong to the
            // same version of the project that the UPDATE will replace.
            auto q = conn.query("SELECT key_dates_json FROM bankruptcy_local_projects WHERE installation_id=? AND id=? "
                                "AND revision=? AND deleted_at IS NULL",
                                installation_id, project_id, row.revision);
            if (!q) return db_fail(kImportOp, q.error().message, "无法读取项目日期。");
            auto found = q->step();
            if (!found) return db_fail(kImportOp, found.error().message, "无法读取项目日期。");
            if (!*found) return fail("本机项目已变化，请重新准备。");
            auto stored = parse_key_dates_json(q->column_text(0));
            if (!stored) return json_fail("本机项目日期无法识别。", stored.error());
            for (auto& d : *stored) {
                // The label "受理日期" has no column of its own but is dropped along with the six that
                // do. If 受理日期, 一债会时间 and a custom label are stored and Feishu has only 一债会时间, the
                // result is the custom label followed by the new 一债会时间.
                bool replaced = d.label == "受理日期";
                for (const char* column : kDateColumns) replaced = replaced || d.label == column;
                if (!replaced) dates.push_back(std::move(d));
            }
        }
        for (const char* column : kDateColumns) {
            auto date = pull_date_cell(before, column);
            if (!date) return std::unexpected(date.error());
            // An empty column adds no entry, and its old entry was already dropped, so clearing a
            // date in Feishu clears it locally.
            if (*date) dates.push_back({column, *date});
        }
        auto name = pull_required_text_cell(before, "项目名称");
        if (!name) return std::unexpected(name.error());
        auto type = pull_text_cell(before, "类型");
        if (!type) return std::unexpected(type.error());
        auto phase = pull_text_cell(before, "当前阶段");
        if (!phase) return std::unexpected(phase.error());
        auto note_text = pull_text_cell(before, "项目说明");
        if (!note_text) return std::unexpected(note_text.error());
        const std::optional<std::string> note = note_of(*note_text, true);
        LocalProjectFields f{*name, *type, *phase, people->names, dates, note};
        if (auto ok = normalize_project_fields(f); !ok) return std::unexpected(ok.error());
        const std::optional<std::string> dates_text = json_text(key_dates_json(dates));
        if (!dates_text) return json_fail("无法保存项目日期。");
        const std::string& dates_json = *dates_text;
        write_failure = "无法写回项目。";
        written = conn.execute(
            "UPDATE bankruptcy_local_projects SET name=?,project_type=?,phase=?,owners_json=?,key_dates_json=?,"
            "note=?,revision=revision+1,updated_at=? WHERE installation_id=? AND id=? AND revision=? AND "
            "deleted_at IS NULL",
            *name, *type, *phase, owners_json, dates_json, note, now, installation_id, project_id, row.revision);
    } else {
        if (auto ok = require_columns(planned.cols, {{"标题", "text"},
                                                     {"类型", "select"},
                                                     {"状态", "select"},
                                                     {"受阻", "checkbox"},
                                                     {"事项说明", "text"},
                                                     {"下一步安排", "text"},
                                                     {"受阻原因", "text"},
                                                     {"跟进时间", "datetime"}});
            !ok)
            return ok;
        const Json* blocked_cell = cell(before, "受阻");
        if (blocked_cell != nullptr && !blocked_cell->is_boolean()) return fail("受阻格式无法识别。");
        // An absent checkbox cell means not blocked; any other non-boolean value was refused just
        // above.
        const bool blocked = blocked_cell != nullptr && blocked_cell->get<bool>();
        auto title = pull_required_text_cell(before, "标题");
        if (!title) return std::unexpected(title.error());
        auto type = pull_single_option_cell(before, "类型");
        if (!type) return std::unexpected(type.error());
        auto status = pull_single_option_cell(before, "状态");
        if (!status) return std::unexpected(status.error());
        // Uses the transaction's connection, so the task is looked up in the same state the update
        // will be applied to.
        auto task = resolve_item_task_link(conn, installation_id, target, planned, before);
        if (!task) return std::unexpected(task.error());
        auto note_text = pull_text_cell(before, "事项说明");
        if (!note_text) return std::unexpected(note_text.error());
        const std::optional<std::string> note = note_of(*note_text, false);
        auto next = pull_text_cell(before, "下一步安排");
        if (!next) return std::unexpected(next.error());
        auto followup = pull_datetime_cell(before, "跟进时间");
        if (!followup) return std::unexpected(followup.error());
        auto reason = pull_text_cell(before, "受阻原因");
        if (!reason) return std::unexpected(reason.error());
        LocalItemFields f{*title, *type, *status, *task, people->names, note, *next, *followup, blocked, *reason};
        if (auto ok = normalize_item_fields(f); !ok) return std::unexpected(ok.error());
        write_failure = "无法写回事项。";
        written = conn.execute(
            "UPDATE bankruptcy_local_management_items SET title=?,item_type=?,status=?,task_id=?,owners_json=?,"
            "note=?,next_step=?,followup_at=?,blocked=?,blocked_reason=?,revision=revision+1,updated_at=? WHERE "
            "installation_id=? AND project_id=? AND id=? AND revision=? AND deleted_at IS NULL AND EXISTS(SELECT 1 "
            "FROM bankruptcy_local_projects p WHERE p.installation_id=? AND p.id=? AND p.deleted_at IS NULL)",
            *title, *type, *status, *task, owners_json, note, *next, *followup, blocked ? 1 : 0, *reason, now,
            installation_id, project_id, row.local_id, row.revision, installation_id, project_id);
    }
    if (!written) return db_fail(kImportOp, written.error().message, write_failure);
    // Zero rows means the revision moved on or the record or its project was deleted after the
    // plan was made.
    if (*written != 1) return fail("本机记录已变化，请重新准备。");

    // People bindings follow the record to its new revision; this account's
    // is replaced by the record's people.
    if (auto moved = conn.execute("UPDATE bankruptcy_record_people SET record_revision=? WHERE installation_id=? AND "
                                  "project_id=? AND record_kind=? AND record_id=? AND record_revision=?",
                                  new_revision, installation_id, project_id, entity, row.local_id, row.revision);
        !moved)
        return db_fail(kImportOp, moved.error().message, "无法更新人员绑定版本。");
    // Contains only owners known as contacts, so the array can be empty while owners_json still
    // lists names. The revision update above has no account or base filter, so bindings held under
    // other accounts move along with the record.
    Json refs = Json::array();
    for (const PersonRef& p : people->refs) refs.push_back(Json{{"openId", p.open_id}, {"name", p.name}});
    const std::optional<std::string> refs_text = json_text(refs);
    if (!refs_text) return json_fail("无法保存人员身份。");
    // The conflict key leaves out the revision, so there is one binding row per record, account
    // and base, and importing again replaces it instead of adding another.
    if (auto stored = conn.execute(
            "INSERT INTO bankruptcy_record_people(installation_id,account_fingerprint,base_token,project_id,"
            "record_kind,record_id,record_revision,refs_json) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(installation_id,"
            "account_fingerprint,base_token,project_id,record_kind,record_id) DO UPDATE SET "
            "record_revision=excluded.record_revision,refs_json=excluded.refs_json",
            installation_id, target.account_fingerprint, target.base_token, project_id, entity, row.local_id,
            new_revision, *refs_text);
        !stored)
        return db_fail(kImportOp, stored.error().message, "无法保存人员身份。");

    // Read back what this transaction wrote.
    {
        // A table name can't be bound as a query parameter, so it is picked from three fixed
        // literals.
        const std::string table_name = entity == "project" ? "bankruptcy_local_projects"
                                       : entity == "task"  ? "bankruptcy_local_tasks"
                                                           : "bankruptcy_local_management_items";
        auto q = conn.query("SELECT owners_json FROM " + table_name +
                                " WHERE installation_id=? AND id=? AND revision=? AND deleted_at IS NULL",
                            installation_id, row.local_id, new_revision);
        if (!q) return db_fail(kImportOp, q.error().message, owner + "写回后无法核对。");
        auto found = q->step();
        if (!found || !*found) return fail(owner + "写回后无法核对。");
        auto read = core::parse_json(q->column_text(0));
        if (!read) return json_fail(owner + "写回后无法识别。", read.error());
        const Json& names = *read;
        if (!names.is_array()) return json_fail(owner + "写回后无法识别。");
        for (const Json& n : names)
            if (!n.is_string()) return json_fail(owner + "写回后无法识别。");
        // JSON arrays compare in order, so the same names in a different sequence also count as a
        // mismatch.
        if (names != Json(people->names)) return fail(owner + "写回后核对不一致，已取消整行写回。");
    }
    {
        auto q = conn.query("SELECT refs_json FROM bankruptcy_record_people WHERE installation_id=? AND "
                            "account_fingerprint=? AND base_token=? AND project_id=? AND record_kind=? AND "
                            "record_id=? AND record_revision=?",
                            installation_id, target.account_fingerprint, target.base_token, project_id, entity,
                            row.local_id, new_revision);
        if (!q) return db_fail(kImportOp, q.error().message, owner + "身份写回后无法核对。");
        auto found = q->step();
        if (!found || !*found) return fail(owner + "身份写回后无法核对。");
        auto stored = parse_record_people_refs(q->column_text(0));
        if (!stored) return json_fail(owner + "身份写回后无法识别。", stored.error());
        if (*stored != people->refs) return fail(owner + "身份写回后核对不一致，已取消整行写回。");
    }
    // Reading over the transaction's own connection shows the uncommitted update. The rebuilt item
    // is then compared with the Feishu record, which proves that the local row now describes the
    // same content.
    auto rebuilt_rows = read_push_items(conn, installation_id, project_id);
    if (!rebuilt_rows) return std::unexpected(rebuilt_rows.error());
    const PushItem* rebuilt = nullptr;
    for (const PushItem& r : *rebuilt_rows)
        if (rebuilt == nullptr && r.entity == row.entity && r.local_id == row.local_id) rebuilt = &r;
    if (rebuilt == nullptr) return fail("无法重新读取写回的记录。");
    if (entity != "project" && rebuilt->project_id != project_id)
        return fail("所属项目写回后核对不一致，已取消整行写回。");
    if (entity == "item") {
        // Resolved from the Feishu link again and compared with the task id on the rebuilt row;
        // two empty optionals are equal, so an item without a task passes.
        auto task = resolve_item_task_link(conn, installation_id, target, planned, before);
        if (!task) return std::unexpected(task.error());
        if (*task != rebuilt->task_id) return fail("关联任务写回后核对不一致，已取消整行写回。");
    }
    const bool project = entity == "project";
    for (const auto& [column, value] : rebuilt->fields) {
        // These two columns are left out of the comparison, so a difference in them doesn't block
        // the import.
        if (column == "业务更新时间" || column == "操作标识") continue;
        auto col = planned.cols.find(column);
        if (col == planned.cols.end()) return fail(column + "列已变化。");
        bool same = false;
        if (is_note_column(column)) {
            auto remote = pull_text_cell(before, column);
            if (!remote) return std::unexpected(remote.error());
            const std::optional<std::string> local =
                value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
            // Both sides are stripped because either may contain generated lines, and those can
            // differ while the written part is the same.
            same = note_of(*remote, project) == note_of(local, project);
        } else {
            const Json* remote = cell(before, column);
            // Both values are normalized with the same column definition, so a difference in
            // representation alone doesn't count. An absent remote cell is compared as null.
            same = normalize_transfer_cell(remote ? *remote : Json(), col->second) ==
                   normalize_transfer_cell(value, col->second);
        }
        if (!same) return fail(column + "写回后核对不一致，已取消整行写回。");
    }
    // The loop above sees only columns present on the rebuilt row. This second pass covers
    // optional columns missing from it: if Feishu has text in 下一步安排 but the rebuilt item has no
    // such field, the value was lost and the import must fail.
    std::vector<std::string> optional_columns;
    if (entity == "task")
        optional_columns = {"任务类别", "任务要求", "任务期限说明", "完成情况说明", "任务开始日期", "计划完成日期", "实际完成日期"};
    else if (project) {
        optional_columns = {"类型", "当前阶段", "项目说明"};
        for (const char* column : kDateColumns) optional_columns.push_back(column);
    } else
        optional_columns = {"事项说明", "下一步安排", "受阻原因", "跟进时间"};
    for (const std::string& column : optional_columns) {
        if (rebuilt->fields.contains(column)) continue;
        bool empty = false;
        if (is_note_column(column)) {
            auto remote = pull_text_cell(before, column);
            if (!remote) return std::unexpected(remote.error());
            empty = !note_of(*remote, project);
        } else {
            const Json* remote = cell(before, column);
            // Each name in these lists was also checked by require_columns in its branch, so at()
            // can't throw. Add a column to both places together.
            const FeishuWriteField& spec = planned.cols.at(column);
            empty = normalize_transfer_cell(remote ? *remote : Json(), spec) == normalize_transfer_cell(Json(), spec);
        }
        if (!empty) return fail(column + "写回后核对不一致，已取消整行写回。");
    }

    // Applies only if the link still has the hash and revision read at the start. IS is used for
    // the hash because = never matches NULL, so a link that had no stored hash would otherwise
    // update zero rows. Storing the new hash is what makes a second import of the same record stop
    // at the equal-hash check.
    auto moved = conn.execute(
        "UPDATE bankruptcy_project_sync_links SET last_remote_hash=?,pushed_local_revision=?,updated_at=datetime('now') "
        "WHERE installation_id=? AND account_fingerprint=? AND base_token=? AND project_id=? AND entity=? AND "
        "local_id=? AND table_id=? AND record_id=? AND last_remote_hash IS ? AND pushed_local_revision=?",
        *new_hash, new_revision, installation_id, target.account_fingerprint, target.base_token, project_id, entity,
        row.local_id, table_id, record_id.get<std::string>(), old_hash, old_revision);
    if (!moved) return db_fail(kImportOp, moved.error().message, "无法保存发布基线。");
    if (*moved != 1) return fail("发布对应关系已变化，请重新准备。");
    // The local row, the people bindings and the new baseline become visible together here; saving
    // one without the others would leave the link describing a revision that doesn't match the
    // data.
    if (auto done = txn->commit(); !done) return db_fail(kImportOp, done.error().message, "无法完成本机写回。");
    return {};
}

}  // namespace qm::bankruptcy
