/*
 * Checks that one chat message reserves one remote task with its first card, that a repeat returns
 * the same pair, and that refused messages leave the tables as they were. Desk prepares a bound
 * sender, a case, a write grant and an issued workspace reference, then passes messages to
 * reserve_governed_event. Its row counts, joined into one text by written(), let a test compare
 * the tables before and after a call. Two messages in the same chat need finish_tasks() between
 * them, because a waiting task makes the chat busy.
 */
#include "channels/feishu_bot/governed_reservation.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/core/time.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_task_command.h"

namespace qm::feishu_bot {
namespace {

using BK = RemoteBridgeError::Kind;

// A bound lawyer with a confirmed grant and a reference to the mobile
// assistant workspace.
struct Desk {
    db::V5Database& database = db::testing::shared_business_database();
    db::LocalIdentity who = testing::identity(database);
    RemoteChannelBinding binding = testing::active_binding(database, "ou_lawyer");
    std::string case_id = testing::insert_case(database, who, "张三诉李四借款纠纷");
    ActiveWriteGrant grant = testing::grant(database, binding, {case_id});
    std::string workspace_id = *find_mobile_assistant_workspace(database, binding.data_space_id).value();
    // Members are initialised in declaration order, so this lambda may use the database, binding,
    // grant and workspace id above it. Moving it higher would read them before they exist.
    std::string workspace_ref = [&] {
        auto ref = issue_remote_opaque_reference(database, binding, grant.scope_snapshot_id, "workspace", workspace_id,
                                                 core::Json{{"case_id", nullptr}});
        EXPECT_TRUE(ref) << ref.error().text();
        return *ref;
    }();

    GovernedMessage message(std::string event, std::string text, std::string chat = "oc_chat1",
                            std::string sender = "ou_lawyer") const {
        return {binding.id, std::move(event), std::move(chat), std::move(sender), std::move(text)};
    }
    BindingResult<GovernedReservation> reserve(const GovernedMessage& m,
                                               const core::Clock& clock = core::system_clock_instance()) {
        return reserve_governed_event(database, m, clock);
    }
    std::int64_t count(const std::string& table) {
        auto conn = database.acquire();
        auto q = (*conn)->query("SELECT COUNT(*) FROM " + table);
        EXPECT_TRUE(q && *q->step());
        return q->column_int64(0);
    }
    std::string text(const std::string& sql) {
        auto conn = database.acquire();
        auto q = (*conn)->query(sql);
        EXPECT_TRUE(q && *q->step()) << sql;
        return q->column_optional_text(0).value_or("<null>");
    }
    // Ends every task by direct SQL, without a worker, so that the chat stops being busy and its
    // next message can be reserved.
    void finish_tasks() {
        auto conn = database.acquire();
        ASSERT_TRUE((*conn)->exec("UPDATE remote_task_queue SET state = 'completed', terminal_at = updated_at"));
    }
    // Ledger, tasks, cards, ties and workbench conversations, as one text.
    std::string written() {
        // One text such as "1/1/1/1/3" shows at once which table gained or lost a row. It compares
        // counts, so a row changed in place does not show.
        return std::to_string(count("remote_event_ledger")) + "/" + std::to_string(count("remote_task_queue")) + "/" +
               std::to_string(count("feishu_delivery_outbox")) + "/" +
               std::to_string(count("remote_transport_conversations")) + "/" +
               std::to_string(count("workbench_conversations"));
    }
};

TEST(GovernedReservation, OpensAConversationOnceAndReplaysTheSameTaskAndCard) {
    Desk d;
    const auto m = d.message("ev-open", "新建对话 " + d.workspace_ref);
    auto first = d.reserve(m);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->task.task_kind, "create_conversation");
    EXPECT_EQ(first->task.state, "queued");
    EXPECT_EQ(first->task.approval_state, "not_required");
    EXPECT_EQ(first->initial_card.delivery_kind, "task_card_initial");
    // The key is built from the binding and the event id, not from a random value, which ties the
    // card to its message.
    EXPECT_EQ(first->initial_card.idempotency_key, "feishu:" + d.binding.id + ":ev-open:governed:initial");
    EXPECT_EQ(first->initial_card.remote_task_id, first->task.id);
    const auto card = core::parse_json(first->initial_card.payload);
    ASSERT_TRUE(card);
    EXPECT_EQ((*card)["receive_id"], "ou_lawyer");
    EXPECT_EQ((*card)["card"]["state"], "queued");
    EXPECT_EQ((*card)["card"]["elapsed_seconds"], 0);
    EXPECT_EQ((*card)["card"]["content"], "请求已持久化，等待本机执行");

    const auto command = decode_remote_task_command(first->task.command_payload_json);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->reference, d.workspace_ref);
    EXPECT_EQ(command->text, "oc_chat1");
    // The hash is taken over the stored JSON text itself, so a payload serialised in another
    // member order would no longer match.
    EXPECT_EQ(first->task.payload_hash, core::sha256_hex(first->task.command_payload_json));
    EXPECT_EQ(d.text("SELECT title FROM workbench_conversations c JOIN remote_transport_conversations m "
                     "ON m.workbench_conversation_id = c.id"),
              "远程对话");
    EXPECT_EQ(d.text("SELECT state || ':' || command_digest FROM remote_event_ledger"),
              "processed:" + first->task.payload_hash);

    // The replay must give back the same ids and also add no row, hence the counts before and
    // after.
    const std::string before = d.written();
    auto again = d.reserve(m);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->task.id, first->task.id);
    EXPECT_EQ(again->initial_card.id, first->initial_card.id);
    EXPECT_EQ(d.written(), before);
}

