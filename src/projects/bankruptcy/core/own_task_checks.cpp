/*
 * Decides, from a Base source that has already been read, whether a user may create a task in one
 * project. The membership check gets the projects table and then the tasks table through the
 * uniqueness check, picks the single project record, and tries ownership before it looks through
 * task handlers. The refusals worded here pass through own_task_error, so the text a caller
 * receives also stands in the diagnostic log. A refusal from the table lookup is handed on as it
 * is, which keeps it from being logged twice.
 */
#include "projects/bankruptcy/core/own_task_checks.h"

#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

namespace {

// Both title and type must match, so a text column that happens to carry the same title cannot
// vouch for anyone.
bool has_user_field(const SourceTableRead& table, std::string_view name) {
    for (const FeishuTableField& f : table.fields)
        if (f.name == name && f.type == "user") return true;
    return false;
}

// The cell is an array holding an object whose "id" is `id`.
bool cell_names(const Json& record, std::string_view field, const std::string& id) {
    if (!record.is_object()) return false;
    auto cell = record.find(std::string(field));
    if (cell == record.end() || !cell->is_array()) return false;
    for (const Json& person : *cell)
        if (person.is_object() && person.contains("id") && person["id"].is_string() &&
            person["id"].get<std::string>() == id)
            return true;
    return false;
}

}  // namespace

std::string own_task_error(std::string message) {
    base::append_diagnostic_log_line("[bankruptcy] own_task_error message=" + message);
    return message;
}

// The result points into `source`, so it is valid only while that source lives and its table list
// is unchanged.
std::expected<const SourceTableRead*, std::string> find_unique_base_table(const BaseSourceRead& source,
                                                                          TableKind kind) {
    const SourceTableRead* found = nullptr;
    for (const SourceTableRead& table : source.tables) {
        if (table.kind != kind) continue;
        // Tested before the status, so a second table of the kind is reported as a duplicate even
        // when it is unreadable itself.
        if (found != nullptr) return std::unexpected(own_task_error("项目或任务表不唯一，已停止新建。"));
        // Empty passes because the table was read and simply has no records. Under other statuses
        // a missing record would prove nothing.
        if (table.status != ReadStatus::Ready && table.status != ReadStatus::Empty)
            return std::unexpected(own_task_error("无法核对项目或任务表，请刷新后重试。"));
        found = &table;
    }
    if (found == nullptr) return std::unexpected(own_task_error("无法核对项目或任务表，请刷新后重试。"));
    return found;
}

std::expected<void, std::string> check_own_task_creator_membership(const BaseSourceRead& source,
                                                                   const std::string& project_record_id,
                                                                   const std::string& user_open_id) {
    // An empty id would otherwise equal a person entry whose "id" is an empty string.
    if (user_open_id.empty()) return std::unexpected(own_task_error("无法核对当前飞书用户，已停止新建。"));
    auto projects = find_unique_base_table(source, TableKind::Projects);
    if (!projects) return std::unexpected(projects.error());
    auto tasks = find_unique_base_table(source, TableKind::Tasks);
    if (!tasks) return std::unexpected(tasks.error());
    const Json* project = nullptr;
    for (const Json& record : (*projects)->records) {
        if (!record.is_object() || !record.contains("record_id") || record["record_id"] != project_record_id) continue;
        if (project != nullptr) return std::unexpected(own_task_error("项目记录不唯一，已停止新建。"));
        project = &record;
    }
    if (project == nullptr) return std::unexpected(own_task_error("所选项目已不存在或当前账号不可读。"));
    if (has_user_field(**projects, "项目负责人") && cell_names(*project, "项目负责人", user_open_id)) return {};
    bool linked = false;
    // The link column must lead to this very projects table, since a record id says nothing about
    // membership if it belongs to another table.
    for (const FeishuTableField& f : (*tasks)->fields)
        linked = linked || (f.name == "所属项目" && f.type == "link" && f.link_table == (*projects)->table_id);
    if (linked && has_user_field(**tasks, "经办人")) {
        for (const Json& task : (*tasks)->records) {
            if (!task.is_object()) continue;
            auto link = task.find("所属项目");
            // A task linked to recP1 and recP2 does not count for either project. An entry without
            // "id" yields null, which never equals the record id.
            const bool only_this = link != task.end() && link->is_array() && link->size() == 1 &&
                                   (*link)[0].is_object() && (*link)[0].value("id", Json()) == Json(project_record_id);
            if (only_this && cell_names(task, "经办人", user_open_id)) return {};
        }
    }
    return std::unexpected(
        own_task_error("未能核对您是此项目的成员；请由负责人先在本项目任务中将您设为经办人。"));
}

}  // namespace qm::bankruptcy
