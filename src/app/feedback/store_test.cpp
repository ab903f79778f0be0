#include "app/feedback/store.h"

#include <gtest/gtest.h>

#include "foundation/db/business_db_test_support.h"
#include "app/feedback/feedback_test_support.h"

namespace qm::feedback {
namespace {

using testing::kInstallation;

db::V5Database& database() { return db::testing::shared_business_database(); }

LocalFeedbackTicket ticket(std::string id, std::string updated, std::vector<LocalFeedbackMessage> messages = {}) {
    LocalFeedbackTicket t;
    t.id = std::move(id);
    t.installation_id = std::string(kInstallation);
    t.description_preview = "预览";
    t.status = "open";
    t.created_at = "2030-01-01T00:00:00+00:00";
    t.updated_at = std::move(updated);
    t.messages = std::move(messages);
    return t;
}

LocalFeedbackMessage reply(std::string id, std::string ticket_id, std::string at, FeedbackSender s = FeedbackSender::Author) {
    return {std::move(id), std::move(ticket_id), s, "回复", std::move(at), {}};
}

std::uint32_t unread() { return *count_local_unread_replies(database(), kInstallation); }

TEST(FeedbackStore, ListsShownTicketsNewestFirstWithConversations) {
    EXPECT_TRUE(load_local_feedback_tickets(database(), kInstallation)->empty());
    ASSERT_TRUE(save_local_feedback_ticket(database(), ticket("a", "2030-01-02T00:00:00+00:00")));
    ASSERT_TRUE(save_local_feedback_ticket(
        database(), ticket("b", "2030-01-02T00:00:00+00:00",
                           {reply("m2", "b", "2030-01-01T01:00:00+00:00"), reply("m1", "b", "2030-01-01T01:00:00+00:00")})));
    auto other = ticket("c", "2030-01-09T00:00:00+00:00");
    other.installation_id = "another-installation";
    ASSERT_TRUE(save_local_feedback_ticket(database(), other));

    auto list = load_local_feedback_tickets(database(), kInstallation);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "b");  // equal updated_at: id descending
    EXPECT_EQ((*list)[1].id, "a");
    ASSERT_EQ((*list)[0].messages.size(), 2u);
    EXPECT_EQ((*list)[0].messages[0].id, "m1");  // equal created_at: id ascending
    const auto json = tickets_to_json(*list);
    EXPECT_TRUE(json[1]["last_error"].is_null());
    EXPECT_TRUE(json[1]["messages"].is_array() && json[1]["messages"].empty());
    EXPECT_FALSE(json[0].contains("dismissed_at"));
}

TEST(FeedbackStore, ListingRedactsAgainAndFailsWholeOnABadRow) {
    ASSERT_TRUE(save_local_feedback_ticket(database(), ticket("a", "2030-01-02T00:00:00+00:00")));
    db::testing::exec_unguarded(database(), "",
                                "UPDATE feedback_tickets SET description_preview = 'key sk-abcdefghijklmnopqrstuvwx0123' WHERE id = 'a'");
    auto list = load_local_feedback_tickets(database(), kInstallation);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].description_preview.find("sk-abcdefghijklmnopqrstuvwx0123"), std::string::npos);

    db::testing::exec_unguarded(database(), "",
                                "INSERT INTO feedback_thread_messages (id, ticket_id, sender, body, created_at, attachments) "
                                "VALUES ('x', 'a', 'author', 'b', '2030', '[{\"kind\":\"screenshot\",\"filename\":\"反馈截图 1.png\","
                                "\"mime_type\":\"image/png\",\"storage_path\":\"a/messages/x/1.png\",\"size_bytes\":1}]')");
    auto failed = load_local_feedback_tickets(database(), kInstallation);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "作者回复不允许带附件");
}

