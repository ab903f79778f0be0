/*
 * Drives the outbox through its public functions against a real database and a manual clock, then
 * judges the returned events and the stored rows. Events are enqueued in a committed transaction,
 * claimed by one of two workers and then completed, retried, renewed or taken over, with time
 * moved by hand between the steps. Each step passes on the revision it got from the step before,
 * because a write with an old revision must fail. A second group of tests runs the whole claim,
 * dispatch and finish path with small lambdas as the dispatch, while the heartbeat works in real
 * time.
 */
#include "case/analysis_jobs/workflow_outbox.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {
namespace {

using namespace std::chrono_literals;
using Kind = CaseWorkflowOutboxError::Kind;

// Every test gets its own random data space, and claims are made per space, so events that other
// tests leave in the shared database can't be picked up here. Rows are not removed afterwards.
class OutboxTest : public ::testing::Test {
protected:
    // The principal names the space, and the case names both, so the three rows go in parents
    // first. An outbox event can then refer to a space and a case that exist.
    void SetUp() override {
        space = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static db::Pool& pool() { return database().pool(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // Builds a request that passes every field rule. The scan name goes into both the subject and
    // the idempotency key: calling this twice with the same name gives a repeat with equal facts,
    // while another name gives an independent event. The input revision and the correlation id
    // come from the case and stay the same for all of a test's requests.
    NewCaseWorkflowEvent scan_request(const std::string& scan = "scan-1") const {
        NewCaseWorkflowEvent e;
        e.data_space_id = space;
        e.case_file_id = case_id;
        e.event_kind = CaseWorkflowEventKind::material_inventory_scan_requested;
        e.subject_ref = "inventory-scan:" + scan;
        e.input_revision = "case-registration:" + case_id;
        e.idempotency_key = "workflow-event:" + scan;
        e.correlation_id = "workflow-correlation:" + case_id;
        return e;
    }

    // Commits only when the enqueue succeeded, since the enqueue itself runs on the caller's
    // transaction and does not end it. The commit has to come before any claim, which goes through
    // the pool and would not see uncommitted rows. A refused event is handed back as the error for
    // the test to judge.
    OutboxResult<CaseWorkflowEvent> enqueue(const NewCaseWorkflowEvent& e) {
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn) << txn.error().text();
        auto r = enqueue_case_workflow_event(txn->conn(), e, clock);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }

    // For tests in which the enqueue is only the setup and has to succeed.
    CaseWorkflowEvent enqueued(const NewCaseWorkflowEvent& e) {
        auto r = enqueue(e);
        EXPECT_TRUE(r) << r.error().text();
        return *r;
    }

    // An empty result means that nothing was due. An outbox error also comes back empty, but it
    // has then already been recorded as a test failure, so the two can't be confused in a passing
    // test.
    std::optional<CaseWorkflowEvent> claim_next(const std::string& worker, std::chrono::milliseconds ttl = 60s) {
        auto r = claim_next_due_outbox_event(pool(), space, worker, ttl, clock);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::nullopt;
    }

    // Sets a column of the raw row; the reader must then judge it.
    void poke(const std::string& id, const std::string& assignments) {
        // The assignments are pasted in as SQL, so text values bring their own quotes. The outbox
        // functions are bypassed, but the table's own transition rules still apply.
        exec("UPDATE case_workflow_outbox SET " + assignments + " WHERE id = '" + id + "'");
    }

    // Selects every column and goes through the production decoder, so a damaged row comes back as
    // an error and not as a half-filled event. The row must exist.
    OutboxResult<CaseWorkflowEvent> read_back(const std::string& id) {
        auto conn = pool().acquire();
        EXPECT_TRUE(conn);
        auto stmt = conn->get().prepare("SELECT * FROM case_workflow_outbox WHERE id = ?");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, id));
        auto step = stmt->step();
        EXPECT_TRUE(step && *step);
        return decode_case_workflow_event(*stmt);
    }

