/*
 * Exercises the life of a memory candidate through the public functions, checking both the
 * returned JSON or error text and the rows left in the database. MemoryTest supplies the database
 * and the helpers that insert memories and candidates and read single values back. The resolution
 * test is one long story: later steps rely on the state left by earlier ones, so its order
 * matters. Two tests race threads against each other to show that one resolution, or one reminder
 * claim, wins. The date test changes the process time zone and puts it back.
 */
#include "models/assistant_memory/candidates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "models/assistant_memory/assistant_memory_test_support.h"

namespace qm::assistant_memory {
namespace {

using testing::MemoryTest;

// Lets a test name just the optional fields it cares about; the rest stay unset in the input.
class Candidates : public MemoryTest {
protected:
    // `extra`: the optional keys by their JSON names.
    MemoryResult<core::Json> resolve(const std::string& id, const std::string& action,
                                     const std::map<std::string, std::string>& extra = {}) {
        ResolveAssistantMemoryCandidateInput in;
        in.id = id;
        in.action = action;
        // A missing key gives nullopt while a blank value is passed on as it is, so a test can
        // tell "not given" from "given but blank".
        auto take = [&](const char* key) -> std::optional<std::string> {
            auto it = extra.find(key);
            return it == extra.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        in.content = take("content");
        in.category = take("category");
        in.applies_to = take("appliesTo");
        in.old_applies_to = take("oldAppliesTo");
        in.new_applies_to = take("newAppliesTo");
        return resolve_assistant_memory_candidate(database(), in);
    }
};

TEST_F(Candidates, TheFourActionsAndTheirRefusals) {
    const std::string existing = memory("起诉状称“原告”", "terminology");
    // reject
    const std::string rejected = candidate("不要写套话");
    auto r = resolve(rejected, "reject");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // The first call took the candidate out of pending, so even the same action is refused the
    // second time. An id that was never stored gets a different message.
    EXPECT_EQ(resolve(rejected, "reject").error(), "这条候选已经处理，请刷新后查看");
    EXPECT_EQ(resolve("none", "accept").error(), "AI 记忆候选不存在");

    // accept, with the lawyer's wording and applies-to
    const std::string accepted = candidate("结论放前面", "needs_review", existing, "expand");
    // This candidate was stored as needs_review, so accepting it without a category is refused and
    // it stays open for the calls below.
    EXPECT_EQ(resolve(accepted, "accept").error(), "请先为候选选择正确分类");
    // Actions are matched with their case. The category is supplied here so that the action is the
    // one thing wrong.
    EXPECT_EQ(resolve(accepted, "Accept", {{"category", "writing"}}).error(), "未知的候选处理方式");
    auto a = resolve(accepted, "accept", {{"content", "结论一律放在开头"}, {"category", "writing"}, {"appliesTo", "起草"}});
    ASSERT_TRUE(a) << a.error();
    // The applies-to text becomes part of the memory's content, on a line of its own after the
    // lawyer's wording.
    EXPECT_EQ((*a)["content"], "结论一律放在开头\n适用范围：起草");
    EXPECT_EQ((*a)["source"], "assistant_suggested");
    EXPECT_EQ((*a)["scope"], "global");
    // The candidate targets this memory with the reason "expand", yet a plain accept leaves the
    // target active; replacing it takes the separate action tested below.
    EXPECT_EQ(text("SELECT status FROM assistant_memories WHERE id = " + q(existing)), "active");
    EXPECT_EQ(text("SELECT accepted_memory_id FROM assistant_memory_candidates WHERE id = " + q(accepted)),
              (*a)["id"].get<std::string>());

    // replace
    const std::string no_target = candidate("称“贵方”", "terminology");
    EXPECT_EQ(resolve(no_target, "replace").error(), "这条候选没有可替代的现有记忆");
    EXPECT_EQ(resolve(no_target, "keep_both", {{"oldAppliesTo", "a"}, {"newAppliesTo", "b"}})
                  .error(),
              "这条候选没有需要并排保留的现有记忆");
    const std::string replacing = candidate("起诉状称“起诉人”", "terminology", existing, "overturn");
    auto rep = resolve(replacing, "replace");
    ASSERT_TRUE(rep) << rep.error();
    EXPECT_EQ((*rep)["supersedesId"], existing);
    // The reason stored on the candidate is carried over to the new memory.
    EXPECT_EQ((*rep)["supersedeReason"], "overturn");
    EXPECT_EQ(text("SELECT status FROM assistant_memories WHERE id = " + q(existing)), "superseded");
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_supersession_history WHERE action = 'replace' AND "
                    "predecessor_memory_id = " + q(existing)),
              1);
    // Its target was superseded by the replacement just above, so the candidate points at a memory
    // that is no longer active. The refusal must leave the candidate pending, which the status
    // check confirms.
    const std::string stale = candidate("又一条", "terminology", existing, "narrow");
    EXPECT_EQ(resolve(stale, "replace").error(), "原记忆已变化，请刷新后再确认");
    EXPECT_EQ(text("SELECT status FROM assistant_memory_candidates WHERE id = " + q(stale)), "pending");

