/*
 * Turns the stored card of a public query into a Markdown document in the project's workspace. The
 * command takes the project and tool call ids, resolves the host's data space and passes them on;
 * the save then reads the card, checks its kind, builds title and body from its payload, loads the
 * project and creates the document. Payload fields that are missing get placeholder wording
 * instead of a refusal. Creating the document is the last step, so a refusal before it writes
 * nothing.
 */
#include "desks/diligence_agent/query_snapshots.h"
#include "desks/diligence_agent/report.h"

#include "agent/agent_tools/card_receipts.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "workspace/workbench/artifact_documents.h"

namespace qm::diligence_agent {

using core::Json;

namespace {

std::string string_or(const Json& payload, std::string_view key, std::string_view fallback) {
    return core::json_text_member_or(payload, key, fallback);
}

}  // namespace

std::string query_snapshot_title(std::string_view source_label, std::string_view subject, std::string_view queried_at) {
    std::string date = "日期未知";
    // Goes by shape and does not check the calendar. The length test has to come first, as it
    // guards the read at index 4, and the boundary test keeps the cut from splitting a multibyte
    // character. "2025-03-04T20:15:00+00:00" gives "2025-03-04".
    if (queried_at.size() >= 10 && queried_at[4] == '-' && core::is_char_boundary(queried_at, 10)) {
        date = std::string(queried_at.substr(0, 10));
    }
    return "公开查询 · " + agent_tools::truncate_card_text(source_label, 40) + " · " +
           agent_tools::truncate_card_text(subject, 60) + " · " + date;
}

std::string render_query_snapshot_body(const Json& payload) {
    const std::string source = string_or(payload, "source_label", "公开查询");
    const std::string subject = string_or(payload, "subject", "未注明对象");
    const std::string queried_at = string_or(payload, "queried_at", "");
    uint64_t hits = 0;
    if (payload.is_object()) {
        auto it = payload.find("hit_count");
        // Only a non-negative integer is taken: 3 stays 3, while -2, 3.5, a string or a missing
        // field leave the count at 0. Without the sign test a negative number would turn into a
        // huge unsigned one.
        if (it != payload.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
            hits = it->get<uint64_t>();
        }
    }
    // The heading shortens a long source or subject; the lines below it give both in full.
    std::string body = "# " + query_snapshot_title(source, subject, queried_at) + "\n\n";
    body += "查询时间：" + format_assembled_at(queried_at) + "\n";
    body += "记录级别：摘要级记录，非原始回包。\n";
    body += "查询对象：" + subject + "\n";
    body += "来源：" + source + "\n";
    body += "命中条数：" + std::to_string(hits) + "\n\n## 摘要\n\n";
    // Points into the payload to avoid a copy, and stays null when the items are missing, not an
    // array or empty.
    const Json* items = nullptr;
    if (payload.is_object()) {
        auto it = payload.find("items");
        if (it != payload.end() && it->is_array() && !it->empty()) items = &*it;
    }
    if (!items) return body + "（无摘要条目）";
    size_t number = 0;
    for (const auto& item : *items) {
        ++number;
        const std::string title = string_or(item, "title", "未命名");
        const std::string date = string_or(item, "date", "");
        const std::string summary = string_or(item, "summary", "");
        // The number is the item's position, so an item without a title still uses one up.
        body += std::to_string(number) + ". **" + title + "**";
        if (!date.empty()) body += "（" + date + "）";
        if (!summary.empty()) body += "   " + summary;
        body += "\n\n";
    }
    body.pop_back();  // one line feed after the last item
    return body;
}

std::expected<Json, std::string> save_diligence_query_snapshot(db::V5Database& database, commands::EventHub* app,
                                                               std::string_view data_space_id,
                                                               std::string_view project_id,
                                                               std::string_view tool_call_id) {
    auto card = agent_tools::read_diligence_card_receipt(database, data_space_id, project_id, tool_call_id);
    if (!card) return std::unexpected(card.error());
    // Checked before the kind, so that an absent receipt gets its own refusal and not the one for
    // a wrong kind of card.
    if (card->is_null()) return std::unexpected(std::string("查询结果回执不存在"));
    if ((*card)["cardKind"] != "public_query_result") {
        return std::unexpected(std::string("只有公开查询结果可以存为成果"));
    }
    // Refers into the card, which therefore has to outlive every use of the payload below.
    const Json& payload = (*card)["payload"];
    // The fallbacks must stay the same as in render_query_snapshot_body, or the document's title
    // and the heading of its body would differ.
    const std::string title = query_snapshot_title(string_or(payload, "source_label", "公开查询"),
                                                   string_or(payload, "subject", "未注明对象"),
                                                   string_or(payload, "queried_at", ""));
    const std::string body = render_query_snapshot_body(payload);

    auto project = diligence_projects::load_diligence_project(database, data_space_id, project_id);
    if (!project) {
        // A missing project is an ordinary answer and is not logged; other load errors are logged
        // and passed on with their text.
        if (project.error() == diligence_projects::DiligenceError::not_found) {
            return std::unexpected(std::string("尽调项目不存在"));
        }
        const std::string error(diligence_projects::diligence_error_text(project.error()));
        base::append_diagnostic_log_line("[diligence-card] load project for snapshot failed: " + error);
        return std::unexpected("读取尽调项目失败:" + error);
    }
    // An archived project is answered just like a missing one.
    if (project->archived_at) return std::unexpected(std::string("尽调项目不存在"));

    workbench::ArtifactDocumentRequest request;
    request.data_space_id = std::string(data_space_id);
    request.workspace_id = project->workspace_id;
    // The project id doubles as the id of the case the workspace must belong to.
    request.expected_scope = workbench::ExpectedWorkspaceScope{"case", std::string(project_id), std::nullopt};
    request.title = title;
    request.body = body;
    request.request_id_prefix = "diligence-query-snapshot";
    request.subject_label = "查询摘要";
    auto created = workbench::create_artifact_document(database.pool(), app, request);
    if (!created) {
        base::append_diagnostic_log_line("[diligence-card] save query snapshot failed: " + created.error());
        return std::unexpected(created.error());
    }
    Json out = Json::object();
    out["documentId"] = created->document_id;
    out["title"] = title;
    out["recordKind"] = "summary";
    return out;
}

void register_query_snapshot_commands(commands::CommandTable& table) {
    table.add_async("save_diligence_query_snapshot_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string tool_call_id = QM_TRY(call.arg<std::string>("toolCallId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The space comes from the host and not from the call's arguments; it limits both the card
        // and the project lookup.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        // The pages follow the process's hub unless a host gives its own.
        commands::EventHub* app = call.managed_state().get<commands::EventHub>();
        if (app == nullptr) app = &commands::event_hub();
        auto saved = save_diligence_query_snapshot(*database, app, *space, project_id, tool_call_id);
        if (!saved) return commands::CommandAnswer::failure(saved.error());
        return commands::CommandAnswer(std::move(*saved));
    });
}

}  // namespace qm::diligence_agent
