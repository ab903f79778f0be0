// One bankruptcy task of a joined Base with its project, read afresh as the
// current Feishu user: both records, proof that the task belongs to the
// project through a genuine link field, and the revision later writes and
// task sessions bind to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

// SHA-256 (lower-case hex) of the compact JSON object {account, base,
// project, projectTable, schema, table, task}, members in byte order of
// their names; the schema is the task table's fields by field id.
std::expected<std::string, std::string> compute_task_source_digest(const std::string& account_fingerprint,
                                                                   const std::string& base_token,
                                                                   const std::string& projects_table_id,
                                                                   const std::string& tasks_table_id,
                                                                   const std::string& project_record_id,
                                                                   const core::Json& task_record,
                                                                   const std::vector<FeishuTableField>& task_fields);

// What the project and task records say about the task beyond its name and
// state, and how far the project's tasks have come.
struct FeishuTaskDetails {
    std::optional<std::string> project_type, current_stage;  // 类型, 当前阶段
    std::vector<Person> project_owners;                      // 项目负责人, else 负责人
    // The six key dates in their fixed order, each a date or none.
    std::vector<std::pair<std::string, std::optional<std::string>>> key_dates;
    std::vector<Person> task_owners;                         // 负责人
    std::vector<Person> handlers;                            // 经办人
    std::optional<std::string> category, deadline_notes, start_date, planned_completion_date,
        actual_completion_date;
    std::vector<Attachment> outputs;  // 成果文件、材料
    std::vector<Attachment> others;   // 其他任务相关资料
    // The tasks of the tasks table that belong to the project, in table order.
    struct ProjectTask {
        std::string name;                 // 任务名称, else 未命名任务
        std::vector<Person> handlers;     // 经办人
        std::optional<std::string> planned_completion_date;
        std::optional<TaskStatus> status;
        bool operator==(const ProjectTask&) const = default;
    };
    std::vector<ProjectTask> project_tasks;
    bool operator==(const FeishuTaskDetails&) const = default;
};
FeishuTaskDetails build_task_details(const core::Json& project_record, const core::Json& task_record,
                                     const std::vector<core::Json>& task_records, const std::string& project_id);

struct FeishuTaskRead {
    CurrentFeishuUser user;
    BaseSourceRead source;
    std::string base_url;
    std::string base_token;
    std::string projects_table_id;
    std::string tasks_table_id;
    std::string project_record_id;
    std::string task_record_id;
    std::string project_name;
    std::string task_name;
    std::string task_revision;
    std::optional<TaskStatus> status;
    std::optional<std::string> requirement;
    std::optional<std::string> completion_notes;
    FeishuTaskDetails details;
};

// A refusal or failure; `read_failure` when Feishu could not be read for a
// reason other than a missing permission.
struct FeishuTaskReadFailure {
    std::string message;
    bool read_failure = false;
};

std::expected<FeishuTaskRead, FeishuTaskReadFailure> read_feishu_task_with_project(const FeishuCliContext& context,
                                                                                   const Connection& connection,
                                                                                   const std::string& project_id,
                                                                                   const std::string& task_id);

}  // namespace qm::bankruptcy
