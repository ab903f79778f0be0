/*
 * Exercises the fast line and the closing of a consultation round against a scripted model,
 * checking the returned JSON, the request that was sent and the rows left in the database. A test
 * adds turns first, because their generated ids go into both the scripted answer and the call,
 * then queues a reply on `fake` and runs the command. The fixtures share one consultation, created
 * before each test, and the minutes fixture extends the fast-line one with its own context.
 * Failure cases compare stored state before and after, so a partial write shows up as well as a
 * wrong error text.
 */
#include <gtest/gtest.h>

#include "desks/consultation/consultation_test_support.h"
#include "desks/consultation/fast_line.h"
#include "desks/consultation/minutes.h"
#include "foundation/core/json.h"
#include "support/fs_test_support.h"

#include <fstream>

namespace qm::consultation {
namespace {

using qm::testing::FakeAnswer;

// Holds the consultation id that the helpers and tests work on. gtest builds a new fixture object
// for each test, so `id` is not carried from one test to the next.
class FastLineTest : public testing::ConsultationTest {
protected:
    // The base SetUp has to be called by hand, since overriding it replaces it. The key is stored
    // here because a fast-line run without a usable DeepSeek credential ends before any request.
    void SetUp() override {
        ConsultationTest::SetUp();
        store_model_key("deepseek", "sk-fast");
        id = create().summary.consultation_id;
    }
    // Starts from the default context and swaps in the test pool, data space and fake endpoints.
    // The v5 directory does not exist, so no checklist can be found unless a test points `v5_dir`
    // elsewhere.
    FastLineContext ctx() {
        FastLineContext c = default_fast_line_context();
        c.pool = &pool();
        c.data_space_id = space;
        c.v5_dir = "/nonexistent-v5";
        c.bases = fake_bases();
        return c;
    }
    // A valid answer covering `turns`, with `guidance` as liveGuidance.
    static std::string answer(const std::vector<std::string>& turns, Json guidance = Json{{"directReply", "请继续说"},
                                                                                           {"responsePoints", {"要点"}}},
                              Json extra = Json::object()) {
        Json digests = Json::array();
        for (const auto& t : turns) digests.push_back(Json{{"turnId", t}, {"digest", "摘要"}});
        Json a{{"newFacts", {"当事人称借款三十万"}}, {"checkedChecklistIds", {"1.1"}}, {"digests", digests},
               {"provisionalLegalRelationship", "民间借贷"}, {"readyForSlowLine", true}, {"liveGuidance", guidance}};
        // Applied last so that `extra` can both add a key and replace a default one: {"extra", 1}
        // adds an unknown key, while {"readyForSlowLine", null} overwrites the true set above.
        for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
        return core::to_json_text(a);
    }
    std::expected<Json, std::string> run(const std::string& turn_id) {
        return run_consultation_fast_line(ctx(), {id, turn_id});
    }
    // Joins the revision and the checklist JSON into one string, so a single comparison notices a
    // change to either.
    std::string state_text() { return text("SELECT revision || checklist_state_json FROM consultation_state"); }

