// The host tools of a resumed case run: the case must still be active with
// exactly one active case workspace; the families a case run uses are
// assembled in their fixed order, then the tools that do not fit the
// case's scenario are taken out.
#include <algorithm>
#include <set>

#include "agent_tools/attachment_tools.h"
#include "agent_tools/case_run_tools.h"
#include "agent_tools/execution_tools.h"
#include "live_session/live_session.h"
#include "live_session/resume.h"
#include "promptvault/scenario_contract.h"

namespace qm::live_session {

namespace {

using Scenario = promptvault::WorkbenchScenario;

// Whether an appeal deadline may be recorded: an active civil-commercial
// case, its latest focus on no procedure or on the civil first instance,
// and a civil first instance still active (or no procedures at all).
constexpr const char* kAppealEligibleSql = R"SQL(
SELECT EXISTS (
  SELECT 1 FROM case_files c
  WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL
    AND c.primary_classification = 'civil_commercial'
    AND COALESCE((
      SELECT CASE WHEN p.id IS NULL THEN 1
                  WHEN p.domain = 'civil' AND p.procedure_type_id = 'trial_first' THEN 1 ELSE 0 END
      FROM case_focus_events f LEFT JOIN procedures p ON p.id = f.procedure_id
      WHERE f.case_file_id = c.id AND f.data_space_id = c.data_space_id
      ORDER BY f.result_revision DESC, f.created_at DESC, f.id DESC LIMIT 1), 1) = 1
    AND (
      NOT EXISTS (SELECT 1 FROM procedures p WHERE p.case_file_id = c.id AND p.data_space_id = c.data_space_id)
      OR EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.case_file_id = c.id AND p.data_space_id = c.data_space_id
          AND p.domain = 'civil' AND p.procedure_type_id = 'trial_first'
          AND COALESCE((
            SELECT e.state FROM domain_object_status_events e
            WHERE e.object_type = 'procedure' AND e.object_id = p.id AND e.data_space_id = p.data_space_id
            ORDER BY e.result_revision DESC, e.created_at DESC, e.id DESC LIMIT 1), 'active') = 'active')))
)SQL";

constexpr const char* kCaseWorkspacesSql =
    "SELECT w.id FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
    "WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL "
    "AND c.archived_at IS NULL";

std::vector<std::string> family_order(Scenario scenario, bool scoped) {
    std::vector<std::string> names = {"list_case_docs", "read_case_doc", "find_in_document"};
    auto add = [&](std::initializer_list<const char*> more) { names.insert(names.end(), more.begin(), more.end()); };
    if (scenario == Scenario::diligence)
        add({"search_case_docs", "save_diligence_section_draft", "extract_diligence_section_table",
             "read_diligence_playbook", "append_diligence_playbook_rule", "get_diligence_checklist_status"});
    if (scenario == Scenario::consultation) add({"list_workspace_attachments", "read_workspace_attachment"});
    add({"annotate_case_doc_visually", "request_case_doc_reocr"});
    add({"list_artifacts", "read_artifact", "save_artifact", "edit_artifact", "search_local_kb", "read_kb_file",
         "get_local_kb_guide", "read_case_sticky_note", "write_case_sticky_note"});
    add({"list_dingtalk_minutes", "import_dingtalk_minute"});
    add({"adversarial_review"});
    add({"lookup_execution_award"});
    // Without a run scope these families are built here; with one they
    // come with the run's connector tools, bound to that scope.
    (void)scoped;
    add({"get_case_courier_tracks", "query_and_track_courier", "inspect_court_delivery", "record_appeal_deadline",
         "record_criminal_stage", "record_custody_measure", "record_custody_deadline", "list_element_templates",
         "generate_element_document", "trace_judge_appeals", "scout_opposing_lawyer", "enforcement_person_lookup"});
    return names;
}

}  // namespace

std::set<std::string> resume_case_tools_removed(std::uint8_t scenario, bool appeal_eligible) {
    std::set<std::string> out;
    const auto s = static_cast<Scenario>(scenario);
    if (s == Scenario::criminal) out.insert("enforcement_person_lookup");
    else out.insert({"record_criminal_stage", "record_custody_measure", "record_custody_deadline"});
    if (s != Scenario::litigation) out.insert({"trace_judge_appeals", "scout_opposing_lawyer"});
    if (s != Scenario::enforcement) out.insert("lookup_execution_award");
    if (!appeal_eligible) out.insert("record_appeal_deadline");
    return out;
}

LiveResult<host_tools::ToolSet> build_resume_case_tool_set(const ResumeCaseToolInput& input) {
    auto conn = input.database.acquire();
    if (!conn) return std::unexpected(LiveSessionError::operation_failed(conn.error().text()));
    auto& c = conn->get();

    bool appeal_eligible = false;
    {
        auto st = c.prepare(kAppealEligibleSql);
        if (!st) return std::unexpected(LiveSessionError::operation_failed(st.error().text()));
        if (auto bound = st->bind_all(input.case_id, input.data_space_id); !bound)
            return std::unexpected(LiveSessionError::operation_failed(bound.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(LiveSessionError::operation_failed(row.error().text()));
        appeal_eligible = *row && st->column_int64(0) == 1;
    }

    auto scenario = promptvault::load_case_matter_scenario(c, input.data_space_id, input.case_id);
    if (!scenario) return std::unexpected(LiveSessionError::invalid_input(std::string(scenario.error().text())));

    std::vector<std::string> workspaces;
    {
        auto st = c.prepare(kCaseWorkspacesSql);
        if (!st) return std::unexpected(LiveSessionError::operation_failed(st.error().text()));
        if (auto bound = st->bind_all(input.data_space_id, input.case_id); !bound)
            return std::unexpected(LiveSessionError::operation_failed(bound.error().text()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(LiveSessionError::operation_failed(row.error().text()));
            if (!*row) break;
            workspaces.push_back(st->column_text(0));
        }
    }
    if (workspaces.size() != 1)
        return std::unexpected(LiveSessionError::invalid_input("resume V5 案件 scope 已失效或活动工作台不唯一"));

    // What this build has of each family: the case run's own tools, then
    // the catalog's entries that answer that their feature is not part of
    // this build.
    host_tools::ToolSet pool = agent_tools::case_run_tool_set(
        {std::make_shared<const db::V5Database>(input.database), input.paths, input.data_space_id, input.case_id});
    pool.push_back(agent_tools::trace_judge_appeals_tool());
    for (auto& tool : agent_tools::workspace_attachment_tools(
             {input.paths, input.data_space_id, workspaces.front(), std::make_shared<const db::V5Database>(input.database)}))
        pool.push_back(std::move(tool));
    for (auto& tool : agent_tools::unavailable_catalog_tools()) pool.push_back(std::move(tool));

    const auto removed = resume_case_tools_removed(static_cast<std::uint8_t>(*scenario), appeal_eligible);
    host_tools::ToolSet out;
    for (const auto& name : family_order(*scenario, input.run_tool_scope)) {
        if (removed.contains(name)) continue;
        auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& t) { return t && t->name() == name; });
        if (it == pool.end()) continue;
        out.push_back(std::move(*it));
    }
    // The run's connector tools follow (none are configured in this build).
    return out;
}

}  // namespace qm::live_session
