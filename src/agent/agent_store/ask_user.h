// The questions a run asks the lawyer: the durable request with its
// scope, the trusted confirmations a question may carry, the phone cards
// that mirror it, and the lawyer's answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent_protocol/ask_question.h"
#include "agent/agent_store/agent_store.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"

namespace qm::agent_store {

struct UserInputRequest {
    std::string request_id;
    int64_t revision = 0;
    std::string state, workspace_id, session_id, run_id;
    int64_t run_epoch = 0;
    std::string deadline_at;
    Json questions;
};
struct BegunUserInputRequest {
    UserInputRequest request;
    bool second_ask_ignored = false;
};
struct UserInputRequestScope {
    std::string data_space_id, workspace_id, session_id, run_id;
    int64_t run_epoch = 0;
};

// The questions' compact JSON (keys of each object in ascending order), or
// the refusal text.
std::expected<std::string, std::string> encode_ask_user_questions(const Json& questions);

// The closing keys of a phone card, formed with the revision the card was
// published with.
std::string ask_user_timeout_delivery_key(std::string_view request_id, int64_t request_revision);
std::string ask_user_superseded_delivery_key(std::string_view request_id, int64_t request_revision);
// Closes the phone card of each (request id, state) that has one: the remote
// task's waiting result becomes final and the card's terminal update is
// queued. Failures are logged; a request never sent to the phone is left alone.
void close_remote_ask_user_cards(const db::V5Database& database, std::string_view data_space_id,
                                 const std::vector<std::pair<std::string, std::string>>& closed);
// One pass over the questions sent to the phone whose deadline has passed
// at `now` (a claim older than 300 s counts as abandoned): each is
// cancelled and its card closed in one transaction, at most 100 a pass,
// oldest deadline first. The ids of the closed requests; failures are logged.
std::vector<std::string> sweep_remote_ask_user_deadlines(const db::V5Database& database, core::SystemTime now);

std::expected<BegunUserInputRequest, std::string> begin_user_input_request(const db::V5Database& database,
                                                                           const UserInputRequestScope& scope,
                                                                           const Json& questions);
std::expected<std::optional<UserInputRequest>, std::string> load_open_user_input_request(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, std::string_view session_id);
db::DbResult<bool> finish_claimed_user_input_request(db::Connection& conn, std::string_view request_id,
                                                     std::string_view data_space_id, int64_t revision,
                                                     std::string_view answer_operation_request_id, bool answered);
struct AnsweredAskUserRequest {
    std::string request_id, answer, message_ref;
    Json questions;
};
std::expected<std::vector<AnsweredAskUserRequest>, std::string> list_answered_ask_user_requests(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, std::string_view session_id);

// One question as the agent asked it, with its trusted proposals.
using agent_protocol::AskQuestion;
using agent_protocol::TrustedCaseOverviewConfirmationProposal;
using agent_protocol::TrustedExecutionLeadCandidateConfirmationProposal;
using agent_protocol::ask_question_to_json;
// The (field, candidate) a single trusted case-overview question confirms,
// both trimmed, when the question can confirm it.
std::optional<std::pair<std::string, std::string>> extract_overview_confirmation_proposal(
    const std::vector<AskQuestion>& questions);

// Records an ask of a run and binds its trusted confirmations. The
// "user-input-required" event for the front end; none when a different
// second question of the run was ignored; or the failure's text.
std::expected<std::optional<Json>, std::string> handle_ask_user_event(const db::V5Database& database,
                                                                      const UserInputRequestScope& scope,
                                                                      const std::vector<AskQuestion>& questions,
                                                                      std::string_view runtime_request_id);

// The answer of the pending-inputs command: every open, unexpired question
// of the data space.
std::expected<Json, std::string> list_pending_user_inputs(db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::agent_store