    // Time moves only when a test advances it, which lets the tests compare timestamps exactly and
    // hit a lease end or a retry time to the second.
    core::ManualClock clock{core::parse_rfc3339("2026-03-01T08:00:00Z").value()};
    std::string space, case_id;
    const std::string worker_a = "workflow-outbox-worker:case-import:a";
    const std::string worker_b = "workflow-outbox-worker:case-import:b";
};

TEST_F(OutboxTest, EnqueueTwiceKeepsOneRowAndReturnsItsCurrentState) {
    const auto first = enqueued(scan_request());
    EXPECT_EQ(first.state, CaseWorkflowEventState::pending);
    // The stored form has three fraction digits even for a whole second.
    EXPECT_EQ(first.created_at, "2026-03-01T08:00:00.000Z");
    EXPECT_EQ(first.created_at, first.updated_at);
    auto claimed = claim_next(worker_a);
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(complete_outbox_event(pool(), space, claimed->id, worker_a, claimed->revision, clock));

    // The event has already been completed, so the repeat must return the row as it is now,
    // dispatched, and must not set it back to pending or add a second row that would run the work
    // again.
    const auto again = enqueued(scan_request());
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.state, CaseWorkflowEventState::dispatched);
}

TEST_F(OutboxTest, EnqueueUnderTakenKeyWithOtherFactsIsConflict) {
    auto e = scan_request();
    e.event_kind = CaseWorkflowEventKind::material_inventory_updated;
    e.subject_ref = "inventory-revision:scan-1";
    e.input_sha256 = std::string(64, 'a');
    const auto stored = enqueued(e);
    // Only the digest changes; the key stays the same. Equal keys are accepted as a repeat only
    // when the facts are equal too.
    e.input_sha256 = std::string(64, 'b');
    auto r = enqueue(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::idempotency_conflict);
    EXPECT_EQ(r.error().text(), "案件工作流幂等键对应的事实不一致");
    // The refused enqueue must leave the first digest in place.
    EXPECT_EQ(read_back(stored.id)->input_sha256, std::string(64, 'a'));
}

TEST_F(OutboxTest, EnqueueRejectsBadFieldsNamingTheField) {
    struct Case {
        const char* what;
        std::function<void(NewCaseWorkflowEvent&)> change;
        const char* field;
    };
    // Each case spoils one field of a valid request, so the field named in the error can only be
    // that one. The upper-case digest keeps the right length of 64 (63 + 1), leaving its case as
    // the sole fault. For the long revision, the prefix "inventory-scan:" has 15 bytes, and 15 +
    // 498 = 513 is one more than the longest value accepted at the end of this test.
    const std::vector<Case> cases = {
        {"upper-case digest", [](auto& e) { e.input_sha256 = std::string(63, 'a') + "A"; }, "input_sha256"},
        {"short digest", [](auto& e) { e.input_sha256 = std::string(63, 'a'); }, "input_sha256"},
        {"revision prefix on a scan request", [](auto& e) { e.subject_ref = "inventory-revision:s"; }, "subject_ref"},
        {"punctuation only token", [](auto& e) { e.subject_ref = "inventory-scan:--"; }, "subject_ref"},
        {"513 bytes", [](auto& e) { e.input_revision = "inventory-scan:" + std::string(498, 'x'); }, "input_revision"},
        {"blank", [](auto& e) { e.data_space_id = "   "; }, "data_space_id"},
        {"tab", [](auto& e) { e.case_file_id = "case\t1"; }, "case_file_id"},
        {"wrong key prefix", [](auto& e) { e.idempotency_key = "event:1"; }, "idempotency_key"},
        {"wrong correlation prefix", [](auto& e) { e.correlation_id = "workflow-causation:1"; }, "correlation_id"},
        {"wrong causation prefix", [](auto& e) { e.causation_id = "workflow-correlation:1"; }, "causation_id"},
        {"secret-looking token", [](auto& e) { e.subject_ref = "inventory-scan:sk-abcdefghijklmnopqrstuvwxyz0123"; },
         "subject_ref"},
    };
    for (const auto& c : cases) {
        // All cases share one idempotency key. That works because a rejected event is never
        // committed, so it can't conflict with the next one or with the valid request at the end.
        auto e = scan_request();
        c.change(e);
        auto r = enqueue(e);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, Kind::invalid_input) << c.what;
        EXPECT_EQ(r.error().text(), std::string("案件工作流事件输入无效: ") + c.field) << c.what;
    }
    auto ok = scan_request();
    // A further colon after the prefix belongs to the token and is allowed.
    ok.subject_ref = "inventory-scan:a:b";
    ok.input_revision = "inventory-scan:" + std::string(497, 'x');  // 512 bytes
    EXPECT_TRUE(enqueue(ok));
}

