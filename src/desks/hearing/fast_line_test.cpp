/*
 * Drives the fast line against a fake model provider: each test scripts the answers it needs,
 * records turns through the hearing commands, runs the analysis and then inspects the recorded
 * requests, the stored rows and the queued jobs. The order of scripting matters, because an answer
 * has to be in place before the call that consumes it, and the warm-up takes the first one. Two
 * plain tests at the end need no database or model: one covers the texts sent to the model, the
 * other the normalising of its answers.
 */
#include <gtest/gtest.h>

#include "foundation/base/paths.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "desks/hearing/fast_line.h"
#include "desks/hearing/hearing_test_support.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/state_doc.h"
#include "desks/hearing/turns.h"
#include "foundation/settings/v5_settings.h"

namespace qm::hearing {
namespace {

using core::Json;
using qm::testing::FakeAnswer;

// Shared helpers over the hearing fixture. Each call of fast() builds a new context, so whatever
// carries over between two runs in a test comes from the database and not from the context.
class FastLine : public testing::HearingFixture {
protected:
    FastLineContext fast() {
        FastLineContext ctx = fast_line_context(context(), fake_bases());
        // Shortens the wait for the first content, so a missing answer ends the test in seconds.
        ctx.stream.first_content_deadline = std::chrono::seconds(5);
        return ctx;
    }
    // Records a turn and returns its id. Nothing is analysed until run() is called with that id,
    // which lets a test leave several turns pending.
    std::string turn(const std::string& session, const std::string& speaker, const std::string& text) {
        return append(session, speaker, text)["turnId"].get<std::string>();
    }
    // For runs that are expected to succeed as calls, even if their status is "skipped" or
    // "failed". An error is reported with its text and becomes an empty outcome, so the caller's
    // status check fails as well instead of reading an empty result. Tests that expect an error
    // call run_hearing_fast_line_core directly.
    HearingFastLineOutcome run(const std::string& session, const std::string& turn_id) {
        auto out = run_hearing_fast_line_core(fast(), session, turn_id);
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? *out : HearingFastLineOutcome{};
    }
    // The message list of a recorded request, as role and content pairs.
    static std::vector<std::pair<std::string, std::string>> messages_of(const qm::testing::FakeRequest& r) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& m : r.body["messages"]) out.emplace_back(m["role"], m["content"]);
        return out;
    }
};

