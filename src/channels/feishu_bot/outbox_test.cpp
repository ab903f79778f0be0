/*
 * Tests the delivery outbox from enqueue to settled row. Rows are committed to
 * feishu_delivery_outbox, a delivery pass claims them and hands them to a transport, and the
 * stored state and error code are read back to see what the pass decided. The transport is either
 * a lambda that records and answers by itself, or FeishuBot::deliver_row, in some tests with a
 * fake Feishu server behind it. A pass takes pending rows from the whole database and not just
 * from one binding, so tests that compare exact counts or lists need no foreign pending row at
 * their start.
 */
#include "channels/feishu_bot/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/core/ids.h"
#include "fs_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "foundation/db/local_identity.h"
#include "fakes/fake_feishu.h"
#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/bridge_test_support.h"

namespace qm::feishu_bot {
namespace {

using qm::testing::FakeFeishu;

// Handed out by reference: the helpers, the passes and the direct SQL of a test work on the same
// rows.
db::V5Database& database() { return db::testing::shared_business_database(); }

// Creates the binding and activates it at the revision the creation returned. The activated
// binding is what comes back, so rows enqueued with it carry the revision as it stands after
// activation. Tests pass different users to keep their bindings apart.
RemoteChannelBinding active_binding(const std::string& user) {
    auto who = db::ensure_local_identity(database().pool(), core::new_uuid_v4());
    EXPECT_TRUE(who);
    auto space = resolve_bridge_data_space(database(), who->principal.installation_id);
    auto b = create_or_renew_binding(database(), "feishu", "tenant-1", user, *space);
    auto a = activate_binding(database(), b->id, b->binding_revision);
    EXPECT_TRUE(a);
    return *a;
}

// Enqueues as a producer would, inside a write transaction of its own. A refused row ends in
// ROLLBACK, so the refusal leaves nothing behind and the connection goes back with no transaction
// open.
BindingResult<FeishuDeliveryRow> enqueue(const RemoteChannelBinding& b, const std::string& key, const std::string& payload,
                                         std::string_view kind = "command_prompt") {
    auto conn = database().acquire();
    // IMMEDIATE takes SQLite's write lock at the start, so no other writer can get between the
    // steps of the enqueue.
    EXPECT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
    auto row = enqueue_feishu_delivery(conn->get(), b, kind, key, payload);
    EXPECT_TRUE((*conn)->exec(row ? "COMMIT" : "ROLLBACK"));
    return row;
}

// The same text gives the same bytes, which the tests of repeated keys rely on: the content under
// a key is compared.
std::string text_payload(const std::string& text) {
    return core::to_json_text(core::Json{{"operation", "send_text"}, {"chat_type", "p2p"}, {"receive_id", "ou_lawyer"}, {"text", text}});
}

// Reads the committed state and error code over a connection of its own, so it can be called from
// inside a transport too. The row has to exist; an empty code means the column is null.
std::pair<std::string, std::optional<std::string>> state_of(const std::string& id) {
    auto conn = database().acquire();
    auto rows = (*conn)->query("SELECT state, last_error_code FROM feishu_delivery_outbox WHERE id = ?1", id);
    // The step loads the row that the column reads below need.
    EXPECT_TRUE(rows && *rows->step());
    return {rows->column_text(0), rows->column_optional_text(1)};
}

// One key goes through three enqueues: new, repeated with equal content, and repeated with other
// content. Only the last is an error.
TEST(DeliveryOutbox, SameKeySameContentIsOneRow) {
    const auto b = active_binding("ou_a");
    auto first = enqueue(b, "feishu:ev-1:command-prompt", text_payload("帮助"));
    ASSERT_TRUE(first) << first.error().text();
    auto again = enqueue(b, "feishu:ev-1:command-prompt", text_payload("帮助"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    // The key already belongs to the first text. Handing back the stored row here would drop the
    // new text without telling the producer.
    EXPECT_EQ(enqueue(b, "feishu:ev-1:command-prompt", text_payload("别的")).error().kind,
              RemoteBridgeError::Kind::RevisionConflict);
    // A key of blanks alone is refused, as it could not tell one delivery from another.
    EXPECT_EQ(enqueue(b, "  ", text_payload("x")).error().kind, RemoteBridgeError::Kind::InvalidInput);
}

// A started bot whose runtime talks to a fake Feishu server. The fake is declared before the bot,
// so the bot is destroyed first, while its server still exists. The environment's lambda holds
// this object's address, so the object must stay where it was built.
struct Online {
    FakeFeishu fake;
    std::unique_ptr<FeishuBot> bot;
    // The long default keeps a slow machine from turning a normal send into an uncertain one; the
    // test of slow replies passes 300 ms instead.
    explicit Online(std::chrono::milliseconds delivery_wait = std::chrono::seconds(10)) {
        FeishuBotEnv env;
        env.delivery_wait = delivery_wait;
        env.runtime_exe = [] { return std::filesystem::path(QM_RUNTIME_EXE); };
        // Points the runtime at the fake's address, so the sends of these tests end at the local
        // server.
        env.runtime_env = [this] { return std::map<std::string, std::string>{{"QUILLMARK_FEISHU_OPEN_BASE_URL", fake.base_url()}}; };
        env.read_app_id = []() -> std::expected<std::optional<std::string>, std::string> { return std::string("cli_test_app"); };
        env.lease_app_secret = []() -> std::expected<std::string, std::string> { return std::string("test-app-secret"); };
        bot = std::make_unique<FeishuBot>(std::move(env));
        // A non-fatal check, because gtest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(bot->start());
    }
};

// Three rows in one pass, each with its own end: refused by Feishu, stopped by the hash check
// before sending, and sent. One row's failure must not stop the rows after it.
TEST(DeliveryOutbox, PassSendsChecksAndSettles) {
    Online online;
    const auto b = active_binding("ou_b");
    auto first = enqueue(b, "k-first", text_payload("今日报告"));
    auto altered = enqueue(b, "k-altered", text_payload("原文"));
    auto second = enqueue(b, "k-second", text_payload("第二条"));
    ASSERT_TRUE(first && altered && second);
    {
        // Bytes changed after the enqueue must never reach the chat.
        auto conn = database().acquire();
        // Only the payload is replaced, by the two bytes of an empty JSON object. The stored hash
        // still belongs to the old text, so the check before sending finds the difference.
        ASSERT_TRUE((*conn)->execute("UPDATE feishu_delivery_outbox SET payload = ?1 WHERE id = ?2",
                                     std::vector<std::uint8_t>{'{', '}'}, altered->id));
    }
    online.fake.fail_next_send(230011);  // Feishu refuses the first send: "k-first" goes first
    auto transport = [&](const FeishuDeliveryRow& row) { return online.bot->deliver_row(row); };
    auto count = deliver_pending_feishu_deliveries(database(), transport);
    ASSERT_TRUE(count);
    // The count covers failed rows as well as sent ones: one refused by Feishu, one stopped by its
    // hash and one sent make 3.
    EXPECT_EQ(*count, 3);
    EXPECT_EQ(state_of(first->id), (std::pair<std::string, std::optional<std::string>>{"failed", "feishu_230011"}));
    EXPECT_EQ(state_of(altered->id).second, "payload_hash_mismatch");
    EXPECT_EQ(state_of(second->id).first, "sent");
    // Two requests for three rows: the refused send and the good one. The altered row never became
    // a request.
    EXPECT_EQ(online.fake.calls_to("/open-apis/im/v1/messages").size(), 2u);
    // Nothing is pending any more: a second pass sends nothing.
    EXPECT_EQ(*deliver_pending_feishu_deliveries(database(), transport), 0);
    EXPECT_EQ(online.fake.calls_to("/open-apis/im/v1/messages").size(), 2u);
}

// Six passes compete for 24 rows. Whichever pass claims a row must be the only one to send it,
// however the threads interleave.
TEST(DeliveryOutbox, PassesRunningAtOnceSendEachRowOnce) {
    const auto b = active_binding("ou_passes");
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) {
        auto row = enqueue(b, "k-passes-" + std::to_string(i), text_payload("第" + std::to_string(i) + "条"));
        ASSERT_TRUE(row);
        ids.push_back(row->id);
    }
    // Guards the map of sends, since the transport runs on all six threads.
    std::mutex mu;
    std::map<std::string, int> sends;
    auto transport = [&](const FeishuDeliveryRow& row) {
        std::lock_guard lock(mu);
        ++sends[row.id];
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> passes;
    for (int t = 0; t < 6; ++t)
        passes.emplace_back([&] {
            // A pass that finds every row already taken still succeeds with a count of 0, so only
            // a real error raises this counter.
            if (!deliver_pending_feishu_deliveries(database(), transport)) ++failed;
        });
    // After the joins no thread writes the map any more, so it is read below without the lock.
    for (auto& t : passes) t.join();
    EXPECT_EQ(failed.load(), 0);
    for (const auto& id : ids) {
        // Indexing creates a missing entry as 0, so a row that was never sent fails here just as
        // one sent twice does.
        EXPECT_EQ(sends[id], 1) << id;
        EXPECT_EQ(state_of(id).first, "sent");
    }
}

TEST(DeliveryOutbox, APassHoldsNoConnectionWhileTheChannelAnswers) {
    // The channel may take up to the delivery wait; a connection held over
    // it is one that the executor's own reads and every other writer lack.
    const auto b = active_binding("ou_idle");
    auto first = enqueue(b, "k-idle-1", text_payload("第一条"));
    auto second = enqueue(b, "k-idle-2", text_payload("第二条"));
    ASSERT_TRUE(first && second);
    std::vector<std::size_t> lent;
    auto transport = [&](const FeishuDeliveryRow& row) {
        // Pool size less idle connections is the number lent out at the moment the channel is
        // called. The test holds none itself, so any other value than 0 would come from the pass.
        lent.push_back(database().pool().size() - database().pool().idle_count());
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
    };
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), transport));
    // One reading for each row. The second also shows that the connection used to settle the first
    // row was given back before the next send.
    EXPECT_EQ(lent, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(state_of(first->id).first, "sent");
    EXPECT_EQ(state_of(second->id).first, "sent");
}

// Two ways a row ends without being sent: an unreachable channel leaves it uncertain, and the
// revocation of its binding fails it.
TEST(DeliveryOutbox, RevokedBindingFailsItsRowsAndAnUnreachableChannelLeavesThemUncertain) {
    const auto b = active_binding("ou_c");
    auto row = enqueue(b, "k-1", text_payload("x"));
    ASSERT_TRUE(row);
    // No channel runs: the outcome cannot be known, so the row is not sent again.
    FeishuBot offline(FeishuBotEnv{});
    auto transport = [&](const FeishuDeliveryRow& r) { return offline.deliver_row(r); };
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), transport));
    EXPECT_EQ(state_of(row->id), (std::pair<std::string, std::optional<std::string>>{"uncertain", "delivery_uncertain"}));

    auto later = enqueue(b, "k-2", text_payload("y"));
    ASSERT_TRUE(later);
    // The binding is read again, since the revocation is made against its current revision.
    auto current = load_binding_by_identity(database(), "feishu", "tenant-1", "ou_c");
    ASSERT_TRUE(revoke_binding(database(), current->id, current->binding_revision));
    // No pass has run since the row was enqueued, so it is the revocation itself that failed it.
    EXPECT_EQ(state_of(later->id), (std::pair<std::string, std::optional<std::string>>{"failed", "binding_revoked"}));
}

}  // namespace
}  // namespace qm::feishu_bot