TEST(FeedbackStore, DismissHidesOnceAndANewerReplyReopens) {
    ASSERT_TRUE(save_local_feedback_ticket(database(), ticket("a", "2030-01-02T00:00:00+00:00",
                                                              {reply("r1", "a", "2000-01-01T00:00:00+00:00")})));
    EXPECT_EQ(unread(), 1u);
    auto after = dismiss_local_feedback_ticket(database(), kInstallation, "a");
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(unread(), 0u);  // a closed ticket's replies are not counted
    auto again = dismiss_local_feedback_ticket(database(), kInstallation, "a");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "找不到这条反馈工单,或它已经关闭");
    EXPECT_EQ(dismiss_local_feedback_ticket(database(), "another-installation", "a").error(),
              "找不到这条反馈工单,或它已经关闭");

    // A user message, or an old reply, does not reopen it.
    ASSERT_TRUE(save_local_feedback_ticket(
        database(), ticket("a", "2030-01-03T00:00:00+00:00", {reply("u1", "a", "2999-01-01T00:00:00+00:00", FeedbackSender::User)})));
    EXPECT_TRUE(load_local_feedback_tickets(database(), kInstallation)->empty());
    ASSERT_TRUE(save_local_feedback_ticket(
        database(), ticket("a", "2030-01-03T00:00:00+00:00", {reply("r2", "a", "2999-01-01T00:00:00+00:00")})));
    EXPECT_EQ(load_local_feedback_tickets(database(), kInstallation)->size(), 1u);
}

TEST(FeedbackStore, SeenWatermarkOnlyMovesForward) {
    ASSERT_TRUE(save_local_feedback_ticket(
        database(), ticket("a", "2030-01-02T00:00:00+00:00",
                           {reply("r1", "a", "2030-01-01T01:00:00+00:00"), reply("r2", "a", "2030-01-01T02:00:00+00:00"),
                            reply("u1", "a", "2030-01-01T03:00:00+00:00", FeedbackSender::User)})));
    EXPECT_EQ(unread(), 2u);  // user messages never count
    auto marked = mark_local_feedback_tickets_seen(database(), kInstallation,
                                                   {{"a", "2030-01-01T02:00:00+00:00"}, {"missing", "2031"}});
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, 0u);
    // An older time and a blank one change nothing.
    EXPECT_EQ(*mark_local_feedback_tickets_seen(database(), kInstallation, {{"a", "2030-01-01T00:00:00+00:00"}, {"a", "   "}}), 0u);
    ASSERT_TRUE(save_local_feedback_ticket(
        database(), ticket("a", "2030-01-02T00:00:00+00:00", {reply("r3", "a", "2030-01-01T04:00:00+00:00")})));
    EXPECT_EQ(*mark_local_feedback_tickets_seen(database(), kInstallation, {}), 1u);
}

TEST(FeedbackStore, SaveKeepsCreationAndRollsBackOnAConstraint) {
    auto t = ticket("a", "2030-01-02T00:00:00+00:00");
    ASSERT_TRUE(save_local_feedback_ticket(database(), t));
    t.created_at = "2031-01-01T00:00:00+00:00";
    t.status = "closed";
    t.last_error = "上传反馈记录失败:Supabase HTTP 500 body=redacted";
    ASSERT_TRUE(save_local_feedback_ticket(database(), t));
    auto list = load_local_feedback_tickets(database(), kInstallation);
    EXPECT_EQ((*list)[0].created_at, "2030-01-01T00:00:00+00:00");
    EXPECT_EQ((*list)[0].status, "closed");
    EXPECT_EQ((*list)[0].last_error, "反馈操作失败:HTTP 500 code=runtime_failure");

    auto bad = ticket("a", "2030-01-05T00:00:00+00:00", {reply("r", "a", "2030")});
    bad.messages[0].body.clear();  // breaks the body length check
    auto saved = save_local_feedback_ticket(database(), bad);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("保存本地反馈消息失败:")) << saved.error();
    EXPECT_EQ((*load_local_feedback_tickets(database(), kInstallation))[0].updated_at, "2030-01-02T00:00:00+00:00");
}

}  // namespace
}  // namespace qm::feedback
