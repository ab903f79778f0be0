// The hearing and preservation reviews over candidates written by the real
// timeline promotion, through the registered commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "case/case_domain/gateway.h"
#include "case/case_records/case_records_test_support.h"
#include "case/home_board/commands.h"
#include "case/home_board/home_board_test_support.h"
#include "case/schedule_review/preservation_review.h"
#include "desks/reminders/commands.h"
#include "case/schedule_review/schedule_event_review.h"
#include "case/schedule_review/commands.h"
#include "case/ticktick_sync/ticktick_sync.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::schedule_review {
namespace {

using core::Json;

// Its mere presence in the environment turns this test binary into the child that gets killed; an
// ordinary run does not set it and goes on to the tests.
constexpr const char* kKillDbEnv = "QM_SCHEDULE_REVIEW_KILL_DB";
// The four fields are split on the bar character, so the bar is reserved as the separator and the
// order must match the string built in the kill test below.
constexpr const char* kKillArgsEnv = "QM_SCHEDULE_REVIEW_KILL_ARGS";  // space|case|candidate|revision

// Typed twin of the JSON confirm that the kill test later sends through the command. Request id,
// case, candidate, derived event id and revision have to agree with that JSON, so that the retry
// counts as the same request. No event version is given because a confirm of a candidate has no
// earlier event to name.
ScheduleEventReviewRequest kill_request(const std::string& case_id, const std::string& candidate, int64_t revision) {
    ScheduleEventReviewRequest r;
    r.request_id = "kill-confirm";
    r.case_file_id = case_id;
    r.candidate_id = candidate;
    r.event_id = prospective_event_id(candidate);
    r.expected_domain_revision = revision;
    r.action = ScheduleConfirm{};
    return r;
}

// In the child: a confirm that dies right after the gateway's write.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This lambda initialises a namespace-scope constant, so in the re-executed binary it runs
    // before main and before any test can start. Without the variable it returns false at once and
    // costs a normal run nothing.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    // The exit codes tell the parent how far the child got: 3 means the database did not open, 4
    // that the review returned without being killed, 6 that the exec failed. The parent prints the
    // raw wait status, where exit code 3 shows as 768.
    if (!pool) std::_Exit(3);
    std::string args = std::getenv(kKillArgsEnv);
    std::vector<std::string> parts;
    // Splits on the bar and keeps the tail as the last piece. For "s|c|k|7" the start moves 0, 2,
    // 4, 6; the last search finds no bar, so substr takes the rest and the start becomes npos,
    // which ends the loop.
    for (std::size_t at = 0; at != std::string::npos;) {
        const auto bar = args.find('|', at);
        parts.push_back(args.substr(at, bar == std::string::npos ? bar : bar - at));
        at = bar == std::string::npos ? bar : bar + 1;
    }
    ReviewHooks hooks;
    // SIGKILL cannot be caught, so no destructor, rollback or exit handler runs in the child.
    // Whatever the review had not committed at that point has to be discarded by the database
    // itself.
    hooks.after_domain_write = [] { ::raise(SIGKILL); };
    (void)review_case_schedule_event(pool->pool(), parts[0], kill_request(parts[1], parts[2], std::stoll(parts[3])),
                                     hooks);
    // Reached only when the review comes back alive, for example because it was refused before the
    // hook. _Exit keeps the child from going on to main and running tests.
    std::_Exit(4);
}();

// Gives a calendar date in Shanghai, which can be a day ahead of UTC. With the clock at
// 2026-03-01T20:00Z and 10 days, the sum is 2026-03-11T20:00Z, which is 04:00 on the 12th in
// Shanghai, so the result is 2026-03-12.
std::string local_date_in(int days) {
    const auto t = core::system_clock_instance().now() + std::chrono::hours(24 * days);
    return core::to_zone(t, "Asia/Shanghai")->date_text();
}

// Each test starts from one case with exactly one pending hearing and one pending preservation
// measure. The helpers build review inputs from what the list commands currently report, so a test
// rarely has to track ids, versions or revisions by hand.
class ReviewTest : public case_records::testing::CaseRecordsFixture {
protected:
    void SetUp() override {
        // The base fixture goes first because the lines below use its command table, scope and
        // database. The home board and reminder commands serve the test that follows a confirm
        // through to the home page.
        CaseRecordsFixture::SetUp();
        register_schedule_review_commands(table_);
        home_board::register_home_board_commands(table_);
        reminders::register_reminders_commands(table_);
        case_id = add_case("张三诉李四借款合同纠纷");
        // Taken relative to today so that the hearing is in the future whenever the tests run; the
        // checks on isPast and on ten days until the hearing depend on it.
        hearing_day = local_date_in(10);
        // The first row has a date with a time and becomes the hearing candidate. The second
        // carries its term in the note, from 5 January 2026 to 4 January 2027, and becomes the
        // measure candidate.
        promote({timeline_promotion::TimelinePromotionRow{"h1", "一审开庭", hearing_day + " 09:30", "本院第三法庭",
                                                          std::nullopt},
                 timeline_promotion::TimelinePromotionRow{"p1", "冻结被告银行账户", "2026-01-05",
                                                          "冻结被告工商银行账户，自2026年1月5日起至2027年1月4日止",
                                                          std::nullopt}});
        // The report timeline the rows were promoted from, as the case overview stored it.
        home_board::testing::add_trusted_timeline_rows(
            *db_, scope.data_space_id, case_id,
            {{"h1", Json{{"event", "一审开庭"}, {"date", hearing_day + " 09:30"}, {"note", "本院第三法庭"}}.dump()},
             {"p1", Json{{"event", "冻结被告银行账户"}, {"date", "2026-01-05"},
                         {"note", "冻结被告工商银行账户，自2026年1月5日起至2027年1月4日止"}}.dump()}});
    }