namespace qm::feishu_bot {
namespace {

// A task card for the lawyer's chat: sent, or an update of the card `parent`.
std::string card(const char* op, std::optional<std::string> parent) {
    // Without a parent the field is written as an explicit null. Both branches are made a
    // core::Json because the conditional needs one common type.
    return core::to_json_text(core::Json{{"operation", op},
                                         {"chat_type", "p2p"},
                                         {"receive_id", "ou_lawyer"},
                                         {"parent_delivery_id", parent ? core::Json(*parent) : core::Json(nullptr)},
                                         {"card", {{"state", "running"}, {"stage", "s"}, {"content", "c"}}}});
}

TEST(DeliveryOutbox, AScopedDeliveryIsQueuedOnlyUnderAWritingScopeOfTheCurrentBinding) {
    const auto b = active_binding("ou_lawyer");
    auto writing = create_remote_scope_snapshot(database(), b, AllActiveScope{{"delivery.write"}});
    auto reading = create_remote_scope_snapshot(database(), b, AllActiveScope{{"navigation.read"}});
    ASSERT_TRUE(writing && reading);
    // A fresh key for each run, so the first enqueue cannot meet a row stored earlier.
    const auto key = "scoped:" + core::new_uuid_v4();
    auto row = enqueue_scoped_feishu_delivery(database(), b.id, b.binding_revision, writing->snapshot_id,
                                              "command_prompt", key, text_payload("帮助"));
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(state_of(row->id).first, "pending");
    // The same key and content give the stored row back.
    EXPECT_EQ(enqueue_scoped_feishu_delivery(database(), b.id, b.binding_revision, writing->snapshot_id,
                                             "command_prompt", key, text_payload("帮助"))
                  ->id,
              row->id);
    // Each case changes one thing against the accepted call above, the snapshot or the revision,
    // so the expected error can come only from that change.
    const struct {
        const char* name;
        std::int64_t revision;
        std::string snapshot;
        RemoteBridgeError::Kind kind;
    } refused[] = {
        {"a scope without delivery.write", b.binding_revision, reading->snapshot_id, RemoteBridgeError::Kind::ScopeViolation},
        {"another binding revision", b.binding_revision + 1, writing->snapshot_id, RemoteBridgeError::Kind::BindingInactive},
    };
    for (const auto& c : refused) {
        // A new key for each case keeps the repeated-key rule out of the result.
        auto r = enqueue_scoped_feishu_delivery(database(), b.id, c.revision, c.snapshot, "command_prompt",
                                                "scoped:" + core::new_uuid_v4(), text_payload("帮助"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
}

// One accepted initial card serves as parent; around it each way of breaking the card rules is
// tried once.
TEST(DeliveryOutbox, TaskCardRowsKeepTheCardRules) {
    const auto b = active_binding("ou_lawyer");
    auto put = [&](const char* kind, const std::string& key, const std::string& payload) {
        auto conn = database().acquire();
        EXPECT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
        auto row = enqueue_feishu_delivery(conn->get(), b, kind, key, payload);
        EXPECT_TRUE((*conn)->exec(row ? "COMMIT" : "ROLLBACK"));
        return row;
    };
    auto initial = put("task_card_initial", "k:initial", card("send_card", std::nullopt));
    ASSERT_TRUE(initial);
    // In order: an initial card that is an update, an initial card with a parent, a later card
    // that is a new send, an update naming no parent, and an update whose parent row does not
    // exist.
    const std::pair<const char*, std::string> refused[] = {
        {"task_card_initial", card("update_card", std::nullopt)},
        {"task_card_initial", card("send_card", initial->id)},
        {"task_card_status", card("send_card", std::nullopt)},
        {"task_card_terminal", card("update_card", std::nullopt)},
        {"task_card_terminal", card("update_card", "no-such-row")},
    };
    int n = 0;
    // The keys run from k:0 to k:4, so no payload meets a key already in use and each refusal is
    // about the card itself.
    for (const auto& [kind, payload] : refused)
        EXPECT_EQ(put(kind, "k:" + std::to_string(n++), payload).error().kind, RemoteBridgeError::Kind::InvalidInput) << payload;
    // The counterpart of the last refused case: only the parent id differs, and with the real
    // initial row the update is accepted.
    EXPECT_TRUE(put("task_card_terminal", "k:terminal", card("update_card", initial->id)));
}

// Four uncertain rows differ in attempts, operation and parent, and only one of them meets every
// condition for being sent again.
TEST(DeliveryOutbox, AReconnectSendsAgainOnlyTheCardUpdatesItLost) {
    const auto b = active_binding("ou_lawyer");
    const std::string k = core::new_uuid_v4();
    // Enqueues a row and then writes the state and attempt count straight into it, as if earlier
    // passes had sent it and lost the answer.
    auto put = [&](const char* kind, const std::string& key, const std::string& payload, int attempts) {
        auto row = enqueue(b, k + key, payload, kind);
        EXPECT_TRUE(row) << payload;
        auto conn = database().acquire();
        // The parameters are bound by number, so the id comes first in the call although it stands
        // last in the statement.
        EXPECT_TRUE((*conn)->execute("UPDATE feishu_delivery_outbox SET state = 'uncertain', attempt_count = ?2 WHERE id = ?1",
                                     row->id, attempts));
        return row->id;
    };
    const auto initial = enqueue(b, k + ":initial", card("send_card", std::nullopt), "task_card_initial");
    ASSERT_TRUE(initial);
    // Two attempts are below the limit of three, so this update is replayed; the next row has
    // three already and stays uncertain.
    const auto second_try = put("task_card_terminal", ":a2", card("update_card", initial->id), 2);
    const auto third_try = put("task_card_terminal", ":a3", card("update_card", initial->id), 3);
    // A new card may have reached the chat before its answer was lost, and sending it again could
    // show it twice. An update only changes a card that exists.
    const auto new_card = put("task_card_initial", ":card", card("send_card", std::nullopt), 1);
    // Enqueued as a command prompt because the task card rules would refuse an update without a
    // parent before it could be stored.
    const auto no_parent = put("command_prompt", ":orphan", card("update_card", std::nullopt), 1);
    ASSERT_TRUE(replay_uncertain_card_updates(database(), "2027-01-03T00:00:00+00:00"));
    EXPECT_EQ(state_of(second_try), (std::pair<std::string, std::optional<std::string>>{"pending", "transport_reconnect_replay"}));
    for (const auto& id : {third_try, new_card, no_parent}) EXPECT_EQ(state_of(id).first, "uncertain") << id;
}

// Two passes at once: while one is sending a card, the other must leave the
// card's update for later instead of sending it without the card's receipt.
TEST(DeliveryOutbox, ACardUpdateWaitsForItsCardOnItsWay) {
    const auto b = active_binding("ou_lawyer");
    const std::string k = core::new_uuid_v4();
    const auto initial = enqueue(b, k + ":initial", card("send_card", std::nullopt), "task_card_initial");
    ASSERT_TRUE(initial);
    const auto update = enqueue(b, k + ":terminal", card("update_card", initial->id), "task_card_terminal");
    ASSERT_TRUE(update);
    // As the channel does: an update goes out only on its card's receipt.
    std::mutex mu;
    // Used in both directions: the transport announces that it holds the card, and the main thread
    // later announces that the other pass is over.
    std::condition_variable cv;
    // Both flags are read and written under the mutex. The waits test them, so a notification sent
    // before a wait begins is not lost.
    bool card_taken = false, other_pass_done = false;
    // Holds the card's send open until the second pass has ended, and answers an update as
    // uncertain if its card is not yet settled as sent. A pass that took the update too early
    // would thus show in the row's final state.
    auto transport = [&](const FeishuDeliveryRow& row) {
        if (row.id == initial->id) {
            std::unique_lock lock(mu);
            card_taken = true;
            cv.notify_all();
            // Waiting releases the mutex, which the main thread needs in order to set the flag.
            cv.wait(lock, [&] { return other_pass_done; });
            return TransportAnswer{TransportAnswer::Kind::Sent, "om_card"};
        }
        if (row.id == update->id && state_of(initial->id).first != "sent")
            return TransportAnswer{TransportAnswer::Kind::Uncertain, "parent_delivery_not_sent"};
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.id};
    };
    std::thread first([&] { EXPECT_TRUE(deliver_pending_feishu_deliveries(database(), transport)); });
    {
        std::unique_lock lock(mu);
        // The second pass may start only once the first has claimed the card. Otherwise it could
        // take the card itself and block in the transport on a flag that this same thread has yet
        // to set.
        cv.wait(lock, [&] { return card_taken; });
    }
    // This pass meets the card claimed but unsettled, so it must leave the update alone and
    // return.
    EXPECT_TRUE(deliver_pending_feishu_deliveries(database(), transport));
    EXPECT_EQ(state_of(update->id).first, "pending");
    {
        std::lock_guard lock(mu);
        other_pass_done = true;
    }
    cv.notify_all();
    first.join();
    // The first pass settled the card after its wait and then took the update itself; no third
    // pass was needed.
    EXPECT_EQ(state_of(update->id).first, "sent");
    {
        auto conn = database().acquire();
        auto rows = (*conn)->query("SELECT attempt_count FROM feishu_delivery_outbox WHERE id = ?1", update->id);
        ASSERT_TRUE(rows && *rows->step());
        // Being passed over is no attempt: only the actual send raised the count, from 0 to 1.
        EXPECT_EQ(rows->column_int64(0), 1);
    }

    // A card that failed holds nothing back: its update is tried and ends uncertain.
    const auto failed = enqueue(b, k + ":failed", card("send_card", std::nullopt), "task_card_initial");
    ASSERT_TRUE(failed);
    const auto orphan = enqueue(b, k + ":orphan", card("update_card", failed->id), "task_card_terminal");
    ASSERT_TRUE(orphan);
    {
        auto conn = database().acquire();
        // Failed by hand, so the parent is neither pending nor being sent when the pass looks at
        // the update.
        ASSERT_TRUE((*conn)->execute("UPDATE feishu_delivery_outbox SET state = 'failed' WHERE id = ?1", failed->id));
    }
    auto no_receipt = [&](const FeishuDeliveryRow&) {
        return TransportAnswer{TransportAnswer::Kind::Uncertain, "parent_delivery_not_sent"};
    };
    EXPECT_TRUE(deliver_pending_feishu_deliveries(database(), no_receipt));
    // The transport's answer is what settled it, which shows that the update was handed over and
    // not held back for good.
    EXPECT_EQ(state_of(orphan->id).first, "uncertain");
}

// The grant is checked at delivery and not at enqueue: the ungranted file is accepted into the
// outbox and fails only when the pass reaches it.
TEST(DeliveryOutbox, AFileLeavesOnlyUnderAWriteGrantOfItsRevision) {
    const auto b = active_binding("ou_d");
    const auto who = testing::identity(database());
    const auto case_id = testing::insert_case(database(), who, "张三诉李四借款纠纷");
    // No path is given, since the recording transport never opens a file.
    const std::string file = core::to_json_text(
        core::Json{{"operation", "send_file"}, {"chat_type", "p2p"}, {"receive_id", "ou_d"}, {"file_name", "借条.pdf"}});
    std::vector<std::string> sent;
    auto transport = [&](const FeishuDeliveryRow& row) {
        sent.push_back(row.idempotency_key);
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.idempotency_key};
    };
    // Without a grant: the file is refused, a text still goes out.
    auto refused = enqueue(b, "file-1", file, "send_file");
    auto text = enqueue(b, "text-1", text_payload("x"));
    ASSERT_TRUE(refused && text);
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), transport));
    EXPECT_EQ(state_of(refused->id), (std::pair<std::string, std::optional<std::string>>{"failed", "write_grant_inactive"}));
    // The refused file came first in the queue, yet it never reached the transport and did not
    // hold up the text.
    EXPECT_EQ(sent, (std::vector<std::string>{"text-1"}));
    // Under a confirmed grant the file is handed to the channel.
    testing::grant(database(), b, {case_id});
    // A new key is needed: under file-1 the enqueue would answer the stored row, which has already
    // failed.
    auto granted = enqueue(b, "file-2", file, "send_file");
    ASSERT_TRUE(granted);
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), transport));
    EXPECT_EQ(state_of(granted->id).first, "sent");
    EXPECT_EQ(sent.back(), "file-2");
}

