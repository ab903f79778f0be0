// The research start over a law file of the test's own, a knowledge base of
// its own and the fake chat-completions service as the ordering model.
#include <gtest/gtest.h>

#include "fakes/chat_completions_fake.h"
#include "law/law_db/law_db_test_support.h"
#include "tools/legal_research/research_start.h"

namespace qm::legal_research {
namespace {

using core::Json;
using qm::testing::FakeAnswer;

// Supplies a start with real article lookups and a scripted model. Pause state and clock are
// members, so they carry over between several starts in one test but not between tests.
class ResearchStartTest : public law_db::testing::LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        law_path_ = generated_law("gen.db", "测试合同法", 40, "违约金");
        // Only names the folder; kb_file puts entries into it for the tests that need them.
        kb_ = base_ / "kb";
    }
    // The callbacks capture the fixture, so the result must not outlive the test. Without a model,
    // the resolver answers no_model and the fake service is not contacted.
    ResearchStartInputs inputs(bool with_model) {
        ResearchStartInputs in;
        in.has_law_library = true;
        // Opens the law file anew at each call, because composing takes the source over and closes
        // it, and some tests start more than once.
        in.open = [this]() -> law_source::LawSourceOpen {
            return law_source::SourceReady{law_source::LawSource{std::move(*law_db::open_law_db(law_path_))}};
        };
        in.kb_root = kb_;
        // Shared, not copied: time-outs of one start have to be seen by the next for the pause to
        // come about.
        in.rerank.pause = pause_;
        // Reads the field when called, so a test moves time on by changing now_ even after the
        // inputs were built.
        in.rerank.now = [this] { return now_; };
        // Short enough to keep the time-out test quick, and far below the 3000 ms delay that test
        // scripts.
        in.rerank.call_limit = std::chrono::milliseconds(200);
        if (with_model) {
            in.rerank.client.resolve = [this]() -> std::expected<PreparedRerankModel, ResearchRerankOutcome> {
                settings::Settings s;
                s.pi_provider_id = "deepseek";
                s.pi_model_id = "deepseek-flash";
                llm_gateway::LlmServiceBases bases;
                // Points the provider at the local fake, so the request travels through the real
                // gateway code but stays on this machine.
                bases.deepseek = fake_.base_url();
                PreparedRerankModel m;
                m.profile = llm_gateway::resolve_llm_provider_profile(s, bases);
                m.profile.credential.reset();
                m.request_profile = llm_gateway::build_chat_request_options(s, m.profile);
                return m;
            };
            in.rerank.client.complete = [](const llm_gateway::ChatCompletionRequest& r) {
                llm_gateway::GatewayCallOptions options;
                // Waits the gateway takes through this hook cost the test no time.
                options.sleep = [](std::chrono::milliseconds) {};
                options.refresh_box_profile = false;
                return llm_gateway::complete_chat_via_gateway(r, options);
            };
        } else {
            in.rerank.client.resolve = []() -> std::expected<PreparedRerankModel, ResearchRerankOutcome> {
                return std::unexpected(ResearchRerankOutcome::no_model);
            };
        }
        return in;
    }
    // Builds undated requests for articles 1 to the given number. The date seen in the expected
    // messages therefore comes from the law file, not from the request.
    static ResearchStartInput ask(std::string question, int articles = 0) {
        ResearchStartInput in;
        in.question = std::move(question);
        for (int i = 1; i <= articles; ++i) in.law_candidates.push_back({"测试合同法", "第" + std::to_string(i) + "条", "", std::nullopt});
        return in;
    }
    // Reports a refusal with its text and hands back a null Json, so the missing value is not
    // dereferenced.
    Json start(const ResearchStartInputs& in, const ResearchStartInput& input) {
        auto r = compose_research_start(in, input);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : Json();
    }
    void kb_file(const std::string& rel, const std::string& text) { write_text(kb_ / rel, text); }

    std::string law_path_;
    std::filesystem::path kb_;
    qm::testing::FakeChatCompletions fake_;
    std::shared_ptr<RerankPauseState> pause_ = std::make_shared<RerankPauseState>();
    // An arbitrary fixed start; time stands still unless a test adds to it.
    RerankClock::time_point now_ = RerankClock::time_point(std::chrono::hours(1000));
};

