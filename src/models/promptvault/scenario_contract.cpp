/*
 * Maps a case to one of five workbench scenarios and builds the fixed contract that goes with
 * each. The lookup reads the matter_kind and scenario columns of one case row and sends the pair
 * through a strict table; the resulting enum value then selects a contract assembled from constant
 * arrays and built-in texts. Lookup failures travel back as ScenarioError values, while an absent
 * built-in method text throws. No mutable state is kept here, so contracts can be built in any
 * order and as often as needed.
 */
#include "models/promptvault/scenario_contract.h"

#include <sqlite3.h>

#include <string>

#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "embedded/scenario_methods.h"
#include "models/promptvault/promptvault.h"

namespace qm::promptvault {
namespace {

// The contract holds a span over this array rather than a copy, so the array needs static storage.
// The entry order is the display order.
constexpr std::string_view kLitigationSurfaces[] = {"overview", "materials", "timeline",
                                                    "reports", "visualization", "hearing"};
// Still six screens: "stages" is inserted at index 2 and "hearing" is left out.
constexpr std::string_view kCriminalSurfaces[] = {"overview", "materials", "stages",
                                                  "timeline", "reports", "visualization"};
// Equal to the litigation list entry for entry, but a separate array: an edit to one does not
// reach the other.
constexpr std::string_view kEnforcementSurfaces[] = {"overview", "materials", "timeline",
                                                     "reports", "visualization", "hearing"};
constexpr std::string_view kDiligenceSurfaces[] = {"overview", "checklist", "materials", "results"};
constexpr std::string_view kConsultationSurfaces[] = {"overview"};

// The criminal list repeats these 13 names at its start in the same order, and a test compares
// that prefix, so a change here has to be made there too.
constexpr std::string_view kLitigationTools[] = {
    "get_case_courier_tracks", "query_and_track_courier", "inspect_court_delivery",
    "record_appeal_deadline",  "list_element_templates",  "generate_element_document",
    "enforcement_person_lookup", "request_case_doc_reocr", "trace_judge_appeals",
    "scout_opposing_lawyer",   "list_dingtalk_minutes",   "import_dingtalk_minute",
    "adversarial_review",
};
// The 13 litigation tools followed by three criminal ones, 16 in all. Append criminal-only tools
// at the end to keep the shared prefix intact.
constexpr std::string_view kCriminalTools[] = {
    "get_case_courier_tracks", "query_and_track_courier", "inspect_court_delivery",
    "record_appeal_deadline",  "list_element_templates",  "generate_element_document",
    "enforcement_person_lookup", "request_case_doc_reocr", "trace_judge_appeals",
    "scout_opposing_lawyer",   "list_dingtalk_minutes",   "import_dingtalk_minute",
    "adversarial_review",      "record_criminal_stage",   "record_custody_measure",
    "record_custody_deadline",
};
// The litigation tools without record_appeal_deadline, trace_judge_appeals and
// scout_opposing_lawyer, plus lookup_execution_award: 13 - 3 + 1 = 11.
constexpr std::string_view kEnforcementTools[] = {
    "get_case_courier_tracks",   "query_and_track_courier", "inspect_court_delivery",
    "list_element_templates",    "generate_element_document", "enforcement_person_lookup",
    "request_case_doc_reocr",    "list_dingtalk_minutes",   "import_dingtalk_minute",
    "adversarial_review",        "lookup_execution_award",
};
// An exclusive list: a diligence run gets these 30 tools and no common ones. General tools such as
// ask_user or read_case_doc therefore have to be named here, and removing a line takes the tool
// away from the run.
constexpr std::string_view kDiligenceTools[] = {
    "update_task_plan",
    "list_case_docs",
    "read_case_doc",
    "find_in_document",
    "search_case_docs",
    "read_diligence_section_template",
    "extract_diligence_section_table",
    "save_diligence_section_draft",
    "propose_diligence_profile",
    "get_diligence_checklist_status",
    "propose_diligence_round_resolution",
    "read_case_sticky_note",
    "ask_user",
    "list_artifacts",
    "read_artifact",
    "save_artifact",
    "edit_artifact",
    "enterprise_search",
    "enterprise_dataset",
    "search_securities_laws",
    "search_securities_disclosures",
    "inspect_visual_material",
    "annotate_case_doc_visually",
    "request_case_doc_reocr",
    "cloud_browser_quick_action",
    "cloud_browser_session",
    "append_diligence_playbook_rule",
    "read_diligence_playbook",
    "request_manual_lookup",
    "enforcement_person_lookup",
};
// Exclusive as well, so these nine names are the whole tool set of a consultation run.
constexpr std::string_view kConsultationTools[] = {
    "update_task_plan",       "enterprise_search",         "enterprise_dataset",
    "inspect_visual_material", "search_local_kb",          "read_kb_file",
    "get_local_kb_guide",     "list_workspace_attachments", "read_workspace_attachment",
};

constexpr std::string_view kCaseDetail = "case-detail";
constexpr std::string_view kFreeQuestion = "自由问答";

// Archived cases, cases of another data space and unknown ids all yield no row, which the lookup
// reports as one and the same refusal. The reader depends on the column order (0 is matter_kind, 1
// is scenario) and on the placeholder order (case id first, data space second).
constexpr std::string_view kCaseFilesScenarioSql =
    "SELECT matter_kind, scenario FROM case_files\n         WHERE id = ? AND data_space_id = ? AND archived_at IS NULL";

// The two fixed method texts ship with the program; their absence is a
// broken build, never a runtime condition.
std::string_view scenario_method_text(std::string_view file_name) {
    const auto* file = embedded::scenario_methods::find(file_name);
    if (file == nullptr) {
        // Thrown instead of returned as a ScenarioError, so it cannot be mistaken for a refused
        // case.
        throw core::LocatedError("promptvault: 缺少内置场景方法文本 " + std::string(file_name));
    }
    return file->bytes;
}

// std::unexpected converts to std::expected with any value type, so this one helper serves both
// the column reader and the functions that return a scenario.
std::unexpected<ScenarioError> refuse(ScenarioError::Kind kind) { return std::unexpected(ScenarioError{kind}); }

// NULL reads as none; text must be valid UTF-8; any other storage class
// cannot be read as optional text.
std::expected<std::optional<std::string>, ScenarioError> optional_text_column(const db::Statement& stmt, int index) {
    // The storage class is checked before the read because SQLite converts other types on a text
    // read: an integer 7 would arrive as "7" and end as ContractRejected instead of QueryFailed.
    switch (stmt.column_type(index)) {
        case SQLITE_NULL:
            // A successful result that holds no text. NULL is not an error at this level;
            // resolve_workbench_scenario refuses it later as a missing value.
            return std::optional<std::string>{};
        case SQLITE_TEXT: {
            std::string text = stmt.column_text(index);
            // SQLite does not check the encoding of stored text, so a value such as CAST(X'ff' AS
            // TEXT) gets this far and is stopped here.
            if (!core::is_valid_utf8(text)) return refuse(ScenarioError::Kind::QueryFailed);
            return std::optional<std::string>(std::move(text));
        }
        default:
            return refuse(ScenarioError::Kind::QueryFailed);
    }
}

}  // namespace

std::string_view ScenarioError::text() const {
    switch (kind) {
        case Kind::ContractRejected:
            return "workbench_scenario_contract_rejected";
        case Kind::ScopeRejected:
            return "workbench_scenario_scope_rejected";
        case Kind::QueryFailed:
            return "workbench_scenario_query_failed";
    }
    // Reached only when kind holds a value outside the three enumerators; it gives the function a
    // result on that path too.
    return "workbench_scenario_contract_rejected";
}

std::expected<WorkbenchScenario, ScenarioError> resolve_workbench_scenario(std::optional<std::string_view> matter_kind,
                                                                           std::optional<std::string_view> scenario) {
    // Tested before the dereferences below, which need both values to be present.
    if (!matter_kind || !scenario) return refuse(ScenarioError::Kind::ContractRejected);
    const std::string_view kind = *matter_kind;
    const std::string_view s = *scenario;
    // The matter kind picks the branch and the scenario must then belong to it. For example,
    // ("consultation", "litigation") enters the consultation branch, matches nothing there and
    // falls through to the final refusal.
    if (kind == "litigation") {
        // Administrative cases have no enum value of their own, so the distinction is gone once
        // the pair is resolved.
        if (s == "litigation" || s == "administrative") return WorkbenchScenario::litigation;
        if (s == "criminal") return WorkbenchScenario::criminal;
        if (s == "enforcement") return WorkbenchScenario::enforcement;
    } else if (kind == "diligence") {
        if (s == "diligence") return WorkbenchScenario::diligence;
    } else if (kind == "consultation") {
        if (s == "consultation") return WorkbenchScenario::consultation;
    }
    return refuse(ScenarioError::Kind::ContractRejected);
}

ScenarioContract scenario_contract_for(WorkbenchScenario scenario) {
    ScenarioContract c;
    c.scenario = scenario;
    switch (scenario) {
        case WorkbenchScenario::litigation:
            c.surfaces = kLitigationSurfaces;
            // The three litigation-family scenarios share this prompt; what sets them apart is
            // their screens, tools and label.
            c.methodology = prompt_by_id("chat/core_creed");
            c.tool_names = kLitigationTools;
            c.scenario_label = "litigation";
            c.detail_surface = kCaseDetail;
            c.default_task_type = kFreeQuestion;
            break;
        case WorkbenchScenario::criminal:
            c.surfaces = kCriminalSurfaces;
            c.methodology = prompt_by_id("chat/core_creed");
            c.tool_names = kCriminalTools;
            // Same label as litigation, so code that must tell the two apart has to look at the
            // scenario field.
            c.scenario_label = "litigation";
            c.detail_surface = kCaseDetail;
            c.default_task_type = kFreeQuestion;
            break;
        case WorkbenchScenario::enforcement:
            c.surfaces = kEnforcementSurfaces;
            c.methodology = prompt_by_id("chat/core_creed");
            c.tool_names = kEnforcementTools;
            // The label is "execution", although the enum value and the stored scenario text say
            // enforcement.
            c.scenario_label = "execution";
            c.detail_surface = kCaseDetail;
            c.default_task_type = kFreeQuestion;
            break;
        case WorkbenchScenario::diligence:
            c.surfaces = kDiligenceSurfaces;
            c.methodology = scenario_method_text("diligence.txt");
            c.tool_names = kDiligenceTools;
            c.scenario_label = "diligence";
            c.detail_surface = "diligence-detail";
            // The other cases leave context_mode at its default of 0.
            c.context_mode = 10;
            c.default_task_type = "尽调材料问答";
            break;
        case WorkbenchScenario::consultation:
            c.surfaces = kConsultationSurfaces;
            c.methodology = scenario_method_text("consultation.txt");
            c.tool_names = kConsultationTools;
            c.scenario_label = "consultation";
            c.detail_surface = "consultation-detail";
            c.default_task_type = kFreeQuestion;
            break;
    }
    // Both flags follow from the scenario, which keeps them opposite: diligence gives exclusive
    // true and case_scoped false, criminal the reverse. A scenario added to the enum counts as
    // case scoped unless it is named here.
    c.tools_exclusive = scenario == WorkbenchScenario::diligence || scenario == WorkbenchScenario::consultation;
    c.case_scoped = !c.tools_exclusive;
    return c;
}

std::expected<WorkbenchScenario, ScenarioError> load_case_matter_scenario(db::Connection& conn,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_id) {
    auto stmt = conn.prepare(kCaseFilesScenarioSql);
    if (!stmt) return refuse(ScenarioError::Kind::QueryFailed);
    // The bind order is the reverse of the parameter order: case_id fills the first placeholder,
    // data_space_id the second.
    if (!stmt->bind(1, case_id) || !stmt->bind(2, data_space_id)) return refuse(ScenarioError::Kind::QueryFailed);
    auto row = stmt->step();
    if (!row) return refuse(ScenarioError::Kind::QueryFailed);
    // Two layers are unwrapped: the check above catches a failed step, this one a step that worked
    // but found no row.
    if (!*row) return refuse(ScenarioError::Kind::ScopeRejected);
    auto matter_kind = optional_text_column(*stmt, 0);
    if (!matter_kind) return std::unexpected(matter_kind.error());
    auto scenario = optional_text_column(*stmt, 1);
    if (!scenario) return std::unexpected(scenario.error());
    // The views point into the strings held by the two locals, which outlive the call; the
    // returned enum keeps no reference to them. An empty optional is passed on as nullopt, so a
    // NULL column ends as ContractRejected.
    return resolve_workbench_scenario(*matter_kind ? std::optional<std::string_view>(**matter_kind) : std::nullopt,
                                      *scenario ? std::optional<std::string_view>(**scenario) : std::nullopt);
}

std::expected<WorkbenchScenario, ScenarioError> load_case_matter_scenario(db::Pool& pool,
                                                                          std::string_view data_space_id,
                                                                          std::string_view case_id) {
    // The local keeps the connection held until the query below has finished. A failed acquire, as
    // on a closed pool, is reported like any other database failure.
    auto conn = pool.acquire();
    if (!conn) return refuse(ScenarioError::Kind::QueryFailed);
    return load_case_matter_scenario(conn->get(), data_space_id, case_id);
}

}  // namespace qm::promptvault