// The desk withdraws the write grant while files wait to leave: they are
// failed for it and never sent; the chat's other messages still go out.
TEST(DeliveryOutbox, ARevokedGrantFailsTheFilesStillToLeave) {
    const auto b = active_binding("ou_r");
    const auto who = testing::identity(database());
    testing::grant(database(), b, {testing::insert_case(database(), who, "张三诉李四借款纠纷")});
    const std::string file = core::to_json_text(
        core::Json{{"operation", "send_file"}, {"chat_type", "p2p"}, {"receive_id", "ou_r"}, {"file_name", "借条.pdf"}});
    auto waiting = enqueue(b, "file-waiting", file, "send_file");
    auto lost = enqueue(b, "file-lost", file, "send_file");
    auto text = enqueue(b, "text-after", text_payload("x"));
    ASSERT_TRUE(waiting && lost && text);
    {
        auto conn = database().acquire();
        // Makes this the file whose answer was lost, so the revocation meets one pending and one
        // uncertain row.
        ASSERT_TRUE((*conn)->execute("UPDATE feishu_delivery_outbox SET state = 'uncertain', attempt_count = 1, "
                                     "last_error_code = 'delivery_uncertain' WHERE id = ?1",
                                     lost->id));
    }
    // Revoked before any pass runs, so the states checked next come from the revocation alone.
    ASSERT_TRUE(revoke_write_grants(database(), b));
    // Both files end with the same code; on the uncertain one it replaces the earlier
    // delivery_uncertain.
    for (const auto& id : {waiting->id, lost->id})
        EXPECT_EQ(state_of(id), (std::pair<std::string, std::optional<std::string>>{"failed", "remote_scope_rejected"}));
    EXPECT_EQ(state_of(text->id).first, "pending");
    std::vector<std::string> sent;
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), [&](const FeishuDeliveryRow& row) {
        sent.push_back(row.idempotency_key);
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_" + row.idempotency_key};
    }));
    // Only the text is left to send; neither failed file is taken up again.
    EXPECT_EQ(sent, (std::vector<std::string>{"text-after"}));
}