    // Returns void because the fatal assertions need it. Such an assertion leaves only this
    // function, not the caller, so a failed promotion shows up here first and then in the test's
    // own checks. The size comparison fails if a row was passed over instead of promoted.
    void promote(const std::vector<timeline_promotion::TimelinePromotionRow>& rows) {
        const timeline_promotion::ExecutionPrincipal who{scope.principal_id, scope.data_space_id, "local_user", "", ""};
        auto out = timeline_promotion::promote_timeline_candidates(*db_, who, scope.data_space_id, case_id, rows);
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_EQ(out->promoted_row_ids.size(), rows.size());
    }

    Json schedule() { return ok("list_case_schedule_events_v5", Json{{"caseFileId", case_id}}); }
    Json measures() { return ok("list_case_preservations_v5", Json{{"caseFileId", case_id}}); }

    // Builds a complete input against the state of the moment. A pending candidate takes
    // precedence over existing events and only the first entry of either list is used. Since the
    // revision is read on each call, an input built before another write is stale afterwards, and
    // calling this twice around a review yields two different requests.
    Json hearing_input(const std::string& request, const Json& action) {
        const Json list = schedule();
        Json in = {{"requestId", request}, {"caseFileId", case_id}, {"expectedDomainRevision", list["domainRevision"]},
                   {"action", action}};
        if (!list["pendingCandidates"].empty()) {
            in["candidateId"] = list["pendingCandidates"][0]["candidateId"];
            // The id the event will have is derived from the candidate and handed out by the list;
            // a confirm that sends a different one is refused. No version accompanies it, since
            // the event does not exist yet.
            in["eventId"] = list["pendingCandidates"][0]["prospectiveEventId"];
        } else {
            // With no candidate pending the input targets the recorded event instead, and then
            // names the version it was built on.
            in["eventId"] = list["events"][0]["eventId"];
            in["expectedEventVersion"] = list["events"][0]["eventVersion"];
        }
        return in;
    }
    // Same choice as for hearings: the first pending candidate if there is one, otherwise the
    // first recorded measure with its version. After a confirm in a test, the same call therefore
    // produces an input for a cancel or a correction.
    Json measure_input(const std::string& request, const Json& action) {
        const Json list = measures();
        Json in = {{"requestId", request}, {"caseFileId", case_id}, {"expectedDomainRevision", list["domainRevision"]},
                   {"action", action}};
        if (!list["pendingCandidates"].empty()) {
            in["candidateId"] = list["pendingCandidates"][0]["candidateId"];
            in["measureId"] = list["pendingCandidates"][0]["prospectiveMeasureId"];
        } else {
            in["measureId"] = list["measures"][0]["measureId"];
            in["expectedMeasureVersion"] = list["measures"][0]["measureVersion"];
        }
        return in;
    }
    Json review_hearing(const Json& input) { return ok("review_case_schedule_event_v5", Json{{"input", input}}); }
    Json review_measure(const Json& input) { return ok("review_case_preservation_v5", Json{{"input", input}}); }
    // The refusal comes back as one text, the code followed by a colon and the message, and the
    // tests compare it in full.
    std::string refused_hearing(const Json& input) {
        return refusal("review_case_schedule_event_v5", Json{{"input", input}});
    }
    std::string refused_measure(const Json& input) {
        return refusal("review_case_preservation_v5", Json{{"input", input}});
    }

    // Everything a review writes, as one text.
    std::string written() {
        // Joins the case's revision, its operation and fact counts, version and request counts for
        // both kinds of review, and the states of the hearing candidates. Equal texts before and
        // after a call show that none of these moved. The states are included so that a candidate
        // leaving pending shows even where no fact is written.
        return text("SELECT (SELECT current_revision FROM case_domain_revisions WHERE case_file_id = '" + case_id +
                    "') || '/' || (SELECT COUNT(*) FROM domain_operations WHERE case_file_id = '" + case_id +
                    "') || '/' || (SELECT COUNT(*) FROM fact_assertions WHERE case_file_id = '" + case_id +
                    "') || '/' || (SELECT COUNT(*) FROM case_schedule_event_versions) || '/' || (SELECT COUNT(*) FROM "
                    "case_schedule_review_requests) || '/' || (SELECT COUNT(*) FROM case_preservation_measure_versions) "
                    "|| '/' || (SELECT COUNT(*) FROM case_preservation_review_requests) || '/' || (SELECT "
                    "group_concat(review_state) FROM case_schedule_event_candidates)");
    }

