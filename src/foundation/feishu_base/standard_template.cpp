/*
 * Describes the tables of the standard team Base as field definitions in JSON and recognises those
 * tables in Feishu's answers. template_fields builds a table's fields from its key and the ids of
 * tables already made, so creation has an order: projects, then tasks, then the tables that link
 * to them. template_creation_fields then adjusts the list for creating the table. The remaining
 * functions write the marker record and read table lists, ids and names from an answer.
 */
#include "foundation/feishu_base/standard_template.h"

#include <algorithm>

#include "foundation/feishu_base/feishu_links.h"

namespace qm::feishu_base {

using core::Json;

namespace {

Json text(std::string_view name) { return {{"name", std::string(name)}, {"type", "text"}}; }
Json datetime(const char* name) { return {{"name", name}, {"type", "datetime"}}; }
Json user(const char* name, bool multiple) { return {{"name", name}, {"type", "user"}, {"multiple", multiple}}; }
// `table` is the id of an existing table, not its key or name.
Json link(const char* name, const std::string& table) { return {{"name", name}, {"type", "link"}, {"link_table", table}}; }
// Wraps each option as an object with a name; the field takes a single choice.
Json select(const char* name, std::initializer_list<const char*> options) {
    Json list = Json::array();
    for (const char* o : options) list.push_back({{"name", o}});
    return {{"name", name}, {"type", "select"}, {"multiple", false}, {"options", std::move(list)}};
}
Json checkbox(const char* name) { return {{"name", name}, {"type", "checkbox"}}; }
Json attachment(const char* name) { return {{"name", name}, {"type", "attachment"}}; }

// Has no link field, so it can be built before any table id is known.
std::vector<Json> projects_fields() {
    return {text("项目名称"),       text("类型"),         user("项目负责人", true), text("当前阶段"),
            datetime("法院受理日期"), datetime("指定管理人日期"), datetime("发布破产受理公告日期"),
            datetime("债权申报截止日"), datetime("一债会时间"),   datetime("程序终结日期"), text("项目说明"),
            text(kBoardIdField)};
}

}  // namespace

bool is_template_key(std::string_view key) {
    return std::find(kTemplateKeys.begin(), kTemplateKeys.end(), key) != kTemplateKeys.end();
}

std::string_view template_table_name(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"projects", "项目表"}, {"tasks", "任务表"},       {"archives", "档案表"},      {"archiveRequests", "归档申请"},
        {"drafts", "文件起草"}, {"dispatches", "发文记录"}, {"management", "管理事项"}, {"submissions", "办理提交记录"}};
    for (const auto& [k, name] : kNames)
        if (k == key) return name;
    // Reached by "instructions" and equally by an unknown key, so the name alone doesn't prove
    // that a key is valid.
    return "说明";
}