// Checks the file rules directly on admit_delivery_file, with no database or channel. What counts
// is where a path really leads, so links are tried in both directions.
TEST(DeliveryOutbox, FilesAreAdmittedOnlyFromInsideTheirRoot) {
    qm::testing::TempDir dir;
    const auto root = dir.path() / "case";
    std::filesystem::create_directories(root / "卷一");
    auto write = [](const std::filesystem::path& p, std::size_t bytes) {
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    };
    write(root / "卷一" / "借条.pdf", 5);
    write(root / "empty.pdf", 0);
    write(dir.path() / "outside.pdf", 5);
    std::filesystem::create_symlink(root / "卷一" / "借条.pdf", root / "link.pdf");
    std::filesystem::create_symlink(dir.path() / "outside.pdf", root / "escape.pdf");
    using K = TransportAnswer::Kind;
    struct Case {
        std::string name, chat_type;
        std::filesystem::path file;
        // Empty when the file must be admitted; otherwise the kind of answer expected.
        std::optional<K> refused;
        std::string code;
    };
    // A broken rule is a final Failed, while a file that is not there is Uncertain, with a code of
    // its own.
    const std::vector<Case> cases = {
        {"inside", "p2p", root / "卷一" / "借条.pdf", std::nullopt, ""},
        {"a link to a file inside", "p2p", root / "link.pdf", std::nullopt, ""},
        {"a group chat", "group", root / "卷一" / "借条.pdf", K::Failed, "delivery_file_rejected"},
        {"a link leading out", "p2p", root / "escape.pdf", K::Failed, "delivery_file_rejected"},
        {"outside", "p2p", dir.path() / "outside.pdf", K::Failed, "delivery_file_rejected"},
        {"empty", "p2p", root / "empty.pdf", K::Failed, "delivery_file_rejected"},
        {"a folder", "p2p", root / "卷一", K::Failed, "delivery_file_rejected"},
        {"missing", "p2p", root / "gone.pdf", K::Uncertain, "delivery_file_unavailable"},
    };
    for (const auto& c : cases) {
        const core::Json payload{{"file_name", "借条.pdf"}, {"file_path", c.file.string()}, {"root_path", root.string()}};
        auto admitted = admit_delivery_file(payload, c.chat_type);
        if (!c.refused) {
            ASSERT_TRUE(admitted) << c.name;
            // The admitted path is the resolved one: the link inside the root comes back as the
            // path of its target, so both admitted cases compare equal to the same file.
            EXPECT_EQ(admitted->second, std::filesystem::canonical(root / "卷一" / "借条.pdf").string()) << c.name;
            continue;
        }
        ASSERT_FALSE(admitted) << c.name;
        EXPECT_EQ(admitted.error().kind, *c.refused) << c.name;
        EXPECT_EQ(admitted.error().text, c.code) << c.name;
    }
    // Neither path leads to a prepared file, yet the answer is about the name: a name of blanks
    // counts as missing and is reported first.
    EXPECT_EQ(admit_delivery_file(core::Json{{"file_name", " "}, {"file_path", "x"}, {"root_path", "y"}}, "p2p").error().text,
              "delivery_file_name_missing");
}

