// A button pressed on one of our task cards becomes one remote task of its
// own, reserved exactly once under the card's binding and tied to the card
// it was pressed on: the ledger row claimed, the task written by a guarded
// insert that repeats every check under the write lock, the ledger row
// completed, all in one transaction. The same press delivered again gets
// the task reserved the first time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

struct CardActionPress {
    std::string event_id;
    std::string message_id;  // the Feishu message id of the pressed card
    std::string sender_open_id;
    std::string tenant_key;
    CardActionValue value;
};

// The sent first card of a task that a press names.
struct PressedCard {
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string delivery_id;
};
// Exactly one sent initial task card with this receipt, of a Feishu binding
// of this tenant and user; none or two is a scope violation.
BindingResult<PressedCard> resolve_sent_parent_card(const db::V5Database& database, std::string_view receipt,
                                                    std::string_view tenant, std::string_view user);

struct CallbackIngress {
    std::string callback_schema;
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string event_id, message_id, sender_open_id, tenant_key, command_digest;
};
// The lower-case SHA-256 of the press's compact ingress record.
std::string callback_ingress_digest(const CallbackIngress& ingress);

BindingResult<RemoteTask> reserve_restricted_approval_callback(const db::V5Database& database,
                                                               const CardActionPress& press,
                                                               const core::Clock& clock = core::system_clock_instance());
// A press on a question's button: an answer task of the one open question
// behind exactly that card, with the pressed option as its answer.
BindingResult<RemoteTask> reserve_ask_user_answer_callback(const db::V5Database& database,
                                                           const CardActionPress& press,
                                                           const core::Clock& clock = core::system_clock_instance());
// By the value's form: an approval or an answer.
BindingResult<RemoteTask> reserve_card_action_callback(const db::V5Database& database, const CardActionPress& press,
                                                       const core::Clock& clock = core::system_clock_instance());

// The code a refused press is logged with: the error's kind, "Internal" for
// database, domain and content failures.
std::string_view card_action_refusal_code(const RemoteBridgeError& error);

}  // namespace qm::feishu_bot
