// The two case-material tools that act on a material instead of reading it:
// queueing a forced full re-recognition, and having the vision model write
// what the material is above its recognised text. Both take the doc_id of
// list_case_docs and check on every call that it is a live material of the
// bound case.
#include "agent_tools/case_run_tools.h"
#include "agent_tools/case_docs_internal.h"
#include "case_reads/material_tools.h"
#include "commands/command_table.h"
#include "db/database.h"
#include "material_access/material_access.h"
#include "material_actions/reocr_request.h"
#include "materials/visual_annotation.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Base of both tools: it holds the catalogue entry's name, description and schema and its own copy
// of the scope, and leaves call() to the derived classes. The checks that must come before any
// work on a material live here, so the two tools cannot drift apart on them.
class MaterialActionTool : public host_tools::HostTool {
public:
    // All three keys must be in the entry: at() throws on a missing one, so an incomplete
    // catalogue entry fails while the tool set is built and not at the first call.
    MaterialActionTool(const Json& entry, const CaseRunToolScope& scope)
        : name_(entry.at("name").get<std::string>()),
          description_(entry.at("description").get<std::string>()),
          schema_(entry.at("input_schema")),
          scope_(scope) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }

    // The label comes from the document tools, looked up through the same read scope. When they
    // find none the fixed label stands in, so this override always returns a value.
    std::optional<std::string> activity_label(const Json& arguments,
                                              const host_tools::ToolCallContext& context) const override {
        auto label = source_view_document_tools()->document_label(read_scope(), arguments, context);
        return label ? label : std::optional<std::string>("未命名材料");
    }

protected:
    // Built anew for each use from the stored scope. The values go in by position, so their order
    // has to follow the fields of the target type.
    case_reads::ReadOnlyMaterialScope read_scope() const {
        return {scope_.paths, scope_.data_space_id, scope_.case_id, scope_.database, nullptr};
    }

    // A context that names no case passes and the tool works on its own scope's case; only a
    // different case id is refused. With scope case A, a context for B stops here, while one for A
    // or for none goes on. A missing database gives the same error, and this must run before
    // call() dereferences scope_.database.
    ToolResult<void> check_binding(const host_tools::ToolCallContext& context) const {
        if (context.case_id && *context.case_id != scope_.case_id) {
            return std::unexpected(HostToolError::case_scope_missing());
        }
        if (!scope_.database) return std::unexpected(HostToolError::case_scope_missing());
        return {};
    }

    std::string name_, description_;
    Json schema_;
    CaseRunToolScope scope_;
};

// Queues the request and reports its state; the result tells nothing about the recognised text,
// since that work is not done within the call.
class RequestCaseDocReocrTool final : public MaterialActionTool {
public:
    using MaterialActionTool::MaterialActionTool;
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        QM_TRY(check_binding(context));
        const std::string id = QM_TRY(detail::require_doc_id(arguments));
        const detail::CaseDocResolution resolved = QM_TRY(detail::resolve_case_doc_reference(read_scope(), id));
        // An id that matches no material is answered with the resolver's payload as ordinary
        // output, not as a tool error. Past this line resolved.doc may be dereferenced.
        if (!resolved.doc) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        // Whether a round will take the request up is told as it is: the
        // program starts one where it can, else the note says what to do.
        const auto* starter =
            context.managed_state ? context.managed_state->get<material_actions::ReocrRoundStarter>() : nullptr;
        // The resolved doc_id is passed on, not the argument as typed. The starter is null when
        // the context has no managed state, and it goes through as null without stopping the
        // request.
        auto outcome = material_actions::force_material_reocr(scope_.database->pool(), starter, scope_.data_space_id,
                                                              scope_.case_id, resolved.doc->doc_id);
        if (!outcome) return std::unexpected(HostToolError::internal(outcome.error().message));
        Json out = Json::object();
        out["doc_id"] = resolved.doc->doc_id;
        out["note"] = outcome->note;
        out["request_status"] = outcome->request_status;
        out["round_started"] = outcome->round_started;
        out["title"] = resolved.doc->title;
        out["will_run_after_current_round"] = outcome->will_run_after_current_round;
        return ToolOutput{core::to_json_text(out), {}, 0, false};
    }
};

// Unlike the re-recognition request, this one does its work within the call and cannot go on
// without a vision model from the run's context.
class AnnotateCaseDocVisuallyTool final : public MaterialActionTool {
public:
    using MaterialActionTool::MaterialActionTool;
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        QM_TRY(check_binding(context));
        const std::string id = QM_TRY(detail::require_doc_id(arguments));
        // The id is resolved among the case's listed materials, so another
        // case's material is never reached.
        const detail::CaseDocResolution resolved = QM_TRY(detail::resolve_case_doc_reference(read_scope(), id));
        if (!resolved.doc) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        const detail::ResolvedCaseDoc& doc = *resolved.doc;
        // The application's recognition port, which the run's context carries.
        materials::VisionObserver* vision =
            context.managed_state ? context.managed_state->get<materials::VisionObserver>() : nullptr;
        // The port is dereferenced below, so null has to stop here. The test follows the id
        // lookup, so a wrong id is reported as such even when no model is available, and the
        // separate code keeps this case apart from the internal error of a failed annotation.
        if (!vision) return std::unexpected(HostToolError::coded("vision_unavailable", "当前没有可用的识图模型"));
        auto annotated = material_access::annotate_case_material_visually(scope_.database->pool(), scope_.paths,
                                                                          scope_.data_space_id, scope_.case_id,
                                                                          doc.doc_id, *vision);
        if (!annotated) return std::unexpected(HostToolError::internal(annotated.error()));
        Json out = Json::object();
        out["doc_id"] = doc.doc_id;
        out["title"] = doc.title;
        // The annotation result uses camelCase keys and the tool's output snake_case ones, so each
        // value is carried over by name; renaming a key on either side has to be matched here.
        out["source_view_id"] = (*annotated)["sourceViewId"];
        out["annotation_lines"] = (*annotated)["annotationLines"];
        out["provider_model"] = (*annotated)["providerModel"];
        out["note"] = "说明段已写进识别稿最前面，原有正文一字未动；下次读这份材料就会看到它，不必重复调用。";
        return ToolOutput{core::to_json_text(out), {}, 0, false};
    }
};

}  // namespace

// The catalogue drives the set: a tool is made only when an entry bears its name, and the tools
// come out in catalogue order. With no entry for annotate_case_doc_visually, the set holds just
// the re-recognition tool. Every entry needs a name, even those passed over, because at() throws
// without one.
host_tools::ToolSet case_material_action_tools(const CaseRunToolScope& scope) {
    host_tools::ToolSet tools;
    for (const auto& entry : catalog_entries_json()) {
        const std::string name = entry.at("name").get<std::string>();
        if (name == "request_case_doc_reocr") tools.push_back(std::make_unique<RequestCaseDocReocrTool>(entry, scope));
        if (name == "annotate_case_doc_visually") {
            tools.push_back(std::make_unique<AnnotateCaseDocVisuallyTool>(entry, scope));
        }
    }
    return tools;
}

}  // namespace qm::agent_tools
