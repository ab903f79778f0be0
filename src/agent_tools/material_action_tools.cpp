// The two case-material tools that act on a material instead of reading it:
// queueing a forced full re-recognition, and having the vision model write
// what the material is above its recognised text. Both take the doc_id of
// list_case_docs and check on every call that it is a live material of the
// bound case.
#include "agent_tools/agent_tools.h"
#include "agent_tools/case_docs_internal.h"
#include "case_reads/material_tools.h"
#include "commands/command_table.h"
#include "core/utf8.h"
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

class MaterialActionTool : public host_tools::HostTool {
public:
    MaterialActionTool(const Json& entry, const CaseRunToolScope& scope)
        : name_(entry.at("name").get<std::string>()),
          description_(entry.at("description").get<std::string>()),
          schema_(entry.at("input_schema")),
          scope_(scope) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }

    std::optional<std::string> activity_label(const Json& arguments,
                                              const host_tools::ToolCallContext& context) const override {
        auto label = source_view_document_tools()->document_label(read_scope(), arguments, context);
        return label ? label : std::optional<std::string>("未命名材料");
    }

protected:
    case_reads::ReadOnlyMaterialScope read_scope() const {
        return {scope_.paths, scope_.data_space_id, scope_.case_id, scope_.database, nullptr};
    }

    // The doc_id argument, refused when it is not a string of 1 to 1024 characters.
    static ToolResult<std::string> doc_id_of(const Json& arguments) {
        const auto it = arguments.is_object() ? arguments.find("doc_id") : arguments.end();
        if (it == arguments.end() || !it->is_string() || core::is_blank(it->get_ref<const std::string&>()) ||
            core::count_scalars(it->get_ref<const std::string&>()) > 1024) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 doc_id"));
        }
        return it->get<std::string>();
    }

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

class RequestCaseDocReocrTool final : public MaterialActionTool {
public:
    using MaterialActionTool::MaterialActionTool;
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        QM_TRY(check_binding(context));
        const std::string id = QM_TRY(doc_id_of(arguments));
        const detail::CaseDocResolution resolved = QM_TRY(detail::resolve_case_doc_reference(read_scope(), id));
        if (!resolved.doc) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        // Whether a round will take the request up is told as it is: the
        // program starts one where it can, else the note says what to do.
        const auto* starter =
            context.managed_state ? context.managed_state->get<material_actions::ReocrRoundStarter>() : nullptr;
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

class AnnotateCaseDocVisuallyTool final : public MaterialActionTool {
public:
    using MaterialActionTool::MaterialActionTool;
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        QM_TRY(check_binding(context));
        const std::string link = QM_TRY(doc_id_of(arguments));
        materials::VisionObserver* vision =
            context.managed_state ? context.managed_state->get<materials::VisionObserver>() : nullptr;
        if (!vision) return std::unexpected(HostToolError::coded("vision_unavailable", "当前没有可用的识图模型"));
        // The annotation finds the material's source view by its link alone;
        // the case check comes first so that another case's id is refused.
        auto owned = [&]() -> db::DbResult<bool> {
            auto conn = QM_TRY(scope_.database->acquire());
            auto st = QM_TRY(conn.get().prepare(
                "SELECT 1 FROM document_links WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 "
                "AND unlinked_at IS NULL"));
            QM_TRY(st.bind(1, link));
            QM_TRY(st.bind(2, scope_.data_space_id));
            QM_TRY(st.bind(3, scope_.case_id));
            return QM_TRY(st.step());
        }();
        if (!owned) return std::unexpected(HostToolError::from_database(owned.error()));
        if (!*owned) {
            return std::unexpected(
                HostToolError::coded("material_not_in_case", "这份材料不属于当前案件，或已不可用"));
        }
        auto annotated = material_access::annotate_case_material_visually(scope_.database->pool(), scope_.paths,
                                                                          scope_.data_space_id, scope_.case_id, link,
                                                                          *vision);
        if (!annotated) return std::unexpected(HostToolError::coded("visual_annotation_failed", annotated.error()));
        Json out = Json::object();
        out["annotation_lines"] = (*annotated)["annotationLines"];
        out["doc_id"] = link;
        out["status"] = "annotated";
        return ToolOutput{core::to_json_text(out), {}, 0, false};
    }
};

}  // namespace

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