    // keep both
    const std::string other = memory("段落不超过五行", "writing");
    const std::string both = candidate("段落可以长一些", "writing", other, "narrow");
    // Both applies-to values are unusable in this call, one blank and one absent, and the error
    // names the existing memory's first. The next call fills that one in and so reaches the check
    // for the new memory.
    EXPECT_EQ(resolve(both, "keep_both", {{"oldAppliesTo", "  "}}).error(), "请写清现有记忆的适用范围");
    EXPECT_EQ(resolve(both, "keep_both", {{"oldAppliesTo", "起草"}}).error(), "请写清新记忆的适用范围");
    auto kb = resolve(both, "keep_both", {{"oldAppliesTo", "起草"}, {"newAppliesTo", "分析"}});
    ASSERT_TRUE(kb) << kb.error();
    EXPECT_EQ((*kb)["content"], "段落可以长一些\n适用范围：分析");
    EXPECT_TRUE((*kb)["supersedesId"].is_null());
    // Narrowing the existing memory changes two columns: the applies-to line is added to its
    // content and the bare value goes into applies_to.
    EXPECT_EQ(text("SELECT content || '|' || applies_to FROM assistant_memories WHERE id = " + q(other)),
              "段落不超过五行\n适用范围：起草|起草");
}

TEST_F(Candidates, TwoConcurrentResolutionsOneWins) {
    // Even rounds race accept against accept, odd rounds accept against reject, so the winner may
    // be either action.
    for (int round = 0; round < 4; ++round) {
        const std::string id = candidate("称对方为“贵方” " + std::to_string(round), "terminology");
        std::atomic<int> wins = 0;
        // Each thread writes just its own slot, and the slots are read after the joins, so no lock
        // is needed.
        std::vector<std::string> losses(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                auto r = resolve(id, t == 0 ? "accept" : (round % 2 ? "reject" : "accept"));
                if (r) ++wins;
                else losses[t] = r.error();
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1);
        for (const auto& l : losses)
            if (!l.empty()) EXPECT_EQ(l, "这条候选已经处理，请刷新后查看");
        // The content ends with the round number, so the pattern finds this round's memory alone.
        // The count must agree with the winner: one memory after an accept, none after a reject.
        const auto memories = count("SELECT COUNT(*) FROM assistant_memories WHERE content LIKE '%" +
                                    std::to_string(round) + "'");
        const auto status = text("SELECT status FROM assistant_memory_candidates WHERE id = " + q(id));
        EXPECT_EQ(memories, status == "accepted" ? 1 : 0);
    }
}

TEST_F(Candidates, ListingIsNewestFirstWithTargetsAndLabels) {
    // A disabled target must still be shown with its candidate.
    const std::string target = memory("旧", "writing", "disabled");
    // Explicit creation times a day apart fix the expected order whatever the clock does during
    // the test.
    const std::string older = candidate("甲", "writing", std::nullopt, std::nullopt, "2026-01-01T00:00:00+00:00");
    const std::string newer = candidate("乙", "writing", target, "expand", "2026-01-02T00:00:00+00:00");
    auto list = list_assistant_memory_candidates(database());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], newer);
    EXPECT_EQ((*list)[0]["targetMemory"]["status"], "disabled");
    EXPECT_EQ((*list)[1]["id"], older);
    EXPECT_TRUE((*list)[1]["targetMemory"].is_null());
    EXPECT_EQ((*list)[1]["sourceConversationLabel"], "来源对话");
}

TEST_F(Candidates, TheReminderShowsOncePerLocalDate) {
    auto none = claim_assistant_memory_candidate_reminder(database(), "2026-03-01");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->show);
    EXPECT_EQ(none->pending_count, 0);
    // A claim made while nothing is pending leaves no row, so it does not use up the day: the
    // first claim after the two inserts has the same date and still shows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_candidate_reminders"), 0);
    candidate("一");
    candidate("二");
    const auto first = claim_assistant_memory_candidate_reminder(database(), "2026-03-01");
    const auto second = claim_assistant_memory_candidate_reminder(database(), "2026-03-01");
    const auto next_day = claim_assistant_memory_candidate_reminder(database(), "2026-03-02");
    ASSERT_TRUE(first && second && next_day);
    EXPECT_TRUE(first->show);
    EXPECT_FALSE(second->show);
    EXPECT_TRUE(next_day->show);
    // A claim that does not show still reports how many candidates wait.
    EXPECT_EQ(second->pending_count, 2);
    // Concurrent claims of a new date: exactly one shows.
    std::atomic<int> shown = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto c = claim_assistant_memory_candidate_reminder(database(), "2026-03-03");
            // A failed claim counts as not shown, so the total of one also requires that some
            // claim succeeded.
            if (c && c->show) ++shown;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shown.load(), 1);
}

TEST(ReminderDate, IsTheProcessLocalDate) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string keep = saved ? saved : "";
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library read TZ again; needed after each change of the variable.
    tzset();
    // 2026-03-01 17:30 UTC is already 2 March in Shanghai.
    const auto t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(17) +
                   std::chrono::minutes(30);
    // Shanghai is eight hours ahead of UTC, so 17:30 on 1 March is 01:30 on 2 March there.
    EXPECT_EQ(local_reminder_date(t), "2026-03-02");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(local_reminder_date(t), "2026-03-01");
    // An unset TZ is restored by unsetting it, since an empty value is not the same as none.
    if (saved) setenv("TZ", keep.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace qm::assistant_memory
