// The two commands of the message pipeline: a message the lawyer typed, and
// the lawyer's answer to a question of the agent.
#include "commands/command_table.h"
#include "core/error.h"
#include "db/host_scope.h"
#include "live_session/hub.h"
#include "workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// An absent key and an explicit null both count as missing. An empty string passes, since only the
// type is checked. The type error names the type found but not the key.
std::expected<std::string, std::string> text_field(const Json& v, std::string_view key) {
    auto it = v.find(std::string(key));
    if (it == v.end() || it->is_null()) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_string())
        return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a string");
    return it->get<std::string>();
}
// Absent and null both give an empty optional, whereas "" stays a present, empty value. A value of
// the wrong type is still an error and is not treated as absent.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& v, std::string_view key) {
    auto it = v.find(std::string(key));
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string())
        return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a string");
    return std::optional(it->get<std::string>());
}
// Only a JSON integer is accepted: 2.5 is refused rather than rounded, and "3" in quotes is
// refused rather than parsed.
std::expected<std::int64_t, std::string> int_field(const Json& v, std::string_view key) {
    auto it = v.find(std::string(key));
    if (it == v.end() || it->is_null()) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_number_integer())
        return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected i64");
    return it->get<std::int64_t>();
}

// The turn service the program manages, or the refusal.
TurnDispatch dispatch_of(CommandCall& call) {
    auto* service = call.managed_state().get<WorkbenchTurnService>();
    // Without a managed service an empty dispatch is returned, and the command still goes on with
    // it.
    if (!service) return {};
    // The shared pointer is built with an empty owner, so it points at the service without keeping
    // it alive or ever deleting it. The managed state must therefore outlive every use of the
    // dispatch.
    return live_turn_dispatch(std::shared_ptr<WorkbenchTurnService>(std::shared_ptr<void>{}, service));
}

}  // namespace

// Fields are read in the order written, and the first bad one ends the decoding; with both
// workspaceId and content missing, only workspaceId is reported. Keys not looked up here are
// ignored. Quick action, page context and governed action are read as plain text, so an unknown
// name is not noticed at this stage.
std::expected<WorkbenchMessageInput, std::string> decode_message_input(const Json& v) {
    // Checked first because the field helpers look keys up, which only makes sense on an object.
    if (!v.is_object()) return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected struct WorkbenchMessageInput");
    WorkbenchMessageInput in;
    in.workspace_id = QM_TRY(text_field(v, "workspaceId"));
    in.expected_workspace_revision = QM_TRY(int_field(v, "expectedWorkspaceRevision"));
    in.session_id = QM_TRY(text_field(v, "sessionId"));
    in.expected_session_revision = QM_TRY(int_field(v, "expectedSessionRevision"));
    in.request_id = QM_TRY(text_field(v, "requestId"));
    in.content = QM_TRY(text_field(v, "content"));
    in.editing_target_id = QM_TRY(optional_text(v, "editingTargetId"));
    in.selected_material_id = QM_TRY(optional_text(v, "selectedMaterialId"));
    in.quick_action = QM_TRY(optional_text(v, "quickAction"));
    in.page_context = QM_TRY(optional_text(v, "pageContext"));
    in.governed_action = QM_TRY(optional_text(v, "governedAction"));
    // Absent or null leaves the record's own default in place.
    if (auto it = v.find("askUserReply"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a boolean");
        in.ask_user_reply = it->get<bool>();
    }
    if (auto it = v.find("referencedItemIds"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a sequence");
        // Order and duplicates are kept as sent. One element that is not a string, null included,
        // rejects the whole message, although null for the list itself is accepted.
        for (const auto& id : *it) {
            if (!id.is_string()) return std::unexpected("invalid type: " + std::string(id.type_name()) + ", expected a string");
            in.referenced_item_ids.push_back(id.get<std::string>());
        }
    }
    return in;
}

// All four fields are required here. The answer names the pending request together with the
// revision the sender saw; requestId is a separate field that identifies something other than
// pendingRequestId.
std::expected<PendingUserInputAnswerInput, std::string> decode_answer_input(const Json& v) {
    if (!v.is_object())
        return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected struct PendingUserInputAnswerInput");
    PendingUserInputAnswerInput in;
    in.pending_request_id = QM_TRY(text_field(v, "pendingRequestId"));
    in.expected_pending_revision = QM_TRY(int_field(v, "expectedPendingRevision"));
    in.request_id = QM_TRY(text_field(v, "requestId"));
    in.content = QM_TRY(text_field(v, "content"));
    return in;
}

// Both handlers take the same path: find the database, decode the input, resolve the host's data
// space, run the operation and turn its outcome into JSON. A step that fails answers the command
// at once, so nothing is sent or answered on bad input.
void register_workbench_messages_commands(commands::CommandTable& table) {
    table.add_async("workbench_send_message_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The argument is fetched as raw JSON so that the decoder above, and not the argument
        // lookup, decides what is missing or mistyped.
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto input = decode_message_input(raw);
        if (!input) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        // The data space comes from the host and not from the input, so a caller cannot choose it.
        // If it cannot be resolved, the answer is a fixed text and the underlying error is
        // dropped.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::string(kMessageInternal));
        // The hash is taken from the decoded input, so keys the decoder ignores have no effect on
        // it.
        auto outcome = send_workbench_message(*input, workbench_message_payload_sha256(*input), std::nullopt, *database,
                                              *space, dispatch_of(call));
        if (!outcome) return CommandAnswer::failure(outcome.error());
        return CommandAnswer(outcome_to_json(*outcome));
    });

    table.add_async("workbench_answer_user_input_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const Json raw = QM_TRY(call.arg<Json>("input"));
        auto input = decode_answer_input(raw);
        if (!input) return CommandAnswer::failure(commands::invalid_args_text("input", call.command(), input.error()));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::string(kMessageInternal));
        // The hub is optional: without one a null sink is passed and the answer is still handled.
        auto* hub = call.managed_state().get<live_session::WorkbenchRunHub>();
        auto outcome = answer_workbench_user_input(*input, *space, *database, hub ? &hub->sink() : nullptr,
                                                   dispatch_of(call));
        if (!outcome) return CommandAnswer::failure(outcome.error());
        return CommandAnswer(outcome_to_json(*outcome));
    });
}

}  // namespace qm::workbench_messages