// The whole way for a file: grant, enqueue, checks, upload to the fake server and settlement. The
// file lies directly in the folder named as its root.
TEST(DeliveryOutbox, AnAdmittedFileGoesOutThroughTheChannel) {
    Online online;
    qm::testing::TempDir dir;
    std::ofstream(dir.path() / "借条.pdf", std::ios::binary) << "%PDF-1.4 x";
    const auto b = active_binding("ou_f");
    const auto who = testing::identity(database());
    // Without this grant the pass would fail the row before the bot saw it, as the test of
    // ungranted files shows.
    testing::grant(database(), b, {testing::insert_case(database(), who, "张三诉李四借款纠纷")});
    auto row = enqueue(b, "file-1",
                       core::to_json_text(core::Json{{"operation", "send_file"}, {"chat_type", "p2p"},
                                                     {"receive_id", "ou_f"}, {"file_name", "借条.pdf"},
                                                     {"file_path", (dir.path() / "借条.pdf").string()},
                                                     {"root_path", dir.path().string()}}),
                       "send_file");
    ASSERT_TRUE(row);
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), [&](const FeishuDeliveryRow& r) { return online.bot->deliver_row(r); }));
    EXPECT_EQ(state_of(row->id).first, "sent");
    EXPECT_EQ(online.fake.calls_to("/open-apis/im/v1/files").size(), 1u);
}

