// The task card the phone shows for a command: its model in an outbox
// payload ({state, stage, elapsed_seconds, content, error_code, remediation})
// and the Feishu interactive card drawn from it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/core/json.h"

namespace qm::feishu_bot {

struct TaskCardModel {
    std::string state;
    std::string stage;
    std::int64_t elapsed_seconds = 0;
    std::string content;
    std::optional<std::string> error_code;
    std::optional<std::string> remediation;
};
core::Json task_card_json(const TaskCardModel& card);

// The outbox payload of a card: "send_card" without a parent, "update_card"
// naming the initial card's row.
std::string task_card_payload(std::string_view receive_id, const std::optional<std::string>& parent_delivery_id,
                              const TaskCardModel& card);

// The Feishu card, or the code of the first rule the model breaks
// ("card_state_invalid", "card_stage_invalid", "card_content_invalid",
// "terminal_card_must_not_have_actions", "card_options_invalid", …).
std::expected<core::Json, std::string> render_task_card(const core::Json& model);

// The public code a card carries for a failed task's stored code: the codes
// the lawyer can act on pass, every loss of authority is
// "remote_authority_unavailable", anything else "remote_task_failed".
std::optional<std::string> remote_card_error_code(const std::optional<std::string>& stored);
// The code stored for a task that failed before a run was bound to it.
std::string remote_unbound_failure_code(const std::optional<std::string>& code);

bool is_terminal_task_state(std::string_view state);
// The run controls, which may run beside a conversation's long task.
bool is_bounded_control_kind(std::string_view task_kind);

}  // namespace qm::feishu_bot