TEST_F(OutboxTest, RevisionSubjectIsAcceptedOnTheOtherKinds) {
    // The subject is the same for both kinds, so the kind's text is used as the scan name to keep
    // the idempotency keys apart. Which subject prefix is valid depends on the kind: a scan
    // request with this one is refused.
    for (auto kind : {CaseWorkflowEventKind::material_inventory_updated, CaseWorkflowEventKind::initial_analysis_requested}) {
        auto e = scan_request(std::string(to_text(kind)));
        e.event_kind = kind;
        e.subject_ref = "inventory-revision:s";
        EXPECT_TRUE(enqueue(e)) << to_text(kind);
    }
}

TEST_F(OutboxTest, ArgumentChecksOfClaimAndRetry) {
    const std::vector<std::pair<std::chrono::milliseconds, bool>> ttls = {
        {0ms, false}, {500ms, false}, {3601s, false}, {3600s, true}, {1500ms, true}};
    for (auto [ttl, ok] : ttls) {
        // No event exists yet, so an accepted lease time yields a successful but empty claim. The
        // check is on the outer result, not on whether an event was found.
        auto r = claim_next_due_outbox_event(pool(), space, worker_a, ttl, clock);
        EXPECT_EQ(r.has_value(), ok) << ttl.count();
        if (!ok) {
            EXPECT_EQ(r.error().detail, "lease_ttl");
        }
    }
    // The prefix takes 23 bytes and is filled up with 106 more, which makes a well-formed id of
    // 129 bytes that fails on its length alone.
    const std::string long_worker = std::string(kOutboxWorkerIdPrefix) + std::string(129 - kOutboxWorkerIdPrefix.size(), 'w');
    auto r = claim_next_due_outbox_event(pool(), space, long_worker, 60s, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "worker_id");

    // Enqueued only after the lease checks, as an accepted lease time would otherwise have claimed
    // the event already.
    enqueued(scan_request());
    auto c = claim_next(worker_a);
    ASSERT_TRUE(c);
    // A retry due at this very moment is refused: the next attempt has to lie after now.
    auto retry = schedule_outbox_retry(pool(), space, c->id, worker_a, c->revision, clock.now(),
                                       CaseWorkflowErrorCode::inventory_seal_failed, clock);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().detail, "next_attempt_at");
    // A negative revision is reported as a bad argument, not as a lost claim, although the event
    // is held by this worker.
    auto neg = complete_outbox_event(pool(), space, c->id, worker_a, -1, clock);
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().detail, "expected_revision");
}

TEST_F(OutboxTest, ExpiredLeaseIsReclaimedFirstByAnotherWorker) {
    enqueued(scan_request("older"));
    // The claim happens at 08:00:01, so its 60 s lease ends at 08:01:01. The later steps count
    // from there.
    clock.advance(1s);
    const auto a = claim_next(worker_a);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->subject_ref, "inventory-scan:older");
    EXPECT_EQ(a->attempt_count, 1);
    EXPECT_EQ(a->lease_expires_at, "2026-03-01T08:01:01.000Z");
    enqueued(scan_request("newer"));

    // Live lease: the held event is not claimable, the pending one is next.
    EXPECT_FALSE(claim_outbox_event(pool(), space, a->id, worker_b, 60s, clock).value());

    clock.advance(60s);
    // The clock now stands at exactly 08:01:01, which shows that a lease is over at its end time
    // and not just after it. "newer" is due as well, yet the expired claim is served first, and
    // taking it over counts as a second attempt.
    const auto b = claim_next(worker_b);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, a->id);
    EXPECT_EQ(b->claimed_by, worker_b);
    EXPECT_EQ(b->attempt_count, 2);

    // The first holder lost its hold and can write nothing.
    auto lost = complete_outbox_event(pool(), space, a->id, worker_a, a->revision, clock);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, Kind::claim_lost);
    EXPECT_EQ(lost.error().text(), "案件工作流事件 claim 已失效");
    // The refused completion must not have disturbed the new holder's claim.
    EXPECT_EQ(read_back(a->id)->claimed_by, worker_b);
}

