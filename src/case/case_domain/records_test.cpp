/*
 * Checks hearing time resolution, the JSON form of a payload, small text helpers and the binding
 * of a criminal record to its fact. The time and JSON tests are pure: they build a payload with
 * one helper and compare the result. The binding tests use a database fixture that commits a
 * person and a procedure, then a fact with evidence, and keeps the outcome of that second commit.
 * Loading a binding depends on that outcome, so the refusal tests alter copies of it and leave the
 * stored data alone.
 */
#include "case/case_domain/records.h"

#include <gtest/gtest.h>

#include "case/case_domain/gateway_test_support.h"

namespace qm::case_domain {
namespace {

// Fills the title, procedure and original text with valid values, so that the temporal alone
// decides the result. The original text is checked only for being blank, so it need not agree with
// the temporal.
ScheduleEventPayload hearing(ScheduleTemporal t) {
    ScheduleEventPayload p;
    p.title = "开庭";
    p.procedure_id = "p1";
    p.temporal = std::move(t);
    p.original_time_text = "2025年3月1日上午9时";
    return p;
}

TEST(ScheduleEventTime, ResolvesInThePayloadsOwnZone) {
    auto at = resolve_schedule_event_time(hearing(ScheduleDateTime{"2025-03-01T09:00:00+08:00", "Asia/Shanghai"}));
    ASSERT_TRUE(at);
    // 09:00 at +08:00 is 01:00 UTC on the same day, which is 1740790800 seconds after the epoch.
    EXPECT_EQ(at->business_sort_millis, 1740790800000);
    EXPECT_EQ(at->offset_seconds, 8 * 3600);
    // A lower-case t is accepted as the separator between date and time as well.
    EXPECT_TRUE(resolve_schedule_event_time(hearing(ScheduleDateTime{"2025-03-01t09:00:00+08:00", "Asia/Shanghai"})));

    auto day = resolve_schedule_event_time(hearing(ScheduleDateOnly{"2025-03-01", "Asia/Shanghai"}));
    ASSERT_TRUE(day);
    // Midnight on 1 March in Shanghai is eight hours ahead of UTC, so the instant falls on the
    // last day of February.
    EXPECT_EQ(day->business_sort_millis, zoned_unix_millis(*core::parse_rfc3339("2025-02-28T16:00:00Z")));
    // Havana springs forward at midnight: 2024-03-10 00:00 does not exist.
    EXPECT_EQ(resolve_schedule_event_time(hearing(ScheduleDateOnly{"2024-03-10", "America/Havana"})).error(),
              ScheduleTimeError::MissingLocalMidnight);
    // ... and falls back from 01:00: 2024-11-03 00:00 happens twice; the earlier (-04:00) is taken.
    auto twice = resolve_schedule_event_time(hearing(ScheduleDateOnly{"2024-11-03", "America/Havana"}));
    ASSERT_TRUE(twice);
    // With the later offset of -05:00 the same midnight would be 05:00 UTC, so this value shows
    // which of the two was picked.
    EXPECT_EQ(twice->business_sort_millis, zoned_unix_millis(*core::parse_rfc3339("2024-11-03T04:00:00Z")));

    auto unknown = resolve_schedule_event_time(hearing(ScheduleUnknown{"下周一"}));
    ASSERT_TRUE(unknown);
    // Free text is a success without a sort instant, not an error.
    EXPECT_FALSE(unknown->resolved);
    EXPECT_EQ(unknown->unresolved_text, "下周一");
}

TEST(ScheduleEventTime, RefusalsHaveTheirCodes) {
    struct Case {
        ScheduleEventPayload payload;
        ScheduleTimeError code;
    };
    auto blank_title = hearing(ScheduleDateTime{"2025-03-01T09:00:00+08:00", "Asia/Shanghai"});
    blank_title.title = " ";
    // Each payload breaks one rule, because the resolver returns at the first failure and a second
    // fault would stay hidden. The zone with a leading space and the lower-case zone show that
    // names are neither trimmed nor case-folded.
    const std::vector<Case> cases = {
        {blank_title, ScheduleTimeError::BlankTitle},
        {hearing(ScheduleDateTime{"2025-03-01 09:00:00+08:00", "Asia/Shanghai"}), ScheduleTimeError::InvalidInstant},
        {hearing(ScheduleDateTime{"2025-03-01T09:00:00+08:00", " Asia/Shanghai"}), ScheduleTimeError::InvalidTimeZone},
        {hearing(ScheduleDateTime{"2025-03-01T09:00:00+08:00", "asia/shanghai"}), ScheduleTimeError::InvalidTimeZone},
        {hearing(ScheduleDateOnly{"2025/03/01", "Asia/Shanghai"}), ScheduleTimeError::InvalidLocalDate},
        {hearing(ScheduleUnknown{"   "}), ScheduleTimeError::BlankOriginalText},
    };
    for (const auto& c : cases) {
        auto r = resolve_schedule_event_time(c.payload);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.code);
    }
}

TEST(ScheduleEventTime, PayloadJsonRoundTrips) {
    auto p = hearing(ScheduleDateOnly{"2025-03-01", "Asia/Shanghai"});
    p.venue = "一号法庭";
    const auto j = schedule_event_payload_to_json(p);
    // Comparing the text rather than the values pins the key order too, and shows that an absent
    // courtroom is written as null instead of being left out.
    EXPECT_EQ(j.dump(), "{\"eventKind\":\"hearing\",\"title\":\"开庭\",\"procedureId\":\"p1\",\"temporal\":"
                        "{\"temporalPrecision\":\"date_only\",\"localDate\":\"2025-03-01\",\"timezone\":"
                        "\"Asia/Shanghai\"},\"venue\":\"一号法庭\",\"courtroom\":null,\"originalTimeText\":"
                        "\"2025年3月1日上午9时\"}");
    // The null courtroom written above must be accepted again on reading.
    auto back = schedule_event_payload_from_json(j);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->venue, "一号法庭");
}

