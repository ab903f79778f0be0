#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "projects/bankruptcy/submissions/own_tasks.h"
#include "projects/bankruptcy/submissions/submission_review_fixture.h"
#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

struct UserSwitch : ReviewFixture {
    int gates = 0;

    // Runs `action` on a thread of its own; while the tool holds the first
    // run that starts with `held`, the signed-in user becomes bob (and the
    // current-user answer cache's time passes); then that run goes on as usual.
    std::string switched_during(const std::vector<std::string>& held, const std::function<std::string()>& action) {
        const std::string gate = "switch-gate-" + std::to_string(++gates);
        fake.faults(Json::array({{{"match", held}, {"wait_for", gate}, {"land", true}}}));
        const std::size_t before = fake.count(held);
        auto running = std::async(std::launch::async, action);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fake.count(held) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(fake.count(held), before) << "the held run never started";
        fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
        clock.advance(std::chrono::seconds(31));
        fake.write(gate, "");
        std::string outcome = running.get();
        fake.faults(Json::array());
        fake.sign_in();
        later();
        return outcome;
    }
    // What the case's run came to, taken before it started.
    std::size_t writes_before = 0, uploads_before = 0;

    template <class T>
    static std::string text_of(const std::expected<T, std::string>& r) {
        return r ? "<done>" : r.error();
    }
};

// A change of the signed-in Feishu user in the middle of a remote write is
// never taken for the confirming user: the write's result is left to verify.
TEST_F(UserSwitch, AUserChangeDuringAWriteLeavesItsResultToVerify) {
    const Json upload = {"base", "+record-upload-attachment"};
    const Json submission_read = {"base", "+record-get", "--base-token", token, "--table-id", "tblS"};
    struct Case {
        const char* what;
        Json held;
        std::function<std::string(UserSwitch&)> run;
        std::string outcome;
        std::function<void(UserSwitch&, const base::testing::LogMark&)> check;
    };
    // The cases run in this order: the confirmation leaves its operation to
    // verify, which the reviews and the own task do not mind.
    const std::vector<Case> cases = {
        {"a confirmation's upload", upload,
         [](UserSwitch& t) {
             auto p = t.prepare(t.input({t.file("c.txt", "丙")}));
             if (!p) return "prepare: " + p.error();
             auto r = confirm_submission(t.database(), t.locate, t.installation, p->operation_id, p->payload_digest,
                                         nullptr);
             if (!r) return r.error();
             return r->state + " " + r->message;
         },
         "partial 共享记录已保存，附件上传结果尚未全部核实；请先回查，不能重复上传。",
         [](UserSwitch& t, const base::testing::LogMark& mark) {
             EXPECT_FALSE(mark.lines_with("飞书用户已变化，请用原确认用户重新连接并核对结果。").empty());
             // The upload landed once and is never sent again.
             EXPECT_EQ(t.fake.count({"base", "+record-upload-attachment"}), t.uploads_before + 1);
             EXPECT_EQ(t.submissions().size(), 2u);
         }},
        // The record's read proves the confirming user itself, so a change
        // before the review reads the record stops it there.
        {"a review, while it reads the record", submission_read,
         [](UserSwitch& t) { return text_of(t.review(t.review_input("退回", "请补充材料"))); },
         "飞书用户已变化，请用原确认用户重新连接并核对结果。",
         [](UserSwitch& t, const base::testing::LogMark& mark) {
             EXPECT_EQ(t.writes(), t.writes_before);
             EXPECT_EQ(mark.lines_with("[bankruptcy] command_failed op=review_record_scope elapsed_ms=").size(), 1u);
         }},
        {"a review's write", Json{"base", "+record-batch-update"},
         [](UserSwitch& t) { return text_of(t.review(t.review_input("退回", "请补充材料"))); },
         "飞书账号已变化，审查保存结果待核实，请刷新核对原提交。",
         [](UserSwitch& t, const base::testing::LogMark&) {
             EXPECT_EQ(t.writes(), t.writes_before + 1);
             const Json records = t.submissions();
             const auto reviewed = std::find_if(records.begin(), records.end(),
                                                [&](const Json& r) { return r["record_id"] == t.record_id; });
             ASSERT_NE(reviewed, records.end());
             EXPECT_EQ((*reviewed)["审查意见"], "请补充材料");
         }},
        {"an own task's creation", Json{"base", "+record-batch-create"},
         [](UserSwitch& t) {
             Json base = t.stored_base();
             base["fields"]["tblT"].push_back({{"field_id", "fT4"}, {"name", "经办人"}, {"type", "user"}});
             t.fake.base(t.token, base);
             t.later();
             auto r = create_own_task(t.database().pool(), t.locate, t.installation,
                                      CreateOwnTaskInput{t.token, "recP1", "整理债权申报材料", std::nullopt,
                                                         std::nullopt, t.alice});
             return text_of(r);
         },
         "飞书账号已变化，自建任务结果待核实，请刷新任务后核对。",
         [](UserSwitch& t, const base::testing::LogMark&) {
             const Json tasks = t.stored_base()["records"]["tblT"];
             EXPECT_EQ(std::count_if(tasks.begin(), tasks.end(),
                                     [](const Json& task) { return task["任务名称"] == "整理债权申报材料"; }),
                       1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writes_before = writes();
        uploads_before = fake.count({"base", "+record-upload-attachment"});
        base::testing::LogMark mark;
        const std::string outcome =
            switched_during(c.held.get<std::vector<std::string>>(), [&] { return c.run(*this); });
        EXPECT_EQ(outcome, c.outcome);
        c.check(*this, mark);
    }
}

}  // namespace
}  // namespace qm::bankruptcy
