/*
 * Checks how the home board turns case data into cards: the stage, claim amount, next hearing and
 * preservation renewals, then the whole card as JSON. The HomeCard tests call the derivation
 * functions directly on hand-built values, so they need no database. The HomeBoardFixture tests
 * seed rows with SQL, run load_home_case_projections and inspect the list it returns or its wire
 * form. Evaluation times are passed in as fixed instants, which keeps day counts independent of
 * the machine's clock. The instants are UTC while days are counted on the Shanghai calendar, so
 * several cases sit just across that midnight.
 */
#include "case/home_board/home_projection.h"

#include <gtest/gtest.h>

#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::home_board {
namespace {

using core::Json;

core::SystemTime at(const char* rfc3339) { return core::parse_rfc3339(rfc3339).value(); }

// Each row gives the inputs and the stage and source expected from them. A known stage set by the
// user wins, even when that stage is "unknown". A stage whose source is case_creation_seed is
// passed over, and so is an unrecognised one such as "bogus"; the procedure type then decides, and
// without a procedure the creation seed does.
TEST(HomeCard, StageRules) {
    struct Case {
        std::optional<std::string> source, stage, procedure;
        // Matters in the rows without a procedure: true gives intake_filing and false gives
        // unknown, and both report the source as unknown because nothing confirmed backs them.
        bool seed;
        // Moves the first-instance types trial_first and criminal_first_instance to hearing_trial,
        // with confirmed_schedule as the source. For trial_second the same hearing changes
        // nothing: the stage stays second_instance and the source stays confirmed_procedure.
        bool upcoming;
        const char* want_stage;
        const char* want_source;
    };
    // Rows are filled by position, so the order must follow the fields above. The last row shows
    // that a confirmed procedure can still give the stage unknown: labor_arbitration keeps
    // confirmed_procedure as its source although no stage is derived from it.
    const Case cases[] = {
        {"user", "appeal_window", "trial_first", false, true, "appeal_window", "management_status"},
        {"user", "unknown", "trial_first", false, true, "unknown", "management_status"},
        {"case_creation_seed", "appeal_window", "trial_first", false, false, "intake_filing", "confirmed_procedure"},
        {"user", "bogus", std::nullopt, true, false, "intake_filing", "unknown"},
        {std::nullopt, std::nullopt, std::nullopt, false, false, "unknown", "unknown"},
        {std::nullopt, std::nullopt, "trial_first", false, true, "hearing_trial", "confirmed_schedule"},
        {std::nullopt, std::nullopt, "trial_first", false, false, "intake_filing", "confirmed_procedure"},
        {std::nullopt, std::nullopt, "trial_second", false, true, "second_instance", "confirmed_procedure"},
        {std::nullopt, std::nullopt, "criminal_first_instance", false, true, "hearing_trial", "confirmed_schedule"},
        {std::nullopt, std::nullopt, "enforcement", false, false, "enforcement", "confirmed_procedure"},
        {std::nullopt, std::nullopt, "labor_arbitration", false, true, "unknown", "confirmed_procedure"},
    };
    for (const auto& c : cases) {
        HomeCaseProjectionRow row;
        row.management_source_kind = c.source;
        row.management_stage = c.stage;
        row.procedure_type_id = c.procedure;
        row.has_creation_seed = c.seed;
        // Only the state is set, as these expectations turn on whether a confirmed hearing is
        // coming up, not on its date.
        HomeNextHearing h;
        h.state = c.upcoming ? "confirmed_upcoming" : "none";
        const auto [stage, source] = derive_home_stage(row, h);
        // Empty optionals print as "-", so a failure message still tells the rows apart.
        EXPECT_EQ(stage, c.want_stage) << c.procedure.value_or("-") << " " << c.stage.value_or("-");
        EXPECT_EQ(source, c.want_source) << c.procedure.value_or("-") << " " << c.stage.value_or("-");
    }
    // Ranks give stages a numeric order. With the 20 that the wire-form test expects for
    // hearing_trial, the order runs hearing_trial 20, appeal_window 30, unknown 90.
    EXPECT_EQ(home_stage_rank("appeal_window"), 30);
    EXPECT_EQ(home_stage_rank("unknown"), 90);
}

// Builds a projection document with its top-level keys present and empty where possible, so that
// the scalar fields passed in are the only thing that differs between two amounts.
Json projection_with(const Json& scalars) {
    return Json{{"schemaVersion", 1}, {"caseId", "c"}, {"domainRevision", 1}, {"title", "t"},
                {"primaryClassification", "civil_commercial"}, {"scalarFields", scalars}, {"rowTables", Json::object()},
                {"candidates", Json::array()}, {"representedParties", Json::object()}};
}
// Wraps a value as a confirmed scalar field. The state matters: the last check in the next test
// passes the same shape with "candidate" and gets no amount.
Json confirmed(Json value) { return Json{{"value", std::move(value)}, {"state", "confirmed"}, {"provenance", nullptr}}; }

// Yuan text becomes whole minor units, 100 to the yuan, so "12345.6" gives 1234560: a single
// decimal digit counts as tenths. Both yen sign code points are accepted in front, and "12." may
// end in its point. Commas, surrounding spaces, a minus sign, a missing integer part, a unit
// suffix and a third decimal give no amount. Zero also counts as no amount, and the twenty-digit
// number is beyond int64_t, so it yields nothing instead of a wrapped value.
TEST(HomeCard, ClaimAmounts) {
    const std::pair<const char*, std::optional<int64_t>> texts[] = {
        {"12345.6", 1234560}, {"\u00A5100", 10000}, {"\uFFE5100", 10000}, {"100.05", 10005}, {"12.", 1200},
        {"1,000", std::nullopt}, {" 100", std::nullopt}, {"100 ", std::nullopt}, {"0.001", std::nullopt},
        {".5", std::nullopt}, {"-5", std::nullopt}, {"0", std::nullopt}, {"0.00", std::nullopt},
        {"100元", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, want] : texts)
        EXPECT_EQ(derive_claim_amount_minor(projection_with(Json{{"case.claim_amount", confirmed(text)}})), want)
            << text;
    // The minor field is already in minor units and is taken as it is, without the factor of 100
    // applied to yuan text.
    EXPECT_EQ(derive_claim_amount_minor(projection_with(Json{{"case.claim_amount_minor", confirmed(1500000)}})),
              1500000);
    // Zero minor falls back to the yuan text; an unconfirmed amount is ignored.
    EXPECT_EQ(derive_claim_amount_minor(projection_with(
                  Json{{"case.claim_amount_minor", confirmed(0)}, {"case.claim_amount", confirmed("8")}})),
              800);
    EXPECT_EQ(derive_claim_amount_minor(projection_with(Json{
                  {"case.claim_amount", Json{{"value", "8"}, {"state", "candidate"}, {"provenance", nullptr}}}})),
              std::nullopt);
}

// Builds a date-only hearing version that is valid when given a real date and zone and the status
// "confirmed". The cases below each spoil or change one part of it. The sort key is independent of
// the date, which lets a test make the two disagree.
HearingScheduleVersion hearing(std::string id, std::string status, std::string local_date, int64_t sort,
                               std::string tz = "Asia/Shanghai") {
    HearingScheduleVersion v;
    v.event_id = std::move(id);
    v.procedure_id = "p1";
    v.status = std::move(status);
    v.temporal_precision = "date_only";
    v.local_date = std::move(local_date);
    v.timezone = std::move(tz);
    v.business_sort_millis = sort;
    v.source_revision = 1;
    return v;
}

// Runs sets of hearing versions through the evaluator at one fixed instant, noon on 1 March in
// Shanghai. There are three outcomes: an upcoming hearing, none with a reason, or partial with
// reason codes when only unusable versions are left.
TEST(HomeCard, NextHearingCases) {
    const auto now = at("2025-03-01T04:00:00Z");  // 2025-03-01 in Shanghai
    struct Case {
        const char* name;
        std::vector<HearingScheduleVersion> versions;
        Json want;
    };
    auto dt = hearing("e1", "confirmed", "", 0);
    dt.temporal_precision = "date_time";
    // The helper stored an empty string here. A date_time version carries its moment in
    // starts_at_utc, so the local date has to be absent and not merely empty.
    dt.local_date.reset();
    // This is 00:30 on 2 March in Shanghai. The UTC date equals today's, yet daysUntil must be 1,
    // which proves that days are counted in the hearing's own zone.
    dt.starts_at_utc = "2025-03-01T16:30:00Z";
    auto spaced = dt;
    // Read as an instant this would be 01:00 UTC, three hours before `now`. The expected answer is
    // still invalid_datetime and not past_only, so a malformed text is reported and never treated
    // as a past hearing.
    spaced.starts_at_utc = "2025-03-01 09:00:00+08:00";
    // Three pieces of evidence with none traceable make the version unusable. A trace count of
    // zero alone is no error, since the valid cases below also expect traceEvidenceCount 0.
    auto untraceable = hearing("e1", "confirmed", "2025-03-05", 5);
    untraceable.trace_evidence_count = 0;
    untraceable.total_evidence_count = 3;
    // A hearing 366 days ahead is beyond the horizon and counts as never confirmed. A past hearing
    // outranks a cancelled one when the reason is chosen. A usable hearing hides the reason codes
    // of its bad neighbours. With sort keys both 7, e3 wins over e9 although e9 has the earlier
    // date, so the key and then the event id decide, not the date. Codes come out sorted: the
    // untraceable version is passed first but its code is listed last.
    const Case cases[] = {
        {"nothing", {}, Json{{"state", "none"}, {"reason", "never_confirmed"}}},
        {"today",
         {hearing("e1", "confirmed", "2025-03-01", 1)},
         Json::parse(R"({"state":"confirmed_upcoming","eventId":"e1","procedureId":"p1","schedule":{"temporalPrecision":"date_only","localDate":"2025-03-01","timezone":"Asia/Shanghai"},"businessSortMillis":1,"sourceRevision":1,"traceEvidenceCount":0,"daysUntil":0})")},
        {"366 days ahead", {hearing("e1", "confirmed", "2026-03-02", 1)},
         Json{{"state", "none"}, {"reason", "never_confirmed"}}},
        {"past and cancelled",
         {hearing("e1", "confirmed", "2025-02-01", 1), hearing("e2", "cancelled", "2025-04-01", 2)},
         Json{{"state", "none"}, {"reason", "past_only"}}},
        {"only cancelled", {hearing("e2", "cancelled", "2025-04-01", 2)},
         Json{{"state", "none"}, {"reason", "cancelled_or_superseded"}}},
        {"bad status", {hearing("e1", "pending", "2025-03-05", 1)},
         Json{{"state", "partial"}, {"reasonCodes", {"invalid_schedule_status"}}}},
        {"bad status beside an upcoming one",
         {hearing("e1", "pending", "2025-03-05", 1), hearing("e2", "confirmed", "2025-03-06", 2)},
         Json::parse(R"({"state":"confirmed_upcoming","eventId":"e2","procedureId":"p1","schedule":{"temporalPrecision":"date_only","localDate":"2025-03-06","timezone":"Asia/Shanghai"},"businessSortMillis":2,"sourceRevision":1,"traceEvidenceCount":0,"daysUntil":5})")},
        {"equal sort keys take the smaller event id",
         {hearing("e9", "confirmed", "2025-03-05", 7), hearing("e3", "confirmed", "2025-03-06", 7)},
         Json::parse(R"({"state":"confirmed_upcoming","eventId":"e3","procedureId":"p1","schedule":{"temporalPrecision":"date_only","localDate":"2025-03-06","timezone":"Asia/Shanghai"},"businessSortMillis":7,"sourceRevision":1,"traceEvidenceCount":0,"daysUntil":5})")},
        {"codes in byte order",
         {untraceable, hearing("e2", "confirmed", "2025-03-05", 1, "Mars/Base")},
         Json{{"state", "partial"}, {"reasonCodes", {"invalid_timezone", "untraceable_evidence"}}}},
        {"date-time a day ahead in its zone",
         {dt},
         Json::parse(R"({"state":"confirmed_upcoming","eventId":"e1","procedureId":"p1","schedule":{"temporalPrecision":"date_time","dueAtUtc":"2025-03-01T16:30:00+00:00","timezone":"Asia/Shanghai"},"businessSortMillis":0,"sourceRevision":1,"traceEvidenceCount":0,"daysUntil":1})")},
        {"a space for T", {spaced}, Json{{"state", "partial"}, {"reasonCodes", {"invalid_datetime"}}}},
    };
    for (const auto& c : cases) {
        // The second argument stays empty, so each result comes from the listed versions alone. AI
        // candidates are covered by the last database test.
        const auto got = evaluate_home_next_hearing(c.versions, {}, now);
        // Comparing the JSON form also catches a field that should have been left out, for example
        // a reason on an upcoming hearing.
        EXPECT_EQ(home_next_hearing_json(got.next_hearing), c.want) << c.name;
    }
}

// Builds a confirmed, unrenewed freeze that the evaluator accepts. Tests copy it and break one
// field at a time.
PreservationMeasureVersion measure(std::string id, std::string asset, std::string started) {
    PreservationMeasureVersion v;
    v.measure_id = std::move(id);
    v.status = "confirmed";
    // Copied, not moved, because the asset kind is read again below to choose the duration.
    v.asset_kind = asset;
    v.measure_kind = "freeze";
    v.asset_label = "工商银行账户";
    v.started_on = std::move(started);
    v.rule_version = "prc_cpl_preservation_duration_v1";
    v.renewal_status = "not_renewed";
    v.original_time_text = "2024年5月10日起冻结";
    // The term must fit the asset kind: one year for a bank account, two for a vehicle, three for
    // the rest. A measure with another term is rejected, as wrong_term shows below.
    v.duration_years = asset == "bank_account" ? 1 : asset == "vehicle" ? 2 : 3;
    v.source_revision = 1;
    return v;
}

// A renewal is listed when its expiry is at most 60 days away and has not passed. Expiry is the
// start date plus the term, less one day.
TEST(HomeCard, PreservationRenewalWindow) {
    const auto bank = measure("m1", "bank_account", "2024-05-10");  // expires 2025-05-09
    struct Case {
        const char* now;
        std::optional<int64_t> days;
    };
    // From 10 March to 9 May is 21 + 30 + 9 = 60 days, the last count still listed. On 9 March at
    // 04:00 UTC it is 61 and the item is missing. At 16:30 UTC that same day it is already 10
    // March in Shanghai, so the item appears. On 10 May the measure expired the day before and
    // drops out.
    for (const Case& c : {Case{"2025-03-10T04:00:00Z", 60}, Case{"2025-03-09T04:00:00Z", std::nullopt},
                          Case{"2025-03-09T16:30:00Z", 60}, Case{"2025-05-10T04:00:00Z", std::nullopt}}) {
        const auto r = evaluate_preservation_renewals({bank}, at(c.now));
        // An empty window is still "ready"; having nothing to renew is not a data problem.
        EXPECT_EQ(r.state, "ready");
        if (c.days) {
            ASSERT_EQ(r.items.size(), 1u) << c.now;
            EXPECT_EQ(r.items[0].days_remaining, *c.days);
            EXPECT_EQ(r.items[0].expires_on, "2025-05-09");
        } else {
            EXPECT_TRUE(r.items.empty()) << c.now;
        }
    }
    // Each copy differs from the valid measure in one field: a term that does not fit a bank
    // account, a missing source revision, an unconfirmed status, and a renewal already made.
    auto wrong_term = bank;
    wrong_term.duration_years = 2;
    auto no_revision = bank;
    no_revision.source_revision = 0;
    auto pending = bank;
    pending.status = "pending";
    auto renewed = bank;
    renewed.renewal_status = "renewed";
    const auto r = evaluate_preservation_renewals({wrong_term, no_revision, pending, renewed, bank},
                                                  at("2025-04-01T04:00:00Z"));
    // Four of the five measures are turned away but only two codes come back, in sorted order, so
    // codes are not reported once per measure.
    EXPECT_EQ(home_preservation_renewals_json(r)["reasonCodes"],
              Json({"inconsistent_preservation_expiry", "invalid_preservation_status"}));
    // The unchanged measure, 38 days from expiry on 1 April, is still listed: bad records beside
    // it do not suppress it.
    EXPECT_EQ(r.items.size(), 1u);
    // A vehicle seized on a leap day: 24 months later clamps to 2026-02-28, less a day.
    const auto car = evaluate_preservation_renewals({measure("m2", "vehicle", "2024-02-29")},
                                                    at("2026-02-01T04:00:00Z"));
    // On 1 February the expiry is 26 days off, well inside the window. The size must be asserted
    // before the item is indexed.
    ASSERT_EQ(car.items.size(), 1u);
    EXPECT_EQ(car.items[0].expires_on, "2026-02-27");
}

// ---- the board against a database of its own ------------------------------------

using testing::HomeBoardFixture;

// Seeds one case with a row for each part of the card, loads the board and compares the JSON text.
// The second half adds a bare case to fix what a card shows when nearly nothing is known.
TEST_F(HomeBoardFixture, CardMatchesItsWireForm) {
    const std::string c = add_case("case-a", "张三诉某某公司买卖合同纠纷");
    const std::string ds = s(space_);
    // The procedure is confirmed, in focus and active, which makes it the card's current one. The
    // hearing's sort key is its UTC start in milliseconds: 1741656600000 is 2025-03-11T01:30:00Z.
    // The measure's stored expiry agrees with its start and one-year term. Of the three required
    // coverage items one is completed, one excluded and one pending; the expected progress of 2
    // out of 3 shows that an excluded item counts as done.
    seed("INSERT OR IGNORE INTO procedure_type_registry (id, domain, display_name, created_at) VALUES "
         "('trial_first', 'civil', '一审', '2026-01-01T00:00:00Z');"
         "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, filed_at, "
         "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
         "created_operation_id, created_at, updated_at) VALUES ('proc-1', " + ds + ", 'case-a', 'trial_first', "
         "'civil', 1, '2025-01-05', 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, 'op', "
         "'2025-01-05T00:00:00Z', '2025-01-05T00:00:00Z');"
         "INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, "
         "result_revision, created_at) VALUES ('f1', " + ds + ", 'case-a', 'proc-1', 'op', 5, '2025-01-05T00:00:00Z');"
         "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, state, "
         "operation_id, result_revision, created_at) VALUES ('st1', " + ds + ", 'case-a', 'procedure', 'proc-1', "
         "'active', 'op', 5, '2025-01-05T00:00:00Z');"
         "INSERT INTO case_schedule_events (id, data_space_id, case_file_id, procedure_id, event_kind, created_at) "
         "VALUES ('ev-1', " + ds + ", 'case-a', 'proc-1', 'hearing', '2025-01-05T00:00:00Z');"
         "INSERT INTO case_schedule_event_versions (id, data_space_id, case_file_id, event_id, version, status, "
         "temporal_precision, starts_at_utc, local_date, timezone, title, original_time_text, "
         "source_fact_assertion_id, source_revision, operation_id, reviewed_by_principal_id, business_sort_millis, "
         "created_at) VALUES ('ev-1-v1', " + ds + ", 'case-a', 'ev-1', 1, 'confirmed', 'date_time', "
         "'2025-03-11T01:30:00Z', NULL, 'Asia/Shanghai', '一审开庭', '2025年3月11日9时30分', 'fa', 3, 'op', " +
         s(principal_) + ", 1741656600000, '2025-01-05T00:00:00Z');"
         "INSERT INTO case_preservation_measure_versions (id, data_space_id, case_file_id, measure_id, version, "
         "status, asset_kind, measure_kind, asset_label, started_on, duration_years, rule_version, expires_on, "
         "renewal_status, original_time_text, source_fact_assertion_id, source_revision, operation_id, "
         "reviewed_by_principal_id, created_at) VALUES ('pm-1-v1', " + ds + ", 'case-a', 'pm-1', 1, 'confirmed', "
         "'bank_account', 'freeze', '工商银行账户', '2024-05-10', 1, 'prc_cpl_preservation_duration_v1', "
         "'2025-05-09', 'not_renewed', '自2024年5月10日起冻结', 'fa', 2, 'op', " + s(principal_) +
         ", '2025-01-05T00:00:00Z');"
         "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
         "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
         "terminal_at) VALUES ('job-1', " + ds + ", 't', 'case_file', 'case-a', 'root', 1, 'goal', 'skills', '{}', "
         "'succeeded', '2025-01-05T00:00:00Z', '2025-01-06T00:00:00Z', '2025-01-06T00:00:00Z');"
         "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, unit_ref, coverage_kind, state, required, "
         "updated_at) VALUES ('ci-1', " + ds + ", 'job-1', 'u1', 'source_view', 'completed', 1, 'x'), "
         "('ci-2', " + ds + ", 'job-1', 'u2', 'source_view', 'excluded', 1, 'x'), "
         "('ci-3', " + ds + ", 'job-1', 'u3', 'source_view', 'pending', 1, 'x');");
    // The values test clean-up on the way to the card. The padded court name must come out
    // trimmed, the case number is a number and not text and so becomes null, and the client with a
    // blank name is left out of the party summary.
    const Json projection = {
        {"schemaVersion", 1}, {"caseId", "case-a"}, {"domainRevision", 1}, {"title", "t"},
        {"primaryClassification", "civil_commercial"},
        {"scalarFields",
         {{"case.authority", confirmed("  北京市朝阳区人民法院 ")}, {"case.case_number", confirmed(12)},
          {"case.claim_amount", confirmed("12345.6")}}},
        {"rowTables", Json::object()}, {"candidates", Json::array()},
        {"representedParties",
         {{"basis", "x"},
          {"clients", {{{"rowId", "r1"}, {"name", "张三"}, {"legalRole", "原告"}},
                       {{"rowId", "r2"}, {"name", " "}, {"legalRole", "原告"}}}},
          {"opponents", {{{"rowId", "r3"}, {"name", "某某公司"}, {"legalRole", "被告"}}}}}}};
    // The revision row holds the JSON and the active row selects it by id. Both carry the same
    // domain revision as the document itself.
    seed("INSERT INTO case_projection_revisions (id, data_space_id, case_file_id, domain_revision, schema_version, "
         "projection_json, created_at) VALUES ('pr-1', " + ds + ", 'case-a', 1, 1, " + s(projection.dump()) +
         ", 'x'); INSERT OR REPLACE INTO active_case_projections (case_file_id, data_space_id, projection_id, "
         "domain_revision, activated_at) VALUES ('case-a', " + ds + ", 'pr-1', 1, 'x');");

    // The half second checks that evaluatedAtUtc keeps its fraction, written as .500. The final
    // false asks for a failure, not a skip, on an unsupported classification.
    const auto board = load_home_case_projections(db_->pool(), space_, at("2025-03-10T04:00:00.5Z"), false);
    ASSERT_TRUE(board) << board.error().text();
    ASSERT_EQ(board->list.cases.size(), 1u);
    const Json got = home_case_projection_list_json(board->list);
    // The stage is hearing_trial because a first-instance procedure meets a confirmed upcoming
    // hearing. It is noon on 10 March in Shanghai, so the hearing is 1 day away and the measure
    // 60.
    const Json want = Json::parse(R"({"projectionVersion":1,"evaluatedAtUtc":"2025-03-10T04:00:00.500+00:00","cases":[{
      "projectProcedureStage":null,"caseId":"case-a","title":"张三诉某某公司买卖合同纠纷",
      "classification":"civil-arbitration","eligibility":"active","projectionState":"ready",
      "partySummary":"张三、某某公司","claimAmountMinor":1234560,"claimCurrency":"CNY",
      "courtLabel":"北京市朝阳区人民法院","caseNumber":null,"stage":"hearing_trial","stageRank":20,
      "stageSource":"confirmed_schedule","currentProcedureId":"proc-1","currentProcedureTypeId":"trial_first",
      "currentProcedureLabel":"一审","procedureSequence":1,"procedureFiledAt":"2025-01-05",
      "nextHearing":{"state":"confirmed_upcoming","eventId":"ev-1","procedureId":"proc-1",
        "schedule":{"temporalPrecision":"date_time","dueAtUtc":"2025-03-11T01:30:00+00:00","timezone":"Asia/Shanghai"},
        "businessSortMillis":1741656600000,"sourceRevision":3,"traceEvidenceCount":0,"daysUntil":1},
      "preservationRenewals":{"state":"ready","items":[{"measureId":"pm-1","assetKind":"bank_account",
        "measureKind":"freeze","assetLabel":"工商银行账户","startedOn":"2024-05-10","expiresOn":"2025-05-09",
        "durationYears":1,"ruleVersion":"prc_cpl_preservation_duration_v1","renewalStatus":"not_renewed",
        "daysRemaining":60,"sourceRevision":2,"traceEvidenceCount":0}]},
      "createdAt":"2025-01-02T03:04:05+00:00","updatedAt":"2025-01-03T03:04:05+00:00",
      "backgroundState":"ready","backgroundStatusLabel":"材料分析完成","progress":{"completed":2,"total":3}}]})");
    EXPECT_EQ(got.dump(), want.dump());

    // A second case without projection, job or schedule: nulls everywhere, no progress key.
    add_case("case-b", "李四案");
    const auto two = load_home_case_projections(db_->pool(), space_, at("2025-03-10T04:00:00Z"), false);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->list.cases.size(), 2u);
    const Json b = home_case_projection_item_json(two->list.cases[1]);
    // The full card above has 26 keys. Only progress is dropped here, so unknown values must stay
    // as explicit nulls and not vanish.
    EXPECT_EQ(b.size(), 25u);
    EXPECT_FALSE(b.contains("progress"));
    EXPECT_EQ(b["projectionState"], "partial");
    EXPECT_TRUE(b["partySummary"].is_null() && b["claimCurrency"].is_null() && b["courtLabel"].is_null());
    EXPECT_EQ(b["currentProcedureLabel"], "待核对");
    EXPECT_EQ(b["nextHearing"], Json({{"state", "none"}, {"reason", "never_confirmed"}}));
    // Having no measures gives a ready, empty list, whereas having no hearing gives a state with a
    // reason.
    EXPECT_EQ(b["preservationRenewals"], Json({{"state", "ready"}, {"items", Json::array()}}));
    EXPECT_EQ(b["backgroundState"], "not_started");
}

