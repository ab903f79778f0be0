// The Markdown block an agent session of one bankruptcy task carries in its
// system context: where it works, what it may do, and what the ledger says
// about the project and the task. Gathered from data only; nothing is
// written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/core/projections.h"
#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct TaskSummary {
    std::string name;
    std::vector<std::string> owners;
    std::optional<std::string> planned_completion_date;
    std::optional<TaskStatus> status;
};

struct TaskContextOverview {
    // project
    std::string project_name;
    std::optional<std::string> project_type, phase;
    std::vector<std::string> project_owners;
    std::vector<std::pair<std::string, std::optional<std::string>>> key_dates;
    std::optional<std::string> project_note;
    // task
    std::string task_name;
    std::string task_revision;
    std::optional<TaskStatus> status;
    std::optional<std::string> category, requirements, deadline_notes, start_date, planned_completion_date,
        actual_completion_date;
    std::vector<std::string> task_owners;
    std::optional<std::string> ledger_notes;
    // overview of the project's live tasks
    std::size_t total = 0, completed = 0, in_progress = 0;
    std::vector<TaskSummary> shown_tasks;
    // review; always absent for a local task
    std::optional<std::string> review_status, review_result, review_opinion, submitted_time;
    std::vector<std::string> attachment_names;
};

inline constexpr std::size_t kTaskContextBudget = 1800;

// Gathers the record of a local task, checking that the task is live and
// belongs to the project. `now` sets today for the overview.
std::expected<TaskContextOverview, std::string> task_context_overview(
    const db::V5Database& database, const std::string& installation_id, const std::string& project_id,
    const std::string& task_id, core::SystemTime now = core::system_clock_instance().now());

// The same record for a task of a joined Base, from its fresh read; its
// review is not read here.
TaskContextOverview feishu_task_context_overview(const FeishuTaskRead& read,
                                                 core::SystemTime now = core::system_clock_instance().now());

// Counts the project's tasks into the overview and picks the ones shown:
// at most five in hand or due within 14 days, soonest first.
void add_task_overview(TaskContextOverview& overview, const std::vector<TaskSummary>& tasks, core::SystemTime now);

// One ledger value made safe to put in the block: one line, no Markdown
// heading or code fence, at most `limit` characters.
std::string sanitize_context_field(std::string_view value, std::size_t limit = 300);

// The stage the key dates suggest on the Shanghai calendar day of `now`.
std::string_view infer_bankruptcy_stage(const std::vector<std::pair<std::string, std::optional<std::string>>>& dates,
                                        core::SystemTime now);

// Every skill the category suggests, in table order; "bankruptcy-casework"
// when none matches.
std::vector<std::string_view> suggested_bankruptcy_skills(const std::optional<std::string>& category);

// The resident core of the bankruptcy domain pack, CR LF line breaks.
std::string_view bankruptcy_domain_pack_core();

std::string render_task_context(const TaskContextOverview& overview, Origin origin, std::string_view project_id,
                                std::string_view task_id, core::SystemTime now);

}  // namespace qm::bankruptcy