    // A document of the case with one active source view, and an anchor on
    // it stored through the gateway.
    std::string seed_anchor() {
        // Both ids are kept in the fixture because add_source_view and later SQL in the tests
        // attach further rows to the same document and link.
        doc = "doc-" + core::new_uuid_v4();
        link = "link-" + core::new_uuid_v4();
        const std::string& s = scope.data_space_id;
        exec("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES ('" +
             doc + "', '" + s + "', '" + std::string(64, 'a') + "', '" + std::string(64, 'b') + "', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at) VALUES ('" + link + "', '" + s + "', '" + doc + "', '" + case_id +
             "', '传票/开庭传票.pdf', '/m/传票/开庭传票.pdf', 'linux:1:" + doc + "', '2026-01-01T00:00:00+00:00');");
        // The anchor below cites view revision 1 with the same two hashes. They have to agree for
        // the citation to count as current, which is what a later call with revision 2 and another
        // source hash takes away.
        add_source_view(1, std::string(64, 'a'));
        case_domain::EvidenceAnchor a;
        a.id = "anchor-" + core::new_uuid_v4();
        a.document_id = doc;
        a.source_sha256 = std::string(64, 'a');
        a.extracted_text_sha256 = std::string(64, 'b');
        a.matched_fragment = "定于上午九时三十分在本院第三法庭公开开庭";
        a.extractor_id = "lawyer";
        a.extractor_kind = case_domain::EvidenceExtractorKind::user;
        a.page_number = 1;
        a.source_view_revision = 1;
        a.line_range = case_domain::AnchorRange{3, 4};
        a.extracted_at = *core::parse_rfc3339("2026-02-01T08:00:00+00:00");
        // The anchor travels as evidence of a patch that also records an unrelated summons fact.
        // The commit goes through the domain gateway, so inputs for later reviews must be built
        // after this call to carry the right revision.
        case_domain::FactAssertion f;
        f.id = "fact-" + core::new_uuid_v4();
        f.subject = "case";
        f.predicate = "case.summons";
        f.value = "传票";
        f.assertion_status = case_domain::AssertionStatus::observed;
        case_domain::DomainPatch p;
        p.target_case_id = case_id;
        // Read immediately before the commit, because promotion has already written to the case
        // and a fixed number here would tie this helper to how many writes came before.
        p.expected_revision = revision(case_id);
        p.evidence = {a};
        p.changes.push_back(case_domain::DomainChange{f, std::nullopt});
        const case_domain::DomainWriteScope ws{scope.principal_id, scope.data_space_id};
        // Authorisation comes before the commit and works on the same patch object, which is then
        // the one committed. These are non-fatal checks because a function returning a string
        // cannot use the fatal ones.
        EXPECT_TRUE(case_domain::authorize_patch(ws, p, case_domain::AuthorityGrant::User));
        auto done = case_domain::commit_domain_patch_standalone(*db_, ws, p);
        EXPECT_TRUE(done) << done.error().text();
        return a.id;
    }
    // The material read again: a new content generation becomes the active view.
    void add_source_view(int revision, const std::string& source_sha) {
        const std::string& s = scope.data_space_id;
        // The new content version gets its own id, so a second call adds a generation beside the
        // first instead of rewriting it.
        const std::string content = "content-" + core::new_uuid_v4();
        // The old view is retired before the new one is inserted, so the link never has two active
        // views; on the first call the update matches nothing. The content row precedes the view
        // that refers to it. The extracted text hash is the same in every generation, and only the
        // source hash and revision vary.
        exec("UPDATE source_views SET state = 'retired', retired_at = '2026-03-01T00:00:00+00:00', row_revision = "
             "row_revision + 1 WHERE "
             "document_link_id = '" + link + "' AND state = 'active';"
             "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + content + "', '" + s + "', '" +
             doc + "', '" + link + "', '" + source_sha + "', 10, '2026-01-01T00:00:00+00:00', 'verified', "
             "'2026-01-01T00:00:00+00:00');"
             "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at) VALUES ('view-" + core::new_uuid_v4() + "', '" + s +
             "', '" + link + "', '" + content + "', 'active', 'views/" + doc + ".md', 'verified', " +
             std::to_string(revision) + ", '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
             "source_sha256, extracted_text_sha256, activated_at) VALUES ('" + s + "', '" + case_id + "', '" + doc +
             "', " + std::to_string(revision) + ", '" + source_sha + "', '" + std::string(64, 'b') +
             "', '2026-01-01T00:00:00+00:00')");
    }

    std::string case_id, hearing_day, doc, link;
};

