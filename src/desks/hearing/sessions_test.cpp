/*
 * Runs hearing cards and their turns through the desk's commands and compares the JSON answers,
 * the refusal texts and the rows left in the database. Calls usually go through ok or refusal by
 * command name; a few use the C++ functions directly to compare error values. Starting data such
 * as an archived case, an opposing point or background jobs comes from fixture helpers or plain
 * SQL. Steps within a test build on each other, since numbers, revisions and end marks carry over
 * between calls.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/commands/feature_usage.h"
#include "desks/hearing/hearing_test_support.h"
#include "desks/hearing/turns.h"

namespace qm::hearing {
namespace {

using case_domain::CaseClassification;
using core::Json;
using testing::HearingFixture;

class HearingSessions : public HearingFixture {};

// The first card of a case takes number 1 and a title made from it, since none is given. Its state
// exists from the start, as an empty object at revision 0.
TEST_F(HearingSessions, CreatesNumberedCardsWithAnEmptyState) {
    const std::string case_id = add_case();
    const Json first = ok("create_hearing_session", {{"input", {{"caseId", case_id}, {"ourSide", "plaintiff"}}}});
    EXPECT_EQ(first["session"]["title"], "第1次开庭");
    EXPECT_EQ(first["session"]["seq"], 1);
    EXPECT_EQ(first["session"]["turnCount"], 0);
    EXPECT_EQ(first["session"]["ended"], false);
    EXPECT_TRUE(first["session"]["currentStage"].is_null());
    EXPECT_EQ(first["turns"], Json::array());
    EXPECT_EQ(first["state"]["state"], Json::object());
    EXPECT_EQ(first["state"]["revision"], 0);
    // A card in the recycle bin keeps its number.
    ok("delete_hearing_session_v5", {{"sessionId", first["session"]["sessionId"]}});
    // The next number counts deleted cards too: with card 1 in the recycle bin this one becomes 2,
    // not 1. The given title is stored without its surrounding spaces.
    const Json second = ok("create_hearing_session",
                           {{"input", {{"caseId", case_id}, {"ourSide", "defendant"}, {"title", "  二审开庭 "}}}});
    EXPECT_EQ(second["session"]["seq"], 2);
    EXPECT_EQ(second["session"]["title"], "二审开庭");
    const Json list = ok("list_hearing_sessions", {{"caseId", case_id}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["title"], "二审开庭");
}

// Bad input is refused at two levels. Unknown fields and enum spellings fail while the arguments
// are decoded, and only the start of that text is compared; the other inputs decode well and fail
// the hearing rules, where the whole text must match.
TEST_F(HearingSessions, RefusesBadInputsWithTheirTexts) {
    const std::string civil = add_case();
    const std::string criminal = add_case(CaseClassification::criminal);
    const std::string archived = add_case();
    // An archived case is answered like a missing one, with hearing_not_found, not with the
    // litigation refusal.
    exec("UPDATE case_files SET archived_at = '2026-03-01T00:00:00+00:00' WHERE id = '" + archived + "'");
    struct Case {
        Json input;
        std::string expected;  // the whole answer, or its start for decoding refusals
        bool prefix = false;
    };
    const std::string invalid = "hearing_invalid_input：输入不完整或格式无效，请检查后重试。";
    const std::vector<Case> cases = {
        {{{"caseId", civil}, {"ourSide", "plaintiff"}, {"title", "第一\t次"}}, invalid},
        {{{"caseId", civil}, {"ourSide", "plaintiff"}, {"title", "   "}}, invalid},
        {{{"caseId", civil}, {"ourSide", "plaintiff"}, {"extra", 1}},
         "invalid args `input` for command `create_hearing_session`: unknown field `extra`", true},
        {{{"caseId", civil}, {"ourSide", "Plaintiff"}},
         "invalid args `input` for command `create_hearing_session`: unknown variant `Plaintiff`", true},
        {{{"caseId", "case-1"}, {"ourSide", "plaintiff"}}, invalid},
        {{{"caseId", criminal}, {"ourSide", "plaintiff"}},
         "hearing_case_not_litigation：庭审辅助只支持诉讼与行政案件；刑事、执行、接谈、尽调不能用。"},
        {{{"caseId", archived}, {"ourSide", "plaintiff"}},
         "hearing_not_found：找不到这张开庭卡片，可能已被删除。请返回列表重试。"},
    };
    for (const auto& c : cases) {
        const std::string answer = refusal("create_hearing_session", {{"input", c.input}});
        if (c.prefix) {
            EXPECT_TRUE(answer.starts_with(c.expected)) << answer;
        } else {
            EXPECT_EQ(answer, c.expected) << c.input.dump();
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM hearing_sessions"), 0);
    // An administrative case is a litigation case here.
    add_session(add_case(CaseClassification::administrative));
}

// A hearing card created counts one use for the usage reports; a refused
// creation counts nothing.
TEST_F(HearingSessions, ACreatedCardCountsOneUse) {
    // The counter keeps a reference to this vector, so commands that may count a use must run
    // before the test body returns.
    std::vector<std::string> counted;
    state_.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    const std::string case_id = add_case();
    refusal("create_hearing_session", {{"input", {{"caseId", case_id}, {"ourSide", "plaintiff"}, {"title", "   "}}}});
    EXPECT_TRUE(counted.empty());
    ok("create_hearing_session", {{"input", {{"caseId", case_id}, {"ourSide", "plaintiff"}}}});
    EXPECT_EQ(counted, std::vector<std::string>{"action:hearing_create"});
}

// Walks one card through note, end and reopen. An edit changes only the fields it names: the
// ourSide edit on the ended card leaves ended true.
TEST_F(HearingSessions, EditsEndsAndReopens) {
    const std::string session = add_session(add_case());
    Json view = ok("update_hearing_session_meta", {{"input", {{"sessionId", session}, {"mediationNote", "底线 8 万"}}}});
    EXPECT_EQ(view["mediationNote"], "底线 8 万");
    EXPECT_EQ(refusal("update_hearing_session_meta",
                      {{"input", {{"sessionId", session}, {"mediationNote", "一行\n两行"}}}}),
              "hearing_invalid_input：输入不完整或格式无效，请检查后重试。");
    // A note of spaces only is no error: it clears the stored note to null, while a blank title at
    // creation is refused.
    view = ok("update_hearing_session_meta", {{"input", {{"sessionId", session}, {"mediationNote", "  "}}}});
    EXPECT_TRUE(view["mediationNote"].is_null());
    view = ok("end_hearing_session", {{"sessionId", session}});
    EXPECT_EQ(view["ended"], true);
    // An ended card can still be edited.
    view = ok("update_hearing_session_meta", {{"input", {{"sessionId", session}, {"ourSide", "defendant"}}}});
    EXPECT_EQ(view["ourSide"], "defendant");
    EXPECT_EQ(view["ended"], true);
    view = ok("reopen_hearing_session", {{"sessionId", session}});
    EXPECT_EQ(view["ended"], false);
    EXPECT_TRUE(view["endedAt"].is_null());
}

// A point's status can change only while its session is open. The refused change must leave the
// stored status alone, and an unknown point id is answered as not found.
TEST_F(HearingSessions, PointStatusFollowsTheSession) {
    const std::string session = add_session(add_case());
    const std::string point = core::new_uuid_v4();
    exec("INSERT INTO hearing_opposing_points (id, data_space_id, session_id, point_key, text, source_turn_seq, "
         "created_at, updated_at) VALUES ('" + point + "', '" + space_ + "', '" + session +
         "', 'seq-1-0', '借条系伪造', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    Json view = ok("set_hearing_point_status", {{"input", {{"pointId", point}, {"status", "answered"}}}});
    EXPECT_EQ(view["status"], "answered");
    EXPECT_TRUE(view["rebuttal"].is_null());
    ok("end_hearing_session", {{"sessionId", session}});
    EXPECT_EQ(refusal("set_hearing_point_status", {{"input", {{"pointId", point}, {"status", "pending"}}}}),
              "hearing_session_ended：本次开庭已结束；先点「重新打开」才能继续记录。");
    EXPECT_EQ(text("SELECT status FROM hearing_opposing_points"), "answered");
    EXPECT_TRUE(refusal("set_hearing_point_status", {{"input", {{"pointId", core::new_uuid_v4()}, {"status", "pending"}}}})
                    .starts_with("hearing_not_found："));
}

// A job belongs to a session when its slot key is the session id. Deletion fails that session's
// queued and running jobs and leaves its finished job, the other session's job and the case-wide
// slot as they were.
TEST_F(HearingSessions, DeletionClosesTheSessionsLiveJobsOnly) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    const std::string other = add_session(case_id);
    add_job(case_id, session, "evidence_qa", "queued");
    // This running job also has a next input parked behind it. Deletion has to clear both queued
    // columns, or that input would stay attached to a failed job.
    add_job(case_id, session, "rebuttal", "running", ", queued_payload_json, queued_input_signature",
            ", '{}', '" + std::string(64, 'b') + "'");
    add_job(case_id, session, "debate_card", "succeeded");
    add_job(case_id, other, "evidence_qa", "queued");
    add_job(case_id, "case", "prep_pack", "running");

    // A new session is at revision 1, so 0 is refused as stale and changes nothing: the next call
    // still succeeds with 1 and moves the revision to 2.
    EXPECT_EQ(refusal("delete_hearing_session_v5", {{"sessionId", session}, {"expectedRevision", 0}}),
              "hearing_stale_state：数据刚被其它操作改过，请重试一次。");
    const Json view = ok("delete_hearing_session_v5", {{"sessionId", session}, {"expectedRevision", 1}});
    EXPECT_EQ(view["sessionId"], session);
    EXPECT_EQ(text("SELECT deleted_at FROM hearing_sessions WHERE id = '" + session + "'"), view["updatedAt"]);
    EXPECT_EQ(count("SELECT revision FROM hearing_sessions WHERE id = '" + session + "'"), 2);
    // Exactly two rows match: evidence_qa, which was queued, and rebuttal, which was running. The
    // debate_card row shares the slot but had succeeded, so it is not counted.
    EXPECT_EQ(count("SELECT count(*) FROM hearing_slow_jobs WHERE slot_key = '" + session +
                    "' AND state = 'failed' AND error_code = 'session_deleted' AND finished_at IS NOT NULL AND "
                    "active_worker_id IS NULL AND queued_payload_json IS NULL AND queued_input_signature IS NULL"),
              2);
    EXPECT_EQ(text("SELECT state FROM hearing_slow_jobs WHERE kind = 'debate_card'"), "succeeded");
    EXPECT_EQ(text("SELECT state FROM hearing_slow_jobs WHERE slot_key = 'case'"), "running");
    EXPECT_EQ(text("SELECT state FROM hearing_slow_jobs WHERE slot_key = '" + other + "'"), "queued");

    const std::string deleted = "hearing_session_deleted：本次开庭已移入回收站，可在回收站恢复。";
    // A second deletion, a read and an append all get the same text, which tells a session in the
    // recycle bin apart from one that was not found.
    EXPECT_EQ(refusal("delete_hearing_session_v5", {{"sessionId", session}}), deleted);
    EXPECT_EQ(refusal("get_hearing_session", {{"sessionId", session}}), deleted);
    EXPECT_EQ(refusal("append_hearing_turn", {{"input", {{"sessionId", session}, {"speaker", "judge"}, {"text", "开庭"}}}}),
              deleted);
    EXPECT_EQ(refusal("delete_hearing_session_v5", {{"sessionId", " " + session}}),
              "hearing_invalid_input：输入不完整或格式无效，请检查后重试。");
}

class HearingTurns : public HearingFixture {};

// A stage mark is a turn of speaker stage whose text is the stage code. Traced: the judge gets 1,
// the evidence mark 2, the repeated evidence nothing, the opposing side 3 and the debate mark 4,
// hence the final count of four.
TEST_F(HearingTurns, UtterancesAndStageMarksShareOneNumbering) {
    const std::string session = add_session(add_case());
    EXPECT_EQ(append(session, "judge", "现在开庭")["seq"], 1);
    const Json detail = ok("set_hearing_stage", {{"input", {{"sessionId", session}, {"stage", "evidence"}}}});
    EXPECT_EQ(detail["session"]["currentStage"], "evidence");
    ASSERT_EQ(detail["turns"].size(), 2u);
    EXPECT_EQ(detail["turns"][1]["speaker"], "stage");
    EXPECT_EQ(detail["turns"][1]["text"], "evidence");
    // The same stage again writes no mark.
    ok("set_hearing_stage", {{"input", {{"sessionId", session}, {"stage", "evidence"}}}});
    const Json turn = append(session, "opposing", "  借条是伪造的  ");
    EXPECT_EQ(turn["seq"], 3);
    // Spoken text is kept exactly, spaces included, unlike a card title.
    EXPECT_EQ(turn["text"], "  借条是伪造的  ");
    EXPECT_TRUE(turn["fastResult"].is_null());

    const std::string invalid = "hearing_invalid_input：输入不完整或格式无效，请检查后重试。";
    // The first text is blank once the ideographic space U+3000 counts as white space. The second
    // holds a zero byte, and its length 3 must be given because the string would otherwise stop
    // after a.
    for (const std::string& text : {std::string(" \t\n\u3000"), std::string("a\0b", 3)})
        EXPECT_EQ(refusal("append_hearing_turn",
                          {{"input", {{"sessionId", session}, {"speaker", "ours"}, {"text", text}}}}),
                  invalid);
    EXPECT_EQ(refusal("append_hearing_turn",
                      {{"input", {{"sessionId", session}, {"speaker", "stage"}, {"text", "debate"}}}}),
              invalid);
    EXPECT_TRUE(refusal("set_hearing_stage", {{"input", {{"sessionId", session}, {"stage", "evidence"}, {"extra", 1}}}})
                    .starts_with("invalid args `input` for command `set_hearing_stage`: unknown field `extra`"));
    // The input may also be an array with the fields in order, here session id and then stage.
    EXPECT_EQ(ok("set_hearing_stage", {{"input", Json::array({session, "debate"})}})["session"]["currentStage"],
              "debate");
    EXPECT_EQ(count("SELECT count(*) FROM hearing_turns"), 4);
}

// Eight threads append to one session at the same time. Eight rows, eight distinct numbers and a
// highest number of 8 together mean 1 to 8 without a gap or repeat, as numbering starts at 1.
TEST_F(HearingTurns, ConcurrentAppendsGetConsecutiveNumbers) {
    const std::string session = add_session(add_case());
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { append(session, "judge", "第 " + std::to_string(i) + " 句"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("SELECT count(*) FROM hearing_turns"), kThreads);
    EXPECT_EQ(count("SELECT MAX(seq) FROM hearing_turns"), kThreads);
    EXPECT_EQ(count("SELECT count(DISTINCT seq) FROM hearing_turns"), kThreads);
}

TEST_F(HearingTurns, AnEndedSessionTakesNoTurnUntilReopened) {
    const std::string session = add_session(add_case());
    // The end commits first: the guarded insert refuses.
    const HearingContext ctx = context();
    ASSERT_TRUE(set_hearing_session_ended(ctx, session, true));
    EXPECT_EQ(append_hearing_turn(ctx, {session, HearingSpeaker::judge, "继续"}).error(),
              hearing_error(HearingErrorKind::session_ended));
    EXPECT_EQ(set_hearing_stage(ctx, {session, HearingStage::debate}, nullptr).error(),
              hearing_error(HearingErrorKind::session_ended));
    // Neither refused call left a row, so the first turn after reopening still gets number 1.
    EXPECT_EQ(count("SELECT count(*) FROM hearing_turns"), 0);
    ok("reopen_hearing_session", {{"sessionId", session}});
    EXPECT_EQ(append(session, "judge", "继续")["seq"], 1);
}

// Stored data that does not fit is treated in two ways. A fast result of an unknown kind is
// returned as it is, without a hint, while a speaker outside the known codes fails the whole read.
TEST_F(HearingTurns, StoredValuesThatDoNotFitFailTheRead) {
    const std::string session = add_session(add_case());
    append(session, "judge", "现在开庭");
    db::testing::exec_unguarded(*db_, "hearing_turns",
                                "UPDATE hearing_turns SET fast_result_json = '{\"kind\":\"other\"}'");
    Json detail = ok("get_hearing_session", {{"sessionId", session}});
    EXPECT_EQ(detail["turns"][0]["fastResult"], Json({{"kind", "other"}}));
    EXPECT_TRUE(detail["turns"][0]["fastHint"].is_null());
    db::testing::exec_unguarded(*db_, "hearing_turns", "UPDATE hearing_turns SET speaker = 'Judge'", true);
    EXPECT_EQ(refusal("get_hearing_session", {{"sessionId", session}}),
              "hearing_persistence_failed：庭审数据保存失败，请重试；记录内容不会因为重试而改变。");
}

}  // namespace
}  // namespace qm::hearing