TEST_F(OutboxTest, CompletionIsCompareAndSetOnRevisionAndLiveLease) {
    enqueued(scan_request());
    const auto c = claim_next(worker_a);
    ASSERT_TRUE(c);
    clock.advance(15s);
    // Claimed at 08:00:00 with a lease to 08:01:00, then renewed at 08:00:15. The new lease counts
    // from the renewal, not from the old end, and so runs to 08:01:15. The renewal also raises the
    // revision, so the holder has to use the returned event from here on.
    auto renewed = renew_outbox_lease(pool(), space, c->id, worker_a, c->revision, 60s, clock);
    ASSERT_TRUE(renewed) << renewed.error().text();
    EXPECT_EQ(renewed->revision, c->revision + 1);
    EXPECT_EQ(renewed->lease_expires_at, "2026-03-01T08:01:15.000Z");

    // The revision from before the renewal is stale.
    auto stale = complete_outbox_event(pool(), space, c->id, worker_a, c->revision, clock);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, Kind::claim_lost);

    // A lease that ran out cannot be completed, even with nobody reclaiming it.
    clock.advance(60s);
    // Worker and revision are both right this time; the lease, which ended at this very second, is
    // the only reason for the refusal.
    auto late = complete_outbox_event(pool(), space, c->id, worker_a, renewed->revision, clock);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::claim_lost);
    // The row stays claimed after its lease has ended. It changes only when someone claims it
    // again.
    EXPECT_EQ(read_back(c->id)->state, CaseWorkflowEventState::claimed);
}

TEST_F(OutboxTest, FailedEventBecomesDueAtItsNextAttempt) {
    enqueued(scan_request());
    const auto c = claim_next(worker_a);
    ASSERT_TRUE(c);
    // With one attempt made, the delay is 15 s, so the event is due again at 08:00:15.
    auto failed = schedule_outbox_retry(pool(), space, c->id, worker_a, c->revision,
                                        clock.now() + outbox_retry_delay(c->attempt_count),
                                        CaseWorkflowErrorCode::inventory_seal_failed, clock);
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(failed->state, CaseWorkflowEventState::failed);
    EXPECT_EQ(failed->last_error_code, CaseWorkflowErrorCode::inventory_seal_failed);
    // Claiming raises the count, failing does not. Otherwise the back-off would grow twice as
    // fast.
    EXPECT_EQ(failed->attempt_count, 1);

    // One second short of the retry time nothing is due; at exactly 15 s the event can be claimed.
    clock.advance(14s);
    EXPECT_FALSE(claim_next(worker_b));
    clock.advance(1s);
    const auto again = claim_next(worker_b);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attempt_count, 2);
    // A new claim clears the retry time and the error of the last failure, so a claimed row
    // carries no trace of it.
    EXPECT_FALSE(again->next_attempt_at);
    EXPECT_FALSE(again->last_error_code);
    auto done = complete_outbox_event(pool(), space, again->id, worker_b, again->revision, clock);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, CaseWorkflowEventState::dispatched);
    EXPECT_FALSE(done->claimed_by);
}

TEST_F(OutboxTest, RetryDelayDoublesUpToHalfAnHour) {
    // The delay is 15 s times 2 to the power of n - 1: 7 gives 15 * 64 = 960, and 8 would give
    // 1920 and is cut to 1800. Zero attempts count as one, and a large count such as 20 stays at
    // the cap.
    const std::vector<std::pair<int64_t, int64_t>> table = {{0, 15}, {1, 15}, {2, 30}, {7, 960}, {8, 1800}, {20, 1800}};
    for (auto [n, s] : table) EXPECT_EQ(outbox_retry_delay(n).count(), s) << n;
}

TEST_F(OutboxTest, TableRefusesTransitionsOutsideTheLifecycle) {
    const auto e = enqueued(scan_request());
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // The event is pending, and only a claimed one may be dispatched or failed. The table itself
    // refuses the jump, even for SQL that bypasses the outbox functions. Each refused update
    // leaves the row pending, so both targets are tried from the same state.
    for (const char* to : {"dispatched", "failed"}) {
        auto r = conn->get().exec(std::string("UPDATE case_workflow_outbox SET state = '") + to + "' WHERE id = '" +
                                  e.id + "'");
        ASSERT_FALSE(r) << to;
        EXPECT_NE(r.error().text().find("invalid case workflow outbox transition"), std::string::npos);
    }
}