// The bot is never started here and the row is built by hand without being stored, so only the
// webhook branch of deliver_row is exercised.
TEST(DeliveryOutbox, AWebhookRowIsPostedWithoutTheChannel) {
    std::vector<std::string> posted;
    bool fail = false;
    FeishuBotEnv env;
    // Captures by reference, so setting fail later changes the answer of the bot already built.
    env.send_webhook = [&](std::string_view text) -> std::expected<void, std::string> {
        if (fail) return std::unexpected(std::string("飞书 Webhook 请求超时（10 秒内未响应），请检查网络或飞书服务状态。"));
        posted.emplace_back(text);
        return {};
    };
    FeishuBot offline(std::move(env));
    FeishuDeliveryRow row;
    row.id = "row-1";
    row.payload = core::to_json_text(core::Json{{"operation", "send_webhook"}, {"text", "今日提醒"}});
    auto sent = offline.deliver_row(row);
    EXPECT_EQ(sent.kind, TransportAnswer::Kind::Sent);
    // The webhook call returns no message id, so the receipt is formed from the row's own id.
    EXPECT_EQ(sent.text, "webhook:row-1");
    EXPECT_EQ(posted, (std::vector<std::string>{"今日提醒"}));
    fail = true;
    // An error such as a timeout does not prove that the text was not posted, so the answer is
    // Uncertain and not Failed.
    EXPECT_EQ(offline.deliver_row(row).kind, TransportAnswer::Kind::Uncertain);
    row.payload = core::to_json_text(core::Json{{"operation", "send_webhook"}});
    // The webhook is still set to fail, but the answer names the missing text: the payload is
    // checked before anything is posted.
    EXPECT_EQ(offline.deliver_row(row).text, "delivery_text_missing");
}