TEST(GovernedReservation, TwoDeliveriesAtOnceReserveOnce) {
    Desk d;
    const auto m = d.message("ev-open", "新建对话 " + d.workspace_ref);
    // BindingResult has to hold something before the threads run; starting both as errors means a
    // reservation that did not assign its result fails the test.
    BindingResult<GovernedReservation> a = std::unexpected(RemoteBridgeError{}), b = std::unexpected(RemoteBridgeError{});
    std::thread other([&] { b = d.reserve(m); });
    a = d.reserve(m);
    other.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(a->task.id, b->task.id);
    EXPECT_EQ(a->initial_card.id, b->initial_card.id);
    // Just the first four counts are pinned; the number of workbench conversations after the last
    // slash is left open.
    EXPECT_TRUE(d.written().starts_with("1/1/1/1/")) << d.written();  // ledger, task, card, tie
}

// The first reservation is deliberately left queued: it ties oc_chat1 and keeps it busy, which
// several of the cases below depend on.
TEST(GovernedReservation, RefusalsWriteNothing) {
    Desk d;
    ASSERT_TRUE(d.reserve(d.message("ev-open", "新建对话 " + d.workspace_ref)));
    const std::string before = d.written();
    // The first two cases reuse ev-open with another text or another chat, so they conflict with
    // the stored event instead of replaying it. The ev-3 case tries to open oc_chat1 a second
    // time, and ev-4 meets the task still waiting there.
    const struct {
        GovernedMessage message;
        BK kind;
    } cases[] = {
        {d.message("ev-open", "帮我看看证据"), BK::RevisionConflict},
        {d.message("ev-open", "新建对话 " + d.workspace_ref, "oc_other"), BK::RevisionConflict},
        {d.message("ev-2", "帮我看看证据", "oc_chat1", "ou_someone_else"), BK::BindingInactive},
        {d.message("ev-3", "新建对话 " + d.workspace_ref), BK::ScopeViolation},
        {d.message("ev-4", "帮我看看证据"), BK::ConversationBusy},
        {d.message("ev-5", "帮我看看证据", "oc_untied"), BK::InvalidInput},
        {d.message("ev-6", "   "), BK::InvalidInput},
        {d.message(std::string(257, 'e'), "帮我看看证据"), BK::InvalidInput},
        {d.message("ev-7", "帮我看看证据", " "), BK::InvalidInput},
        {d.message("ev-8", "新建对话 rbr_" + std::string(64, '0'), "oc_chat2"), BK::ReferenceInvalid},
    };
    // The counts are compared after each case, so a refusal that wrote something is reported with
    // its own message.
    for (const auto& c : cases) {
        auto r = d.reserve(c.message);
        ASSERT_FALSE(r) << c.message.event_id << " " << c.message.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.message.event_id << " " << c.message.text << " " << r.error().text();
        EXPECT_EQ(d.written(), before) << c.message.text;
    }
}

// Reading a document or a run's result from the phone needs only the read
// capability; the worker and the restart's reconcile both ask this table.
TEST(GovernedReservation, EachTaskKindNeedsItsOneCapability) {
    const std::pair<const char*, const char*> kinds[] = {
        {"create_conversation", "conversation.map"},   {"continue_conversation", "conversation.message"},
        {"send_message", "conversation.message"},      {"run_governed_skill", "skill.run"},
        {"create_document", "document.write"},         {"save_document_version", "document.write"},
        {"view_document_version", "document.read"},    {"view_final_result", "document.read"},
        {"query_run_progress", "run.progress"},        {"answer_ask_user", "ask_user.answer"},
        {"approve_restricted_action", "restricted.approve"}, {"cancel_run", "run.control"},
    };
    for (const auto& [kind, capability] : kinds) EXPECT_EQ(required_capability(kind), capability) << kind;
}

TEST(GovernedReservation, TasksOfOneChatWithinOneTickAreOneNanosecondApart) {
    Desk d;
    // The clock is never advanced, so both reservations see the same instant and any difference in
    // created_at comes from the reservation itself.
    core::ManualClock clock(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    auto opened = d.reserve(d.message("ev-open", "新建对话 " + d.workspace_ref), clock);
    ASSERT_TRUE(opened) << opened.error().text();
    // Without this the opening task would still be queued and the next message would be refused as
    // ConversationBusy.
    d.finish_tasks();
    auto asked = d.reserve(d.message("ev-ask", "帮我看看证据"), clock);
    ASSERT_TRUE(asked) << asked.error().text();
    const auto a = core::parse_rfc3339(opened->task.created_at), b = core::parse_rfc3339(asked->task.created_at);
    ASSERT_TRUE(a && b);
    // The worker reads the queue by created_at and then id; the extra nanosecond keeps a chat's
    // messages in the order they came, whatever their ids are.
    EXPECT_EQ(*b - *a, std::chrono::nanoseconds(1));
    EXPECT_TRUE(asked->task.created_at.ends_with("Z"));
    // Nine fraction digits and a final Z give 30 characters. With a fixed width, comparing the
    // texts gives the same order as comparing the times.
    EXPECT_EQ(asked->task.created_at.size(), std::string("2026-01-01T00:00:00.000000000Z").size());

    const auto command = decode_remote_task_command(asked->task.command_payload_json);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind, RemoteTaskKind::SendMessage);
    EXPECT_EQ(command->expected, 1);
    EXPECT_EQ(command->text, "帮我看看证据");
    // The sender typed no reference, so this one was put into the command by the reservation.
    EXPECT_TRUE(command->reference.starts_with("rbr_"));
    EXPECT_EQ(asked->task.mapping_id, opened->task.mapping_id);

    // While that question waits, the next one is refused.
    auto busy = d.reserve(d.message("ev-ask-2", "再看看"), clock);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, BK::ConversationBusy);
}

}  // namespace
}  // namespace qm::feishu_bot