TEST_F(OutboxTest, DecodeJudgesStoredRows) {
    struct Case {
        std::string assignments;
        const char* reason;  // nullptr: reads without error
    };
    // All of these pass the table but not necessarily the decoder. The first timestamp is the same
    // instant as 08:00 UTC and is still refused, because the decoder demands the outbox's one text
    // form; the second lacks the fraction digits. The claimed row is the counter-example: holder,
    // lease end and state agree, so it reads well. In the last case a pending row has a holder,
    // which contradicts its state.
    const std::vector<Case> cases = {
        {"created_at = '2026-03-01T16:00:00.000+08:00'", "invalid durable timestamp"},
        {"updated_at = '2026-03-01T08:00:00Z'", "invalid durable timestamp"},
        {"state = 'claimed', claimed_by = 'workflow-outbox-worker:x', lease_expires_at = '2026-03-01T08:01:00.000Z', "
         "revision = 1", nullptr},
        {"subject_ref = 'inventory-scan:sk-abcdefghijklmnopqrstuvwxyz0123'", "invalid durable opaque field"},
        {"input_sha256 = '" + std::string(64, 'A') + "'", "invalid durable opaque field"},
        {"causation_id = 'other:1'", "invalid durable opaque field"},
        {"state = 'pending', claimed_by = 'workflow-outbox-worker:x'", "invalid durable state tuple"},
    };
    for (const auto& c : cases) {
        // A new event for each case, so that the damage of one never shows up in the next.
        const auto e = enqueued(scan_request(core::new_uuid_v4()));
        poke(e.id, c.assignments);
        auto r = read_back(e.id);
        if (!c.reason) {
            EXPECT_TRUE(r) << c.assignments << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.assignments;
            EXPECT_EQ(r.error().text(), std::string("案件工作流持久数据损坏: ") + c.reason) << c.assignments;
        }
    }
}

TEST_F(OutboxTest, DecodeJudgesFailedRowsByTheirErrorCode) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"NULL", "案件工作流持久数据损坏: invalid durable state tuple"},
        {"'disk_full'", "案件工作流持久数据损坏: unknown workflow error code"},
        {"'scan_root_unavailable'", nullptr},
    };
    for (auto [code, text] : cases) {
        const auto e = enqueued(scan_request(core::new_uuid_v4()));
        // The table allows no direct step from pending to failed, so the row has to be claimed
        // before it is changed by hand. Claiming by id makes sure that it is this event.
        auto c = claim_outbox_event(pool(), space, e.id, worker_a, 60s, clock);
        ASSERT_TRUE(c && *c);
        // Holder and lease are cleared and a retry time is set, as a failed row needs, so the
        // error code alone decides the outcome. A missing code breaks the state's set of fields,
        // while an unknown one is reported as such.
        poke(e.id, std::string("state = 'failed', claimed_by = NULL, lease_expires_at = NULL, "
                               "next_attempt_at = '2026-03-01T09:00:00.000Z', last_error_code = ") + code);
        auto r = read_back(e.id);
        if (!text) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->last_error_code, CaseWorkflowErrorCode::scan_root_unavailable);
        } else {
            ASSERT_FALSE(r) << code;
            EXPECT_EQ(r.error().text(), text);
        }
    }
}

class OutboxRunTest : public OutboxTest {
protected:
    // The worker keeps a pointer to the fixture's clock, so lease times follow the manual clock.
    // The heartbeat's waits pass in real time, which means beats happen even though the manual
    // clock stands still.
    CaseWorkflowOutboxWorker worker(std::function<std::expected<void, std::string>(const CaseWorkflowEvent&)> dispatch) {
        CaseWorkflowOutboxWorker w = make_case_import_outbox_worker(pool());
        w.heartbeat_period = 1ms;  // short, so that beats happen while a dispatch waits
        w.clock = &clock;
        w.dispatch = std::move(dispatch);
        return w;
    }
};

TEST_F(OutboxRunTest, SuccessfulDispatchCompletesTheEventOnItsFirstClaim) {
    const auto e = enqueued(scan_request());
    int runs = 0;
    // Counts its runs, so that a second dispatch would be noticed even if the row looked the same
    // afterwards.
    const auto w = worker([&](const CaseWorkflowEvent&) -> std::expected<void, std::string> {
        ++runs;
        return {};
    });
    EXPECT_TRUE(w.worker_id.starts_with("workflow-outbox-worker:case-import:"));
    EXPECT_TRUE(is_outbox_worker_id(w.worker_id));
    auto r = claim_and_dispatch_outbox_event(w, space, e.id);
    ASSERT_TRUE(r) << r.error().diagnostic_line();
    EXPECT_EQ(runs, 1);
    const auto stored = read_back(e.id);
    EXPECT_EQ(stored->state, CaseWorkflowEventState::dispatched);
    // The renewal before the dispatch does not count as another attempt.
    EXPECT_EQ(stored->attempt_count, 1);

    // Nothing left to claim: success without a second dispatch.
    ASSERT_TRUE(claim_and_dispatch_outbox_event(w, space, e.id));
    EXPECT_EQ(runs, 1);
}