TEST(ArchiveFields, FinalResultReadsEmptyWhenAbsent) {
    EXPECT_EQ(archive_final_result({}), "");
    EXPECT_EQ(archive_final_result({{"final_result", "胜诉"}}), "胜诉");
    EXPECT_EQ(execution_repayment_error_text(ExecutionRepaymentError::Stale), "还款记录已变化，请刷新后重试");
}

// Holds one committed criminal fact and the outcome of its commit, built afresh for each test.
class CriminalBindingTest : public testing::GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        doc = add_document();
        // The person and procedure are committed first, so that the fact can be committed on its
        // own and its outcome describes that operation alone.
        auto proc = procedure(procedure_id, {party(uid("pp"), procedure_id, person)});
        proc.procedure_type_id = "criminal_investigation";
        proc.domain = "criminal";
        commit_ok(patch({PartyEntity{person, "被告人甲", PartyEntityKind::natural_person}, proc}));
        auto custody = fact(fact_id, "measure", "刑事拘留");
        custody.subject = "row:custody:c1";
        // This outcome supplies the revision and the anchor that the tests compare with the
        // binding. The grant matters as well: the binding is expected to be confirmed although the
        // origin is ai.
        outcome = commit_ok(patch({custody}, ChangeOrigin::ai,
                                  AuthorityGrant::AiConfirmed, {anchor(doc)}));
    }
    std::expected<CriminalRecordContext, CriminalDomainError> load(std::string_view who) {
        auto conn = database().acquire();
        // The context points at the fixture's own outcome, which outlives the call.
        return load_criminal_record_binding(**conn, {space, case_id, &outcome}, who, procedure_id, fact_id);
    }
    std::string doc, person = uid("pe"), procedure_id = uid("p"), fact_id = uid("f");
    DomainCommitOutcome outcome;
};

TEST_F(CriminalBindingTest, BindsTheFactOfThisOperation) {
    auto ctx = load(person);
    ASSERT_TRUE(ctx) << criminal_domain_error_text(ctx.error());
    EXPECT_EQ(ctx->binding.source_revision, outcome.result_revision);
    EXPECT_EQ(ctx->binding.evidence_anchor_id, outcome.evidence.at(0).anchor.id);
    EXPECT_EQ(ctx->binding.assertion_status, AssertionStatus::confirmed);
    EXPECT_EQ(ctx->binding.procedure_type_id, "criminal_investigation");
}

TEST_F(CriminalBindingTest, RefusalsCarryTheirCodes) {
    // This text does not have the form of a stable id, so it is refused for that and not as an
    // unknown person.
    EXPECT_EQ(load("nobody").error(), CriminalDomainError::InvalidStableId);
    // A copy with the revision moved by one no longer matches the commit of the fact.
    auto forged = outcome;
    forged.result_revision += 1;
    auto conn = database().acquire();
    EXPECT_EQ(load_criminal_record_binding(**conn, {space, case_id, &forged}, person, procedure_id, fact_id).error(),
              CriminalDomainError::MissingSourceRevision);
    auto other = outcome;
    // The stored fact keeps its anchor, but the outcome no longer names it, and that is enough for
    // a refusal.
    other.evidence.clear();
    EXPECT_EQ(load_criminal_record_binding(**conn, {space, case_id, &other}, person, procedure_id, fact_id).error(),
              CriminalDomainError::AnchorNotInOperation);
    EXPECT_EQ(criminal_domain_error_text(CriminalDomainError::NonCriminalProcedure),
              "刑事领域记录只能引用 domain=criminal 的 Procedure");
}

TEST_F(CriminalBindingTest, WorkRecordsComeNewestFirst) {
    // The older record goes in first, so plain insertion order would fail the check. Both share
    // one created_at, so that column cannot decide the order either.
    for (const auto& [id, at] : {std::pair{"w1", "2026-01-01"}, std::pair{"w2", "2026-02-01"}}) {
        exec(std::string("INSERT INTO execution_work_records (id, data_space_id, case_file_id, occurred_at, content, "
                         "created_by_principal_id, created_at) VALUES ('") + id + "-" + case_id + "', '" + space +
             "', '" + case_id + "', '" + at + "', '查控', '" + principal + "', '2026-03-01T00:00:00+00:00')");
    }
    auto conn = database().acquire();
    auto rows = list_execution_work_records(**conn, space, case_id);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).occurred_at, "2026-02-01");
    // This row lacks the content column altogether, which the reader reports as an error.
    auto missing = (*conn)->prepare_uncached("SELECT 'x' AS id, 'c' AS case_file_id, 'o' AS occurred_at, "
                                             "'t' AS created_at");
    ASSERT_TRUE(missing->step());
    EXPECT_FALSE(read_execution_work_record_row(*missing));
    // Here the column exists but is NULL, which the reader accepts as empty text.
    auto null_content = (*conn)->prepare_uncached("SELECT 'x' AS id, 'c' AS case_file_id, 'o' AS occurred_at, "
                                                  "NULL AS content, 't' AS created_at");
    ASSERT_TRUE(null_content->step());
    auto row = read_execution_work_record_row(*null_content);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->content, "");
}

}  // namespace
}  // namespace qm::case_domain
