/*
 * Tests the outbox worker against the shared business database, with a manual clock that moves
 * leases and back-off without real waiting. The fixture creates a new data space and case for each
 * test, enqueues events into it and reads their rows back to check state, attempts and lease.
 * Bodies passed to the worker stand in for the real dispatch and skip events of other data spaces
 * where these would disturb the checks. Most tests call drain_once() directly; the last two start
 * the background loop and poll it with bounded waits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::case_import {
namespace {

using namespace std::chrono_literals;
using analysis_jobs::CaseWorkflowEvent;
using analysis_jobs::CaseWorkflowEventKind;
using analysis_jobs::CaseWorkflowEventState;

bool logged(const std::string& text) {
    for (const auto& l : base::recent_log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class OutboxWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // Inserted from the outside in: the principal carries the data space's id, and the case
        // carries both ids.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ")");
    }
    // Runs of the test binary outside ctest share the database: leave no
    // due event behind for the next test.
    void TearDown() override { exec("DELETE FROM case_workflow_outbox WHERE data_space_id = '" + space + "'"); }

    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // Only the database is filled in, because every worker here gets a body and so never reaches
    // the default dispatcher.
    CaseImportDispatchContext context() const {
        CaseImportDispatchContext c;
        c.database = std::make_shared<db::V5Database>(database());
        return c;
    }
    CaseImportOutboxWorkerOptions options() {
        CaseImportOutboxWorkerOptions o;
        // The worker shares the fixture's clock, so clock.advance() in a test decides when leases
        // expire and retries fall due. The pass interval and the heartbeat period still run in
        // real time.
        o.clock = &clock;
        return o;
    }

    // Commits one event and returns it as stored. The idempotency key is built from the key
    // argument, so a test gives each of its events a different one.
    CaseWorkflowEvent enqueue(const std::string& key,
                              CaseWorkflowEventKind kind = CaseWorkflowEventKind::material_inventory_updated) {
        analysis_jobs::NewCaseWorkflowEvent e;
        e.data_space_id = space;
        e.case_file_id = case_id;
        e.event_kind = kind;
        e.subject_ref = kind == CaseWorkflowEventKind::material_inventory_scan_requested ? "inventory-scan:" + key
                                                                                          : "inventory-revision:" + key;
        e.input_revision = "inventory-scan:" + key;
        e.idempotency_key = "workflow-event:" + key;
        e.correlation_id = "workflow-correlation:" + case_id;
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn);
        auto r = analysis_jobs::enqueue_case_workflow_event(txn->conn(), e, clock);
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_TRUE(txn->commit());
        clock.advance(1ms);  // distinct creation times keep the order plain
        return *r;
    }

    // Reads through a connection of its own, so it shows what has been committed, also when called
    // from inside a running body.
    CaseWorkflowEvent row(const std::string& id) {
        auto conn = database().pool().acquire();
        EXPECT_TRUE(conn);
        auto stmt = conn->get().prepare("SELECT * FROM case_workflow_outbox WHERE id = ?");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, id));
        auto step = stmt->step();
        EXPECT_TRUE(step && *step);
        auto decoded = analysis_jobs::decode_case_workflow_event(*stmt);
        EXPECT_TRUE(decoded) << decoded.error().text();
        return *decoded;
    }

    // Seen by the body, in order; only this test's data space counts.
    struct Seen {
        // In the loop tests the body adds from the worker's thread while the test thread polls
        // size().
        std::mutex mu;
        std::vector<std::string> ids;
        void add(const std::string& id) {
            std::lock_guard l(mu);
            ids.push_back(id);
        }
        std::size_t size() {
            std::lock_guard l(mu);
            return ids.size();
        }
    };

    core::ManualClock clock{core::parse_rfc3339("2026-03-01T08:00:00Z").value()};
    std::string space, case_id;
};

// Seventeen events against a limit of sixteen claims per space: the first pass takes sixteen in
// creation order, the second takes the last one and the third finds nothing.
TEST_F(OutboxWorkerTest, DrainsDueEventsUnderItsLeaseSixteenPerSpaceAPass) {
    std::vector<std::string> ids;
    for (int i = 0; i < 17; ++i) ids.push_back(enqueue("e" + std::to_string(i)).id);
    Seen seen;
    // The body needs the worker's id, but the worker does not exist yet when the lambda is built.
    // The pointer is set before the first drain.
    CaseImportOutboxWorker* self = nullptr;
    CaseImportOutboxWorker worker(context(), options(), [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        // The pass covers all data spaces in the shared database, so events left by others can
        // reach this body. They succeed without being counted.
        if (e.data_space_id != space) return {};
        // While the body runs the row is this worker's, under an open lease.
        const auto now = row(e.id);
        EXPECT_EQ(now.state, CaseWorkflowEventState::claimed);
        EXPECT_EQ(now.claimed_by, self->worker_id());
        EXPECT_GT(core::parse_rfc3339(*now.lease_expires_at).value(), clock.now());
        seen.add(e.id);
        return {};
    });
    self = &worker;
    EXPECT_TRUE(worker.worker_id().starts_with("workflow-outbox-worker:case-import:"));
    ASSERT_TRUE(worker.drain_once());
    ASSERT_EQ(seen.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 16), seen.ids);
    EXPECT_EQ(row(ids[0]).state, CaseWorkflowEventState::dispatched);
    // Completion clears the claim, so a dispatched row no longer names a worker.
    EXPECT_FALSE(row(ids[0]).claimed_by);
    EXPECT_EQ(row(ids[16]).state, CaseWorkflowEventState::pending);
    ASSERT_TRUE(worker.drain_once());
    EXPECT_EQ(seen.size(), 17u);
    EXPECT_EQ(row(ids[16]).state, CaseWorkflowEventState::dispatched);
    ASSERT_TRUE(worker.drain_once());  // nothing due: a quiet pass
    EXPECT_EQ(seen.size(), 17u);
}

TEST_F(OutboxWorkerTest, ASecondWorkerDoesNotTakeALeasedEvent) {
    const auto id = enqueue("leased").id;
    Seen by_a, by_b;
    // Declared before the first worker, whose body calls it.
    CaseImportOutboxWorker b(context(), options(), [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id == space) by_b.add(e.id);
        return {};
    });
    CaseImportOutboxWorker a(context(), options(), [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id != space) return {};
        by_a.add(e.id);
        // The other worker drains while this one holds the lease.
        EXPECT_TRUE(b.drain_once());
        return {};
    });
    ASSERT_NE(a.worker_id(), b.worker_id());
    ASSERT_TRUE(a.drain_once());
    EXPECT_EQ(by_a.ids, std::vector<std::string>{id});
    EXPECT_EQ(by_b.size(), 0u);
    EXPECT_EQ(row(id).state, CaseWorkflowEventState::dispatched);
    // Only the first worker's claim counts; the second worker's drain left the row untouched.
    EXPECT_EQ(row(id).attempt_count, 1);
}

// A lease is respected until it expires on the outbox's clock, and afterwards another worker may
// claim the event. The first pass therefore sees only the pending event and the second only the
// abandoned one.
TEST_F(OutboxWorkerTest, AnExpiredLeaseIsTakenOverBeforeOlderPendingEvents) {
    const auto pending = enqueue("older").id;
    const auto abandoned = enqueue("abandoned").id;
    // A worker of an earlier start claimed it and died.
    auto claimed = analysis_jobs::claim_outbox_event(database().pool(), space, abandoned,
                                                     "workflow-outbox-worker:case-import:dead", 60s, clock);
    ASSERT_TRUE(claimed && *claimed);
    Seen seen;
    CaseImportOutboxWorker worker(context(), options(), [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id == space) seen.add(e.id);
        return {};
    });
    ASSERT_TRUE(worker.drain_once());
    EXPECT_EQ(seen.ids, std::vector<std::string>{pending});  // the live lease is left alone
    // One second beyond the 60 s lease taken above.
    clock.advance(61s);
    ASSERT_TRUE(worker.drain_once());
    EXPECT_EQ(seen.ids, (std::vector<std::string>{pending, abandoned}));
    const auto taken = row(abandoned);
    EXPECT_EQ(taken.state, CaseWorkflowEventState::dispatched);
    EXPECT_EQ(taken.attempt_count, 2);  // the take-over counts as an attempt
}

TEST_F(OutboxWorkerTest, FailedBodiesBackOffUpToHalfAnHourAndAreNeverDropped) {
    const auto scan = enqueue("scan-x", CaseWorkflowEventKind::material_inventory_scan_requested).id;
    int calls = 0;
    // Names the one event that fails. It is captured by reference, so the test can later switch
    // the failure to another event.
    std::string failing = scan;
    CaseImportOutboxWorker worker(context(), options(), [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id != space) return {};
        ++calls;
        if (e.id != failing) return {};
        return std::unexpected(CaseImportError::of(CaseImportError::Kind::directory_invalid));
    });
    // The delay doubles from 15 s and is capped at 1800 s: the seventh failure waits 15 × 64 = 960
    // s, and the eighth would wait 1920 s but gets 1800 s.
    const int expected_delays[] = {15, 30, 60, 120, 240, 480, 960, 1800, 1800, 1800};
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // The manual clock stands still during a pass, so the stored retry time minus this value
        // is exactly the delay.
        const auto failed_at = clock.now();
        auto pass = worker.drain_once();
        ASSERT_FALSE(pass);
        EXPECT_EQ(pass.error().kind, CaseImportError::Kind::directory_invalid);  // the body's own error ends the pass
        ASSERT_EQ(calls, attempt);
        const auto r = row(scan);
        EXPECT_EQ(r.state, CaseWorkflowEventState::failed);
        EXPECT_EQ(r.attempt_count, attempt);
        // The code depends on the event kind: a failed scan request is recorded as a seal failure,
        // although the body returned directory_invalid.
        EXPECT_EQ(r.last_error_code, analysis_jobs::CaseWorkflowErrorCode::inventory_seal_failed);
        const auto next = core::parse_rfc3339(*r.next_attempt_at).value();
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(next - failed_at).count(),
                  expected_delays[attempt - 1])
            << "attempt " << attempt;
        // Not due before its time.
        clock.advance(std::chrono::seconds(expected_delays[attempt - 1]) - 1s);
        ASSERT_TRUE(worker.drain_once());
        ASSERT_EQ(calls, attempt);
        // The last second makes the event due exactly when the next round begins.
        clock.advance(1s);
    }
    // The other kinds record the hand-off code; a claim clears the old code.
    const auto updated = enqueue("updated-x").id;
    failing = updated;
    // The scan event is due again and now succeeds, then the new event fails and ends the pass.
    // One drain thus covers both outcomes.
    ASSERT_FALSE(worker.drain_once());
    EXPECT_EQ(row(scan).state, CaseWorkflowEventState::dispatched);
    EXPECT_EQ(row(updated).last_error_code, analysis_jobs::CaseWorkflowErrorCode::analysis_handoff_failed);
    // The new event has failed once, so its delay is the first step of the back-off.
    clock.advance(15s);
    CaseImportOutboxWorker healthy(context(), options(), [&](const CaseWorkflowEvent&) -> std::expected<void, CaseImportError> {
        // Checked inside the body because the claim, not the completion, must have removed the old
        // error and retry time.
        EXPECT_FALSE(row(updated).last_error_code);
        EXPECT_FALSE(row(updated).next_attempt_at);
        return {};
    });
    ASSERT_TRUE(healthy.drain_once());
    EXPECT_EQ(row(updated).state, CaseWorkflowEventState::dispatched);
}

// An import made while no AI service was usable leaves its first analysis
// failing with a growing back-off; enabling a service must not leave it
// waiting minutes for its next try. Only the analysis hand-off is brought
// forward: a folder that failed to seal keeps its own back-off.
TEST_F(OutboxWorkerTest, AnEnabledAIServiceMakesTheWaitingAnalysisHandOffDueAtOnce) {
    const auto analysis = enqueue("analysis", CaseWorkflowEventKind::initial_analysis_requested).id;
    const auto scan = enqueue("scan", CaseWorkflowEventKind::material_inventory_scan_requested).id;
    bool service = false;
    Seen dispatched;
    CaseImportOutboxWorker worker(context(), options(), [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id != space) return {};
        if (e.id == analysis && !service)
            return std::unexpected(CaseImportError::of(CaseImportError::Kind::analysis_authority_unavailable));
        if (e.id == scan) return std::unexpected(CaseImportError::of(CaseImportError::Kind::directory_invalid));
        dispatched.add(e.id);
        return {};
    });
    // A few failed tries: the next one is minutes away.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Steps over the delay set by the previous failure: 15, 30, 60 and 120 s for rounds one to
        // four. The fifth failure then leaves a delay of 240 s, which is above the two minutes
        // required below.
        if (attempt > 0) clock.advance(std::chrono::seconds(15 << (attempt - 1)));
        // Each failure ends its pass: one pass per due event, then a quiet one.
        for (int pass = 0; pass < 3 && !worker.drain_once(); ++pass) {
        }
        ASSERT_EQ(row(analysis).attempt_count, attempt + 1);
    }
    const auto waiting = row(analysis);
    ASSERT_EQ(waiting.state, CaseWorkflowEventState::failed);
    ASSERT_GT(core::parse_rfc3339(*waiting.next_attempt_at).value() - clock.now(), std::chrono::minutes(2));
    // Kept for comparison, since the scan event must come out of the call with the same retry
    // time.
    const auto scan_next = row(scan).next_attempt_at;
    // Both events are still waiting, so the pass succeeds without running either body branch.
    ASSERT_TRUE(worker.drain_once());
    EXPECT_EQ(dispatched.size(), 0u);

    service = true;
    // No loop is running here, so the wake-up only sets a flag and the test drains by hand.
    worker.analysis_service_enabled();
    const auto due = row(analysis);
    EXPECT_EQ(core::parse_rfc3339(*due.next_attempt_at).value(), clock.now());
    // The row was changed exactly once by bringing it forward.
    EXPECT_EQ(due.revision, waiting.revision + 1);
    EXPECT_EQ(row(scan).next_attempt_at, scan_next);
    // The pass can only succeed because the scan event, which would still fail, is not due yet.
    ASSERT_TRUE(worker.drain_once());
    EXPECT_EQ(dispatched.ids, std::vector<std::string>{analysis});
    EXPECT_EQ(row(analysis).state, CaseWorkflowEventState::dispatched);
    EXPECT_EQ(row(scan).state, CaseWorkflowEventState::failed);
    // Nothing waiting: a second call changes nothing.
    worker.analysis_service_enabled();
    EXPECT_EQ(row(analysis).state, CaseWorkflowEventState::dispatched);
}

TEST_F(OutboxWorkerTest, HeartbeatsKeepTheLeaseAliveWhileTheBodyRuns) {
    const auto id = enqueue("slow").id;
    auto o = options();
    // The lease is measured on the manual clock, while the 20 ms heartbeat period runs in real
    // time.
    o.lease_ttl = 2s;
    o.heartbeat_period = 20ms;
    std::vector<std::string> expiries;
    CaseImportOutboxWorker worker(context(), o, [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id != space) return {};
        // Far longer than one lease on the outbox's clock; the heartbeats
        // renew it each time.
        for (int i = 0; i < 4; ++i) {
            // Each step stays below the 2 s lease, so a renewal always comes in time, yet the four
            // steps add up to 6 s, three times one lease.
            clock.advance(1500ms);
            const auto before = *row(id).lease_expires_at;
            // The wait gives up after 500 × 5 ms, so a missing heartbeat shows up as a failed
            // comparison below and not as a hang.
            for (int wait = 0; wait < 500 && *row(id).lease_expires_at == before; ++wait) std::this_thread::sleep_for(5ms);
            expiries.push_back(*row(id).lease_expires_at);
        }
        return {};
    });
    ASSERT_TRUE(worker.drain_once());
    EXPECT_EQ(row(id).state, CaseWorkflowEventState::dispatched);
    ASSERT_EQ(expiries.size(), 4u);
    for (std::size_t i = 1; i < expiries.size(); ++i) EXPECT_LT(expiries[i - 1], expiries[i]);
}

// The body reports success, but the lease was lost while it ran. The pass must fail, and the row
// must stay as the other party left it, with neither a completion nor an error code written.
TEST_F(OutboxWorkerTest, ALostLeaseIsNeitherCompletedNorRetried) {
    const auto id = enqueue("stolen").id;
    auto o = options();
    o.heartbeat_period = 20ms;
    CaseImportOutboxWorker worker(context(), o, [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id != space) return {};
        // Someone else moved the row on: the next renewal matches nothing.
        exec("UPDATE case_workflow_outbox SET revision = revision + 100 WHERE id = '" + id + "'");
        // Leaves room for about ten heartbeats of 20 ms, so at least one renewal meets the changed
        // revision.
        std::this_thread::sleep_for(200ms);
        return {};
    });
    auto pass = worker.drain_once();
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().operation, "outbox_dispatch_lease_lost");
    EXPECT_EQ(pass.error().detail, "lease heartbeat lost ownership");
    EXPECT_TRUE(logged("[case-import] operation=outbox_dispatch_lease_lost status=failed"));
    const auto r = row(id);
    EXPECT_EQ(r.state, CaseWorkflowEventState::claimed);
    EXPECT_FALSE(r.last_error_code);
}

TEST_F(OutboxWorkerTest, TheLoopDrainsAtOnceOnWakeUpAndStopsAtShutdown) {
    // Declared before the worker, as are the token and the flag. Locals are destroyed in reverse
    // order, so the worker's destructor joins its thread while they still exist.
    Seen seen;
    std::atomic<bool> cancel_in_body{false};
    core::CancelToken shutdown;
    auto o = options();
    // With an hour between ticks, a pass after the first two can only come from wake().
    o.pass_interval = std::chrono::hours(1);
    CaseImportOutboxWorker worker(context(), o, [&](const CaseWorkflowEvent& e) -> std::expected<void, CaseImportError> {
        if (e.data_space_id != space) return {};
        seen.add(e.id);
        // Cancels from inside the body, which places the shutdown exactly between one event's
        // claim and the next.
        if (cancel_in_body) shutdown.cancel();
        return {};
    });
    const auto first = enqueue("at-start").id;
    ASSERT_TRUE(worker.start(shutdown));
    EXPECT_FALSE(worker.start(shutdown));  // started once
    auto wait_for = [](auto pred) {
        // Polls for about ten seconds at most, then evaluates the condition once more and returns
        // that as the result.
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    };
    // A pass at once and, the first tick being due at once, a second.
    ASSERT_TRUE(wait_for([&] { return worker.passes() >= 2; }));
    EXPECT_EQ(seen.ids, std::vector<std::string>{first});

    const auto woken = enqueue("woken").id;
    worker.wake();
    ASSERT_TRUE(wait_for([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.ids.back(), woken);

    // The shutdown fires while an event runs: that event ends, no other is taken.
    cancel_in_body = true;
    // This event is one millisecond older than the next, so it is claimed first and triggers the
    // shutdown.
    const auto during = enqueue("during-shutdown").id;
    const auto after = enqueue("after-shutdown").id;
    worker.wake();
    // running() turns false only after the last pass has ended, so the rows read below are final.
    ASSERT_TRUE(wait_for([&] { return !worker.running(); }));
    EXPECT_EQ(seen.ids.back(), during);
    EXPECT_EQ(row(during).state, CaseWorkflowEventState::dispatched);
    EXPECT_EQ(row(after).state, CaseWorkflowEventState::pending);
    worker.stop();
}

TEST_F(OutboxWorkerTest, StopEndsAnIdleLoop) {
    auto o = options();
    o.pass_interval = std::chrono::hours(1);
    CaseImportOutboxWorker worker(context(), o, [](const CaseWorkflowEvent&) -> std::expected<void, CaseImportError> { return {}; });
    ASSERT_TRUE(worker.start(core::CancelToken::never()));
    // After two passes the loop sits in its hour-long wait, so the stop request must wake it for
    // the test to end.
    for (int i = 0; i < 2000 && worker.passes() < 2; ++i) std::this_thread::sleep_for(5ms);
    worker.stop();
    // stop() joins the thread, so the flag has already been cleared when it returns.
    EXPECT_FALSE(worker.running());
}

}  // namespace
}  // namespace qm::case_import