TEST_F(OutboxRunTest, TheHeartbeatFirstRenewsOnePeriodAfterTheDispatchBegan) {
    // Each write of the row raises its revision: claim, the renewal before the
    // dispatch and the completion make three; every beat adds one.
    for (const bool long_dispatch : {false, true}) {
        const auto e = enqueued(scan_request(long_dispatch ? "scan-long" : "scan-short"));
        auto w = worker([&](const CaseWorkflowEvent&) -> std::expected<void, std::string> {
            if (long_dispatch) std::this_thread::sleep_for(200ms);
            return {};
        });
        // With a period of one hour no beat can fall into the short run. The run must also end
        // without waiting for that period, or this test would hang. The long run sleeps for ten
        // periods but needs only one beat, which leaves room for a slow machine.
        w.heartbeat_period = long_dispatch ? 20ms : 1h;
        ASSERT_TRUE(claim_and_dispatch_outbox_event(w, space, e.id));
        const auto stored = read_back(e.id);
        EXPECT_EQ(stored->state, CaseWorkflowEventState::dispatched);
        if (long_dispatch)
            EXPECT_GT(stored->revision, e.revision + 3);
        else
            EXPECT_EQ(stored->revision, e.revision + 3);
    }
}

TEST_F(OutboxRunTest, FailedDispatchIsRetriedWithTheBackOffAndItsKindsCode) {
    auto e = scan_request();
    e.event_kind = CaseWorkflowEventKind::initial_analysis_requested;
    e.subject_ref = "inventory-revision:scan-1";
    const auto stored = enqueued(e);
    const auto w = worker([](const CaseWorkflowEvent&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("scan missing"));
    });
    // A dispatch that fails is still a successful run, because its failure was stored as a retry.
    // Errors are returned only when the outbox itself could not be written.
    ASSERT_TRUE(claim_and_dispatch_outbox_event(w, space, stored.id));
    const auto after = read_back(stored.id);
    EXPECT_EQ(after->state, CaseWorkflowEventState::failed);
    // The code follows from the kind of event, not from the text the dispatch returned.
    EXPECT_EQ(after->last_error_code, CaseWorkflowErrorCode::analysis_handoff_failed);
    EXPECT_EQ(after->next_attempt_at, "2026-03-01T08:00:15.000Z");
}

TEST_F(OutboxRunTest, LeaseTakenOverDuringDispatchWritesNothing) {
    const auto e = enqueued(scan_request());
    const auto w = worker([&](const CaseWorkflowEvent&) -> std::expected<void, std::string> {
        // Every renewal so far was made at 08:00:00 on the manual clock, so the lease ends at
        // 08:01:00 however many beats there were. At 08:01:01 it is over, and the other worker's
        // claim has to succeed.
        clock.advance(61s);  // the lease runs out and another worker takes the event
        auto other = claim_outbox_event(pool(), space, e.id, worker_b, 60s, clock);
        EXPECT_TRUE(other && *other);
        return {};
    });
    auto r = claim_and_dispatch_outbox_event(w, space, e.id);
    ASSERT_FALSE(r);
    // Which step notices the loss depends on timing: either a heartbeat finds it while the
    // dispatch is still running, or the completion is refused afterwards. Both are correct, so the
    // test accepts either name.
    EXPECT_TRUE(r.error().operation == "outbox_dispatch_lease_lost" || r.error().operation == "outbox_complete")
        << r.error().operation;
    const auto held = read_back(e.id);
    EXPECT_EQ(held->state, CaseWorkflowEventState::claimed);
    EXPECT_EQ(held->claimed_by, worker_b);
}

TEST_F(OutboxRunTest, InlineRunLeavesAnEventHeldUnderALiveLeaseAlone) {
    const auto e = enqueued(scan_request());
    ASSERT_TRUE(claim_next(worker_b));
    bool ran = false;
    const auto w = worker([&](const CaseWorkflowEvent&) -> std::expected<void, std::string> {
        ran = true;
        return {};
    });
    // Finding the event held by someone else is not an error. The claim comes back empty, the
    // dispatch is skipped and the run reports success.
    ASSERT_TRUE(claim_and_dispatch_outbox_event(w, space, e.id));
    EXPECT_FALSE(ran);
    EXPECT_EQ(read_back(e.id)->claimed_by, worker_b);
}

}  // namespace
}  // namespace qm::analysis_jobs