// A real process is killed while its send is under way, and the row is then examined from a
// freshly opened database. It shows that the claim is committed before the transport is called.
TEST(DeliveryOutbox, AKillBetweenClaimAndSettlementLeavesTheRowInFlightAndUnsent) {
    qm::testing::TempDir dir;
    const auto paths = db::testing::fresh_layout(dir);
    // Optional so that the database can be closed before the fork, while the layout paths stay
    // usable.
    std::optional<db::V5Database> opened;
    {
        auto made = db::testing::copy_business_database(paths);
        ASSERT_TRUE(made);
        opened.emplace(std::move(*made));
    }
    auto who = db::ensure_local_identity(opened->pool(), core::new_uuid_v4());
    ASSERT_TRUE(who);
    auto space = resolve_bridge_data_space(*opened, who->principal.installation_id);
    auto pending = create_or_renew_binding(*opened, "feishu", "tenant-1", "ou_k", *space);
    auto b = activate_binding(*opened, pending->id, pending->binding_revision);
    ASSERT_TRUE(b);
    std::string row_id;
    {
        auto conn = opened->acquire();
        ASSERT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
        auto row = enqueue_feishu_delivery(conn->get(), *b, "command_prompt", "k-kill", text_payload("只发一次"));
        ASSERT_TRUE(row);
        ASSERT_TRUE((*conn)->exec("COMMIT"));
        row_id = row->id;
    }
    // SQLite connections must not be carried across a fork, so the parent closes its pool first
    // and each process opens its own.
    opened.reset();  // the child opens the file on its own

    // The child writes one byte once it is inside the transport; that tells the parent the row has
    // been claimed.
    int claimed[2];
    ASSERT_EQ(::pipe(claimed), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // A stand-in for the program: it claims the row and is killed while the send is on its way.
        ::close(claimed[0]);
        auto own = db::open_v5_pool(paths);
        // Leaves with _exit so that the child does not run the exit handlers it inherited from the
        // test program.
        if (!own) ::_exit(2);
        (void)deliver_pending_feishu_deliveries(*own, [&](const FeishuDeliveryRow&) {
            const char c = 'c';
            (void)!::write(claimed[1], &c, 1);
            // Never returns, so the pass in the child cannot reach settlement before the kill.
            for (;;) ::pause();
            return TransportAnswer{};
        });
        ::_exit(3);
    }
    ::close(claimed[1]);
    char c = 0;
    // Blocks until the claim is made. The parent has closed its own write end, so if the child
    // exits early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(claimed[0], &c, 1), 1);
    ::close(claimed[0]);
    // SIGKILL cannot be caught, so nothing in the child gets a chance to tidy up the row.
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    // Waits until the child is gone, and its file locks with it, before the database is opened
    // again.
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);

    // After the restart the row is in flight, and no later pass sends it.
    auto reopened = db::open_v5_pool(paths);
    ASSERT_TRUE(reopened);
    int sends = 0;
    ASSERT_TRUE(deliver_pending_feishu_deliveries(*reopened, [&](const FeishuDeliveryRow&) {
        ++sends;
        return TransportAnswer{TransportAnswer::Kind::Sent, "om_again"};
    }));
    EXPECT_EQ(sends, 0);
    auto conn = reopened->acquire();
    auto q = (*conn)->query("SELECT state, last_error_code FROM feishu_delivery_outbox WHERE id = ?1", row_id);
    ASSERT_TRUE(q && *q->step());
    EXPECT_EQ(q->column_text(0), "uncertain");
    // The code tells the two kinds of uncertain row apart: this one was claimed and never settled,
    // while delivery_uncertain is recorded when a send ends without a known outcome.
    EXPECT_EQ(q->column_optional_text(1), "delivery_in_flight");
}