// The helper returns an empty string for an accepted input, so comparing with "" below means "not
// refused".
TEST_F(ResearchStartTest, RefusedQuestionsAndFraming) {
    const auto in = inputs(false);
    const auto refused = [&](ResearchStartInput input) {
        auto r = compose_research_start(in, input);
        return r ? std::string() : r.error();
    };
    // The ideographic space U+3000 is trimmed like an ordinary blank, which leaves nothing of this
    // question.
    EXPECT_EQ(refused(ask(" \u3000\n")), "research_question_empty: 请先写下要研究的问题");
    std::string long_question;
    // The limit counts characters, not bytes: 4000 of these take 12000 bytes in UTF-8 and still
    // pass, one more is refused.
    for (int i = 0; i < 4000; ++i) long_question += "问";
    EXPECT_EQ(refused(ask(long_question)), "");
    EXPECT_EQ(refused(ask(long_question + "问")), "research_question_too_long: 问题最多 4000 字");
    // Tabs and line breaks are allowed inside a question; the bell character in the next case is
    // not.
    EXPECT_EQ(refused(ask("违约金\t过高\n怎么办")), "");
    EXPECT_EQ(refused(ask("违约金\a过高")), "research_question_invalid: 问题里有无法识别的字符，请重新输入");
    auto framed = ask("违约金过高");
    // One character over the limit of 100 for a framing item.
    framed.region = std::string(101, 'a');
    EXPECT_EQ(refused(framed), "research_framing_too_long: 口径每一项最多 100 字");
}

// With 31 requests the last one finds the list full, so it is missing from the message and counted
// as dropped.
TEST_F(ResearchStartTest, ThirtyArticlesAreKeptAndTheQuestionComesBackOut) {
    const std::string question = "  违约金约定过高，\t能否请求法院调整？  ";
    auto input = ask(question, 31);
    // Framing is collapsed, so the tab becomes one space. The question above is only trimmed at
    // its ends and keeps its tab.
    input.stance = "  出借人\t一方 ";
    const Json r = start(inputs(false), input);
    EXPECT_EQ(r["dropped"], 1);
    EXPECT_EQ(r["rerank"], "no_model");
    const std::string message = r["message"];
    EXPECT_TRUE(message.starts_with("按技能 legal-question-brief 研究下面的法律问题；这个技能没有安装时，按下面写明的流程办。\n\n【问题】\n"));
    EXPECT_NE(message.find("法条（30 条）：\n- 《测试合同法》第1条（施行日 2020-01-01）\n"), std::string::npos) << message;
    EXPECT_EQ(message.find("第31条"), std::string::npos);
    EXPECT_NE(message.find("代表：出借人 一方｜地域：未限定｜时点：未限定\n"), std::string::npos);
    EXPECT_TRUE(message.ends_with("- 答复稿的结构（快速答复）：答复；理由；依据；待核事项。"));
    // Reads the question back from the composed message; text that was not composed here comes
    // back trimmed, as the next case shows.
    EXPECT_EQ(research_question_from_start_message(message), "违约金约定过高，\t能否请求法院调整？");
    EXPECT_EQ(research_question_from_start_message("  随便写的话 "), "随便写的话");
}

