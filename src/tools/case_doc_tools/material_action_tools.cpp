// The two case-material tools that act on a material instead of reading it:
// queueing a forced full re-recognition, and having the vision model write
// what the material is above its recognised text. Both take the doc_id of
// list_case_docs and check on every call that it is a live material of the
// bound case.
#include "agent/agent_tools/catalog.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "tools/case_doc_tools/case_docs_internal.h"
#include "case/case_reads/material_tools.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"
#include "case/material_access/material_access.h"
#include "case/material_actions/reocr_request.h"
#include "case/materials/visual_annotation.h"

namespace qm::case_doc_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

class MaterialActionTool : public host_tools::HostTool {
public:
    MaterialActionTool(const Json& entry, case_reads::CaseDocToolState state)
        : name_(entry.at("name").get<std::string>()),
          description_(entry.at("description").get<std::string>()),
          schema_(entry.at("input_schema")),
          state_(std::move(state)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }

    std::optional<std::string> activity_label(const Json& arguments,
                                              const host_tools::ToolCallContext&) const override {
        if (!state_.database) return std::nullopt;
        return case_reads::case_doc_activity_label(state_, arguments);
    }

protected:
    ToolResult<void> check_binding(const host_tools::ToolCallContext& context) const {
        if (context.case_id && *context.case_id != state_.case_file_id) {
            return std::unexpected(HostToolError::case_scope_missing());
        }
        if (!state_.database) return std::unexpected(HostToolError::case_scope_missing());
        return {};
    }

    // The material the doc_id argument names in the bound case, or the
    // doc_id_invalid answer.
    ToolResult<case_reads::CaseDocResolution> resolve(const Json& arguments) const {
        const std::string id = QM_TRY(case_reads::require_doc_id(arguments));
        return case_reads::resolve_case_doc_for_tool(state_, id);
    }

    std::string name_, description_;
    Json schema_;
    case_reads::CaseDocToolState state_;
};

class RequestCaseDocReocrTool final : public MaterialActionTool {
public:
    using MaterialActionTool::MaterialActionTool;
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        QM_TRY(check_binding(context));
        const case_reads::CaseDocResolution resolved = QM_TRY(resolve(arguments));
        if (!resolved.record) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        const case_reads::CaseDocRecord& doc = *resolved.record;
        // Whether a round will take the request up is told as it is: the
        // program starts one where it can, else the note says what to do.
        const auto* starter =
            context.managed_state ? context.managed_state->get<material_actions::ReocrRoundStarter>() : nullptr;
        auto outcome = material_actions::force_material_reocr(state_.database->pool(), starter, state_.data_space_id,
                                                              state_.case_file_id, doc.doc_id);
        if (!outcome) return std::unexpected(HostToolError::internal(outcome.error().message));
        Json out = Json::object();
        out["doc_id"] = doc.doc_id;
        out["note"] = outcome->note;
        out["request_status"] = outcome->request_status;
        out["round_started"] = outcome->round_started;
        out["title"] = case_reads::case_doc_title(doc);
        out["will_run_after_current_round"] = outcome->will_run_after_current_round;
        return ToolOutput{core::to_json_text(out), {}, 0, false};
    }
};

class AnnotateCaseDocVisuallyTool final : public MaterialActionTool {
public:
    using MaterialActionTool::MaterialActionTool;
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        QM_TRY(check_binding(context));
        // The id is resolved among the case's listed materials, so another
        // case's material is never reached.
        const case_reads::CaseDocResolution resolved = QM_TRY(resolve(arguments));
        if (!resolved.record) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        const case_reads::CaseDocRecord& doc = *resolved.record;
        // The application's recognition port, which the run's context carries.
        materials::VisionObserver* vision =
            context.managed_state ? context.managed_state->get<materials::VisionObserver>() : nullptr;
        if (!vision) return std::unexpected(HostToolError::coded("vision_unavailable", "当前没有可用的识图模型"));
        auto annotated = material_access::annotate_case_material_visually(state_.database->pool(), state_.paths,
                                                                          state_.data_space_id, state_.case_file_id,
                                                                          doc.doc_id, *vision);
        if (!annotated) return std::unexpected(HostToolError::internal(annotated.error()));
        Json out = Json::object();
        out["doc_id"] = doc.doc_id;
        out["title"] = case_reads::case_doc_title(doc);
        out["source_view_id"] = (*annotated)["sourceViewId"];
        out["annotation_lines"] = (*annotated)["annotationLines"];
        out["provider_model"] = (*annotated)["providerModel"];
        out["note"] = "说明段已写进识别稿最前面，原有正文一字未动；下次读这份材料就会看到它，不必重复调用。";
        return ToolOutput{core::to_json_text(out), {}, 0, false};
    }
};

}  // namespace

host_tools::ToolSet case_material_action_tools(const CaseRunToolScope& scope,
                                               std::optional<case_reads::FrozenCatalogReadScope> frozen) {
    case_reads::CaseDocToolState state;
    state.paths = scope.paths;
    state.data_space_id = scope.data_space_id;
    state.case_file_id = scope.case_id;
    state.frozen = std::move(frozen);
    state.database = scope.database;
    host_tools::ToolSet tools;
    for (const auto& entry : agent_tools::catalog_entries_json()) {
        const std::string name = entry.at("name").get<std::string>();
        if (name == "request_case_doc_reocr") tools.push_back(std::make_unique<RequestCaseDocReocrTool>(entry, state));
        if (name == "annotate_case_doc_visually") {
            tools.push_back(std::make_unique<AnnotateCaseDocVisuallyTool>(entry, state));
        }
    }
    return tools;
}

}  // namespace qm::case_doc_tools