// Guards the prefix cache: a request that differs early from the one before it loses the cached
// part, so messages are compared whole and in order. The lists grow from 2 to 4 to 7 messages
// here.
TEST_F(FastLine, EachRequestExtendsThePreviousOneByteForByte) {
    store_model_key("deepseek", "sk-live");
    const std::string session = add_session(add_case());
    fake.script(FakeAnswer::say({"{\"kind\":\"procedural\"}"}));  // the warm-up
    ASSERT_TRUE(warm_hearing_fast_line(fast(), session));
    const auto stored = read_state_key_core(database().pool(), space_, session, "fastLine");
    ASSERT_TRUE(stored && *stored);
    // The warm-up answer is stored as raw text because it is replayed as the third message of
    // later requests.
    EXPECT_EQ((**stored)["prefix"]["warmupRaw"], "{\"kind\":\"procedural\"}");
    // Version 0 stands for a session whose case has no prep pack.
    EXPECT_EQ((**stored)["prefix"]["packVersion"], 0);

    const std::string first = turn(session, "judge", "请原告陈述诉讼请求");
    const std::string answer1 = R"({"kind":"judge_question","hint":"先说本金"})";
    fake.script(FakeAnswer::say({answer1}));
    EXPECT_EQ(run(session, first).status, "ran");
    // The stage change is a row of the transcript too, so the next spoken turn is the third one
    // and its request carries the stage mark.
    ok("set_hearing_stage", {{"input", {{"sessionId", session}, {"stage", "evidence"}}}});
    const std::string second = turn(session, "ours", "我方提交借条原件");
    fake.script(FakeAnswer::say({R"({"kind":"ours"})"}));
    const auto out = run(session, second);
    EXPECT_EQ(out.status, "ran");
    ASSERT_TRUE(out.fast_hint);
    EXPECT_EQ(out.fast_hint->kind, "ours");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);  // warm-up and two turns: the stored prefix is not rebuilt
    const auto warmup = messages_of(requests[0]);
    const auto one = messages_of(requests[1]);
    const auto two = messages_of(requests[2]);
    ASSERT_EQ(warmup.size(), 2u);
    EXPECT_EQ(warmup[0].first, "system");
    EXPECT_TRUE(warmup[1].second.starts_with("【本案信息】\n"));
    EXPECT_TRUE(warmup[1].second.ends_with("（本案尚未备庭，没有备庭包；出处一律写「备庭包里没有」）\n"));
    // turn 1: the prefix and the judge's words.
    ASSERT_EQ(one.size(), 4u);
    // The first two messages equal the whole warm-up request, which is what lets a turn reuse the
    // cache the warm-up filled.
    EXPECT_EQ(std::vector(one.begin(), one.begin() + 2), warmup);
    EXPECT_EQ(one[2], std::make_pair(std::string("assistant"), std::string(R"({"kind":"procedural"})")));
    EXPECT_EQ(one[3].second, "【法官】请原告陈述诉讼请求");
    // turn 3: the request of turn 1, its stored answer, the stage mark and the new words.
    ASSERT_EQ(two.size(), 7u);
    // All four messages of the earlier request come back unchanged; the answer, the stage mark and
    // the new words are only appended, giving 4 + 3 = 7.
    EXPECT_EQ(std::vector(two.begin(), two.begin() + 4), one);
    EXPECT_EQ(two[4], std::make_pair(std::string("assistant"), answer1));
    EXPECT_EQ(two[5].second, "【阶段】举证质证");
    EXPECT_EQ(two[6].second, "【我方】我方提交借条原件");
    EXPECT_EQ(requests[2].body["max_tokens"], 1200);
    EXPECT_EQ(requests[2].body["thinking"]["type"], "disabled");

    // Running a turn again replays its stored answer without a model call.
    EXPECT_EQ(run(session, first).status, "ran");
    // Still three requests, so the repeated run was served from the stored answer.
    EXPECT_EQ(fake.requests().size(), 3u);
}