// The NAS out of reach: no article is looked up and the message says what
// the service answered, for every chosen article.
TEST_F(ResearchStartTest, AnUnreachableNasIsNamedByItsOwnMessage) {
    auto in = inputs(false);
    in.open = []() -> law_source::LawSourceOpen {
        return law_source::SourceNasUnavailable{"NAS 法条服务连不上：无法建立连接（拒绝连接）。"};
    };
    const Json r = start(in, ask("违约金过高", 3));
    const std::string message = r["message"];
    // The scripted answer ends in a full stop and the line adds its own; the expected text has
    // one, so the first was removed.
    EXPECT_NE(message.find("有 3 条法条线索没能回读核对：NAS 法条服务连不上：无法建立连接（拒绝连接）。这不是「核不过」，"
                           "是这一轮没法问 NAS；请直接用取条工具查这些条文。\n"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("《测试合同法》第1条"), std::string::npos) << message;
}

// Four paths are chosen and two survive: the material and the verified note. The unverified note
// and the path leading out of the folder make up the two dropped.
TEST_F(ResearchStartTest, AnUnconfirmedResearchNoteIsNotOffered) {
    kb_file("raw/notes/材料.md", "---\nmaterial_kind: web_article\n---\n# 违约金调整的裁判观点\n\n正文。\n");
    kb_file("raw/notes/已核笔记.md", "---\nmaterial_kind: research_note\nlawyer_verified: true\n---\n# 已核的研究笔记\n\n正文。\n");
    kb_file("raw/notes/未核笔记.md", "---\nmaterial_kind: research_note\nlawyer_verified: false\n---\n# 未核的研究笔记\n\n正文。\n");
    auto input = ask("违约金过高怎么办");
    // No search terms are set, so the search filter plays no part in what is left out here.
    input.kb_candidates = {"raw/notes/材料.md", "raw/notes/已核笔记.md", "raw/notes/未核笔记.md", "../outside.md"};
    const Json r = start(inputs(false), input);
    const std::string message = r["message"];
    EXPECT_NE(message.find("知识库材料（1 条）：\n- raw/notes/材料.md｜违约金调整的裁判观点\n"), std::string::npos) << message;
    EXPECT_NE(message.find("研究笔记（1 条，律师已核，只作检索线索）：\n- raw/notes/已核笔记.md｜已核的研究笔记\n"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("未核笔记"), std::string::npos);
    EXPECT_EQ(r["dropped"], 2);
}

// Article 4 is pinned, so the model ranks 1, 2 and 3. Its answer 3, 1 leaves out 2, which is put
// at the end: the message lists 4, 3, 1, 2.
TEST_F(ResearchStartTest, TheModelsOrderIsUsedAndTheOrderNoteWritten) {
    fake_.script(FakeAnswer::say({"```json\n{\"order\": [3, 1]}\n```"}));
    auto input = ask("违约金过高怎么办", 4);
    // The blanks around the name and the blank date are trimmed away; otherwise this would not
    // match the plain, undated request.
    input.law_excerpted = {{" 测试合同法 ", "第4条", "", std::string(" ")}};
    // The second term repeats the question, and the prompt checked below shows only the first.
    input.search_terms = {"违约金过高", "违约金过高怎么办"};
    const Json r = start(inputs(true), input);
    EXPECT_EQ(r["rerank"], "reranked");
    const std::string message = r["message"];
    EXPECT_NE(message.find(std::string(kRerankOrderNote) + std::string(kPinnedFirstNote) +
                           "\n法条（4 条）：\n- 《测试合同法》第4条（施行日 2020-01-01）\n- 《测试合同法》第3条（施行日 2020-01-01）\n"
                           "- 《测试合同法》第1条（施行日 2020-01-01）\n- 《测试合同法》第2条（施行日 2020-01-01）\n"),
              std::string::npos)
        << message;
    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), 1u);
    const std::string user = sent[0].body["messages"][1]["content"];
    EXPECT_NE(user.find("【检索时用过的说法】违约金过高\n\n【候选条文】（共 3 条）\n[1] 《测试合同法》第1条（施行日 2020-01-01）\n条文开头："),
              std::string::npos)
        << user;
    // A pinned article is not sent, as its place is already settled.
    EXPECT_EQ(user.find("第4条"), std::string::npos);
}

// Uses one set of inputs throughout, so the two time-outs add up on the same pause state.
TEST_F(ResearchStartTest, TwoTimeOutsPauseTheModelAndTheThirdStartMakesNoCall) {
    FakeAnswer slow = FakeAnswer::say({"{\"order\": [2, 1]}"});
    slow.delay_head = std::chrono::milliseconds(3000);
    fake_.script(slow);
    fake_.script(slow);
    const auto in = inputs(true);
    EXPECT_EQ(start(in, ask("违约金过高怎么办", 2))["rerank"], "timeout");
    EXPECT_EQ(start(in, ask("违约金过高怎么办", 2))["rerank"], "timeout");
    // Remembers the number of requests so far; a paused start must leave it unchanged.
    const auto calls = fake_.requests().size();
    EXPECT_EQ(start(in, ask("违约金过高怎么办", 2))["rerank"], "paused");
    EXPECT_EQ(fake_.requests().size(), calls);
    // Half an hour later the model is asked again.
    now_ += std::chrono::seconds(1801);
    fake_.script(FakeAnswer::say({"{\"order\": [2, 1]}"}));
    EXPECT_EQ(start(in, ask("违约金过高怎么办", 2))["rerank"], "reranked");
}

