/*
 * Runs timeline rows through the promotion against the fixture's database and checks the outcome,
 * the rows left in the tables and the diagnostic log. Most tests call the whole promotion, which
 * manages its own transaction; the decision tests open one themselves and hand its connection to
 * the deciding functions. The fixture's case_id is the shared state: the helpers read it at the
 * moment of the call, and fresh_case replaces it so that one test can go through many cases. Setup
 * transactions have to be committed or ended before a promotion starts, since a held one keeps the
 * write lock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_domain_test_support.h"
#include "case/case_domain/projection.h"
#include "foundation/core/ids.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {
namespace {

using Reason = TimelinePromotionSkipReason;

// The argument order follows the fields of the row, because the result is built by position. Event
// and date have no default, so a test has to write std::nullopt to leave one out.
TimelinePromotionRow row(std::string id, std::optional<std::string> event, std::optional<std::string> date,
                         std::optional<std::string> note = std::nullopt,
                         std::optional<std::string> expires_at = std::nullopt) {
    return {std::move(id), std::move(event), std::move(date), std::move(note), std::move(expires_at)};
}

// A row that is recognised as freezing a bank account. Its date is part of what identifies the
// measure: two rows with the default date are duplicates, while one dated 2024-03-02 is a second
// measure. The expiry stays 2025-02-28 whatever date is given.
TimelinePromotionRow freeze_row(std::string id, std::string date = "2024-03-01") {
    return row(std::move(id), "冻结被告银行账户", std::move(date), "冻结期限一年", "2025-02-28");
}

class PromotionTest : public case_domain::testing::CaseFixture {
protected:
    // Another case of the same data space (the system rows of a promotion
    // are shared by the data space's cases).
    void fresh_case(case_domain::CaseClassification kind = case_domain::CaseClassification::civil_commercial) {
        // The id changes before anything is written, so the helpers called afterwards see the new
        // case alone. Rows of earlier cases remain in the database and are kept out by the case id
        // in the queries. A failed ASSERT in here returns from this helper, not from the test that
        // called it.
        case_id = "case-" + core::new_uuid_v4();
        auto txn = begin();
        ASSERT_TRUE(txn);
        auto created = case_domain::create_case_file(txn->conn(), case_id, space, principal, "测试案件", kind);
        ASSERT_TRUE(created) << created.error().text();
        // A transaction that ends without a commit is rolled back, and the promotion would then
        // run for a case that does not exist.
        ASSERT_TRUE(txn->commit());
    }

    ExecutionPrincipal who() const { return {principal, space, "local_user", "", ""}; }

    // Uses EXPECT because ASSERT needs a function returning void. After a failure it gives back an
    // empty outcome, so the caller's own comparisons can still run without reading a value that is
    // not there.
    TimelinePromotionOutcome promote_ok(const std::vector<TimelinePromotionRow>& rows) {
        auto out = promote_timeline_candidates(database(), who(), space, case_id, rows);
        EXPECT_TRUE(out) << out.error().text();
        return out ? *out : TimelinePromotionOutcome{};
    }

    // The default condition "1" is true in SQL, so a call without a condition counts all rows of
    // the current case. The table must have a case_file_id column.
    int64_t count(const std::string& table, const std::string& where = "1") {
        return scalar("SELECT COUNT(*) FROM " + table + " WHERE case_file_id = '" + case_id + "' AND " + where);
    }
    // Jobs name their case in owner_id and not in case_file_id, which is why count() cannot be
    // used for them.
    int64_t jobs(const std::string& where = "1") {
        return scalar("SELECT COUNT(*) FROM analysis_jobs WHERE owner_id = '" + case_id + "' AND " + where);
    }
    // Lists the candidates in the order they were inserted, for example
    // "dismissed@2024-05-06,pending@2024-05-06 09:30", and gives an empty text when there are
    // none. A payload without originalTimeText makes its entry NULL, and group_concat leaves it
    // out, so candidates written by add_hearing_candidate do not show up here.
    std::string hearing_states() {
        return text("SELECT COALESCE(group_concat(review_state || '@' || json_extract(payload_json, "
                    "'$.originalTimeText'), ','), '') FROM (SELECT * FROM case_schedule_event_candidates WHERE "
                    "case_file_id = '" + case_id + "' ORDER BY rowid)");
    }

    // Writes rows of the review tables as the review would leave them, without
    // the references they carry there (procedure, staging, fact provenance).
    void exec_unchecked(const std::string& sql, const std::string& guarded_table = {}) {
        db::testing::exec_unguarded(database(), guarded_table, sql);
    }
    void add_hearing_candidate(const std::string& state, const std::string& temporal_json) {
        // The json() call stores the temporal part as a nested object; without it the payload
        // would hold a quoted string and paths such as $.temporal.startsAtUtc would find nothing.
        // The ids 'p', 'f' and 's' have no rows behind them, which is enough for decisions that
        // look at the state and the time.
        exec_unchecked("INSERT INTO case_schedule_event_candidates (id, data_space_id, case_file_id, procedure_id, "
                       "event_kind, payload_json, source_fact_assertion_id, source_revision, staging_id, review_state, "
                       "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + case_id +
                       "', 'p', 'hearing', json_object('eventKind', 'hearing', 'procedureId', 'p', 'temporal', json('" +
                       temporal_json + "')), 'f', 1, 's', '" + state + "', '2026-01-01T00:00:00+00:00')");
    }
    // The identifying key goes into the subject of the fact, while the candidate's payload stays
    // empty, so a decision can recognise the measure through the joined fact alone. The fact is
    // marked superseded for every review state, which means the match must not depend on the fact
    // still being current.
    void add_preservation_candidate(const std::string& state, const std::string& subject) {
        const std::string fact = core::new_uuid_v4();
        exec_unchecked("INSERT INTO fact_assertions (id, data_space_id, case_file_id, subject, predicate, value_json, "
                       "assertion_status, origin, created_operation_id, created_at) VALUES ('" + fact + "', '" + space +
                       "', '" + case_id + "', '" + subject + "', 'preservation_measure', '{}', 'superseded', 'ai', 'op', "
                       "'2026-01-01T00:00:00+00:00')");
        exec_unchecked("INSERT INTO case_preservation_candidates (id, data_space_id, case_file_id, payload_json, "
                       "source_fact_assertion_id, source_revision, staging_id, review_state, created_at) VALUES ('" +
                       core::new_uuid_v4() + "', '" + space + "', '" + case_id + "', '{}', '" + fact + "', 1, 's', '" +
                       state + "', '2026-01-01T00:00:00+00:00')");
    }
    // The last argument is pasted into the statement as two SQL values, so it needs its own quotes
    // and comma. No status event is written for the procedure, which leaves it to the promotion to
    // record the first 'active' one.
    void add_procedure(const std::string& id, int sequence, const std::string& lifecycle, const std::string& created_at,
                       const std::string& type_and_domain = "'trial_first', 'civil'") {
        exec_unchecked("INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
                       "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
                       "created_operation_id, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" +
                       case_id + "', " + type_and_domain + ", " + std::to_string(sequence) + ", 0, '" + lifecycle +
                       "', 'firm_handled', 'confirmed', 'user', 0, 'op', '" + created_at + "', '" + created_at + "')");
    }

    // Reads through the connection it is given, so a test can see rows that its open transaction
    // has not committed yet.
    static std::string text_in(db::Connection& conn, const std::string& sql) {
        auto stmt = conn.prepare_uncached(sql);
        EXPECT_TRUE(stmt) << stmt.error().text();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        return stmt->column_text(0);
    }

    // Looks for the text anywhere in a recent line. It says nothing about how often or in what
    // order lines were logged, so texts that include the case id are the more exact ones.
    static bool logged(const std::string& part) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

// The same day as kAtNineThirty but without a time. The pair shares a date and differs in
// precision, which is what the decision cases play against each other.
const std::string kDateOnly = R"({"temporalPrecision":"date_only","localDate":"2024-05-06","timezone":"Asia/Shanghai"})";
// 2024-05-06 09:30 in Shanghai.
const std::string kAtNineThirty =
    R"({"temporalPrecision":"date_time","startsAtUtc":"2024-05-06T01:30:00Z","timezone":"Asia/Shanghai"})";

TEST_F(PromotionTest, AnEmptyListOpensNoTransaction) {
    auto held = begin();  // another writer holds the lock throughout
    ASSERT_TRUE(held);
    std::expected<TimelinePromotionOutcome, TimelinePromotionError> out;
    // The call succeeds while another transaction holds the write lock, which it could not do if
    // it began a writing transaction of its own. The join comes before the result is read, so the
    // two threads never touch it at the same time.
    std::thread([&] { out = promote_timeline_candidates(database(), who(), space, case_id, {}); }).join();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->promoted_row_ids.empty());
    EXPECT_TRUE(out->skipped.empty());
}

TEST_F(PromotionTest, RowsThatAreAllSkippedWriteNothing) {
    const int64_t before = revision();
    // The rows fail at different steps. An ideographic space counts as blank, so r1 is treated
    // like r2, which has no event at all. The reason for r3 carries its text with the outer spaces
    // removed. The event of r4 is a hearing, so it gets as far as the date check and fails there.
    const auto out = promote_ok({row("r1", "  \u3000", "2024-05-06"), row("r2", std::nullopt, "2024-05-06"),
                                 row("r3", " 签订借款合同 ", "2024-01-02"), row("r4", "开庭", std::nullopt)});
    EXPECT_TRUE(out.promoted_row_ids.empty());
    const std::vector<TimelinePromotionSkip> expected = {{"r1", Reason::of_text("event_missing")},
                                                         {"r2", Reason::of_text("event_missing")},
                                                         {"r3", Reason::of_text("event_not_hearing:签订借款合同")},
                                                         {"r4", Reason::invalid_date()}};
    EXPECT_EQ(out.skipped, expected);
    // With no row left to promote, the revision stays where it was and neither a job nor an
    // operation is recorded.
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(jobs(), 0);
    EXPECT_EQ(count("domain_operations", "operation_kind = 'ai_timeline_hearing_promote'"), 0);
    EXPECT_TRUE(logged("[timeline_promote] case " + case_id + " 无可 promote 行: skipped=4"));
    // A row that reads as a hearing but yields no candidate is logged by itself, with "-" standing
    // where the date is absent.
    EXPECT_TRUE(logged("疑似庭期行未生成候选: row=r4 date=- reason=invalid_date"));
}

TEST_F(PromotionTest, HearingAndPreservationBecomePendingCandidates) {
    const int64_t base = revision();
    // The measure is given first to show that the outcome does not follow the input order. The
    // hearing's 09:30 is Shanghai time: the payload holds it as 01:30 UTC, while the fact's
    // subject hashes the local slot 2024-05-06T09:30.
    const auto out = promote_ok({freeze_row("p1"), row("h1", "第一次开庭", "2024-05-06 09:30", "朝阳法院第十法庭")});
    EXPECT_EQ(out.promoted_row_ids, (std::vector<std::string>{"h1", "p1"}));  // hearings first
    EXPECT_TRUE(out.skipped.empty());
    // Both rows share one operation, so the revision rises by 1 and not by the number of
    // candidates.
    EXPECT_EQ(revision(), base + 1);
    EXPECT_EQ(text("SELECT base_revision || '>' || result_revision || ':' || principal_id FROM domain_operations WHERE "
                   "case_file_id = '" + case_id + "' AND operation_kind = 'ai_timeline_hearing_promote'"),
              std::to_string(base) + ">" + std::to_string(base + 1) + ":" + principal);
    // Each candidate is backed by a fact whose value is its payload, and by a
    // validated staging record of the (closed) job.
    EXPECT_EQ(text("SELECT c.review_state || ':' || c.procedure_id || ':' || f.predicate || ':' || "
                   "(f.value_json = c.payload_json) || ':' || (f.subject = 'timeline:hearing:' || "
                   "quillmark_sha256_hex('hearing' || char(10) || '2024-05-06T09:30')) || ':' || s.projection_ref || ':' "
                   "|| json_extract(c.payload_json, '$.temporal.startsAtUtc') FROM case_schedule_event_candidates c "
                   "JOIN fact_assertions f ON f.id = c.source_fact_assertion_id JOIN case_projection_staging s ON "
                   "s.id = c.staging_id WHERE c.case_file_id = '" + case_id + "'"),
              "pending:system-procedure:" + case_id + ":event:1:1:staging:timeline-hearing:h1:2024-05-06T01:30:00Z");
    // SQLite yields 1 for a comparison that holds, so the "1" in the expected text says that the
    // fact's value and the candidate's payload are the same. The kinds freeze and bank_account are
    // derived from the event text, since the row has no fields for them.
    EXPECT_EQ(text("SELECT c.review_state || ':' || f.predicate || ':' || (f.value_json = c.payload_json) || ':' || "
                   "json_extract(c.payload_json, '$.measureKind') || '/' || json_extract(c.payload_json, '$.assetKind') "
                   "|| ':' || s.projection_kind FROM case_preservation_candidates c JOIN fact_assertions f ON f.id = "
                   "c.source_fact_assertion_id JOIN case_projection_staging s ON s.id = c.staging_id WHERE "
                   "c.case_file_id = '" + case_id + "'"),
              "pending:preservation_measure:1:freeze/bank_account:timeline_preservation_promote");
    // The closing "111" is three checks in a row: no phase, no active worker, and a terminal time
    // that is set. Both revisions read 1 because the job starts at 0 and closing it raises each
    // once.
    EXPECT_EQ(text("SELECT state || ':' || publication_fence_state || ':' || publication_fence_revision || ':' || "
                   "revision || ':' || (phase IS NULL) || (active_worker_id IS NULL) || (terminal_at IS NOT NULL) FROM "
                   "analysis_jobs WHERE owner_id = '" + case_id + "'"),
              "succeeded:closed:1:1:111");
    EXPECT_TRUE(logged("[timeline_promote] case " + case_id + " promote 完成: promoted=2 skipped=0"));
}

TEST_F(PromotionTest, OneCallKeepsOneCandidatePerSlotAndKey) {
    struct Case {
        std::vector<TimelinePromotionRow> rows;
        std::vector<std::string> promoted;
        std::vector<std::string> duplicates;
    };
    // A hearing with a time beats one without on the same day, whichever comes first: a is dropped
    // in the first case and b in the second. Times of 09:30 and 14:00 are two hearings, so both
    // stay. For preservation measures the first of two equal rows is kept, and a start date one
    // day later makes a separate measure.
    const Case cases[] = {
        // The timed row refines the time-less one before it.
        {{row("a", "开庭", "2024-05-06"), row("b", "开庭", "2024-05-06 09:30")}, {"b"}, {"a"}},
        {{row("a", "开庭", "2024-05-06 09:30"), row("b", "开庭", "2024-05-06")}, {"a"}, {"b"}},
        {{row("a", "开庭", "2024-05-06 09:30"), row("b", "第二次开庭", "2024-05-06 14:00")}, {"a", "b"}, {}},
        {{freeze_row("a"), freeze_row("b")}, {"a"}, {"b"}},
        {{freeze_row("a"), freeze_row("b", "2024-03-02")}, {"a", "b"}, {}},
    };
    for (const auto& c : cases) {
        // Each entry needs a case of its own; otherwise candidates stored by the entry before it
        // would turn these rows into duplicates.
        fresh_case();
        const auto out = promote_ok(c.rows);
        EXPECT_EQ(out.promoted_row_ids, c.promoted) << c.rows[0].date.value_or("");
        std::vector<TimelinePromotionSkip> expected;
        for (const auto& id : c.duplicates) expected.push_back({id, Reason::duplicate()});
        EXPECT_EQ(out.skipped, expected);
    }
}

TEST_F(PromotionTest, HearingDecisionsAgainstTheCaseData) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> candidates;  // state, temporal
        bool confirmed_date_only_version = false;
        HearingCandidate candidate;
        PromotionDecision::Kind kind;
        // Compared for skip decisions alone; the other entries leave it at its default.
        Reason reason;
        std::string states_after;  // of the candidates given, in order
    };
    using K = PromotionDecision::Kind;
    const HearingCandidate timed{"2024-05-06", "09:30"}, untimed{"2024-05-06", std::nullopt};
    // The order in which findings are weighed is what these entries fix. A pending time-less
    // candidate is superseded even though the same slot was dismissed before. A confirmed timed
    // hearing blocks the row, and the pending time-less one is dismissed on the way, so a decision
    // to skip can write. A decision to supersede names the old candidate but leaves it pending, as
    // its expected states show; the promotion itself does the dismissing.
    const Case cases[] = {
        {"confirmed date-only version", {}, true, timed, K::skip, Reason::duplicate(), ""},
        {"dismissed same slot", {{"dismissed", kAtNineThirty}}, false, timed, K::skip, Reason::previously_dismissed(),
         "dismissed"},
        {"pending time-less gives way over a dismissal",
         {{"dismissed", kAtNineThirty}, {"pending", kDateOnly}}, false, timed, K::supersede, {}, "dismissed,pending"},
        {"blocked by a confirmed timed one: the time-less pending one is dismissed",
         {{"pending", kDateOnly}, {"confirmed", kAtNineThirty}}, false, timed, K::skip, Reason::duplicate(),
         "dismissed,confirmed"},
        {"a time-less row meets a pending timed one", {{"pending", kAtNineThirty}}, false, untimed, K::skip,
         Reason::duplicate(), "pending"},
        {"an unknown temporal never matches",
         {{"pending", R"({"temporalPrecision":"unknown","originalTimeText":"五月"})"}}, false, timed, K::insert, {},
         "pending"},
        {"another date", {{"confirmed", kDateOnly}}, false, HearingCandidate{"2024-05-07", "09:30"}, K::insert, {},
         "confirmed"},
    };
    for (const auto& c : cases) {
        fresh_case();
        // Inserted in the order listed, which the comparison by rowid at the end of the loop
        // relies on.
        for (const auto& [state, temporal] : c.candidates) add_hearing_candidate(state, temporal);
        // The confirmed hearing exists here as a version without any candidate, so a duplicate can
        // be found through the versions table alone and the list of states stays empty.
        if (c.confirmed_date_only_version)
            exec_unchecked("INSERT INTO case_schedule_event_versions (id, data_space_id, case_file_id, event_id, version, "
                           "status, temporal_precision, local_date, timezone, title, original_time_text, "
                           "source_fact_assertion_id, source_revision, operation_id, reviewed_by_principal_id, "
                           "business_sort_millis, created_at) VALUES ('v-" + case_id + "', '" + space + "', '" + case_id +
                           "', 'e', 1, 'confirmed', 'date_only', '2024-05-06', 'Asia/Shanghai', '开庭', '2024-05-06', "
                           "'f', 1, 'op', '" + principal + "', 0, '2026-01-01T00:00:00+00:00')",
                           "case_schedule_event_versions");
        auto txn = begin();
        ASSERT_TRUE(txn);
        auto d = decide_hearing_promotion(txn->conn(), space, case_id, c.candidate);
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(d->kind, c.kind) << c.name;
        if (c.kind == K::skip) {
            EXPECT_EQ(d->reason, c.reason) << c.name;
        }
        if (c.kind == K::supersede) {
            // The id tells the promotion which pending candidate has to give way, so a supersede
            // decision without one would be of no use.
            EXPECT_FALSE(d->superseded_candidate_id.empty());
        }
        // The first pass only hears that the row goes on.
        auto first = decide_timeline_promotion(txn->conn(), space, case_id, TimelineCandidate(c.candidate));
        ASSERT_TRUE(first);
        // The general decision reports supersede as insert. It runs after the hearing decision in
        // the same transaction, so in the blocked case the time-less candidate is already
        // dismissed by then and the answer must still be skip.
        EXPECT_EQ(first->kind, c.kind == K::supersede ? K::insert : c.kind) << c.name;
        // Keeps the dismissal a decision may have written; ending the transaction without this
        // would undo it before the states are compared.
        ASSERT_TRUE(txn->commit());
        EXPECT_EQ(text("SELECT COALESCE(group_concat(review_state, ','), '') FROM (SELECT review_state FROM "
                       "case_schedule_event_candidates WHERE case_file_id = '" + case_id + "' ORDER BY rowid)"),
                  c.states_after)
            << c.name;
    }
}

TEST_F(PromotionTest, PreservationDecisionsAgainstTheCaseData) {
    const PreservationCandidate c{"2024-03-01", PreservationMeasureKind::freeze, PreservationAssetKind::bank_account};
    // The key comes from the production function, so the stored subjects follow its format without
    // the test spelling it out.
    const std::string key = timeline_candidate_key(TimelineCandidate(c));
    struct Case {
        std::vector<std::string> states;
        Reason reason;
    };
    // With both a dismissed and a pending candidate the answer is duplicate, although the
    // dismissed one was inserted first. A corrected candidate counts as one that still stands, not
    // as a dismissal.
    const Case cases[] = {
        {{"dismissed", "pending"}, Reason::duplicate()},  // pending is looked at before dismissed
        {{"dismissed"}, Reason::previously_dismissed()},
        {{"corrected"}, Reason::duplicate()},
    };
    for (const auto& k : cases) {
        fresh_case();
        for (const auto& s : k.states) add_preservation_candidate(s, key);
        auto txn = begin();
        ASSERT_TRUE(txn);
        auto d = decide_timeline_promotion(txn->conn(), space, case_id, TimelineCandidate(c));
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(d->kind, PromotionDecision::Kind::skip);
        EXPECT_EQ(d->reason, k.reason) << k.states[0];
    }
    // A confirmed current version of the same measure.
    fresh_case();
    // No fact row is written for this version, so the match has to come from the version's own
    // start date, asset kind and measure kind.
    exec_unchecked("INSERT INTO case_preservation_measure_versions (id, data_space_id, case_file_id, measure_id, version, "
                   "status, asset_kind, measure_kind, asset_label, started_on, duration_years, rule_version, expires_on, "
                   "renewal_status, original_time_text, source_fact_assertion_id, source_revision, operation_id, "
                   "reviewed_by_principal_id, created_at) VALUES ('v-" + case_id + "', '" + space + "', '" + case_id +
                   "', 'm', 1, 'confirmed', 'bank_account', 'freeze', '账户', '2024-03-01', 1, 'r', '2025-02-28', "
                   "'not_renewed', '2024-03-01', 'f', 1, 'op', '" + principal + "', '2026-01-01T00:00:00+00:00')",
                   "case_preservation_measure_versions");
    auto txn = begin();
    ASSERT_TRUE(txn);
    auto d = decide_timeline_promotion(txn->conn(), space, case_id, TimelineCandidate(c));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, PromotionDecision::Kind::skip);
    EXPECT_EQ(d->reason, Reason::duplicate());
    PreservationCandidate other = c;
    // Only the measure kind changes; date and asset stay the same. The insert decision that
    // follows shows that sealing and freezing one account on one day are two measures.
    other.measure_kind = PreservationMeasureKind::seal;
    d = decide_timeline_promotion(txn->conn(), space, case_id, TimelineCandidate(other));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, PromotionDecision::Kind::insert);
}

TEST_F(PromotionTest, ATimedRowSupersedesThePendingTimelessCandidate) {
    ASSERT_EQ(promote_ok({row("a", "开庭", "2024-05-06")}).promoted_row_ids.size(), 1u);
    const auto out = promote_ok({row("b", "开庭", "2024-05-06 09:30")});
    EXPECT_EQ(out.promoted_row_ids, std::vector<std::string>{"b"});
    // Here the two rows arrive in separate calls, so the time-less one is already stored when the
    // timed one comes. The old candidate stays in the table as dismissed, and the call reports the
    // new row as promoted without listing the old one as skipped.
    EXPECT_EQ(hearing_states(), "dismissed@2024-05-06,pending@2024-05-06 09:30");
}

TEST_F(PromotionTest, RepeatingACallPromotesNothing) {
    const std::vector<TimelinePromotionRow> rows = {row("h", "开庭", "2024-05-06 09:30"), freeze_row("p")};
    ASSERT_EQ(promote_ok(rows).promoted_row_ids.size(), 2u);
    const int64_t after_first = revision();
    // Both rows now meet their own pending candidates from the first call. Since nothing is left
    // to write, the revision does not move and no second job is opened.
    const auto again = promote_ok(rows);
    EXPECT_TRUE(again.promoted_row_ids.empty());
    EXPECT_EQ(again.skipped, (std::vector<TimelinePromotionSkip>{{"h", Reason::duplicate()}, {"p", Reason::duplicate()}}));
    EXPECT_EQ(revision(), after_first);
    EXPECT_EQ(jobs(), 1);

    // The lawyer dismisses the hearing; it is not proposed again.
    exec("UPDATE case_schedule_event_candidates SET review_state = 'dismissed' WHERE case_file_id = '" + case_id + "'");
    // The same row gave duplicate while its candidate was pending; the changed state alone turns
    // the reason into previously_dismissed.
    EXPECT_EQ(promote_ok({rows[0]}).skipped, (std::vector<TimelinePromotionSkip>{{"h", Reason::previously_dismissed()}}));

    // A second promotion with something new: a second job, the shared rows once.
    ASSERT_EQ(promote_ok({row("h2", "开庭", "2024-06-01")}).promoted_row_ids.size(), 1u);
    // Jobs are made once per promotion that writes, so there are two, while the task and the two
    // snapshots counted next are inserted with OR IGNORE and stay at one each.
    EXPECT_EQ(jobs("state = 'succeeded'"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_tasks WHERE id = 'system-task:timeline-hearing-promote:" + space + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM skill_set_snapshots WHERE data_space_id = '" + space + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM capability_snapshots WHERE data_space_id = '" + space + "'"), 1);
    EXPECT_EQ(count("domain_object_status_events", "object_type = 'procedure'"), 1);  // already active the second time
    EXPECT_EQ(count("case_focus_events"), 1);
}

TEST_F(PromotionTest, AFailedProcedureSkipsHearingsButNotPreservation) {
    // ABORT undoes the refused statement but leaves the transaction open, so the promotion can
    // return to its savepoint and carry on with the other rows. The WHEN clause limits the refusal
    // to this case.
    exec("CREATE TRIGGER refuse_procedure_in_test BEFORE INSERT ON procedures WHEN NEW.case_file_id = '" + case_id +
         "' BEGIN SELECT RAISE(ABORT, 'procedure refused'); END");
    const auto out = promote_ok({row("h", "开庭", "2024-05-06 09:30"), freeze_row("p")});
    EXPECT_EQ(out.promoted_row_ids, std::vector<std::string>{"p"});
    EXPECT_EQ(out.skipped, (std::vector<TimelinePromotionSkip>{{"h", Reason::procedure_unavailable()}}));
    // The job is still opened and closed for the one remaining row; a missing procedure costs the
    // hearings and not the whole call.
    EXPECT_EQ(jobs("state = 'succeeded'"), 1);
    EXPECT_EQ(count("procedures"), 0);
    EXPECT_EQ(count("case_focus_events"), 0);
    // The log line gives the number of hearings lost and passes on the database's own message, so
    // the cause of the failure can be found there.
    EXPECT_TRUE(logged("自动创建 procedure 失败，本批 1 条庭期 row skip: error returned from database: (code: 1811) procedure refused"));
    exec("DROP TRIGGER refuse_procedure_in_test");
}

TEST_F(PromotionTest, TheProcedureHearingsGoTo) {
    struct Case {
        std::vector<std::tuple<std::string, int, std::string, std::string>> procedures;  // id, sequence, state, created
        std::string procedure;  // the candidate's, or "" when the hearing is skipped
    };
    // t1 is the earlier time. Written in one fixed format and zone, the two sort as text in the
    // order of time.
    const std::string t1 = "2026-01-01T00:00:00+00:00", t2 = "2026-01-02T00:00:00+00:00";
    // Among in-progress procedures the higher sequence wins even if it was created earlier, so p2
    // beats p1; with equal sequences the later creation wins, so p1b does. An in-progress
    // procedure beats an unknown one with a higher sequence. Completed and suspended ones are
    // passed over and a default is made, unless the completed one already holds the default's id:
    // the insert is then ignored, the search finds nothing and the hearing is skipped.
    const Case cases[] = {
        {{{"p1", 1, "in_progress", t2}, {"p2", 2, "in_progress", t1}}, "p2"},
        {{{"p1", 1, "in_progress", t1}, {"p1b", 1, "in_progress", t2}}, "p1b"},
        {{{"p1", 3, "completed", t2}}, "system-procedure:"},
        {{{"system-procedure:", 1, "completed", t1}}, ""},
        // A first-instance procedure of unknown course (as confirming the
        // parties writes) takes the hearings; no second one is made.
        {{{"p1", 1, "unknown", t1}}, "p1"},
        {{{"p1", 2, "unknown", t2}, {"p2", 1, "in_progress", t1}}, "p2"},
        {{{"p1", 1, "suspended", t1}}, "system-procedure:"},
    };
    for (const auto& c : cases) {
        fresh_case();
        // Procedure ids are unique in the database: each case's get its id.
        auto id_of = [&](const std::string& id) { return id == "system-procedure:" ? id + case_id : id + "-" + case_id; };
        for (const auto& [id, seq, state, at] : c.procedures) add_procedure(id_of(id), seq, state, at);
        const auto out = promote_ok({row("h", "开庭", "2024-05-06")});
        const std::string expected = c.procedure.empty() ? "" : id_of(c.procedure);
        if (expected.empty()) {
            EXPECT_EQ(out.skipped, (std::vector<TimelinePromotionSkip>{{"h", Reason::procedure_unavailable()}}));
            // The made procedure is not found again (its id is taken by the completed one).
            EXPECT_TRUE(logged("row skip: 未能创建默认 in_progress procedure"));
            continue;
        }
        EXPECT_EQ(text("SELECT procedure_id FROM case_schedule_event_candidates WHERE case_file_id = '" + case_id + "'"),
                  expected);
        // The query joins all status events of the case's procedures, so the comparison also shows
        // that there is exactly one and that no passed-over procedure was marked active.
        EXPECT_EQ(text("SELECT group_concat(object_id || ':' || state) FROM domain_object_status_events WHERE "
                       "case_file_id = '" + case_id + "' AND object_type = 'procedure'"),
                  expected + ":active");
        EXPECT_EQ(text("SELECT procedure_id FROM case_focus_events WHERE case_file_id = '" + case_id + "'"), expected);
    }
    // A procedure already active in a case with a focus gets nothing new.
    fresh_case();
    add_procedure("p-" + case_id, 1, "in_progress", t1);
    ASSERT_EQ(promote_ok({row("h", "开庭", "2024-05-06")}).promoted_row_ids.size(), 1u);
    // A different date keeps this hearing from being a duplicate, so the promotion goes through
    // the procedure step a second time.
    ASSERT_EQ(promote_ok({row("h2", "开庭", "2024-06-06")}).promoted_row_ids.size(), 1u);
    EXPECT_EQ(count("domain_object_status_events", "object_type = 'procedure'"), 1);
    EXPECT_EQ(count("case_focus_events"), 1);
}

TEST_F(PromotionTest, AnEnforcementCaseIsGivenAnEnforcementProcedureNotAFirstInstance) {
    // Ends inside an open SQL quote; each use adds the case id and the closing quote.
    const std::string procedure_of_case =
        "SELECT procedure_type_id || '/' || domain || '/' || lifecycle_state FROM procedures WHERE case_file_id = '";
    fresh_case(case_domain::CaseClassification::enforcement);
    ASSERT_EQ(promote_ok({row("h", "开庭", "2024-05-06 09:30")}).promoted_row_ids.size(), 1u);
    EXPECT_EQ(text(procedure_of_case + case_id + "'"), "enforcement/enforcement/in_progress");
    EXPECT_EQ(text("SELECT procedure_id FROM case_focus_events WHERE case_file_id = '" + case_id + "'"),
              "system-procedure:" + case_id);
    EXPECT_TRUE(logged("已自动创建默认执行 procedure system-procedure:" + case_id));
    // The default is chosen from the case's classification, so a first-instance procedure must not
    // appear beside the enforcement one.
    EXPECT_EQ(count("procedures", "procedure_type_id = 'trial_first'"), 0);

    // An enforcement procedure of unknown course (as confirming the parties
    // writes it) takes the hearings; no second one is made.
    fresh_case(case_domain::CaseClassification::enforcement);
    // Type and domain both have to equal the default kind of the case. With the helper's civil
    // defaults this unknown procedure would not be found and a second one would be made.
    add_procedure("pe-" + case_id, 1, "unknown", "2026-01-01T00:00:00+00:00", "'enforcement', 'enforcement'");
    ASSERT_EQ(promote_ok({row("h", "开庭", "2024-05-06")}).promoted_row_ids.size(), 1u);
    EXPECT_EQ(text("SELECT procedure_id FROM case_schedule_event_candidates WHERE case_file_id = '" + case_id + "'"),
              "pe-" + case_id);
    EXPECT_EQ(count("procedures"), 1);

    // A civil case keeps its first-instance default.
    fresh_case();
    ASSERT_EQ(promote_ok({row("h", "开庭", "2024-05-06")}).promoted_row_ids.size(), 1u);
    EXPECT_EQ(text(procedure_of_case + case_id + "'"), "trial_first/civil/in_progress");
}

TEST_F(PromotionTest, ACaseWithoutARevisionRowStartsFromOne) {
    // Without the row the base revision is taken to be 1, so the operation is recorded as going
    // from 1 to 2.
    exec("DELETE FROM case_domain_revisions WHERE case_file_id = '" + case_id + "'");
    ASSERT_EQ(promote_ok({freeze_row("p")}).promoted_row_ids.size(), 1u);
    EXPECT_EQ(text("SELECT base_revision || '>' || result_revision FROM domain_operations WHERE case_file_id = '" +
                   case_id + "' AND operation_kind = 'ai_timeline_hearing_promote'"),
              "1>2");
    // The promotion moves an existing revision row forward but does not create a missing one.
    EXPECT_EQ(count("case_domain_revisions"), 0);
}

TEST_F(PromotionTest, AnActiveCaseProjectionFollowsTheNewRevision) {
    {
        // The projection has to exist before the promotion, and its transaction has to be over by
        // then, which is why it is built in a block of its own.
        auto txn = begin();
        ASSERT_TRUE(txn);
        ASSERT_TRUE(case_domain::refresh_active_case_projection(txn->conn(), case_id, revision()));
        ASSERT_TRUE(txn->commit());
    }
    ASSERT_EQ(promote_ok({freeze_row("p")}).promoted_row_ids.size(), 1u);
    // The revision is read after the promotion, so this compares with the raised number and fails
    // if the projection stayed at the one it was built for.
    EXPECT_EQ(scalar("SELECT domain_revision FROM active_case_projections WHERE case_file_id = '" + case_id + "'"),
              revision());
}

TEST_F(PromotionTest, AFailureLeavesNothingBehind) {
    // The job's root is the case's own one when it has one.
    exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('root-" + case_id + "', '" + space + "', 'case', '" + case_id +
         "', '/m', '/m', 'linux:1:2', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    {
        auto txn = begin();
        ASSERT_TRUE(txn);
        // Called directly to look at an unfinished job. Because the case has a root already, the
        // query for one succeeds and no system root is made.
        auto job = create_promotion_job(txn->conn(), space, case_id, "2026-01-01T00:00:00+00:00");
        ASSERT_TRUE(job) << job.error().text();
        EXPECT_EQ(text_in(txn->conn(), "SELECT material_root_id FROM analysis_jobs WHERE id = '" + *job + "'"),
                  "root-" + case_id);
    }  // dropped: rolled back
    EXPECT_EQ(jobs(), 0);

    // A principal of another data space: the operation is refused, the
    // transaction rolled back with the dismissal of its first pass.
    add_hearing_candidate("pending", kDateOnly);
    // A confirmed timed hearing beside a pending time-less one makes the first pass dismiss the
    // pending one, which gives the rollback something to undo.
    add_hearing_candidate("confirmed", kAtNineThirty);
    ExecutionPrincipal stranger = who();
    // A new but well-formed id passes the check of its form, so the refusal comes from the
    // database once writing has begun.
    stranger.id = core::new_uuid_v4();
    // The hearing row is skipped as a duplicate of the confirmed one. The preservation row is what
    // keeps the promotion going until it records the operation; without it the call would end
    // early and succeed.
    auto failed = promote_timeline_candidates(database(), stranger, space, case_id,
                                              {row("h", "开庭", "2024-05-06 09:30"), freeze_row("p")});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, TimelinePromotionError::Kind::database);
    EXPECT_TRUE(failed.error().text().starts_with("database error: ")) << failed.error().text();
    // A count of 1 shows that the candidate is pending again; had the dismissal survived the
    // failure, it would be 0.
    EXPECT_EQ(count("case_schedule_event_candidates", "review_state = 'pending'"), 1);
    EXPECT_EQ(jobs(), 0);
    EXPECT_EQ(count("case_preservation_candidates"), 0);

    // This id fails on its form, so the message names the principal id and does not begin with the
    // database prefix of the failure above.
    stranger.id = "not-a-uuid";
    failed = promote_timeline_candidates(database(), stranger, space, case_id, {freeze_row("p")});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("invalid principal id: ")) << failed.error().text();
}

}  // namespace
}  // namespace qm::timeline_promotion
