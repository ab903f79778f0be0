// The two tool lists of a workbench run. Each step appends to one list, so
// the order is fixed; a family whose feature is not part of this build
// keeps its place as a commented slot. Tools never take their case, data
// space or workspace from the model: each is built bound to them here.
#include "assembly/run_contract/workbench_tool_lists.h"
#include "assembly/run_contract/workbench_tool_contributions.h"

#include <algorithm>

#include "agent/agent_tools/catalog.h"
#include "assembly/tool_sets/run_tool_sets.h"
#include "tools/workspace_tools/artifact_tools.h"
#include "tools/connector_road/assembly.h"
#include "tools/workspace_tools/attachment_tools.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "tools/cross_review/adversarial_review.h"
#include "assembly/run_contract/run_settings.h"
#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/kb_tools/company_report.h"
#include "tools/kb_tools/kb_web_capture.h"
#include "tools/kb_tools/kb_read_tool.h"
#include "agent/web_research/web_research.h"
#include "agent/web_research/web_service.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/utf8.h"
#include "tools/law_db_tools/research_tools.h"
#include "foundation/settings/local_kb.h"
#include "case/sticky_notes/sticky_note_host_tools.h"
#include "case/material_rescan/material_rescan.h"
#include "models/promptvault/scenario_contract.h"
#include "assembly/run_contract/context_readers.h"

namespace qm::run_contract {

namespace {

using host_tools::ToolSet;
using Scenario = promptvault::WorkbenchScenario;

constexpr const char* kCaseWorkspacesSql =
    "SELECT w.id FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
    "WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL "
    "AND c.archived_at IS NULL";

constexpr const char* kStandaloneWorkspaceSql =
    "SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND scope_kind = 'standalone' "
    "AND workspace_purpose = 'user' AND case_id IS NULL AND case_series_id IS NULL AND archived_at IS NULL";

constexpr const char* kResearchWorkspaceSql =
    "SELECT EXISTS (SELECT 1 FROM workbench_workspace_kinds WHERE data_space_id = ?1 AND workspace_id = ?2 "
    "AND kind = 'research')";

void append_all(ToolSet& to, ToolSet from) {
    for (auto& tool : from) to.push_back(std::move(tool));
}

// Takes the named tools out of `from` into `to`, in the order given.
void take_named(ToolSet& to, ToolSet& from, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        auto it = std::find_if(from.begin(), from.end(), [&](const auto& t) { return t && t->name() == name; });
        if (it == from.end()) continue;
        to.push_back(std::move(*it));
        from.erase(it);
    }
}

const core::Clock& clock_of(const WorkbenchConnectorEnv& env) {
    return env.clock ? *env.clock : core::system_clock_instance();
}

std::shared_ptr<const settings::V5Settings> settings_of(const WorkbenchConnectorEnv& env, const base::V5Paths& paths) {
    if (env.loaded) return env.loaded;
    auto loaded = settings::load_v5_settings(paths, paths.variant);
    if (!loaded) return nullptr;
    return std::make_shared<const settings::V5Settings>(std::move(*loaded));
}

// The knowledge base's folder: set, not switched off and an existing folder.
kb_tools::KbToolEnv kb_env(const settings::V5Settings* loaded, const core::Clock* clock) {
    kb_tools::KbToolEnv kb;
    kb.clock = clock;
    if (!loaded || !loaded->migrated) return kb;
    const settings::V5KnowledgeSettings& k = loaded->migrated->knowledge;
    kb.maintenance_enabled = k.ai_kb_maintenance_enabled;
    if (k.local_kb_enabled == false || !k.local_kb_root || core::is_blank(*k.local_kb_root)) return kb;
    std::filesystem::path root(settings::expand_home_path(core::trim_unicode_whitespace(*k.local_kb_root)));
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec)) kb.kb_root = std::move(root);
    return kb;
}

