/*
 * Reads one Feishu task with its project and turns the two table records into a single result, or
 * refuses with a message and a flag for the kind of failure. The public entry first asks the
 * context's check memo; without a hit it reads the source tables, finds both records by id, proves
 * the link between them, resolves the current user again and computes a digest. The digest becomes
 * the task revision, so another account, Base, table, field definition or task content gives
 * another revision. The content of the project record is not part of it.
 */
#include "projects/bankruptcy/workbench/feishu_task_read.h"

#include <algorithm>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"

namespace qm::bankruptcy {

using core::Json;

std::expected<std::string, std::string> compute_task_source_digest(const std::string& account_fingerprint,
                                                                   const std::string& base_token,
                                                                   const std::string& projects_table_id,
                                                                   const std::string& tasks_table_id,
                                                                   const std::string& project_record_id,
                                                                   const Json& task_record,
                                                                   const std::vector<FeishuTableField>& task_fields) {
    // Sorted by field id so that the order in which the fields arrive does not change the digest:
    // fldB, fldA and fldA, fldB hash alike. Pointers are sorted, which leaves the caller's vector
    // as it was.
    std::vector<const FeishuTableField*> fields;
    for (const FeishuTableField& f : task_fields) fields.push_back(&f);
    std::stable_sort(fields.begin(), fields.end(),
                     [](const FeishuTableField* a, const FeishuTableField* b) { return a->field_id < b->field_id; });
    Json schema = Json::array();
    for (const FeishuTableField* f : fields) {
        Json one = Json::object();
        one["id"] = f->field_id;
        // A field without a linked table writes null, so the member is present for each field and
        // the text keeps one shape.
        one["link"] = f->link_table ? Json(*f->link_table) : Json(nullptr);
        one["name"] = f->name;
        one["primary"] = f->is_primary;
        one["type"] = f->type;
        schema.push_back(std::move(one));
    }
    // Members are added in byte order of their names here and in the schema entries. Renaming or
    // adding one changes the digest of an unchanged task, and revisions computed earlier no longer
    // match.
    Json whole = Json::object();
    whole["account"] = account_fingerprint;
    whole["base"] = base_token;
    whole["project"] = project_record_id;
    whole["projectTable"] = projects_table_id;
    whole["schema"] = std::move(schema);
    whole["table"] = tasks_table_id;
    // The whole record goes in, so an edit to a column that is not shown anywhere in the details
    // still changes the revision.
    whole["task"] = task_record;
    try {
        return core::sha256_hex(whole.dump());
    } catch (const std::exception&) {
        // Text that is not valid UTF-8 cannot be written as JSON.
        return std::unexpected(std::string("无法计算飞书来源摘要。"));
    }
}

namespace {

// One matching item is enough, so a task linked to several projects belongs to each of them. A
// missing cell, a cell that is not an array and an item without a string id count as no link.
bool links_to_project(const Json& task, const std::string& project_id) {
    const Json* cell = core::json_member(task, "所属项目");
    if (cell == nullptr || !cell->is_array()) return false;
    return std::any_of(cell->begin(), cell->end(), [&](const Json& item) {
        const Json* id = core::json_member(item, "id");
        return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == project_id;
    });
}

// The primary field is tried first under whatever name it has in this table, then three customary
// column names in turn, then a fixed text. A primary field that yields no text does not end the
// search, so a filled 项目名称 is still found.
std::string project_name_of(const SourceTableRead& projects, const Json& record) {
    for (const FeishuTableField& f : projects.fields)
        if (f.is_primary)
            if (auto t = cell_text(core::json_member(record, f.name))) return *t;
    for (const char* name : {"项目名称", "项目名", "名称"})
        if (auto t = cell_text(core::json_member(record, name))) return *t;
    return "未命名项目";
}

}  // namespace

FeishuTaskDetails build_task_details(const Json& project, const Json& task, const std::vector<Json>& task_records,
                                     const std::string& project_id) {
    FeishuTaskDetails d;
    d.project_type = cell_text(core::json_member(project, "类型"));
    d.current_stage = cell_text(core::json_member(project, "当前阶段"));
    d.project_owners = cell_text_list(core::json_member(project, "项目负责人"));
    if (d.project_owners.empty()) d.project_owners = cell_text_list(core::json_member(project, "负责人"));
    // A pair is added for each label even when the record has no such date, so a reader can rely
    // on the length and order of the list.
    for (std::string_view label : kProjectKeyDateLabels)
        d.key_dates.emplace_back(std::string(label), record_date_text(project, label));
    d.task_owners = record_responsible_list(task);
    d.handlers = cell_text_list(core::json_member(task, "经办人"));
    d.category = cell_text(core::json_member(task, "任务类别"));
    d.deadline_notes = cell_text(core::json_member(task, "任务期限说明"));
    d.start_date = record_date_text(task, "任务开始日期");
    d.planned_completion_date = record_date_text(task, "计划完成日期");
    d.actual_completion_date = record_date_text(task, "实际完成日期");
    d.outputs = cell_attachments(task, "成果文件、材料");
    d.others = cell_attachments(task, "其他任务相关资料");
    // The filter runs over the whole tasks table, so the task being read appears in its own
    // project's list as well.
    for (const Json& r : task_records)
        if (links_to_project(r, project_id))
            d.project_tasks.push_back({cell_text(core::json_member(r, "任务名称")).value_or("未命名任务"),
                                       cell_text_list(core::json_member(r, "经办人")),
                                       record_date_text(r, "计划完成日期"),
                                       parse_bankruptcy_task_status(cell_text(core::json_member(r, "是否已完成")))});
    return d;
}

namespace {

std::expected<FeishuTaskRead, FeishuTaskReadFailure> read_task_now(const FeishuCliContext& context,
                                                                   const Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& task_id) {
    // Logging and building the refusal are one step, so each early return that goes through here
    // leaves a diagnostic line with the same text the caller gets.
    const auto fail = [](std::string message, bool read_failure) {
        base::append_diagnostic_log_line("[bankruptcy] remote_error message=" + message);
        return std::unexpected(FeishuTaskReadFailure{std::move(message), read_failure});
    };
    // A missing permission is a refusal, not a read failure; other errors of the Feishu call set
    // the flag.
    const auto gateway = [&](const FeishuCliError& e) { return fail(e.text(), e.error_class != ReadStatus::Forbidden); };
    if (!is_valid_feishu_id(project_id) || !is_valid_feishu_id(task_id)) return fail("项目或任务标识无效。", false);
    auto read = read_feishu_source_for_current_user(context, connection);
    if (!read) return gateway(read.error());
    const auto first_of = [&](TableKind kind) { return find_table_read(*read, kind); };
    const auto readable = table_was_read;
    const SourceTableRead* projects = first_of(TableKind::Projects);
    // A projects table that is absent from the read counts as a read failure, as does one with an
    // error status; a table refused for lack of permission does not. The tasks table below follows
    // the same rule.
    if (!readable(projects))
        return fail("无法读取项目来源。", projects == nullptr || projects->status != ReadStatus::Forbidden);
    const SourceTableRead* tasks = first_of(TableKind::Tasks);
    if (!readable(tasks)) return fail("无法读取任务来源。", tasks == nullptr || tasks->status != ReadStatus::Forbidden);
    // The column name alone proves nothing. A text column called 所属项目, or a link column that
    // points at another table, is refused, because an id found in it would not identify a record
    // of this projects table.
    const auto relation = std::find_if(tasks->fields.begin(), tasks->fields.end(), [&](const FeishuTableField& f) {
        return f.name == "所属项目" && f.type == "link" && f.link_table && *f.link_table == projects->table_id;
    });
    if (relation == tasks->fields.end()) return fail("任务所属项目字段不是指向当前项目表的真实关联。", false);
    // The record lists are copied into JSON arrays for the lookup by id. The pointers project and
    // task lead into these copies, so both have to live until the result is built.
    const Json records_p(projects->records), records_t(tasks->records);
    const Json* project = find_base_record_by_id(records_p, project_id);
    if (project == nullptr) return fail("当前用户无法读取指定项目。", false);
    const Json* task = find_base_record_by_id(records_t, task_id);
    if (task == nullptr) return fail("当前用户无法读取指定任务。", false);
    // Both ids may exist and still not belong together; without this test a task could be worked
    // on under a project it is not linked to.
    if (!links_to_project(*task, project_id)) return fail("指定任务不属于当前项目，不能创建办理会话或提交。", false);

    auto folder = create_protected_read_dir();
    if (!folder) return fail(folder.error(), true);
    // The user is resolved again after the tables were read. If the account changed in between,
    // the records were seen by one user and would be labelled with another, so the read is
    // dropped.
    auto user = resolve_current_feishu_user(folder->path(), context, false, false);
    if (!user) return gateway(user.error());
    if (user->account_fingerprint != read->account_fingerprint)
        return fail("读取期间飞书用户已变化，请刷新后重试。", false);
    const auto token = base_token_from_url(read->base_url);
    if (!token) return fail("飞书来源标识无效。", false);
    // Uses the second resolution's fingerprint, just proven equal to the read's, and the unsorted
    // field list, which the digest function orders itself.
    auto revision = compute_task_source_digest(user->account_fingerprint, *token, projects->table_id, tasks->table_id,
                                               project_id, *task, tasks->fields);
    if (!revision) return fail(revision.error(), true);

    FeishuTaskRead out;
    out.user = *user;
    out.base_url = read->base_url;
    out.base_token = *token;
    out.projects_table_id = projects->table_id;
    out.tasks_table_id = tasks->table_id;
    out.project_record_id = project_id;
    out.task_record_id = task_id;
    out.project_name = project_name_of(*projects, *project);
    out.task_name = cell_text(core::json_member(*task, "任务名称")).value_or("未命名任务");
    out.task_revision = std::move(*revision);
    out.status = parse_bankruptcy_task_status(cell_text(core::json_member(*task, "是否已完成")));
    out.requirement = cell_text(core::json_member(*task, "任务要求"));
    out.completion_notes = cell_text(core::json_member(*task, "完成情况说明"));
    out.details = build_task_details(*project, *task, tasks->records, project_id);
    // Moved last on purpose: projects and tasks point into the read, so whatever is taken from
    // them has to be copied out before this line.
    out.source = std::move(*read);
    return out;
}

}  // namespace

std::expected<FeishuTaskRead, FeishuTaskReadFailure> read_feishu_task_with_project(const FeishuCliContext& context,
                                                                                   const Connection& connection,
                                                                                   const std::string& project_id,
                                                                                   const std::string& task_id) {
    // A context may come without a memo; then each call reads afresh.
    CheckMemo* memo = context.check_memo.get();
    if (memo == nullptr) return read_task_now(context, connection, project_id, task_id);
    // The command read this task already and has written nothing since.
    const std::string key =
        "task:" + account_key(context) + ":" + connection_to_json(connection) + ":" + project_id + ":" + task_id;
    if (auto known = memo->find<FeishuTaskRead>(key)) {
        // This check is made even on a hit, because the answer can have changed since the task was
        // kept. A refusal is logged and reported like one from a real read, with the read-failure
        // flag set.
        if (auto ok = check_not_deleting(known->base_token); !ok) {
            base::append_diagnostic_log_line("[bankruptcy] remote_error message=" + ok.error().text());
            return std::unexpected(FeishuTaskReadFailure{ok.error().text(), true});
        }
        return std::move(*known);
    }
    // The write count is taken before the read starts and handed to keep, so the kept task is tied
    // to the state before the read, not to the state after it.
    const std::uint64_t since = memo->writes();
    auto task = read_task_now(context, connection, project_id, task_id);
    // Failures are not kept, so the next call tries the read again.
    if (task) memo->keep(key, since, *task);
    return task;
}

}  // namespace qm::bankruptcy