// Parses replies for three candidates. The model counts from 1, the result from 0.
TEST(RerankOrder, RepliesReadAsAnOrderOrRefused) {
    const auto parse = [](std::string content, std::optional<std::string> finish = std::nullopt, bool reasoning = false) {
        llm_gateway::ChatCompletionReply r;
        r.content = std::move(content);
        r.finish_reason = std::move(finish);
        r.content_from_reasoning = reasoning;
        return parse_rerank_order(r, 3);
    };
    using O = ResearchRerankOutcome;
    EXPECT_EQ(parse(R"({"order": [2, 1, 3]})").order, (std::vector<std::size_t>{1, 0, 2}));
    // Numbers written as text are accepted, and candidates not named follow in their old order: 3
    // becomes index 2, then 0 and 1.
    EXPECT_EQ(parse(R"({"order": ["3"]})").order, (std::vector<std::size_t>{2, 0, 1}));
    // Counts what the model itself named, without the ones filled in.
    EXPECT_EQ(parse(R"({"order": ["3"]})").listed, 1u);
    EXPECT_EQ(parse(R"({"order": [1, 2, 3]})").outcome, O::unchanged);
    // Text up to the closing think tag is ignored and the order after it is used.
    EXPECT_EQ(parse("想一想</think>{\"order\": [2]}").outcome, O::reranked);
    // With three candidates, 0 and 4 are out of range; repeats, decimals, negative text, an empty
    // list and a reply without braces are refused as well.
    for (const char* bad : {R"({"order": [0]})", R"({"order": [4]})", R"({"order": [1, 1]})", R"({"order": [1.0]})",
                            R"({"order": ["-1"]})", R"({"order": []})", "没有括号"})
        EXPECT_EQ(parse(bad).outcome, O::invalid_output) << bad;
    // A reply cut off by length is reported as truncated even though the order in it parses. One
    // taken from the reasoning is not accepted either.
    EXPECT_EQ(parse(R"({"order": [2, 1]})", "length").outcome, O::truncated);
    EXPECT_EQ(parse(R"({"order": [2, 1]})", std::nullopt, true).outcome, O::invalid_output);
}

// Only time-outs in a row lead to a pause. The error in between starts the count again, so the
// second time-out counts as the first and the one after it pauses.
TEST(RerankPause, ATimeOutThenAnErrorThenATimeOutDoesNotPause) {
    RerankPauseState s;
    RerankSettings settings;
    const auto t = RerankClock::time_point(std::chrono::hours(1));
    record_rerank_outcome(s, ResearchRerankOutcome::timeout, "a", settings, t);
    record_rerank_outcome(s, ResearchRerankOutcome::model_error, "a", settings, t);
    record_rerank_outcome(s, ResearchRerankOutcome::timeout, "a", settings, t);
    EXPECT_FALSE(rerank_paused(s, "a", t));
    record_rerank_outcome(s, ResearchRerankOutcome::timeout, "a", settings, t);
    EXPECT_TRUE(rerank_paused(s, "a", t));
    EXPECT_FALSE(rerank_paused(s, "b", t));  // another model clears the pause
    // Depends on the line before: asking about "b" has already cleared the pause for "a", so these
    // checks cannot change places.
    EXPECT_FALSE(rerank_paused(s, "a", t));
}

TEST(StartMessageText, PlaceholdersAndTheEmptyClueBlock) {
    // In the first text 某某 follows another Chinese character and passes for part of a name, so it
    // is XX, between 第 and 条, that counts. The underscore case mixes the half-width and the
    // full-width form.
    for (const auto& [q, has] : std::vector<std::pair<std::string, bool>>{{"依照某某法第XX条", true},
                                                                          {"张某某诉李某", false},
                                                                          {"某某法院", false},
                                                                          {"二〇〇八年", false},
                                                                          {"型号AXX1", false},
                                                                          {"金额_＿元", true},
                                                                          {"单独一个X", false}})
        EXPECT_EQ(has_unfilled_placeholder(q), has) << q;
    // Has neither clues nor an unreadable count, which leads to the branch that tells the reader
    // to search directly.
    ResearchStartContext c;
    c.question = "问题";
    c.stance = c.region = c.time_point = "未限定";
    const std::string m = compose_research_start_message(c);
    EXPECT_NE(m.find("【即查看到的线索】\n这次没有带来线索，请直接检索。\n\n【先写检索计划，再开始检索】"), std::string::npos);
    // Ninety letters are cut to eighty.
    EXPECT_EQ(clip_research_text(std::string(90, 'a')), std::string(80, 'a'));
}

}  // namespace
}  // namespace qm::legal_research