// The workspace-document, task and knowledge-base tools, in this order. The
// four document tools share one context (its last-target cell); the edit of
// a case workspace refuses execution reports until its run hook says so.
void append_workspace_family(ToolSet& tools, const std::shared_ptr<const db::V5Database>& database,
                             const base::V5Paths& paths, std::string_view data_space_id, std::string_view workspace_id,
                             workbench::ExpectedWorkspaceScope scope, bool case_scope,
                             const std::optional<std::string>& editor_document_id, const kb_tools::KbToolEnv& kb) {
    auto context = workspace_tools::new_workspace_tool_context(database, std::string(data_space_id),
                                                           std::string(workspace_id), std::move(scope), editor_document_id);
    tools.push_back(workspace_tools::list_artifacts_tool(context));
    tools.push_back(workspace_tools::read_artifact_tool(context));
    tools.push_back(workspace_tools::save_artifact_tool(context));
    tools.push_back(workspace_tools::edit_artifact_tool(context, case_scope));
    tools.push_back(agent_tools::ask_user_tool());
    tools.push_back(agent_tools::update_task_plan_tool());
    append_all(tools, kb_tools::local_kb_tools(kb_tools::kb_location(kb.kb_root)));
    tools.push_back(workspace_tools::read_case_sticky_note_tool(paths.notes_dir));
    tools.push_back(std::make_unique<sticky_notes::WriteCaseStickyNoteHostTool>(paths.notes_dir));
}

// The connector tools available to the run: the local knowledge base's
// writing tools while it is enabled, the enhanced research tools, and
// `web_search` / `web_fetch` (bound to the run by the tool binding).
// The run as the connector road binds it: its ids and its execution scope.
std::optional<connector_road::RunBinding> road_binding(const std::optional<HostToolScope>& scope,
                                                       std::string_view workspace_id) {
    if (!scope) return std::nullopt;
    connector_road::RunBinding b;
    b.run_id = scope->run_id;
    b.turn_id = scope->request_id.empty() ? scope->run_id : scope->request_id;
    b.session_id = scope->session_id;
    b.approvals = scope->pending_approvals;
    b.lead_action_bound = scope->governed_action.has_value();
    if (const auto* c = std::get_if<HostToolCaseScope>(&scope->kind)) {
        b.principal_id = c->principal_id;
        b.scope = connector_calls::CaseScope{c->data_space_id, std::string(workspace_id), c->case_file_id};
    } else {
        const auto& w = std::get<HostToolScopeWithoutCase>(scope->kind);
        b.principal_id = w.principal_id;
        b.scope = connector_calls::StandaloneScope{w.data_space_id, std::string(workspace_id)};
    }
    return b;
}

// The connector road's tools of the run (legal data, web research, the
// knowledge base's writes); the fallback port of the law tools of a run
// without a case.
std::shared_ptr<law_db_tools::YuandianFallbackPort> append_legal_data_tools(ToolSet& tools,
                                                                           const WorkbenchConnectorEnv& env,
                                                                           const std::optional<HostToolScope>& scope,
                                                                           std::string_view workspace_id,
                                                                           const kb_tools::KbToolEnv& kb) {
    if (!env.road) return nullptr;
    // A run without a tool scope (the skill assistant, an execution page)
    // has no ledger binding: it keeps the knowledge base's own tools.
    const auto road_kb = scope ? std::optional<kb_tools::KbToolEnv>(kb) : std::nullopt;
    auto assembled = connector_road::assemble_workbench_connector_tools(env.road, road_binding(scope, workspace_id), road_kb);
    // A tool of the road takes the place of the direct tool of the same
    // name: in a workbench run every Exa and Firecrawl call and every write
    // to the knowledge base goes through the invocation ledger.
    for (auto& tool : assembled.tools) {
        const std::string name = tool->name();
        std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) { return t && t->name() == name; });
        tools.push_back(std::move(tool));
    }
    return assembled.fallback;
}