// One case with a classification the board does not support either fails the whole load or is left
// out and counted, depending on the last argument.
TEST_F(HomeBoardFixture, UnsupportedClassificationFailsOrIsSkipped) {
    add_case("case-a", "甲案");
    add_case("case-b", "乙案");
    seed("UPDATE case_files SET primary_classification = 'consultation' WHERE id = 'case-b'");
    const auto failed = load_home_case_projections(db_->pool(), space_, at("2025-03-10T04:00:00Z"), false);
    ASSERT_FALSE(failed);
    // The message ends with the raw stored value, so the offending classification can be
    // identified.
    EXPECT_EQ(failed.error().text(), "首页案件分类不在冻结合同内：consultation");
    const auto skipped = load_home_case_projections(db_->pool(), space_, at("2025-03-10T04:00:00Z"), true);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->skipped, 1u);
    ASSERT_EQ(skipped->list.cases.size(), 1u);
    EXPECT_EQ(skipped->list.cases[0].case_id, "case-a");
}

// A pending AI candidate appears as the next hearing without being mixed into the confirmed one,
// and an archived case leaves the board.
TEST_F(HomeBoardFixture, PendingCandidateShowsAsAiHearingAndArchivedCasesLeave) {
    add_case("case-a", "甲案");
    add_case("case-z", "已归档案");
    const std::string ds = s(space_);
    // The candidate keeps its schedule inside this JSON instead of in columns. Its courtroom must
    // reach the card, as checked at the end.
    const std::string payload =
        R"({"eventKind":"hearing","title":"一审开庭","procedureId":"proc-1","temporal":{"temporalPrecision":"date_only","localDate":"2025-03-20","timezone":"Asia/Shanghai"},"originalTimeText":"2025年3月20日","venue":null,"courtroom":"第三法庭"})";
    // The procedure is only observed by AI, not confirmed, while the candidate hangs on it.
    // Setting archived_at to any text is enough here to hide the second case, as the column only
    // has to be non-null.
    seed("INSERT OR IGNORE INTO procedure_type_registry (id, domain, display_name, created_at) VALUES "
         "('trial_first', 'civil', '一审', 'x');"
         "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
         "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
         "created_operation_id, created_at, updated_at) VALUES ('proc-1', " + ds + ", 'case-a', 'trial_first', "
         "'civil', 1, 1, 'in_progress', 'firm_handled', 'observed', 'ai', 0, 'op', 'x', 'x');"
         "INSERT INTO case_schedule_event_candidates (id, data_space_id, case_file_id, procedure_id, event_kind, "
         "payload_json, source_fact_assertion_id, source_revision, staging_id, review_state, created_at) VALUES "
         "('cand-1', " + ds + ", 'case-a', 'proc-1', 'hearing', " + s(payload) + ", 'fa', 1, 'st', 'pending', 'x');"
         "UPDATE case_files SET archived_at = 'x' WHERE id = 'case-z';");
    const auto board = load_home_case_projections(db_->pool(), space_, at("2025-03-10T04:00:00Z"), false);
    ASSERT_TRUE(board) << board.error().text();
    ASSERT_EQ(board->list.cases.size(), 1u);
    const auto& card = board->list.cases[0];
    // Two results are kept side by side: next_hearing may come from a candidate, while
    // confirmed_next_hearing ignores it. From 10 to 20 March is 10 days.
    EXPECT_EQ(card.next_hearing.state, "ai_upcoming");
    EXPECT_EQ(card.next_hearing.days_until, 10);
    EXPECT_EQ(card.confirmed_next_hearing.state, "none");
    // The unconfirmed procedure is not the case's procedure: the creation seed decides.
    EXPECT_EQ(card.stage, "intake_filing");
    // The same pair as the seeded row of StageRules. An AI hearing does not lift the stage to
    // hearing_trial.
    EXPECT_EQ(card.stage_source, "unknown");
    // Must hold before the optional is dereferenced below.
    ASSERT_TRUE(card.pending_hearing_candidate);
    EXPECT_EQ(card.pending_hearing_candidate->courtroom, std::optional<std::string>("第三法庭"));
}

}  // namespace
}  // namespace qm::home_board