// The bot waits 300 ms but the fake holds its reply for 1500 ms, so the pass must settle the row
// without knowing that the message arrived.
TEST(DeliveryOutbox, AReplySlowerThanTheWaitLeavesTheRowUncertainAndUnsentAgain) {
    Online online(std::chrono::milliseconds(300));
    const auto b = active_binding("ou_s");
    auto row = enqueue(b, "k-slow", text_payload("慢回执"));
    ASSERT_TRUE(row);
    online.fake.delay_next_send(std::chrono::milliseconds(1500));
    auto transport = [&](const FeishuDeliveryRow& r) { return online.bot->deliver_row(r); };
    ASSERT_TRUE(deliver_pending_feishu_deliveries(database(), transport));
    EXPECT_EQ(state_of(row->id), (std::pair<std::string, std::optional<std::string>>{"uncertain", "delivery_uncertain"}));
    // Run while the reply is still being held back: an uncertain row is not pending, so the pass
    // finds nothing to do.
    EXPECT_EQ(*deliver_pending_feishu_deliveries(database(), transport), 0);
    // The late answer changes nothing: one message reached Feishu, the row stays uncertain.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pass gave up after about 300 ms and the sleep adds 1500 ms, some 1800 ms in all, so the
    // reply held for 1500 ms was due before this check.
    EXPECT_EQ(online.fake.calls_to("/open-apis/im/v1/messages").size(), 1u);
    EXPECT_EQ(state_of(row->id).first, "uncertain");
}

}  // namespace
}  // namespace qm::feishu_bot