void append_connector_tools(ToolSet& tools, const WorkbenchConnectorEnv& env, const settings::V5Settings* loaded,
                            const kb_tools::KbToolEnv& kb) {
    if (kb.kb_root) {
        tools.push_back(kb_tools::save_local_kb_material_tool(kb));
        append_all(tools, kb_tools::kb_editing_tools(kb));
        tools.push_back(kb_tools::save_company_report_tool(*kb.kb_root, clock_of(env)));
    }
    const auto research = web_research::web_research_config(
        loaded, web_research::research_key_resolver(env.broker, clock_of(env)));
    append_all(tools, web_research::web_research_tools(research, env.exa_available, env.firecrawl_available));
    tools.push_back(web_research::web_service_tool(std::nullopt, false));
    tools.push_back(web_research::web_service_tool(std::nullopt, true));
}

template <class Bind>
db::DbResult<bool> exists_row(db::Connection& c, const char* sql, Bind bind) {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto bound = bind(*st); !bound) return std::unexpected(bound.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row && st->column_int64(0) == 1;
}

}  // namespace

namespace {

// The unthrottled rescan of a case's material folder, for tools that put
// files there.
std::function<std::expected<void, std::string>(std::string_view, std::string_view)> material_rescan_of(
    const std::shared_ptr<const db::V5Database>& database) {
    return [database](std::string_view ds, std::string_view case_id) -> std::expected<void, std::string> {
        // The rescan writes through the pool the shared handle holds.
        auto& writable = const_cast<db::V5Database&>(*database);
        auto r = material_rescan::rescan_case_material_root(writable, ds, case_id, std::chrono::milliseconds(0));
        if (!r) return std::unexpected(r.error());
        return {};
    };
}

}  // namespace

std::vector<std::string> case_scenario_tools_removed(Scenario scenario, bool appeal_supported) {
    std::vector<std::string> out;
    if (scenario == Scenario::criminal) out.push_back("enforcement_person_lookup");
    else out.insert(out.end(), {"record_criminal_stage", "record_custody_measure", "record_custody_deadline"});
    if (scenario != Scenario::litigation) out.insert(out.end(), {"trace_judge_appeals", "scout_opposing_lawyer"});
    if (scenario != Scenario::enforcement) out.push_back("lookup_execution_award");
    if (scenario != Scenario::litigation && scenario != Scenario::enforcement) out.push_back("inspect_court_delivery");
    if (!appeal_supported) out.push_back("record_appeal_deadline");
    return out;
}

namespace {

// A failure of a tool list, under its code.
std::unexpected<base::CodedError> tools_failed(std::string_view code, std::string message) {
    return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
}

}  // namespace

