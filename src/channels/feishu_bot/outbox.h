// The delivery outbox: everything sent into the Feishu chat is first a row
// of feishu_delivery_outbox, enqueued under an idempotency key in the
// producer's own transaction, then claimed by a delivery pass, checked once
// more and handed to the channel. A claimed row is 'uncertain' until its
// outcome is recorded, so a crash never sends it twice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"

namespace qm::feishu_bot {

struct FeishuDeliveryRow {
    std::string id;
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string delivery_kind;
    std::string idempotency_key;
    std::string payload;
    std::string payload_hash;
    std::string state;
    std::int64_t attempt_count = 0;
    std::optional<std::string> last_error_code;
    std::optional<std::string> transport_receipt;
    std::optional<std::string> remote_task_id;  // the governed task a card belongs to
};

// Inside the caller's write transaction. The same key with the same content
// answers the stored row, whatever its state; other content under the key
// is a RevisionConflict. A task card row must keep to the card rules: the
// initial card a "send_card" without parent, every later card an
// "update_card" whose payload names the initial card row of the same
// binding revision (InvalidInput otherwise). A governed task's cards name
// their task.
BindingResult<FeishuDeliveryRow> enqueue_feishu_delivery(db::Connection& txn, const RemoteChannelBinding& binding,
                                                         std::string_view delivery_kind,
                                                         std::string_view idempotency_key, std::string_view payload,
                                                         const std::optional<std::string>& remote_task_id = std::nullopt);

// A delivery of its own, with no remote task and no parent card: the binding
// must still be active at that revision with the snapshot current and
// holding "delivery.write"; the row is committed in a transaction of its own.
BindingResult<FeishuDeliveryRow> enqueue_scoped_feishu_delivery(const db::V5Database& database,
                                                                std::string_view binding_id,
                                                                std::int64_t binding_revision,
                                                                std::string_view scope_snapshot_id,
                                                                std::string_view delivery_kind,
                                                                std::string_view idempotency_key,
                                                                std::string_view payload);

// What the channel made of one delivery.
struct TransportAnswer {
    enum class Kind { Sent, Failed, Uncertain };
    Kind kind = Kind::Uncertain;
    std::string text;  // the receipt, or the failure code
};
using FeishuDeliveryTransport = std::function<TransportAnswer(const FeishuDeliveryRow&)>;

// Claims, checks and sends every pending row in created order, one at a
// time; a card update waits while its card is pending or being sent, and is
// taken once this pass has sent it. The count of rows handled or failed.
// Failure: a failed first read.
BindingResult<int> deliver_pending_feishu_deliveries(const db::V5Database& database,
                                                     const FeishuDeliveryTransport& transport);

// After the channel reconnected: every card update left uncertain (its
// answer lost with the connection) that names its parent card (in the row
// or, for a fixed command's card, in the payload) and has fewer than
// three attempts is pending again, marked 'transport_reconnect_replay'.
// Other uncertain rows stay, as they may have reached the chat. The count
// of rows made pending.
BindingResult<int> replay_uncertain_card_updates(const db::V5Database& database, const std::string& now);

}  // namespace qm::feishu_bot
