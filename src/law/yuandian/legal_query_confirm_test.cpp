/*
 * Exercises the get and approve commands of the confirmation card from the payload down to the
 * store. Each test puts a waiting request straight into the store under its lock, then sends JSON
 * arguments through the command table and checks the answer. What an answer does not show is read
 * back from the store, and one check reads the recent log lines. Time comes from a manual clock,
 * so expiry and decision times are exact and no test sleeps.
 */
#include "law/yuandian/legal_query_confirm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "foundation/base/diagnostic_log.h"

namespace qm::yuandian {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

using namespace std::chrono_literals;

class LegalQueryConfirm : public ::testing::Test {
protected:
    // The store keeps a pointer to clock_, so clock_ has to stay declared before the members that
    // share the store: it is then built first and destroyed last.
    LegalQueryConfirm() : table_(&queue()), store_(std::make_shared<YuandianPendingApprovals>(&clock_)) {
        register_legal_query_confirm_commands(table_);
        state_.manage(store_);
    }
    // One queue serves all tests of the process; being static, it outlives the table of each
    // fixture that holds its address.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // Fills an entry without going through record_blocked_call. The run id is derived from the
    // pending id ("p1" gives "run-p1"), two blocked calls are claimed while the list of calls
    // stays empty, and the entry expires 600 seconds from the clock's present time.
    void wait(const std::string& session, const std::string& pending, std::uint64_t credits = 15) {
        auto locked = store_->lock();
        auto& entry = locked.entries[session];
        entry.waiting = PendingYuandianConfirmation{pending, "run-" + pending, "ws-1", credits, 2};
        entry.expires_at = clock_.now() + 600s;
    }
    CommandAnswer approve(const std::string& session, const std::string& pending, const std::string& decision) {
        return call("approve_workbench_yuandian_v5",
                    {{"sessionId", session}, {"pendingId", pending}, {"decision", decision}});
    }
    // Returns a copy made under the lock. An unknown session and a session without a decision both
    // give an empty optional.
    std::optional<YuandianRecordedDecision> decision_of(const std::string& session) {
        auto locked = store_->lock();
        auto it = locked.entries.find(session);
        return it == locked.entries.end() ? std::nullopt : it->second.decision;
    }

    core::ManualClock clock_;
    CommandTable table_;
    ManagedState state_;
    std::shared_ptr<YuandianPendingApprovals> store_;
};

TEST_F(LegalQueryConfirm, PendingRequestIsAnsweredWithItsKeysInOrderAndNullWhenNone) {
    EXPECT_TRUE(call("get_workbench_yuandian_pending_v5", {{"sessionId", "s1"}}).json()->is_null());
    wait("s1", "p1");
    const CommandAnswer a = call("get_workbench_yuandian_pending_v5", {{"sessionId", "s1"}});
    ASSERT_TRUE(a.ok());
    // Comparing the raw text rather than parsed JSON is what checks the key order.
    EXPECT_EQ(a.body(),
              R"({"pendingId":"p1","runId":"run-p1","workspaceId":"ws-1","estimatedCredits":15,"blockedCalls":2})");
    ASSERT_TRUE(approve("s1", "p1", "session").ok());
    EXPECT_TRUE(call("get_workbench_yuandian_pending_v5", {{"sessionId", "s1"}}).json()->is_null());
}

TEST_F(LegalQueryConfirm, DecisionWordsAreExactAndTheRequestIsLeftAloneOnARefusal) {
    wait("s1", "p1");
    // The last word carries a trailing space, which must not be trimmed into a valid decision.
    for (const char* word : {"Once", "", "ONCE", "decline "}) {
        const CommandAnswer a = approve("s1", "p1", word);
        ASSERT_FALSE(a.ok()) << word;
        EXPECT_EQ(a.error()->text(), kUnknownConfirmOption);
    }
    EXPECT_TRUE(get_workbench_yuandian_pending(*store_, "s1").has_value());
}

TEST_F(LegalQueryConfirm, EachDecisionAnswersItsTextRecordsTheRunAndConsumesTheCard) {
    struct Case {
        const char* word;
        const char* text_start;
        bool records_run;
    };
    // The empty text for decline matches any string in starts_with, so the branch below checks
    // separately that its answer is really empty.
    for (const Case& c : {Case{"once", "已确认可以查询元典。请补查", true},
                          Case{"session", "已确认本次对话都可以查询元典。请补查", false},
                          Case{"decline", "", true}}) {
        // A session per word lets all three rounds reuse "p1" without seeing one another's
        // decision.
        const std::string session = std::string("s-") + c.word;
        wait(session, "p1", 50);
        const CommandAnswer first = approve(session, "p1", c.word);
        ASSERT_TRUE(first.ok()) << c.word;
        const std::string text = first.json()->at("continueMessage").get<std::string>();
        EXPECT_TRUE(text.starts_with(c.text_start)) << text;
        if (*c.text_start != '\0') {
            EXPECT_TRUE(text.ends_with("不要整篇重写。")) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        auto recorded = decision_of(session);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->decided_at, clock_.now());
        EXPECT_EQ(recorded->stopped_run_id.has_value(), c.records_run) << c.word;
        if (c.records_run) {
            EXPECT_EQ(*recorded->stopped_run_id, "run-p1");
        }

        // The same call again must fail, because the first one used up the waiting request.
        const CommandAnswer second = approve(session, "p1", c.word);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error()->text(), kConfirmationExpired);
    }
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[yuandian-confirm] decision=session estimated=50") != std::string::npos;
    }));
}

TEST_F(LegalQueryConfirm, AnOlderCardAnExpiredEntryAndAnUnknownSessionAreRefused) {
    wait("s1", "p2");
    const CommandAnswer older = approve("s1", "p1", "once");
    ASSERT_FALSE(older.ok());
    EXPECT_EQ(older.error()->text(), kConfirmationExpired);
    EXPECT_EQ(get_workbench_yuandian_pending(*store_, "s1")->pending_id, "p2");

    EXPECT_EQ(approve("nobody", "p2", "once").error()->text(), kConfirmationExpired);

    // Advancing by exactly the 600 seconds given in wait puts the clock on the expiry itself,
    // which already counts as expired.
    clock_.advance(600s);
    EXPECT_EQ(approve("s1", "p2", "once").error()->text(), kConfirmationExpired);
    // An empty map shows that the refused approval dropped the expired entry, and that asking for
    // "nobody" left none behind.
    EXPECT_TRUE(store_->lock().entries.empty());
}

}  // namespace
}  // namespace qm::yuandian