std::expected<ToolSet, base::CodedError> build_case_workbench_tools_coded(const CaseWorkbenchToolInput& in) {
    if (!in.database) return tools_failed(kToolsUnavailableCode, std::string("数据库不可用"));
    auto conn = in.database->acquire();
    if (!conn) return tools_failed(kToolsUnavailableCode, conn.error().text());
    auto& c = conn->get();

    // 1. Appeal support.
    const auto contributions = installed_workbench_tool_contributions();
    auto appeal = contributions->appeal_supported(c, in.data_space_id, in.case_file_id);
    if (!appeal) return tools_failed(kToolsUnavailableCode, appeal.error());

    // 2. Scenario.
    auto scenario = promptvault::load_case_matter_scenario(c, in.data_space_id, in.case_file_id);
    if (!scenario) return tools_failed(kToolsUnavailableCode, std::string(scenario.error().text()));

    // 3. The case's one active workspace.
    std::vector<std::string> workspaces;
    {
        auto st = c.prepare(kCaseWorkspacesSql);
        if (!st) return tools_failed(kToolsUnavailableCode, st.error().text());
        if (auto bound = st->bind_all(in.data_space_id, in.case_file_id); !bound)
            return tools_failed(kToolsUnavailableCode, bound.error().text());
        for (;;) {
            auto row = st->step();
            if (!row) return tools_failed(kToolsUnavailableCode, row.error().text());
            if (!*row) break;
            workspaces.push_back(st->column_text(0));
        }
    }
    if (workspaces.size() != 1) return tools_failed(kWorkspaceScopeChangedCode, std::string(kCaseWorkspaceNotUnique));
    const std::string& workspace_id = workspaces.front();

    const auto loaded = settings_of(in.connectors, in.paths);
    const kb_tools::KbToolEnv kb = kb_env(loaded.get(), in.connectors.clock);
    const case_doc_tools::CaseRunToolScope case_scope{in.database, in.paths, in.data_space_id, in.case_file_id};

    CaseToolContext family{in, workspace_id, loaded, nullptr, std::nullopt, material_rescan_of(in.database)};
    ToolSet tools;
    // 4. list_case_docs, read_case_doc, find_in_document.
    append_all(tools, case_reads::read_only_material_tool_for_case(in.database, in.paths, in.data_space_id,
                                                                   in.case_file_id, in.read_ledger));
    // 5. Diligence: the ten diligence tools, in catalog order, bound to the
    //    project; the table extraction saves into the case's workspace.
    if (*scenario == Scenario::diligence)
        append_all(tools, contributions->case_tools(CaseToolPlace::diligence, family));
    // 6. Consultation: the workspace's attachments.
    if (*scenario == Scenario::consultation)
        append_all(tools, workspace_tools::workspace_attachment_tools({in.paths, in.data_space_id, workspace_id, in.database}));
    // 7. annotate_case_doc_visually, request_case_doc_reocr.
    {
        ToolSet actions = case_doc_tools::case_material_action_tools(case_scope);
        take_named(tools, actions, {"annotate_case_doc_visually", "request_case_doc_reocr"});
    }
    // 8. The workspace documents, the task tools, the knowledge base, the sticky note.
    append_workspace_family(tools, in.database, in.paths, in.data_space_id, workspace_id,
                            workspace_tools::case_workspace_scope(in.case_file_id), true, in.editor_document_id, kb);
    // 9. list_dingtalk_minutes, import_dingtalk_minute, on the stored sign-in.
    append_all(tools, contributions->case_tools(CaseToolPlace::minutes, family));
    // 10. adversarial_review, reading the review model from the run's settings.
    {
        cross_review::ReviewSettingsLoader review_settings;
        if (loaded)
            review_settings = [loaded]() -> std::expected<settings::Settings, std::string> {
                return build_ai_run_settings(*loaded);
            };
        tools.push_back(cross_review::adversarial_review_tool(in.data_space_id, in.case_file_id, workspace_id,
                                                              std::move(review_settings)));
    }
    // 11. lookup_execution_award, for the case of the run.
    append_all(tools, contributions->case_tools(CaseToolPlace::execution_award, family));
    // 12. Without scope, the scope-bound families, built for no scope: of
    //     courier, court delivery, appeal deadline, criminal writes, element
    //     documents, judge appeals, opposing lawyer and person lookup the
    //     courier, the appeal deadline, the criminal writes, the element
    //     documents, the judge appeals and the opposing lawyer are part of
    //     this build. The practice areas contribute theirs in their places.
    const auto append_families = [&] {
        append_all(tools, contributions->case_tools(CaseToolPlace::courier, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::court_delivery, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::appeal_deadline, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::criminal_writes, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::element_documents, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::judge_appeals, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::opposing_lawyer, family));
        append_all(tools, contributions->case_tools(CaseToolPlace::person_lookup, family));
    };
    if (!in.scope) append_families();
    // 13. The connector and web tools; with a case scope the scope-bound
    //     families follow them, then the lead research of a lead-research run.
    append_connector_tools(tools, in.connectors, loaded.get(), kb);
    append_legal_data_tools(tools, in.connectors, in.scope, workspace_id, kb);
    if (in.scope && host_tool_scope_case_id(*in.scope)) {
        family.case_scope = &std::get<HostToolCaseScope>(in.scope->kind);
        family.road_binding = road_binding(in.scope, workspace_id);
        append_families();
    }
    if (family.case_scope && in.scope->governed_action)
        append_all(tools, contributions->case_tools(CaseToolPlace::lead_research, family));
    // 14. The scenario's removals.
    const auto removed = case_scenario_tools_removed(*scenario, *appeal);
    std::erase_if(tools, [&](const std::unique_ptr<host_tools::HostTool>& t) {
        return std::find(removed.begin(), removed.end(), t->name()) != removed.end();
    });
    return tools;
}