TEST_F(ReviewTest, AConfirmOfAPromotedHearingIsEventVersionOneAndGivesTheCaseAProjection) {
    const Json before = schedule();
    ASSERT_EQ(before["pendingCandidates"].size(), 1u);
    // Refers into the snapshot taken before the confirm, so its id and courtroom can still be
    // compared once the candidate has left the pending list.
    const Json& candidate = before["pendingCandidates"][0];
    EXPECT_EQ(candidate["title"], "一审开庭（本院第三法庭）");
    EXPECT_EQ(candidate["temporal"]["temporalPrecision"], "date_time");
    EXPECT_EQ(candidate["isPast"], false);
    EXPECT_TRUE(before["events"].empty());
    // Each confirm in this test moves the revision by one: the hearing ends at base + 1 and the
    // measure at base + 2.
    const int64_t base = before["domainRevision"];
    // Establishes that the projection found later was created by the confirm and not by promotion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM active_case_projections WHERE case_file_id = '" + case_id + "'"), 0);

    const Json result = review_hearing(hearing_input("confirm-1", {{"kind", "confirm"}}));
    EXPECT_EQ(result["eventVersion"], 1);
    EXPECT_EQ(result["baseRevision"], base);
    EXPECT_EQ(result["resultRevision"], base + 1);
    EXPECT_EQ(result["eventId"], candidate["prospectiveEventId"]);
    EXPECT_EQ(revision(case_id), base + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM active_case_projections WHERE case_file_id = '" + case_id + "'"), 1);
    // One user-confirmed, locked fact without evidence.
    EXPECT_EQ(text("SELECT predicate || '|' || origin || '|' || user_locked || '|' || edit_reason || '|' || "
                   "(read_set_json IS NULL) FROM fact_assertions WHERE subject = 'row:case_schedule_events:" +
                   result["eventId"].get<std::string>() + "'"),
              "event|user|1|律师确认庭期|1");
    // The row said 09:30 in Shanghai, eight hours ahead of UTC, so the stored instant is 01:30 on
    // the same date. Parsing and formatting the expected value puts both sides into the same
    // notation.
    EXPECT_EQ(text("SELECT starts_at_utc FROM case_schedule_event_versions"),
              core::format_rfc3339(*core::parse_rfc3339(hearing_day + "T01:30:00Z")));

    const Json after = schedule();
    EXPECT_TRUE(after["pendingCandidates"].empty());
    ASSERT_EQ(after["events"].size(), 1u);
    EXPECT_EQ(after["events"][0]["status"], "confirmed");
    EXPECT_EQ(after["events"][0]["auditProvenance"], "lawyer_direct");
    EXPECT_EQ(after["events"][0]["courtroom"], candidate["courtroom"]);

    // The measure likewise: version 1 with its term derived from the asset kind.
    const Json m = measures();
    ASSERT_EQ(m["pendingCandidates"].size(), 1u);
    EXPECT_EQ(m["pendingCandidates"][0]["startedOn"], "2026-01-05");
    EXPECT_EQ(m["pendingCandidates"][0]["expiresOn"], "2027-01-04");
    const Json measure = review_measure(measure_input("confirm-m", {{"kind", "confirm"}}));
    EXPECT_EQ(measure["measureVersion"], 1);
    EXPECT_EQ(measure["resultRevision"], base + 2);
    const Json listed = measures();
    EXPECT_EQ(listed["measures"][0]["status"], "confirmed");
    // From 5 January 2026 up to and including 4 January 2027 is exactly one year.
    EXPECT_EQ(listed["measures"][0]["durationYears"], 1);
    EXPECT_EQ(listed["measures"][0]["hasOwnEvidence"], false);
}

// The hearing and the measure as the home page shows them before and after
// the lawyer confirms them.
TEST_F(ReviewTest, AConfirmMovesTheHomeBoardFeedAndCalendarFromTheCandidateToTheRecord) {
    // The manual clock starts at the real time because SetUp computed the hearing day from the
    // system clock. Starting anywhere else would upset the count of ten days; the jump for the
    // measure comes later.
    const auto clock = std::make_shared<core::ManualClock>(core::system_clock_instance().now());
    state_->manage(std::shared_ptr<core::Clock>(clock));
    auto feed_titles = [&] {
        std::vector<std::string> titles;
        const Json feed = ok("list_reminder_feed_v5", Json::object());
        for (const auto& item : feed["items"])
            if (item["caseId"] == case_id) titles.push_back(item["title"]);
        return titles;
    };
    // Only the start of a title is compared, so the rest of the wording can vary.
    auto has_prefix = [](const std::vector<std::string>& titles, std::string_view prefix) {
        return std::any_of(titles.begin(), titles.end(), [&](const auto& t) { return t.starts_with(prefix); });
    };
    // The two prefixes used with this helper exclude each other: after "schedule" one continues
    // with a colon and the other with a hyphen. A missing entry comes back as JSON null, which
    // callers test with is_null.
    auto calendar_entry = [&](std::string_view prefix) -> Json {
        const Json calendar = ok("list_home_calendar_events_v5", Json::object());
        for (const auto& item : calendar["items"])
            if (item["id"].get<std::string>().starts_with(prefix) && item["caseId"] == case_id) return item;
        return nullptr;
    };
    auto card = [&] {
        const Json board = ok("list_home_case_projections_v5", Json::object());
        for (const auto& c : board["cases"])
            if (c["caseId"] == case_id) return c;
        // Spelled as Json so that both return statements deduce the same type for the lambda.
        return Json(nullptr);
    };

    // State before the confirm, when feed, calendar and card all present the hearing as recognised
    // by AI. Without this baseline the later absence of candidate entries would prove nothing.
    ASSERT_EQ(schedule()["pendingCandidates"].size(), 1u);
    EXPECT_TRUE(has_prefix(feed_titles(), "下一开庭 · AI 识别"));
    EXPECT_FALSE(calendar_entry("schedule-candidate:").is_null());
    EXPECT_EQ(card()["nextHearing"]["state"], "ai_upcoming");

    const int64_t base = revision(case_id);
    const Json result = review_hearing(hearing_input("confirm-home", {{"kind", "confirm"}}));
    EXPECT_EQ(result["eventVersion"], 1);
    EXPECT_EQ(revision(case_id), base + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM active_case_projections WHERE case_file_id = '" + case_id + "'"), 1);

    const Json next = card()["nextHearing"];
    EXPECT_EQ(next["state"], "confirmed_upcoming");
    EXPECT_EQ(next["daysUntil"], 10);
    auto titles = feed_titles();
    // This check is needed beside the next one: the confirmed prefix is also the beginning of the
    // AI title, so finding it alone would not show that the title had changed.
    EXPECT_FALSE(has_prefix(titles, "下一开庭 · AI 识别"));
    EXPECT_TRUE(has_prefix(titles, "下一开庭"));
    EXPECT_TRUE(calendar_entry("schedule-candidate:").is_null());
    const Json confirmed = calendar_entry("schedule:");
    ASSERT_FALSE(confirmed.is_null());
    EXPECT_EQ(confirmed["date"], hearing_day);
    EXPECT_EQ(confirmed["time"], "09:30");

    // The measure: once confirmed its renewal is the lawyer's record (read
    // inside its renewal window, whatever today is).
    clock->set_now(*core::parse_rfc3339("2026-12-20T02:00:00Z"));
    // The clock now reads 10:00 on 20 December 2026 in Shanghai, fifteen days before the expiry on
    // 4 January 2027. The feed is read again because the earlier list reflects the old time.
    titles = feed_titles();
    EXPECT_TRUE(has_prefix(titles, "保全到期 · AI 提取待核对")) << core::Json(titles).dump();
    EXPECT_FALSE(has_prefix(titles, "保全续封"));
    review_measure(measure_input("confirm-home-m", {{"kind", "confirm"}}));
    titles = feed_titles();
    // Both ends of the title are checked: the start tells a renewal from an expiry notice, and the
    // end says the lawyer confirmed it.
    EXPECT_TRUE(std::any_of(titles.begin(), titles.end(), [](const std::string& t) {
        return t.starts_with("保全续封 · ") && t.ends_with(" · 律师确认");
    })) << core::Json(titles).dump();
    EXPECT_FALSE(has_prefix(titles, "保全到期 · AI 提取待核对"));
}

TEST_F(ReviewTest, AReplayWritesNothingAndStartsOneReminderSync) {
    // The input is built once and reused. A second call of the helper after the confirm would find
    // no candidate and produce a different request.
    const Json input = hearing_input("confirm-r", {{"kind", "confirm"}});
    const Json first = review_hearing(input);
    const std::string state = written();
    // Read after the first review, so the difference of one below belongs to the replay alone. A
    // replay leaves the records as they are but still sets off a reminder pass.
    const uint64_t syncs = ticktick_sync::ticktick_reminder_sync_passes();
    EXPECT_EQ(review_hearing(input), first);
    EXPECT_EQ(written(), state);
    EXPECT_EQ(ticktick_sync::ticktick_reminder_sync_passes(), syncs + 1);
    // Answered from the ledger even after the revision moved on.
    review_measure(measure_input("confirm-m", {{"kind", "confirm"}}));
    // The input still carries the revision from before both confirms, two behind by now. It would
    // be refused as stale if the request ledger were not consulted before the revision check.
    EXPECT_EQ(review_hearing(input), first);
}

TEST_F(ReviewTest, ADismissalWritesNoFactAndLeavesTheRevision) {
    const int64_t base = revision(case_id);
    // An empty reason is accepted for a hearing and replaced by a default, which the stored action
    // shows below. Base and result revision are equal because no domain write takes place.
    const Json dismissed = review_hearing(hearing_input("d-1", {{"kind", "dismiss"}, {"reason", ""}}));
    EXPECT_EQ(dismissed["baseRevision"], base);
    EXPECT_EQ(dismissed["resultRevision"], base);
    EXPECT_TRUE(dismissed["eventVersion"].is_null() && dismissed["operationId"].is_null());
    EXPECT_EQ(text("SELECT json_extract(action_payload_json, '$.reason') FROM case_schedule_review_requests"), "不是开庭");
    // The preservation review has no default reason, so one is supplied here.
    const Json measure = review_measure(measure_input("d-2", {{"kind", "dismiss"}, {"reason", "已撤回保全申请"}}));
    EXPECT_EQ(measure["resultRevision"], base);
    EXPECT_EQ(revision(case_id), base);
    EXPECT_TRUE(schedule()["pendingCandidates"].empty());
    EXPECT_TRUE(measures()["pendingCandidates"].empty());
}

TEST_F(ReviewTest, RefusalsAnswerTheirCodeAndTextAndLeaveNothing) {
    const Json confirm = hearing_input("c-1", {{"kind", "confirm"}});
    const std::string untouched = written();
    Json stale = confirm;
    // One ahead of the current revision is refused just like one behind; the check is for
    // equality.
    stale["expectedDomainRevision"] = confirm["expectedDomainRevision"].get<int64_t>() + 1;
    EXPECT_EQ(refused_hearing(stale), "stale_domain_revision: 领域 revision 已变化");
    Json mismatch = confirm;
    mismatch["eventId"] = "schedule-event:" + std::string(64, '0');
    EXPECT_EQ(refused_hearing(mismatch), "event_id_mismatch: candidate 的 event id 必须由 Host 稳定派生");
    // A single space is not treated as empty: it fails the rule on surrounding blanks, whereas an
    // empty string would have received the default. The measure review below refuses even the
    // empty string.
    EXPECT_EQ(refused_hearing(hearing_input("d-1", {{"kind", "dismiss"}, {"reason", " "}})),
              "invalid_request: reason 必须为无首尾空白的非空文本");
    EXPECT_EQ(refused_measure(measure_input("d-2", {{"kind", "dismiss"}, {"reason", ""}})),
              "invalid_request: reason 必须是规范非空文本");
    EXPECT_EQ(written(), untouched);  // a failed review leaves no ledger row

    // The confirm built at the start still works, since the refusals in between neither moved the
    // revision nor used up its request id.
    review_hearing(confirm);
    Json conflicting = confirm;
    // Same request id with another action. The ledger compares the content too, so this is a
    // conflict and not a replay of the confirm.
    conflicting["action"] = {{"kind", "dismiss"}, {"reason", "不是开庭"}};
    EXPECT_EQ(refused_hearing(conflicting), "request_conflict: request id 已绑定到不同庭期处置");

    // A hearing with only free text must be corrected to a date first.
    exec("INSERT INTO case_schedule_event_candidates (id, data_space_id, case_file_id, procedure_id, event_kind, "
         "payload_json, source_fact_assertion_id, source_revision, staging_id, review_state, created_at) SELECT "
         "'cand-unknown', data_space_id, case_file_id, procedure_id, event_kind, json_set(payload_json, '$.temporal', "
         "json('{\"temporalPrecision\":\"unknown\",\"originalTimeText\":\"下周一上午\"}')), source_fact_assertion_id, "
         "source_revision, staging_id, 'pending', created_at FROM case_schedule_event_candidates WHERE case_file_id = '" +
         case_id + "'");
    // The row just inserted copies the reviewed candidate but is pending and has only free text
    // for its time. As the sole pending hearing it is the one the helper picks, which the
    // assertion makes sure of.
    Json unknown = hearing_input("u-1", {{"kind", "confirm"}});
    ASSERT_EQ(unknown["candidateId"], "cand-unknown");
    EXPECT_EQ(refused_hearing(unknown), "schedule_time_incomplete: unknown 时间候选必须先纠正为日期或日期时间");

    // A cancelled hearing can be corrected back; a cancelled measure cannot.
    Json cancel = {{"requestId", "cancel-1"},
                   {"caseFileId", case_id},
                   {"eventId", confirm["eventId"]},
                   {"expectedDomainRevision", revision(case_id)},
                   {"expectedEventVersion", 1},
                   {"action", {{"kind", "cancel"}, {"reason", "法院通知延期"}}}};
    // The cancel is written out by hand because cand-unknown is still pending and hearing_input
    // would choose it. Versions run 1 for the confirm, 2 for the cancel and 3 for the correction.
    EXPECT_EQ(review_hearing(cancel)["eventVersion"], 2);
    Json payload = schedule()["events"][0];
    Json correct = cancel;
    // A fresh request id is needed because the copied one is bound to the cancel. Revision and
    // event version have both moved on with it and are replaced as well.
    correct["requestId"] = "correct-1";
    correct["expectedDomainRevision"] = revision(case_id);
    correct["expectedEventVersion"] = 2;
    // The payload comes from the stored candidate, which has the accepted schema. The copy with
    // the unknown time is excluded, as it could not serve as a complete correction.
    Json corrected_payload = Json::parse(text("SELECT payload_json FROM case_schedule_event_candidates WHERE id <> "
                                              "'cand-unknown' AND case_file_id = '" + case_id + "'"));
    // 06:00 UTC is 14:00 in Shanghai, twenty days from now.
    corrected_payload["temporal"]["startsAtUtc"] = local_date_in(20) + "T06:00:00Z";
    // Without a reason and without anchors this is the lawyer's own record, and the default text
    // for a reschedule ends up as the reason of the fact.
    correct["action"] = {{"kind", "correct"}, {"payload", corrected_payload}, {"reason", ""}, {"evidenceAnchorIds", Json::array()}};
    const Json back = review_hearing(correct);
    EXPECT_EQ(back["eventVersion"], 3);
    EXPECT_EQ(schedule()["events"][0]["status"], "confirmed");
    EXPECT_EQ(text("SELECT edit_reason FROM fact_assertions WHERE created_operation_id = '" +
                   back["operationId"].get<std::string>() + "'"),
              "律师直接记录改期");

    review_measure(measure_input("m-1", {{"kind", "confirm"}}));
    EXPECT_EQ(review_measure(measure_input("m-2", {{"kind", "cancel"}, {"reason", "已解除冻结"}}))["measureVersion"], 2);
    const Json m = measures()["measures"][0];
    EXPECT_EQ(m["status"], "cancelled");
    // Revision and measure version are current here, so the cancelled status is what stops the
    // correction. A hearing in the same position was accepted above.
    Json fix = measure_input("m-3", {{"kind", "correct"},
                                     {"payload", Json::parse(text("SELECT payload_json FROM case_preservation_candidates"))},
                                     {"reason", "续封"},
                                     {"evidenceAnchorIds", Json::array()}});
    EXPECT_EQ(refused_measure(fix), "measure_not_confirmed: 仅 confirmed 保全措施可纠正或取消");

    // An archived case is no longer reviewed.
    promote({timeline_promotion::TimelinePromotionRow{"h2", "二审开庭", local_date_in(30) + " 14:00", std::nullopt,
                                                      std::nullopt},
             timeline_promotion::TimelinePromotionRow{"p2", "冻结被告银行账户", "2026-02-01",
                                                      "冻结被告建设银行账户，期限一年", std::nullopt}});
    // Both inputs are built while the case is still active, so the archiving is the only thing
    // that changes between building and sending them.
    const Json later = hearing_input("a-1", {{"kind", "confirm"}});
    const Json later_measure = measure_input("a-2", {{"kind", "confirm"}});
    // Guards the second refusal: had promotion left no pending measure, the input would name the
    // cancelled one and be refused for another reason.
    ASSERT_TRUE(later_measure.contains("candidateId"));
    archive(case_id);
    // Archiving yields the same answer as a candidate that was already handled: it is no longer
    // found as pending.
    EXPECT_EQ(refused_hearing(later), "schedule_candidate_already_reviewed: pending 庭期候选不存在");
    EXPECT_EQ(refused_measure(later_measure), "candidate_already_reviewed: pending 候选不存在");
}

TEST_F(ReviewTest, ACandidateWithAnExtraPayloadKeyFailsTheWholeList) {
    // Each statement copies a valid candidate and adds one key to its payload. The valid originals
    // stay pending beside the copies, so the refusals show that a malformed row is not skipped
    // while the rest is returned.
    exec("INSERT INTO case_schedule_event_candidates (id, data_space_id, case_file_id, procedure_id, event_kind, "
         "payload_json, source_fact_assertion_id, source_revision, staging_id, review_state, created_at) SELECT "
         "'cand-extra', data_space_id, case_file_id, procedure_id, event_kind, json_set(payload_json, '$.note', '多余'), "
         "source_fact_assertion_id, source_revision, staging_id, 'pending', created_at FROM "
         "case_schedule_event_candidates WHERE case_file_id = '" + case_id + "';"
         "INSERT INTO case_preservation_candidates (id, data_space_id, case_file_id, payload_json, "
         "source_fact_assertion_id, source_revision, staging_id, review_state, created_at) SELECT 'pcand-extra', "
         "data_space_id, case_file_id, json_set(payload_json, '$.note', '多余'), source_fact_assertion_id, "
         "source_revision, staging_id, 'pending', created_at FROM case_preservation_candidates WHERE case_file_id = '" +
         case_id + "'");
    EXPECT_EQ(refusal("list_case_schedule_events_v5", Json{{"caseFileId", case_id}}),
              "schedule_projection_invalid: 庭期候选 payload_json 不符合 typed schema");
    EXPECT_EQ(refusal("list_case_preservations_v5", Json{{"caseFileId", case_id}}),
              "projection_invalid: 保全候选载荷损坏");
    EXPECT_EQ(refusal("list_case_preservations_v5", Json{{"caseFileId", "case-none"}}), "scope_not_found: 案件不存在");
}

TEST_F(ReviewTest, ACorrectionCitingACurrentAnchorWritesAVerifiedFactUntilTheMaterialChanges) {
    // Seeded before the confirm, because the commit moves the domain revision and would make an
    // input built earlier stale.
    const std::string anchor = seed_anchor();
    review_hearing(hearing_input("c-1", {{"kind", "confirm"}}));
    const Json event = schedule()["events"][0];
    Json payload = Json::parse(text("SELECT payload_json FROM case_schedule_event_candidates WHERE case_file_id = '" +
                                    case_id + "'"));
    // Revision and version are read at call time. The second use is thus up to date in both, and
    // its refusal can only come from the evidence.
    auto correct = [&](const std::string& request) {
        return Json{{"requestId", request},
                    {"caseFileId", case_id},
                    {"eventId", event["eventId"]},
                    {"expectedDomainRevision", revision(case_id)},
                    {"expectedEventVersion", schedule()["events"][0]["eventVersion"]},
                    {"action", {{"kind", "correct"}, {"payload", payload}, {"reason", "以传票为准"},
                                {"evidenceAnchorIds", Json::array({anchor})}}}};
    };
    const Json verified = review_hearing(correct("v-1"));
    EXPECT_EQ(verified["eventVersion"], 2);
    // A cited anchor changes the origin from user to corroborated_materials and fills the read
    // set. The expected text names the document with its view revision, as in "doc-x:1", and one
    // fact id.
    EXPECT_EQ(text("SELECT origin || '|' || json_extract(read_set_json, '$.sourceViewRevisions[0]') || '|' || "
                   "json_array_length(json_extract(read_set_json, '$.factIds')) FROM fact_assertions WHERE "
                   "created_operation_id = '" + verified["operationId"].get<std::string>() + "'"),
              "corroborated_materials|" + doc + ":1|1");
    const Json listed = schedule();
    EXPECT_EQ(listed["events"][0]["auditProvenance"], "material");
    EXPECT_EQ(listed["events"][0]["evidenceAnchorIds"], Json::array({anchor}));
    ASSERT_EQ(listed["availableEvidenceAnchors"].size(), 1u);
    // The name shown is the last component of the link's source path, without the folder.
    EXPECT_EQ(listed["availableEvidenceAnchors"][0]["displayName"], "开庭传票.pdf");

    // The summons is replaced and read again: the citation no longer holds.
    add_source_view(2, std::string(64, 'c'));
    // Taken after the new view is in place, so the comparison covers the refused correction only.
    const std::string state = written();
    EXPECT_EQ(refused_hearing(correct("v-2")), "stale_evidence: EvidenceAnchor 已过期、非当前或链接不唯一");
    EXPECT_EQ(written(), state);
}

TEST_F(ReviewTest, AMeasureCorrectedWithACurrentAnchorKeepsAskingForEvidence) {
    const std::string anchor = seed_anchor();
    review_measure(measure_input("m-1", {{"kind", "confirm"}}));
    const Json payload = Json::parse(text("SELECT payload_json FROM case_preservation_candidates"));
    // Goes through measure_input, which finds no pending candidate after the confirm and so fills
    // in the measure's current version each time.
    auto correct = [&](const std::string& request, Json ids) {
        return measure_input(request, {{"kind", "correct"}, {"payload", payload}, {"reason", "以裁定书为准"},
                                       {"evidenceAnchorIds", std::move(ids)}});
    };
    const Json verified = review_measure(correct("m-2", Json::array({anchor})));
    EXPECT_EQ(verified["measureVersion"], 2);
    EXPECT_EQ(text("SELECT origin || '|' || (read_set_json IS NOT NULL) FROM fact_assertions WHERE "
                   "created_operation_id = '" + verified["operationId"].get<std::string>() + "'"),
              "corroborated_materials|1");
    const Json listed = measures()["measures"][0];
    EXPECT_EQ(listed["auditProvenance"], "material");
    EXPECT_EQ(listed["hasOwnEvidence"], true);
    // The current version has evidence: a correction without any is refused.
    EXPECT_EQ(refused_measure(correct("m-3", Json::array())),
              "new_evidence_required: 纠正必须提交当前精确证据");
    // The list is not empty, so this passes the demand for evidence and fails on the lookup of the
    // id.
    EXPECT_EQ(refused_measure(correct("m-4", Json::array({"anchor-unknown"}))),
              "evidence_unavailable: EvidenceAnchor 不存在");

    // A second live link of the same document: the hearing review wants exactly
    // one, the preservation review only the one current view.
    exec("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
         "file_identity, linked_at) VALUES ('link-2', '" + scope.data_space_id + "', '" + doc + "', '" + case_id +
         "', '副本/开庭传票.pdf', '/m/副本/开庭传票.pdf', 'linux:2:" + doc + "', '2026-01-02T00:00:00+00:00')");
    // The confirm succeeds despite the second link because it cites no material; the number of
    // links matters only once an anchor is cited.
    review_hearing(hearing_input("c-1", {{"kind", "confirm"}}));
    Json hearing_payload = Json::parse(text("SELECT payload_json FROM case_schedule_event_candidates"));
    const Json event = schedule()["events"][0];
    EXPECT_EQ(refused_hearing({{"requestId", "c-2"},
                               {"caseFileId", case_id},
                               {"eventId", event["eventId"]},
                               {"expectedDomainRevision", revision(case_id)},
                               {"expectedEventVersion", 1},
                               {"action", {{"kind", "correct"}, {"payload", hearing_payload}, {"reason", "以传票为准"},
                                           {"evidenceAnchorIds", Json::array({anchor})}}}}),
              "stale_evidence: EvidenceAnchor 已过期、非当前或链接不唯一");
    // The same anchor with the same two links is accepted here. The result is version 3 because
    // the refused m-3 and m-4 created no version after 2.
    EXPECT_EQ(review_measure(correct("m-5", Json::array({anchor})))["measureVersion"], 3);
}

// A kill right after the gateway's write leaves nothing of the review; after
// the restart the same request acts once.
TEST_F(ReviewTest, AKillInsideTheReviewLeavesNothingAndTheRetryActsOnce) {
    // The request id equals the one in kill_request, which makes the request after the restart a
    // retry of the killed one.
    const Json input = hearing_input("kill-confirm", {{"kind", "confirm"}});
    const std::string before = written();
    const pid_t pid = ::fork();
    // The environment is set after the fork, so the parent's own stays as it was. The child then
    // replaces itself with a fresh process image instead of using the inherited SQLite connection,
    // which must not be carried across a fork.
    if (pid == 0) {
        ::setenv(kKillDbEnv, db_path_.c_str(), 1);
        // Space, case, candidate and revision, in the order in which the child reads them as parts
        // 0 to 3.
        const std::string args = scope.data_space_id + "|" + case_id + "|" + input["candidateId"].get<std::string>() +
                                 "|" + std::to_string(input["expectedDomainRevision"].get<int64_t>());
        ::setenv(kKillArgsEnv, args.c_str(), 1);
        ::execl("/proc/self/exe", "schedule-review-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only death by SIGKILL shows that the hook was reached after the write; an ordinary exit with
    // 3, 4 or 6 fails here and prints its status.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // Opens the database anew, as a restarted program would, before looking at what the killed
    // process left behind.
    reopen();
    EXPECT_EQ(written(), before);
    // Version 1 shows that the retry carried out the review itself, with no ledger row from the
    // killed attempt to answer it. The repeat after it is a replay, so one version row remains in
    // the end.
    const Json first = review_hearing(input);
    EXPECT_EQ(first["eventVersion"], 1);
    EXPECT_EQ(review_hearing(input), first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_schedule_event_versions"), 1);
}

}  // namespace
}  // namespace qm::schedule_review