    std::string id;
};

// The one text expected for replies that break the contract, used by the fast-line tests and again
// for minutes that lack a heading.
constexpr std::string_view kProtocol = "接谈提示未能按约定返回，请继续参考上一版内容";

// The window runs from just after the previous client turn up to the named one. With client,
// lawyer, other, client, it holds the last three turns, and the answer must carry a digest for
// exactly those.
TEST_F(FastLineTest, AnswerIsMergedWithDigestsForTheWindowAndTheTurn) {
    const auto first = turn(id, ConsultationSpeaker::client, "他借了我三十万");
    const auto ask = turn(id, ConsultationSpeaker::lawyer, "有借条吗？");
    const auto judge = turn(id, ConsultationSpeaker::other, "旁人插话");
    const auto second = turn(id, ConsultationSpeaker::client, "有借条");
    fake.script(FakeAnswer::say({answer({ask.turn_id, judge.turn_id, second.turn_id})}));
    auto r = run(second.turn_id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["shouldRunSlowLine"], true);
    // The state starts at revision 1 and adding four turns does not move it, so 2 means one merge.
    EXPECT_EQ((*r)["state"]["revision"], 2);
    EXPECT_EQ((*r)["state"]["clarifiedFacts"], Json::array({"当事人称借款三十万"}));
    EXPECT_EQ((*r)["state"]["checklistState"]["checkedIds"], Json::array({"1.1"}));
    EXPECT_TRUE((*r)["state"]["checklistState"]["riskAlert"].is_null());
    EXPECT_EQ((*r)["updatedTurns"].size(), 3u);
    // The first client turn lies before the window, so its digest stays NULL; COALESCE turns that
    // into a comparable "-".
    EXPECT_EQ(text("SELECT COALESCE(digest, '-') FROM consultation_turns WHERE id = '" + first.turn_id + "'"), "-");
    // The request: system prompt with the hint, the window in order, no checklist.
    const auto body = fake.requests().at(0).body;
    EXPECT_EQ(body["max_tokens"], 1200);
    auto user = core::parse_json(body["messages"][1]["content"].get<std::string>());
    ASSERT_TRUE(user);
    // Two entries because the bystander's turn is sent along with the lawyer's, despite the key
    // speaking of the lawyer. The client's own turn travels separately, as checked below.
    EXPECT_EQ((*user)["上一轮以来律师发言"].size(), 2u);
    EXPECT_TRUE((*user)["本地询问清单"].is_null());
    EXPECT_EQ((*user)["当前当事人原话"]["statement"], "有借条");
}

// Each reply spoils one thing in an otherwise acceptable answer. The same client turn can be used
// for the whole table because a rejected reply leaves the state as it was.
TEST_F(FastLineTest, BrokenAnswersWriteNothing) {
    const auto ask = turn(id, ConsultationSpeaker::lawyer, "您好");
    const auto client = turn(id, ConsultationSpeaker::client, "我来咨询");
    const std::string outside = core::new_uuid_v4();
    const std::string before = state_text();
    const std::string fenced = "```json\n" + answer({ask.turn_id, client.turn_id}) + "\n```";
    // Cuts a longer run down to 601 characters, one past the 600 that the limits test shows being
    // accepted.
    const Json long_reply{{"directReply", std::string(601 * 3, 'x').substr(0, 601)}, {"responsePoints", Json::array()}};
    // Pairs a reply with its error. Faults in the outer object or the digest set give the protocol
    // text, while faults inside liveGuidance name the field. An unknown key therefore reads
    // differently by place: "extra" at the top is a protocol failure, "x" inside the guidance is
    // live_guidance_shape. A blank nextQuestion is refused, although null is allowed.
    const std::pair<std::string, std::string> cases[] = {
        {answer({client.turn_id}), std::string(kProtocol)},                          // a window turn missing
        {answer({ask.turn_id, client.turn_id, outside}), std::string(kProtocol)},     // one outside
        {answer({ask.turn_id, client.turn_id, client.turn_id}), std::string(kProtocol)},  // one twice
        {fenced, std::string(kProtocol)},
        {answer({ask.turn_id, client.turn_id}, Json{{"directReply", "好"}, {"responsePoints", Json::array()}}, Json{{"extra", 1}}),
         std::string(kProtocol)},
        {answer({ask.turn_id, client.turn_id}, Json{{"directReply", "好"}, {"responsePoints", Json::array()}},
                Json{{"readyForSlowLine", nullptr}}),
         std::string(kProtocol)},
        {answer({ask.turn_id, client.turn_id}, long_reply), "接谈提示 guidance 字段无效：direct_reply"},
        {answer({ask.turn_id, client.turn_id}, Json{{"directReply", "第一行\n第二行"}, {"responsePoints", Json::array()}}),
         "接谈提示 guidance 字段无效：direct_reply"},
        {answer({ask.turn_id, client.turn_id}, Json{{"directReply", "好"}, {"responsePoints", Json::array()}, {"x", 1}}),
         "接谈提示 guidance 字段无效：live_guidance_shape"},
        {answer({ask.turn_id, client.turn_id}, Json{{"directReply", "好"}, {"responsePoints", Json::array()}, {"nextQuestion", " "}}),
         "接谈提示 guidance 字段无效：next_question"},
    };
    for (const auto& [reply, want] : cases) {
        fake.script(FakeAnswer::say({reply}));
        auto r = run(client.turn_id);
        ASSERT_FALSE(r) << reply;
        EXPECT_EQ(r.error(), want) << reply;
    }
    // Compared after the whole table, so a write by any one of the cases would be seen here.
    EXPECT_EQ(state_text(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM consultation_turns WHERE digest IS NOT NULL"), 0);
    // Reasoning although thinking was off.
    FakeAnswer reasoned = FakeAnswer::say({answer({ask.turn_id, client.turn_id})});
    // The content is the valid answer for this window, so the reasoning text alone causes the
    // rejection.
    reasoned.reasoning = {"先想想"};
    fake.script(reasoned);
    EXPECT_EQ(run(client.turn_id).error(), kProtocol);
    EXPECT_EQ(state_text(), before);
}

TEST_F(FastLineTest, GuidanceLimitsAndPoints) {
    const auto client = turn(id, ConsultationSpeaker::client, "我来咨询");
    // Each of these characters takes three bytes in UTF-8, so the reply is 1800 bytes long. Its
    // acceptance shows that the limit of 600 counts characters, not bytes.
    const std::string reply600 = [] {
        std::string s;
        for (int i = 0; i < 600; ++i) s += "字";
        return s;
    }();
    // Of seven points, the blank one, the repeated one and the 200-character one are dropped,
    // which leaves four in their original order. A bad point is filtered out, whereas a bad
    // directReply fails the whole answer.
    const Json guidance{{"directReply", reply600},
                        {"responsePoints", {"一", " ", "一", "二", "三", "四", std::string(200, 'x')}},
                        {"nextQuestion", nullptr}};
    fake.script(FakeAnswer::say({answer({client.turn_id}, guidance)}));
    auto r = run(client.turn_id);
    ASSERT_TRUE(r) << r.error();
    const Json live = (*r)["state"]["checklistState"]["liveGuidance"];
    EXPECT_EQ(live["directReply"], reply600);
    EXPECT_EQ(live["responsePoints"], Json::array({"一", "二", "三", "四"}));
    EXPECT_TRUE(live["nextQuestion"].is_null());
}

// Covers what the lawyer's edits protect, then which turns may be named in a call.
TEST_F(FastLineTest, FlagsAndStaleTurns) {
    const auto client = turn(id, ConsultationSpeaker::client, "第一次");
    // Flags set by the lawyer keep facts, ticks and the relationship.
    UpdateConsultationStateInput edit;
    edit.consultation_id = id;
    // Still 1 although a client turn was just added, because turns do not raise the state's
    // revision.
    edit.expected_revision = 1;
    edit.clarified_facts = {"律师记下的事实"};
    // Differs from the "1.1" in the scripted answer, so a merge that ignored the flag would be
    // visible.
    edit.checklist_state = Json{{"checkedIds", {"9.9"}}};
    edit.statutes = Json::array();
    edit.client_name = "张三";
    edit.provisional_legal_relationship = "律师定的关系";
    edit.manual_edit_flags.clarified_facts = edit.manual_edit_flags.checklist_state =
        edit.manual_edit_flags.provisional_legal_relationship = true;
    ASSERT_TRUE(update_consultation_state(pool(), space, edit));
    // The blank new fact does not make the answer invalid.
    fake.script(FakeAnswer::say(
        {answer({client.turn_id}, Json{{"directReply", "好"}, {"responsePoints", Json::array()}}, Json{{"newFacts", {" "}}})}));
    auto r = run(client.turn_id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["state"]["clarifiedFacts"], Json::array({"律师记下的事实"}));
    EXPECT_EQ((*r)["state"]["checklistState"]["checkedIds"], Json::array({"9.9"}));
    EXPECT_EQ((*r)["state"]["provisionalLegalRelationship"], "律师定的关系");
    // Guidance is stored inside checklistState but is not held back by the checklist flag; the
    // flag protects the ticks next to it.
    EXPECT_EQ((*r)["state"]["checklistState"]["liveGuidance"]["directReply"], "好");

    // A newer client turn: the older one is stale and nothing is sent.
    turn(id, ConsultationSpeaker::client, "第二次");
    // Taken before the stale call, so the comparison after it proves that staleness is found
    // before a request goes out.
    const auto sent = fake.requests().size();
    EXPECT_EQ(run(client.turn_id).error(), "咨询状态 revision 已变化");
    EXPECT_EQ(fake.requests().size(), sent);
    // A lawyer turn named as the client turn; a missing consultation in code form.
    const auto lawyer = turn(id, ConsultationSpeaker::lawyer, "嗯");
    EXPECT_EQ(run(lawyer.turn_id).error(), "咨询不存在或不属于当前数据空间");
    EXPECT_EQ(run_consultation_fast_line(ctx(), {core::new_uuid_v4(), lawyer.turn_id}).error(),
              "consultation_not_found");
}

// The checklist is looked up by the stored cause of action, as "<cause>.md" under
// consultation-checklists, and its text is passed on unchanged.
TEST_F(FastLineTest, TheCauseOfActionsChecklistGoesWithTheTurn) {
    qm::testing::TempDir v5;
    std::filesystem::create_directories(v5.path() / "consultation-checklists");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(v5.path() / "consultation-checklists" / "民间借贷纠纷.md") << "- 1.1 有无借条";
    // case_id holds the consultation id. The cause is set directly in the table, so the revision
    // is left alone.
    exec("UPDATE consultation_state SET cause_of_action = '民间借贷纠纷' WHERE case_id = '" + id + "'");
    const auto client = turn(id, ConsultationSpeaker::client, "借了三十万");
    fake.script(FakeAnswer::say({answer({client.turn_id})}));
    FastLineContext c = ctx();
    c.v5_dir = v5.path();
    ASSERT_TRUE(run_consultation_fast_line(c, {id, client.turn_id}));
    auto user = core::parse_json(fake.requests().at(0).body["messages"][1]["content"].get<std::string>());
    ASSERT_TRUE(user);
    EXPECT_EQ((*user)["本地询问清单"], "- 1.1 有无借条");
    EXPECT_EQ((*user)["当前状态"]["causeOfAction"], "民间借贷纠纷");
    // Looks for the note on interleaved turns in the system message, which comes first, before the
    // user message.
    EXPECT_EQ(fake.requests().at(0).body["messages"][0]["content"].get<std::string>().find("关于交错发言") != std::string::npos,
              true);
}

// A missing credential has its own text, distinct from the protocol error, so the user is pointed
// to the settings.
TEST_F(FastLineTest, WithoutTheDeepSeekKeyNothingIsSent) {
    const auto client = turn(id, ConsultationSpeaker::client, "你好");
    FastLineContext c = ctx();
    c.bases.deepseek = "http://127.0.0.1:1";  // another endpoint: the stored key does not hold there
    credentials::testing::set_activation_status(database(), llm_gateway::testing::kDataSpace,
                                                credentials::CapabilityKind::pi, "deepseek", "verification_failed");
    EXPECT_EQ(run_consultation_fast_line(c, {id, client.turn_id}).error(), "接谈提示需要在设置里配置 DeepSeek，当前未配置");
    EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------- minutes

constexpr std::string_view kMinutes =
    "## 当事人的诉求与担忧\n要回钱\n## 已查清的事实\n借款\n## 待核事实\n利息\n## 法律关系初判\n借贷\n"
    "## 本轮给出的建议\n收集证据\n## 下一步\n起诉\n";

class MinutesTest : public FastLineTest {
protected:
    // Replaces the call's sleep with a no-op, so waits that go through it take no time in the
    // test.
    FinishSessionContext finish_ctx() {
        FinishSessionContext c;
        c.pool = &pool();
        c.data_space_id = space;
        c.principal_id = principal;
        c.bases = fake_bases();
        c.call.refresh_box_profile = false;
        c.call.sleep = [](std::chrono::milliseconds) {};
        return c;
    }
};

TEST_F(MinutesTest, FinishingARoundStoresItsMinutesAndOpensTheNext) {
    // No reply is scripted, since a round without turns is refused before the model is called.
    EXPECT_EQ(finish_consultation_session(finish_ctx(), id).error(), "咨询输入无效");  // no turn yet
    turn(id, ConsultationSpeaker::client, "他欠钱不还");
    fake.script(FakeAnswer::say({std::string(kMinutes)}));
    auto done = finish_consultation_session(finish_ctx(), id);
    ASSERT_TRUE(done) << done.error();
    const Json sessions = (*done)["sessions"];
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]["title"], "第 2 轮接谈");
    // Both columns are written from one timestamp, so the rounds join without a gap and string
    // equality holds.
    EXPECT_EQ(sessions[1]["startedAt"], sessions[0]["endedAt"]);
    const std::string doc = sessions[0]["summaryArtifactId"].get<std::string>();
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = '" + doc + "'"), "第 1 轮接谈纪要");
    EXPECT_EQ(text("SELECT current_body FROM workbench_documents WHERE id = '" + doc + "'"), kMinutes);
    EXPECT_EQ(fake.requests().at(0).body["max_tokens"], 4000);
    // The new round is empty.
    EXPECT_EQ(finish_consultation_session(finish_ctx(), id).error(), "咨询输入无效");
}

TEST_F(MinutesTest, ATurnAddedDuringTheCallOrAMissingHeadingStoresNothing) {
    turn(id, ConsultationSpeaker::client, "第一句");
    fake.script(FakeAnswer::say({std::string(kMinutes)}));
    FinishSessionContext c = finish_ctx();
    // The hook fires once the reply has been accepted but before the transaction opens. The round
    // then has two turns against the one sent to the model, so the minutes are refused as stale.
    c.after_model_call = [&] { turn(id, ConsultationSpeaker::lawyer, "模型写纪要时又说了一句"); };
    EXPECT_EQ(finish_consultation_session(c, id).error(), "咨询状态 revision 已变化");
    std::string no_next(kMinutes);
    // Cuts from the last heading to the end, leaving the other five in place. The round is still
    // open after the first failure, and this call reads both turns afresh, so only the missing
    // heading can stop it.
    no_next.erase(no_next.find("## 下一步"));
    fake.script(FakeAnswer::say({no_next}));
    EXPECT_EQ(finish_consultation_session(finish_ctx(), id).error(), kProtocol);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM consultation_sessions WHERE ended_at IS NOT NULL"), 0);
    EXPECT_TRUE(is_valid_session_summary(kMinutes));
    EXPECT_FALSE(is_valid_session_summary(" \n"));
}

}  // namespace
}  // namespace qm::consultation
