// The workbench message pipeline: a message the lawyer sends, or the answer
// to a question the agent asked, becomes exactly one turn of the agent. Every
// message is written to the operation ledger before its turn starts, so a
// repeated request never reaches the agent twice; the answer to a question
// also applies the case overview value it confirms.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/agent_run/run_loop.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/live_session/events.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/remote_run_ports.h"
#include "foundation/settings/settings_record.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/outcome_record.h"

namespace qm::workbench_messages {

using core::Json;

// The outcome a replay of a stored ledger row answers.
WorkbenchMessageOutcome stored_message_outcome(std::string_view state, const std::optional<std::string>& outcome_code);
// The first failing code of the message's own checks, or none.
std::optional<std::string> validate_workbench_message_input(const WorkbenchMessageInput& input);

// The title a conversation gets from its first message (a quick action's:
// from the action's label), or none.
std::optional<std::string> derive_conversation_title(std::string_view content,
                                                     std::optional<std::string_view> quick_action_label = std::nullopt);

// A message that answers an ask-user request.
struct AnswerContext {
    std::string pending_request_id;
    std::optional<std::string> answered_questions_summary;
    std::int64_t expected_revision = 0;
};

// An item the message quotes: a workbench document ("artifact") or a case
// material or workspace attachment ("source").
struct QuotedReference {
    std::string id, name, kind;
};

// A quoted case material whose original or folder could not be read.
struct UnreadableQuotedMaterial {
    enum class Kind { original_changed_or_unreadable, folder_unreadable };
    std::string material_id, name;
    Kind kind = Kind::original_changed_or_unreadable;
};

// The quote of a passage of the editing document, with that document's title.
struct AdmittedInlineQuote {
    std::string document_id, document_title, text;
};

// What a dispatcher starts as soon as a message arrives, before the message
// is admitted, for its turn to take over if it is dispatched (the runtime's
// health probe and the run's own process take longer to start than the
// rest of the turn takes to build). Dropped untaken, it ends what it started.
struct TurnHeadStart {
    virtual ~TurnHeadStart() = default;
};

// The admitted turn handed to the dispatch entry.
struct WorkbenchTurnRequest {
    std::string data_space_id, principal_id, request_id;
    std::string workspace_id, conversation_id, session_id, scope_kind, workspace_purpose;
    std::int64_t workspace_revision = 0, session_revision = 0;
    std::optional<std::string> case_id;
    std::string content;  // trimmed
    std::optional<AnswerContext> answer;
    std::vector<QuotedReference> references;
    std::vector<UnreadableQuotedMaterial> unreadable_materials;
    std::optional<std::string> editing_target_id, selected_material_id, governed_subject_name;
    std::optional<ExecutionReportCorrectionTarget> execution_report_correction;
    std::optional<AdmittedInlineQuote> inline_quote;
    std::optional<DiligenceSectionTaskInput> diligence_section_task;
    bool attachments_only = false;
    bool ask_user_reply = false;
    std::optional<ExecutionReportGenerationKind> execution_report_kind;
    std::optional<WorkbenchGovernedAction> governed_action;
    std::optional<int> scenario;  // the scenario code of a case workspace
    std::optional<CaseDetailPageContext> page_context;
    std::optional<WorkbenchQuickAction> quick_action;
    // What the dispatcher started when the message arrived; none: nothing.
    std::shared_ptr<TurnHeadStart> head_start;
    // The ports of a run for a task queued from the phone; none otherwise.
    std::optional<live_session::RemoteRunPorts> remote_run;
};

// Starts the admitted turn; success, or the failure text. A dispatcher may
// also start work for the turn as the message arrives (`head_start`).
class TurnDispatch {
public:
    using Start = std::function<std::expected<void, std::string>(const WorkbenchTurnRequest&)>;
    using HeadStart = std::function<std::shared_ptr<TurnHeadStart>()>;

    TurnDispatch() = default;
    template <class F>
        requires(std::is_constructible_v<Start, F> && !std::is_same_v<std::decay_t<F>, TurnDispatch>)
    TurnDispatch(F&& start) : start_(std::forward<F>(start)) {}
    TurnDispatch(Start start, HeadStart head_start) : start_(std::move(start)), head_start_(std::move(head_start)) {}

    explicit operator bool() const { return static_cast<bool>(start_); }
    std::expected<void, std::string> operator()(const WorkbenchTurnRequest& turn) const { return start_(turn); }
    // What this dispatcher starts for a message that has just arrived.
    std::shared_ptr<TurnHeadStart> head_start() const { return head_start_ ? head_start_() : nullptr; }

private:
    Start start_;
    HeadStart head_start_;
};

// Sends one message; the outcome, or "workbench_message_internal".
// `remote_chat`: sent for the phone's chat into the conversation tied to it.
std::expected<WorkbenchMessageOutcome, std::string> send_workbench_message(
    const WorkbenchMessageInput& input, std::string_view payload_sha256, const std::optional<AnswerContext>& answer,
    const db::V5Database& database, std::string_view data_space_id, const TurnDispatch& dispatch,
    bool remote_chat = false);

// The digest the ledger keeps for an answer: its keys in byte order, with
// the trimmed answer's digest in place of its text.
std::string answer_payload_sha256(const PendingUserInputAnswerInput& input);

// Answers the question through a send, then applies the case overview
// confirmation it carries and tells the pages the question was answered.
std::expected<WorkbenchMessageOutcome, std::string> answer_workbench_user_input(
    const PendingUserInputAnswerInput& input, std::string_view data_space_id, const db::V5Database& database,
    live_session::WorkbenchEventSink* notifier, const TurnDispatch& dispatch);

// The dispatches of the two commands, installed by the program: each turns
// an admitted turn into its run (the send road for a typed message, the
// answer road for the answer to a question).
struct TurnDispatchers {
    TurnDispatch send, answer;
};

void register_workbench_messages_commands(commands::CommandTable& table);
// execution_report_run_outcome_v5: what came of an execution-report run.
void register_execution_report_outcome_commands(commands::CommandTable& table);

}  // namespace qm::workbench_messages
