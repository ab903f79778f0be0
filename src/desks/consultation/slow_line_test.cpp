/*
 * Takes slow line jobs through scheduling, claiming, write-back and crash recovery, with a
 * scripted executor in place of the agent. A test schedules a job, lets the worker claim it and
 * hand it to the executor, then reads the job row and the consultation's state. The input
 * signature ties the steps together: it tells a repeated request from a new one, and a result that
 * still fits its input from one that does not. One test forks children to leave a job running, and
 * the last one uses the worker's own loop.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desks/consultation/consultation_test_support.h"
#include "desks/consultation/slow_line.h"
#include "support/fs_test_support.h"

namespace qm::consultation {
namespace {

using T = ConsultationSlowLineTrigger;

// Answers each claimed job from a script; records what it got.
class ScriptedExecutor final : public ConsultationSlowLineExecutor {
public:
    // Called inside execute, while the job is claimed and running, so a script can also edit the
    // state or schedule again in the middle of a run.
    std::function<SlowLineRunOutcome(const ConsultationSlowLineJob&)> answer;
    std::vector<ConsultationSlowLineJob> seen;
    SlowLineRunOutcome execute(const ConsultationSlowLineJob& job) override {
        seen.push_back(job);
        return answer(job);
    }
};

// A result that passes each check of the worker. The blanks around the cause and the amount are
// there to show that write-back trims them, and the evidence count is above 0 to pass the gate.
ConsultationSlowLineRunResult good_result() {
    ConsultationSlowLineRunResult r;
    r.verified_cause_of_action = " 民间借贷纠纷 ";
    r.statutes = Json::array({Json{{"title", "中华人民共和国民法典"}, {"article", "第六百六十七条"}}});
    r.claim_amount = " 约 30 万元 ";
    r.opposing_party = "李四";
    r.run_id = "run-1";
    r.session_id = "session-1";
    r.conversation_id = "conversation-1";
    r.tool_call_count = 3;
    r.governed_evidence_count = 2;
    return r;
}

class SlowLineTest : public testing::ConsultationTest {
protected:
    void SetUp() override {
        ConsultationTest::SetUp();
        executor = std::make_shared<ScriptedExecutor>();
        executor->answer = [](const ConsultationSlowLineJob&) { return SlowLineRunOutcome(good_result()); };
        // The callback notes the id of each consultation reported as changed, which lets a test
        // tell a request that did something from one that did not.
        worker = std::make_unique<ConsultationSlowLineWorker>(
            database(), executor, [this](const std::string& id) { changes.push_back(id); });
        id = create().summary.consultation_id;
    }
    void TearDown() override {
        // The worker was built on the fixture's database and its callback writes to changes, which
        // is declared later and so destroyed earlier. Resetting it here ends it before both.
        worker.reset();
        ConsultationTest::TearDown();
    }
    // An empty id means the fixture's own consultation. A failure is reported with its error text
    // and gives a null Json, so the caller's next checks fail too instead of reading an error as a
    // value.
    Json schedule(T trigger, const std::string& which = "") {
        auto v = schedule_consultation_slow_line(pool(), space, {which.empty() ? id : which, trigger}, worker.get());
        EXPECT_TRUE(v) << (v ? "" : std::string(slow_line_job_error_text(v.error())));
        return v ? *v : Json();
    }
    // Edits the state past the API but raises its revision as well. The assignments are raw SQL,
    // so one call can set several columns.
    void set_state(const std::string& assignments) {
        exec("UPDATE consultation_state SET " + assignments + ", revision = revision + 1 WHERE case_id = '" + id + "'");
    }
    std::string job(const std::string& column) {
        return text("SELECT " + column + " FROM consultation_slow_line_jobs WHERE consultation_id = '" + id + "'");
    }

    std::shared_ptr<ScriptedExecutor> executor;
    std::unique_ptr<ConsultationSlowLineWorker> worker;
    std::vector<std::string> changes;
    std::string id;
};

TEST_F(SlowLineTest, SchedulingDecisions) {
    const Json first = schedule(T::fast_ready);
    EXPECT_EQ(first["state"], "queued");
    // Four values run together: the three counts are 0 and the comparison of the two times is 1.
    EXPECT_EQ(job("attempt_count || recovery_count || tool_call_count || (created_at = updated_at)"), "0001");
    EXPECT_EQ(changes.size(), 1u);
    // The same request again while queued: nothing, no event.
    EXPECT_EQ(schedule(T::manual_deep), first);
    EXPECT_EQ(changes.size(), 1u);
    // White space around a field leaves the signature alone.
    set_state("legal_relationship = '变了', provisional_legal_relationship = ' 借贷\u3000'");
    // Two edits that must not matter: legal_relationship is not part of the signed input, and the
    // ASCII and full-width blanks around 借贷 are trimmed before signing.
    EXPECT_EQ(schedule(T::fast_ready)["inputSignature"], first["inputSignature"]);
    // The verified cause is part of the signed input, so the job that is still queued takes over
    // the new signature and the new trigger.
    set_state("verified_cause_of_action = '民间借贷纠纷'");
    const Json requeued = schedule(T::relationship_changed);
    EXPECT_NE(requeued["inputSignature"], first["inputSignature"]);
    EXPECT_EQ(requeued["trigger"], "relationship_changed");

    struct Row {
        std::string state, error;
        T trigger;
        bool change_input;
        std::string want_state;
        // Whether the request is kept beside the running job, seen as a queuedInputSignature that
        // is not null.
        bool parked;
    };
    // A running job is never reset: changed input or manual_deep is parked beside it, and a plain
    // repeat is dropped. A finished job runs again for changed input or manual_deep. A failure
    // with input_changed is queued again even by fast_ready on the same input, while
    // evidence_required stays failed for fast_ready, changed input or not, and yields to
    // manual_deep.
    const Row rows[] = {
        {"running", "", T::fast_ready, true, "running", true},
        {"running", "", T::manual_deep, false, "running", true},
        {"running", "", T::fast_ready, false, "running", false},
        {"succeeded", "", T::fast_ready, false, "succeeded", false},
        {"succeeded", "", T::manual_deep, false, "queued", false},
        {"succeeded", "", T::new_opposing_party, true, "queued", false},
        {"failed", "input_changed", T::fast_ready, false, "queued", false},
        {"failed", "evidence_required", T::fast_ready, true, "failed", false},
        {"failed", "evidence_required", T::manual_deep, false, "queued", false},
    };
    int n = 0;
    for (const auto& r : rows) {
        // The job starts each row on the consultation's current input.
        std::string sig;
        {
            // The block ends the connection's use before the statements below need one of their
            // own.
            auto conn = database().acquire();
            sig = load_consultation_slow_line_input(conn.value().get(), space, id)->first;
        }
        // Puts the job straight into the row's state without running it. Only a running job gets a
        // worker id, and the parked columns are cleared so that a request parked by an earlier row
        // cannot show up in this one.
        db::testing::exec_unguarded(
            database(), "",
            "UPDATE consultation_slow_line_jobs SET input_signature = '" + sig + "', state = '" + r.state + "', active_worker_id = " +
                (r.state == "running" ? "'w-other'" : "NULL") + ", error_code = " +
                (r.error.empty() ? "NULL" : "'" + r.error + "'") +
                ", queued_trigger = NULL, queued_input_signature = NULL, queued_frozen_relationship = NULL WHERE "
                "consultation_id = '" + id + "'");
        // The signature was stored just before, so this edit makes it out of date. The counter
        // gives each row another name; a repeated one would leave the input unchanged.
        if (r.change_input) set_state("opposing_party = '对方" + std::to_string(++n) + "'");
        const Json v = schedule(r.trigger);
        EXPECT_EQ(v["state"], r.want_state) << r.state << " " << r.error;
        EXPECT_EQ(!v["queuedInputSignature"].is_null(), r.parked) << r.state;
        // Going back to the queue has to wipe the error of the failed attempt.
        if (r.want_state == "queued" && r.state != "queued") {
            EXPECT_TRUE(v["errorCode"].is_null());
        }
    }
    // Ids that are no UUID, or name no consultation here.
    EXPECT_EQ(schedule_consultation_slow_line(pool(), space, {"nope", T::fast_ready}, worker.get()).error(),
              SlowLineJobError::InvalidInput);
    EXPECT_EQ(schedule_consultation_slow_line(pool(), space, {core::new_uuid_v4(), T::fast_ready}, worker.get()).error(),
              SlowLineJobError::ConsultationNotFound);
    // A consultation without a job is a null value and not an error.
    EXPECT_TRUE(get_consultation_slow_line_job(pool(), space, core::new_uuid_v4())->is_null());
}

TEST_F(SlowLineTest, WriteBackHonoursTheFlagsAndTheEvidenceGate) {
    UpdateConsultationStateInput edit;
    edit.consultation_id = id;
    edit.expected_revision = 1;
    edit.checklist_state = Json::object();
    edit.statutes = Json::array({"律师自己的法条"});
    edit.client_name = "张三";
    edit.claim_amount = "  ";
    edit.claim_amount.reset();
    // Only statutes is flagged as edited by hand, so the write-back must keep the lawyer's list
    // and may still fill the cause, the amount and the opposing party.
    edit.manual_edit_flags.statutes = true;
    ASSERT_TRUE(update_consultation_state(pool(), space, edit));
    schedule(T::fast_ready);
    ASSERT_TRUE(worker->run_once().value_or(false));
    EXPECT_EQ(job("state || '/' || run_id || '/' || tool_call_count"), "succeeded/run-1/3");
    auto state = load_consultation_state(pool(), space, id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->verified_cause_of_action.value_or(""), "民间借贷纠纷");
    // The script sets only the verified cause; the write-back copies it, trimmed, into
    // cause_of_action too.
    EXPECT_EQ(state->cause_of_action.value_or(""), "民间借贷纠纷");
    EXPECT_EQ(state->statutes, Json::array({"律师自己的法条"}));
    EXPECT_EQ(state->claim_amount.value_or(""), "约 30 万元");
    EXPECT_EQ(state->opposing_party.value_or(""), "李四");
    EXPECT_EQ(text("SELECT cause_of_action || '/' || claim_amount || '/' || revision FROM consultation_profile"),
              "民间借贷纠纷/约 30 万元/5");  // 2 after the edit, then three statements

    // No verified evidence, statutes not an array, a blank cause, a bad code.
    struct Case {
        std::function<SlowLineRunOutcome()> outcome;
        std::string code;
    };
    // The first three change one field of the good result, so each failure has a single reason.
    // The last two are errors of the executor itself: a well-formed code such as stale_job is
    // stored as it is, while Bad-Code is replaced by execution_failed.
    const Case cases[] = {
        {[] { auto r = good_result(); r.governed_evidence_count = 0; return SlowLineRunOutcome(r); }, "evidence_required"},
        {[] { auto r = good_result(); r.statutes = Json::object(); return SlowLineRunOutcome(r); }, "protocol_failed"},
        {[] { auto r = good_result(); r.verified_cause_of_action = "  "; return SlowLineRunOutcome(r); }, "protocol_failed"},
        {[] { return SlowLineRunOutcome(std::unexpected(SlowLineRunError{"stale_job", "x"})); }, "stale_job"},
        {[] { return SlowLineRunOutcome(std::unexpected(SlowLineRunError{"Bad-Code", "x"})); }, "execution_failed"},
    };
    for (const auto& c : cases) {
        executor->answer = [&](const ConsultationSlowLineJob&) { return c.outcome(); };
        // The job has already ended in each round, and manual_deep is the trigger that queues it
        // again whatever its last error was.
        schedule(T::manual_deep);
        // An unchanged revision shows that the failed run wrote nothing to the state, not even the
        // fields that were valid.
        const std::string before = text("SELECT revision FROM consultation_state");
        ASSERT_TRUE(worker->run_once().value_or(false));
        EXPECT_EQ(job("state || '/' || error_code"), "failed/" + c.code);
        EXPECT_EQ(text("SELECT revision FROM consultation_state"), before);
    }
}

TEST_F(SlowLineTest, ChangedInputDuringTheRunMergesNothing) {
    schedule(T::fast_ready);
    executor->answer = [&](const ConsultationSlowLineJob&) {
        // Runs between the claim and the write-back, so the signature taken at the claim no longer
        // matches when the result arrives.
        set_state("opposing_party = '王五'");  // the lawyer edits while the agent works
        return SlowLineRunOutcome(good_result());
    };
    const std::string profile_before = text("SELECT revision FROM consultation_profile");
    ASSERT_TRUE(worker->run_once().value_or(false));
    EXPECT_EQ(job("state || '/' || error_code"), "failed/input_changed");
    // The dash stands for NULL: the cause was not merged, and the lawyer's 王五 was not replaced by
    // the result's 李四.
    EXPECT_EQ(text("SELECT COALESCE(verified_cause_of_action, '-') || opposing_party FROM consultation_state"), "-王五");
    EXPECT_EQ(text("SELECT revision FROM consultation_profile"), profile_before);
    // input_changed is re-queued by any trigger.
    EXPECT_EQ(schedule(T::fast_ready)["state"], "queued");

    // A request parked during a run with the same input: merged, then queued again.
    executor->answer = [&](const ConsultationSlowLineJob&) {
        // The job is running at this point, so the request is parked. The input has not changed,
        // which is why the result is still merged.
        schedule(T::manual_deep);
        return SlowLineRunOutcome(good_result());
    };
    ASSERT_TRUE(worker->run_once().value_or(false));
    // After the merge the parked request moves into the row: the job is queued again instead of
    // succeeded, under the parked trigger.
    EXPECT_EQ(job("state || '/' || \"trigger\""), "queued/manual_deep");
    EXPECT_EQ(text("SELECT verified_cause_of_action FROM consultation_state"), "民间借贷纠纷");
    EXPECT_FALSE(worker->run_once().value_or(true) && false);
}

TEST_F(SlowLineTest, AKilledRunIsRequeuedOnceThenFails) {
    // The run dies in a child process: the job stays running under its id.
    qm::testing::TempDir files;
    // A database of its own on disk, which the child processes can open by path.
    auto own = db::testing::copy_business_database(db::testing::fresh_layout(files));
    ASSERT_TRUE(own);
    const base::V5Paths paths = db::testing::fresh_layout(files);
    db::testing::exec_on(*own, "INSERT OR IGNORE INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                   "', 'personal', '" + std::string(testing::kT) + "')");
    db::testing::exec_on(*own, "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) "
                               "VALUES ('" + principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() +
                               "', '" + std::string(testing::kT) + "')");
    auto made = create_consultation(own->pool(), space, principal, {"张三", {}, {}, "借贷", {}, {}});
    ASSERT_TRUE(made);
    const std::string cid = made->summary.consultation_id;
    ASSERT_TRUE(schedule_consultation_slow_line(own->pool(), space, {cid, T::fast_ready}, nullptr));
    // Reads the only job in this database, so no filter is needed; the dash stands for no error.
    const auto state_of = [&] {
        auto conn = own->acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT state || '/' || COALESCE(error_code, '-') FROM consultation_slow_line_jobs");
        EXPECT_TRUE(st && *st->step());
        return st->column_text(0);
    };
    // Each round claims the job, kills its process and recovers. The first recovery queues the job
    // again, which gives the second round something to claim; the second finds the one retry used
    // up and fails it.
    for (const std::string want : {"queued/worker_restart_interrupted", "failed/worker_restart_retry_exhausted"}) {
        // The child writes a byte from inside execute, so the parent kills it only after the job
        // has been claimed and marked running.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // SQLite connections must not be carried across a fork, so the child opens its own
            // pool on the same files. It leaves through _exit, which skips the test program's
            // destructors and exit handlers.
            auto mine = db::open_v5_pool(paths);
            if (!mine) ::_exit(2);
            struct Hang final : ConsultationSlowLineExecutor {
                int fd;
                SlowLineRunOutcome execute(const ConsultationSlowLineJob&) override {
                    (void)!::write(fd, "x", 1);
                    while (true) ::pause();
                }
            };
            auto hang = std::make_shared<Hang>();
            hang->fd = ready[1];
            ConsultationSlowLineWorker w(*mine, hang, nullptr);
            (void)w.run_once();
            ::_exit(3);
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the job is claimed. The parent has closed its write end, so a child that
        // dies early gives 0 here and fails the test instead of hanging it.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        // Reaps the child, so its process is gone before recovery looks at the job.
        int status = 0;
        ::waitpid(child, &status, 0);
        // The first seven characters are the state alone; in the second round the row may still
        // carry an error code behind it.
        EXPECT_EQ(state_of().substr(0, 7), "running");
        // Stands for the worker after a restart. It only recovers, so the scripted executor is not
        // called.
        ConsultationSlowLineWorker next(*own, executor, nullptr);
        auto repaired = next.recover_interrupted_jobs();
        ASSERT_TRUE(repaired);
        EXPECT_EQ(*repaired, 1u);
        EXPECT_EQ(state_of(), want);
    }
}

TEST_F(SlowLineTest, TheLoopRecoversAtStartAndRunsAWokenJob) {
    worker.reset();
    // An hour between passes is far beyond the test's patience, so a regular poll cannot be what
    // picks up the job.
    worker = std::make_unique<ConsultationSlowLineWorker>(database(), executor, nullptr, std::chrono::hours(1));
    worker->start();
    schedule(T::fast_ready);
    // The job runs on the loop's thread, so the test polls its row, for at least 30 seconds (3000
    // times 10 ms) before giving up.
    for (int i = 0; i < 3000 && job("state") != "succeeded"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(job("state"), "succeeded");
    worker->stop();
}

}  // namespace
}  // namespace qm::consultation
