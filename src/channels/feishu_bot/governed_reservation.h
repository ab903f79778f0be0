// A chat message that asks the desktop to do something becomes a queued
// remote task exactly once: the event claimed in the ledger, the chat tied
// to a new "远程对话" when it opens one, the task with its typed command and
// the task's first card, all in one write transaction. The same message
// again is answered with what was reserved the first time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/outbox.h"

namespace qm::feishu_bot {

// A row of remote_task_queue as the worker and the cards read it.
struct RemoteTask {
    std::string id;
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string scope_snapshot_id;
    std::string mapping_id;
    std::string event_id;
    std::string task_kind;
    std::string payload_hash;
    std::string command_payload_json;
    std::string approval_state;
    std::string state;
    std::int64_t attempt_count = 0;
    std::optional<std::string> workbench_session_id;
    std::optional<std::string> workbench_run_id;
    std::optional<std::int64_t> workbench_run_epoch;
    std::optional<std::string> result_json;
    std::optional<std::string> error_code;
    std::optional<std::string> deadline_at;
    std::string created_at;
    std::optional<std::string> started_at;
};
BindingResult<RemoteTask> load_remote_task(const db::V5Database& database, std::string_view task_id);

struct GovernedReservation {
    RemoteTask task;
    FeishuDeliveryRow initial_card;
};

struct GovernedMessage {
    std::string binding_id;
    std::string event_id;
    std::string transport_conversation_id;  // the Feishu chat id
    std::string sender_id;                  // also the card's receiver
    std::string text;
};

// The lower-case SHA-256 of the message's compact ingress record.
std::string message_ingress_digest(const GovernedMessage& message);

// The capability a task kind needs beyond "task.queue".
std::string_view required_capability(std::string_view task_kind);

// Before a free question is reserved: a chat with no live tie is tied to a
// new "远程对话" in the mobile assistant workspace (a tie whose workspace is
// gone is moved there). Nothing happens when that workspace is missing or
// outside the grant, or the sender is not the bound user.
BindingResult<void> tie_question_chat(const db::V5Database& database, std::string_view binding_id,
                                      std::string_view chat, std::string_view sender);

BindingResult<GovernedReservation> reserve_governed_event(const db::V5Database& database,
                                                          const GovernedMessage& message,
                                                          const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::feishu_bot