std::expected<ToolSet, base::CodedError> build_standalone_workbench_tools_coded(const StandaloneWorkbenchToolInput& in) {
    if (!in.database) return tools_failed(kToolsUnavailableCode, std::string("数据库不可用"));
    bool research = false;
    {
        auto conn = in.database->acquire();
        if (!conn) return tools_failed(kToolsUnavailableCode, conn.error().text());
        auto& c = conn->get();
        // 1. The workspace.
        auto live = exists_row(c, kStandaloneWorkspaceSql,
                               [&](db::Statement& st) { return st.bind_all(in.workspace_id, in.data_space_id); });
        if (!live) return tools_failed(kToolsUnavailableCode, live.error().text());
        if (!*live) return tools_failed(kWorkspaceScopeChangedCode, std::string(kStandaloneWorkspaceGone));
        // 4. (read here, applied below) Whether it is a research workspace.
        auto kind = exists_row(c, kResearchWorkspaceSql,
                               [&](db::Statement& st) { return st.bind_all(in.data_space_id, in.workspace_id); });
        if (!kind) {
            base::append_diagnostic_log_line("[workbench] operation=read_standalone_workspace_kind failed: " + kind.error().text());
            return tools_failed(kToolsUnavailableCode, kind.error().text());
        }
        research = *kind;
    }

    const auto loaded = settings_of(in.connectors, in.paths);
    const kb_tools::KbToolEnv kb = kb_env(loaded.get(), in.connectors.clock);
    const auto contributions = installed_workbench_tool_contributions();
    const StandaloneToolContext practice{in, loaded, material_rescan_of(in.database)};
    ToolSet tools;
    // 2. list_workspace_attachments, read_workspace_attachment.
    append_all(tools, workspace_tools::workspace_attachment_tools({in.paths, in.data_space_id, in.workspace_id, in.database}));
    // 3. The workspace documents, the task tools, the knowledge base, the sticky note.
    append_workspace_family(tools, in.database, in.paths, in.data_space_id, in.workspace_id,
                            workspace_tools::standalone_workspace_scope(), false, in.editor_document_id, kb);
    // 4. A drafting workspace hands the lawyer Word files.
    if (!research) append_all(tools, contributions->standalone_tools(StandaloneToolPlace::drafting_export, practice));
    // 5. The connector and web tools.
    append_connector_tools(tools, in.connectors, loaded.get(), kb);
    const auto fallback = append_legal_data_tools(tools, in.connectors, in.scope, in.workspace_id, kb);
    // 6. enforcement_person_lookup, in a writing-materials workspace.
    if (!research) append_all(tools, contributions->standalone_tools(StandaloneToolPlace::person_lookup, practice));
    // 7.-9. The law-database and semantic law tools, by the law source choice
    //       of this moment and the semantic service's health check.
    std::optional<std::string> semantic_addr;
    if (loaded && loaded->migrated) semantic_addr = loaded->migrated->knowledge.law_semantic_addr;
    append_all(tools, law_db_tools::assemble_workbench_law_tools(in.paths, kb.kb_root, semantic_addr, fallback));
    return tools;
}

std::expected<ToolSet, std::string> build_case_workbench_tools(const CaseWorkbenchToolInput& in) {
    auto tools = build_case_workbench_tools_coded(in);
    if (!tools) return std::unexpected(std::move(tools.error().message));
    return std::move(*tools);
}

std::expected<ToolSet, std::string> build_standalone_workbench_tools(const StandaloneWorkbenchToolInput& in) {
    auto tools = build_standalone_workbench_tools_coded(in);
    if (!tools) return std::unexpected(std::move(tools.error().message));
    return std::move(*tools);
}

}  // namespace qm::run_contract