// Two turns are pending at once and the newer is analysed first. What a request contains depends
// on the position of its turn in the transcript and on the answers stored so far, not on the order
// of the runs.
TEST_F(FastLine, ATurnAnsweredOutOfOrderJoinsLaterRequests) {
    store_model_key("deepseek", "sk-live");
    const std::string session = add_session(add_case());
    fake.script(FakeAnswer::say({"{}"}));
    ASSERT_TRUE(warm_hearing_fast_line(fast(), session));
    const std::string t1 = turn(session, "judge", "原告陈述");
    const std::string t2 = turn(session, "opposing", "借条是补写的");
    const std::string a1 = R"({"kind":"judge_question"})", a2 = R"({"kind":"opposing_argument","hint":"要求鉴定"})";
    // The newer turn first: the older one is sent without an answer.
    fake.script(FakeAnswer::say({a2}));
    EXPECT_EQ(run(session, t2).status, "ran");
    // The older one is no longer behind a pending turn, so it is analysed.
    fake.script(FakeAnswer::say({a1}));
    EXPECT_EQ(run(session, t1).status, "ran");
    const std::string t3 = turn(session, "ours", "申请笔迹鉴定");
    fake.script(FakeAnswer::say({R"({"kind":"ours"})"}));
    EXPECT_EQ(run(session, t3).status, "ran");
    // Running the first turn again replays its answer from the table.
    const auto again = run(session, t1);
    EXPECT_EQ(again.status, "ran");
    EXPECT_EQ(again.turn_seq, 1);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Request 0 is the warm-up, 1 belongs to the second turn, 2 to the first and 3 to the third;
    // the repeated run of the first turn adds none. Any turn request would do here, as only its
    // three opening messages are used.
    const auto prefix = messages_of(requests[1]);
    using M = std::pair<std::string, std::string>;
    const auto with_prefix = [&](std::vector<M> tail) {
        std::vector<M> out(prefix.begin(), prefix.begin() + 3);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    const M u1{"user", "【法官】原告陈述"}, u2{"user", "【对方】借条是补写的"}, u3{"user", "【我方】申请笔迹鉴定"};
    EXPECT_EQ(messages_of(requests[1]), with_prefix({u1, u2}));
    // The older turn's request stops at its own words: the later turn and its answer, though
    // already stored, are left out.
    EXPECT_EQ(messages_of(requests[2]), with_prefix({u1}));
    // Once both answers are stored they are placed by transcript order, so a1 comes before u2
    // although it was produced after a2.
    EXPECT_EQ(messages_of(requests[3]), with_prefix({u1, {"assistant", a1}, u2, {"assistant", a2}, u3}));
}

// Goes through the command layer instead of the core functions, so the key, the paths and the
// provider address must all come from managed state and settings.
TEST_F(FastLine, TheCommandsUseTheProgramsBrokerAndDatabase) {
    auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
    ASSERT_TRUE(v5) << v5.error().text();
    // Sends the DeepSeek calls to the fake provider; the settings have to be saved before the
    // first command reads them.
    v5->service_endpoints.emplace().deepseek_base_url = fake.base_url();
    ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
    state_.manage(std::make_shared<base::V5Paths>(paths));
    state_.manage(std::make_shared<credentials::CredentialBroker>(*broker));
    store_model_key("deepseek", "sk-live");
    // The commands may open nothing of their own for the key.
    llm_gateway::set_default_gateway_access_opener([]() -> std::expected<llm_gateway::GatewayAccessContext, std::string> {
        // A command that fell back to this opener would get an error, and the checks on its result
        // would fail.
        return std::unexpected(std::string("not to be opened"));
    });
    const std::string session = add_session(add_case());
    fake.script(FakeAnswer::say({"{}"}));
    ok("warm_hearing_fast_line", {{"sessionId", session}});
    const std::string t = turn(session, "judge", "开庭");
    fake.script(FakeAnswer::say({R"({"kind":"procedural","hint":"核对身份"})"}));
    const Json out = ok("run_hearing_fast_line", {{"sessionId", session}, {"turnId", t}});
    EXPECT_EQ(out["status"], "ran");
    EXPECT_EQ(out["fastHint"]["hint"], "核对身份");
    ASSERT_EQ(fake.requests().size(), 2u);
    // The header carries the key stored through the fixture, which shows that the managed broker
    // supplied it.
    EXPECT_EQ(fake.requests()[1].authorization, "Bearer sk-live");
}

// Covers the ends of a run that produce no answer: skipped, failed, and refused with an error. In
// the first two the row keeps its placeholder.
TEST_F(FastLine, OlderTurnsSkipAndFailuresKeepThePlaceholder) {
    store_model_key("deepseek", "sk-live");
    const std::string session = add_session(add_case());
    fake.script(FakeAnswer::say({"{}"}));
    ASSERT_TRUE(warm_hearing_fast_line(fast(), session));
    const std::string older = turn(session, "judge", "被告答辩");
    const std::string newer = turn(session, "opposing", "借款已经还清");
    // A newer turn is already waiting, so the older one is passed over without a model call.
    EXPECT_EQ(run(session, older).status, "skipped");
    EXPECT_EQ(text("SELECT fast_result_json FROM hearing_turns WHERE id = '" + older + "'"), R"({"kind":"other"})");
    // The model reasons although thinking was switched off: failed, for good.
    FakeAnswer reasoned = FakeAnswer::say({R"({"kind":"opposing_argument"})"});
    reasoned.reasoning = {"想一想"};
    fake.script(reasoned);
    EXPECT_EQ(run(session, newer).status, "failed");
    EXPECT_EQ(text("SELECT fast_result_json FROM hearing_turns WHERE id = '" + newer + "'"), R"({"kind":"other"})");
    EXPECT_EQ(run(session, newer).status, "failed");
    // The warm-up and one attempt make two. The second run of the failed turn reports the failure
    // again without asking the model.
    EXPECT_EQ(fake.requests().size(), 2u);
    // A stage row is never analysed; a turn of another session is not found.
    const Json detail = ok("set_hearing_stage", {{"input", {{"sessionId", session}, {"stage", "debate"}}}});
    // The stage change has just been appended, so its row is the last one in the returned detail.
    const std::string stage_turn = detail["turns"].back()["turnId"];
    EXPECT_EQ(run_hearing_fast_line_core(fast(), session, stage_turn).error(),
              hearing_error(HearingErrorKind::invalid_input));
    const std::string other = add_session(add_case());
    EXPECT_EQ(run_hearing_fast_line_core(fast(), other, newer).error(), hearing_error(HearingErrorKind::not_found));
}

// A missing key is tolerated by the warm-up but is an error for a turn, and in neither case does a
// request go out.
TEST_F(FastLine, WithoutADeepSeekKeyTheLineIsUnavailable) {
    const std::string session = add_session(add_case());
    ASSERT_TRUE(warm_hearing_fast_line(fast(), session));  // logged only
    const std::string t = turn(session, "judge", "开庭");
    EXPECT_EQ(run_hearing_fast_line_core(fast(), session, t).error(),
              hearing_error(HearingErrorKind::fast_line_unavailable));
    EXPECT_EQ(text("SELECT fast_result_json FROM hearing_turns"), R"({"kind":"other"})");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(hearing_error(HearingErrorKind::fast_line_unavailable).text(),
              "hearing_fast_line_unavailable：庭上提示需要在设置里配置 DeepSeek；请到设置里配置后再试。");
}

// Follows the side effects of an answer: issues go into the session state, new opposing points get
// keys, and slow-line jobs are queued.
TEST_F(FastLine, AnswersAddPointsIssuesAndSlowLineRequests) {
    store_model_key("deepseek", "sk-live");
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    fake.script(FakeAnswer::say({"{}"}));
    ASSERT_TRUE(warm_hearing_fast_line(fast(), session));

    const std::string judge = turn(session, "judge", "本案争议焦点是借款是否已归还");
    fake.script(FakeAnswer::say({R"({"kind":"judge_question","issues":["借款是否已归还","利息约定"]})"}));
    run(session, judge);
    const auto issues = read_state_key_core(database().pool(), space_, session, "issues");
    ASSERT_TRUE(issues && *issues);
    EXPECT_EQ(**issues, Json::array({"借款是否已归还", "利息约定"}));

    ok("set_hearing_stage", {{"input", {{"sessionId", session}, {"stage", "debate"}}}});
    const std::string opposing = turn(session, "opposing", "原告的借条是事后补写的，而且利息过高");
    // The middle point is blank and has to vanish without using up a number: for turn 3 the kept
    // points are 3-0 and 3-1, not 3-0 and 3-2.
    fake.script(FakeAnswer::say({R"({"kind":"opposing_argument","difficulty":"need_materials",
        "newOpposingPoints":[{"text":"借条系事后补写","issue":"借款是否已归还"},{"text":"  "},{"text":"利息过高"}]})"}));
    const auto out = run(session, opposing);
    ASSERT_EQ(out.new_opposing_points.size(), 2u);
    EXPECT_TRUE(out.scheduled_slow_line);
    const std::string seq = std::to_string(out.turn_seq);
    EXPECT_EQ(out.new_opposing_points[0].point_key, seq + "-0");
    EXPECT_EQ(out.new_opposing_points[1].point_key, seq + "-1");
    EXPECT_EQ(out.new_opposing_points[0].issue_label, "借款是否已归还");
    const Json rebuttal = core::parse_json(text("SELECT payload_json FROM hearing_slow_jobs WHERE kind = 'rebuttal'")).value();
    // Both points travel in one rebuttal job.
    EXPECT_EQ(rebuttal["pointIds"].size(), 2u);
    const Json evidence = core::parse_json(text("SELECT payload_json FROM hearing_slow_jobs WHERE kind = 'evidence_qa'")).value();
    // The answer names no needSlowLine query, so the question is the full text of the turn.
    EXPECT_EQ(evidence["question"], "原告的借条是事后补写的，而且利息过高");
    EXPECT_EQ(evidence["turnSeq"], out.turn_seq);
    // The stage change asked for a debate card at once; the new points push it 45 s out.
    EXPECT_EQ(count("SELECT count(*) FROM hearing_slow_jobs WHERE kind = 'debate_card' AND state = 'queued' AND "
                    "not_before > '" + core::now_rfc3339() + "'"),
              1);
}

TEST(FastLineTexts, CaseMessageAndTurnLabels) {
    HearingFastLineCaseFacts facts;
    facts.our_side = OurSide::defendant;
    facts.plaintiff = "李四";
    facts.defendant = "张三";
    facts.prep_note = "一\n二\n三";
    // Unknown case fields are spelled out as not recognised, the absent mediation note leaves no
    // section behind, and the blank lines at the end of the pack shrink to a single newline.
    EXPECT_EQ(render_fast_line_case_message(facts, FastLinePack{3, "## 证据目录\n内容\n\n"}),
              "【本案信息】\n案号：（未识别）\n法院：（未识别）\n案由：（未识别）\n原告：李四\n被告：张三\n我方：被告\n"
              "【律师补充】\n一\n二\n三\n\n【备庭包】\n（第3版）\n## 证据目录\n内容\n");
    // The spaces around the words survive: the text is sent as recorded.
    EXPECT_EQ(fast_line_turn_message("opposing", " 不同意 "), "【对方】 不同意 ");
    EXPECT_EQ(fast_line_turn_message("stage", "closing"), "【阶段】最后陈述·调解");
    // A stage code without a label is passed through as it is.
    EXPECT_EQ(fast_line_turn_message("stage", "recess"), "【阶段】recess");
    EXPECT_EQ(fast_line_turn_message("other", "旁听"), "【其他】旁听");
}

// Draws the line between answers that are repaired and answers that are rejected whole.
TEST(FastLineAnswer, NormalisesCodesTextsAndLists) {
    // Whitespace around the object is accepted, and the fields left out take their defaults.
    const auto min = normalize_fast_line_answer(R"( {"kind":"ours"} )", std::nullopt);
    ASSERT_TRUE(min);
    EXPECT_EQ(min->hint.kind, "ours");
    EXPECT_EQ(min->hint.difficulty, "direct");
    EXPECT_EQ(min->hint.procedural_move, "none");
    EXPECT_EQ(min->need_slow_line_kind, "none");
    // Codes are case-sensitive, so "Ours" counts as unknown and becomes "other".
    EXPECT_EQ(normalize_fast_line_answer(R"({"kind":"Ours"})", std::nullopt)->hint.kind, "other");
    // Rejected in turn: no kind, a null kind, a code fence around the JSON, a number where text is
    // due, a repeated key, and an array in place of the object.
    for (const char* bad : {R"({"hint":"x"})", R"({"kind":null})", "```json\n{\"kind\":\"ours\"}\n```",
                            R"({"kind":"ours","hint":3})", R"({"kind":"ours","kind":"other"})", R"(["ours"])"})
        EXPECT_FALSE(normalize_fast_line_answer(bad, std::nullopt)) << bad;
    const auto full = normalize_fast_line_answer(
        R"({"kind":"judge_question","keywords":[" ","甲","乙","丙","丁"],"stageGuess":"debate","extra":1,
            "hint":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十","risk":"  "})",
        HearingStage::evidence);
    ASSERT_TRUE(full);
    // The blank keyword takes no place, so three real ones are kept and the fourth is dropped; the
    // unknown key "extra" does no harm.
    EXPECT_EQ(full->hint.keywords, (std::vector<std::string>{"甲", "乙", "丙"}));
    EXPECT_EQ(full->hint.stage_suggestion, "debate");
    // The hint has 40 characters and is cut to 30, counted as characters and not bytes.
    EXPECT_EQ(core::count_scalars(*full->hint.hint), 30u);
    EXPECT_FALSE(full->hint.risk);
    // No suggestion when the guess is the stage the hearing is already in, nor, below, when the
    // current stage is unknown. The unknown kind "x" does not reject the answer.
    EXPECT_FALSE(normalize_fast_line_answer(R"({"kind":"x","stageGuess":"debate"})", HearingStage::debate)
                     ->hint.stage_suggestion);
    EXPECT_FALSE(normalize_fast_line_answer(R"({"kind":"x","stageGuess":"debate"})", std::nullopt)
                     ->hint.stage_suggestion);
}

}  // namespace
}  // namespace qm::hearing