// The key decides which ids must be present: none for projects and instructions, tasks for
// submissions, both projects and tasks for management, and projects for the rest. "tasks" with an
// empty map therefore returns the missing-table error instead of a field list with a broken link.
std::expected<std::vector<Json>, std::string> template_fields(std::string_view key,
                                                              const std::map<std::string, std::string>& table_ids) {
    if (!is_template_key(key)) return std::unexpected(std::string("未知团队表类型。"));
    const auto id = [&](const char* needed) -> std::optional<std::string> {
        auto it = table_ids.find(needed);
        if (it == table_ids.end()) return std::nullopt;
        return it->second;
    };
    const auto missing = [] { return std::unexpected(std::string("关联表尚未生成，已停止后续建表。")); };
    if (key == "projects") return projects_fields();
    if (key == "instructions")
        return std::vector<Json>{text("模板标识"), text("模板版本"), datetime("创建时间"), text(kBoardIdField)};
    // Handled before the projects lookup because this table links to tasks only and must not fail
    // for want of a projects id.
    if (key == "submissions") {
        const auto tasks = id("tasks");
        if (!tasks) return missing();
        return std::vector<Json>{text("操作标识"),
                                 link("所属任务", *tasks),
                                 text("办理说明"),
                                 select("本次申报状态", {"未开始", "办理中", "已完成", "挂起"}),
                                 attachment("本次成果文件"),
                                 user("实际提交人", false),
                                 datetime("确认时间"),
                                 text("确认载荷摘要"),
                                 text("文件指纹"),
                                 text("来源版本"),
                                 text("提交账号指纹"),
                                 select("核验状态", {"待核验", "完整", "部分成功", "结果待核对", "冲突"}),
                                 text("核验回执"),
                                 datetime("核验时间"),
                                 text(kBoardIdField)};
    }
    // Every key that gets this far links to projects, so the lookup is shared.
    const auto projects = id("projects");
    if (!projects) return missing();
    if (key == "tasks")
        return std::vector<Json>{text("任务名称"),     link("所属项目", *projects), user("经办人", true),
                                 text("任务类别"),     text("任务要求"),            text("任务期限说明"),
                                 datetime("任务开始日期"), datetime("计划完成日期"), datetime("实际完成日期"),
                                 select("是否已完成", {"未开始", "办理中", "已完成", "挂起"}),
                                 text("完成情况说明"), text(kBoardIdField)};
    if (key == "management") {
        const auto tasks = id("tasks");
        if (!tasks) return missing();
        return std::vector<Json>{text("标题"),
                                 text("操作标识"),
                                 link("所属项目", *projects),
                                 link("关联任务", *tasks),
                                 select("类型", {"重大疑难", "协调", "个别提醒"}),
                                 select("状态", {"待处理", "跟进中", "已解决"}),
                                 user("责任人", true),
                                 text("事项说明"),
                                 text("下一步安排"),
                                 datetime("跟进时间"),
                                 checkbox("受阻"),
                                 text("受阻原因"),
                                 datetime("业务更新时间"),
                                 text(kBoardIdField)};
    }
    // Takes the valid keys no branch above has named. Unlike the other tables, these carry no
    // board id field.
    return std::vector<Json>{text("文件名"), link("所属项目", *projects)};  // the four document tables
}

// Changes only the submissions table; the fields of other keys come back as they were given.
std::vector<Json> template_creation_fields(std::string_view key, std::vector<Json> fields) {
    if (key != "submissions") return fields;
    auto it = std::find_if(fields.begin(), fields.end(), [](const Json& f) { return f.value("name", "") == "办理说明"; });
    // Moves the found field to the front and keeps the order of the rest: 操作标识, 所属任务, 办理说明 becomes
    // 办理说明, 操作标识, 所属任务.
    if (it != fields.end()) std::rotate(fields.begin(), it, it + 1);
    // The two review fields exist only in the creation list; template_fields does not return them.
    // Built by hand because select() gives its options no hue.
    fields.push_back({{"name", "审查结果"},
                      {"type", "select"},
                      {"multiple", false},
                      {"options", Json::array({{{"name", "通过"}, {"hue", "Green"}}, {{"name", "退回"}, {"hue", "Orange"}}})}});
    fields.push_back(text("审查意见"));
    return fields;
}

std::string project_fields_json() { return Json(projects_fields()).dump(); }

Json template_marker_fields(std::int64_t created_ms) {
    // The names must match the fields of the "instructions" table in template_fields, so a rename
    // has to be made in both places. The version is sent as a string because its field is of type
    // text.
    return {{"模板标识", kTemplateId}, {"模板版本", std::to_string(kTemplateVersion)}, {"创建时间", created_ms},
            {std::string(kBoardIdField), kTemplateId}};
}

std::expected<Json, std::string> table_list_of(const Json& answer) {
    // "tables" wins when it is an array; when it is absent or of another type, "items" is tried.
    // An empty array is a valid answer.
    if (answer.is_object())
        for (const char* key : {"tables", "items"})
            if (auto it = answer.find(key); it != answer.end() && it->is_array()) return *it;
    return std::unexpected(std::string("飞书返回缺少数据表清单。"));
}

std::optional<std::string> table_id_of(const Json& table) {
    if (!table.is_object()) return std::nullopt;
    auto it = table.find("table_id");
    // "id" is used only when "table_id" is absent. A "table_id" that is present but not a string
    // gives no id, with no second try.
    if (it == table.end()) it = table.find("id");
    if (it == table.end() || !it->is_string()) return std::nullopt;
    const std::string id = it->get<std::string>();
    if (!is_valid_feishu_id(id)) return std::nullopt;
    return id;
}

bool is_template_table(std::string_view key, const Json& table) {
    if (!table.is_object()) return false;
    auto it = table.find("name");
    // The name must match exactly, so a table that users have renamed is no longer recognised.
    return it != table.end() && it->is_string() && it->get<std::string>() == template_table_name(key);
}

}  // namespace qm::feishu_base
