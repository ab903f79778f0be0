/*
 * Runs the AI drafts of cards and issues against a scripted chat server. A test scripts the
 * model's answer and calls a command; the fixture's completion hook sends the request to the fake
 * address but through the real gateway function, so the tests can inspect both the request and the
 * draft made from the answer. The in-progress flags and the issue draft store outlive a test and
 * are reset in SetUp. One test also holds a model call open to see what a second draft may do
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/chat_completions_fake.h"
#include "foundation/core/utf8.h"
#include "tools/kb_curate/commands.h"
#include "tools/kb_curate/kb_card_draft.h"
#include "tools/kb_curate/kb_issue_drafts.h"
#include "tools/kb_curate/kb_issue_flow.h"
#include "law/law_source/law_source_test_support.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::kb_curate {
namespace {

namespace fs = std::filesystem;
using core::Json;
using qm::testing::FakeAnswer;

constexpr const char* kRel = "raw/notes/违约金观点.md";

// The account and the author vary because the issuer is worked out from them.
std::string note(std::string_view account, std::string_view author, std::string_view body) {
    return "---\ntitle: 违约金的调整\nmaterial_kind: article\nsource_label: 参考观点\nwiki_status: pending_review\n"
           "account_name: " + std::string(account) + "\nauthor: " + std::string(author) + "\n---\n" + std::string(body);
}
// The scripted answers quote this text, and a quote counts only if it is found here, so a change
// of wording changes the results below.
const std::string kBody =
    "# 违约金\n\n当事人约定的违约金过分高于造成的损失的，人民法院可以根据当事人的请求予以适当减少。\n"
    "本规定自2020年1月1日起施行。\n依《民法典》第五百八十五条。\n";

// Ignores the settings on disk; default settings lead to the label DeepSeek that the tests expect.
settings::Settings plain_run_settings(const settings::V5Settings&) { return settings::Settings{}; }

class DraftTest : public law_source::testing::LawSourceTest {
protected:
    void SetUp() override {
        LawSourceTest::SetUp();
        register_kb_curate_commands(table);
        KbDraftModelSetup model;
        model.run_settings = plain_run_settings;
        // Accepts any profile, so no stored credential is needed.
        model.credential = [](const llm_gateway::LlmProviderProfile&) { return std::expected<void, std::string>{}; };
        model.complete = [this](const llm_gateway::ChatCompletionRequest& request) {
            // The exchange lets just one call through after the flag is set, so later calls do not
            // wait and the promise, which can be set only once, is not set again.
            if (hold_first_.exchange(false)) {
                entered_.set_value();
                release_.get_future().wait();
            }
            auto r = request;
            r.profile.endpoint = fake_.base_url() + "/chat/completions";
            r.profile.credential.reset();
            llm_gateway::GatewayCallOptions options;
            // Waits that the gateway asks for through this option take no time.
            options.sleep = [](std::chrono::milliseconds) {};
            return llm_gateway::complete_chat_via_gateway(r, options);
        };
        manage_kb_curate_state(state, std::move(model));
        clear_issue_drafts_for_testing();
        // Cleared here so that a draft cut short in an earlier test cannot make this one answer
        // busy.
        card_draft_in_progress() = false;
        issue_draft_in_progress() = false;
        kb_ = base_ / "kb";
        local_kb::testing::configure_kb_root(kb_.string());
        write(kb_ / kRel, note("某某律师", "张三", kBody));
    }
    void TearDown() override {
        clear_issue_drafts_for_testing();
        LawSourceTest::TearDown();
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string code_of(const commands::CommandAnswer& a) { return a.ok() ? "<ok>" : error_text(a); }
    commands::CommandAnswer card_draft() { return call("draft_v5_kb_card", {{"sourcePath", kRel}}); }
    commands::CommandAnswer issue_draft() { return call("draft_v5_kb_issues", {{"relativePath", kRel}}); }

    qm::testing::FakeChatCompletions fake_;
    fs::path kb_;
    std::atomic<bool> hold_first_{false};
    std::promise<void> entered_, release_;
};

TEST_F(DraftTest, QuotesPlacePointsAndTheHeaderNamesTheIssuer) {
    write(kb_ / kRel, note("北京市高级人民法院", "某某律师事务所", kBody));
    // The object sits between chatter and a code fence. Of its five points, the first and last
    // quote the note and are placed. The second quotes words the note lacks and the third has no
    // quote, so both go to unplaced. The fourth has a number as its text and is dropped.
    fake_.script(FakeAnswer::say({"好的，以下是结果：\n```json\n{\"not_legal\":false,\"source_kind\":\"判决\",\"gist\":["
                                  "{\"text\":\"过高可调减\",\"basis\":\"statute\",\"quote\":\"违约金过分高于造成的损失的\"},"
                                  "{\"text\":\"编出来的\",\"basis\":\"judgment\",\"quote\":\"原文里没有这句话\"},"
                                  "{\"text\":\"没有引文\"},{\"text\":7},"
                                  "{\"text\":\"专家说\",\"basis\":\"expert_argument\",\"quote\":\"可以根据当事人的请求予以适当减少\"}],"
                                  "\"applies_at\":{\"value\":\"2020年1月1日\",\"quote\":\"本规定自2020年1月1日起施行\"}}\n```\n以上。"}));
    const Json d = ok(card_draft());
    EXPECT_EQ(d["notLegal"], false);
    EXPECT_EQ(d["issuer"], (Json{{"name", "北京市高级人民法院"}, {"kindLabel", "高级法院"}}));
    // The account is a court and the author a law firm; the court is chosen, and the note asks the
    // user to check.
    EXPECT_EQ(d["issuerNote"], "卡头出处有多个，请核对");
    // The model's kind is used over the header's, and the difference is reported beside it.
    EXPECT_EQ(d["sourceKind"], "判决");
    EXPECT_EQ(d["sourceKindNote"], "卡头记为「文章」");
    ASSERT_EQ(d["gist"].size(), 2u);
    // A point based on a statute is not given the tier 条文 by the draft; the hint leaves that step
    // to the user.
    EXPECT_EQ(d["gist"][0], (Json{{"text", "过高可调减"}, {"tier", "权威解读"}, {"quote", "违约金过分高于造成的损失的"},
                                  {"hint", "文中引了条文，核对后可自行改标「条文」"}}));
    EXPECT_EQ(d["gist"][1]["tier"], "论证意见");
    ASSERT_EQ(d["unplaced"].size(), 2u);
    // An unplaced point keeps the tier of its basis.
    EXPECT_EQ(d["unplaced"][0]["tier"], "裁判口径");
    EXPECT_EQ(d["unplaced"][1]["quote"], "");
    EXPECT_EQ(d["appliesAt"], (Json{{"value", "2020年1月1日"}, {"quote", "本规定自2020年1月1日起施行"}}));
    EXPECT_EQ(d["modelLabel"], "DeepSeek");
    EXPECT_EQ(d["truncated"], false);
    // The request: the prompt store's system text, then the note as quoted material.
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json& messages = requests[0].body["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    const std::string user = messages[1]["content"];
    EXPECT_TRUE(user.starts_with("<<<卡头开始>>>\n账号：北京市高级人民法院\n来源：未知\n作者：某某律师事务所\n标题：违约金的调整\n"));
    // The body goes out whole with its own final newline, and the front matter is not part of it.
    EXPECT_NE(user.find("<<<原文开始>>>\n" + kBody + "\n<<<原文结束>>>\n"), std::string::npos);
}

// A department joined directly to the court's name still counts as the court, while a space before
// it or a person's name after it makes a judge's byline. The sentence with 2019年起诉时 is a trap: it
// contains 2019年起, but there 起 belongs to the word for suing and says nothing about taking effect.
TEST(CardIssuerRules, AuthorsAndBylines) {
    EXPECT_EQ(classify_author("最高人民法院民一庭"), CardIssuerKind::supreme_court);
    EXPECT_EQ(classify_author("最高人民法院 民一庭"), CardIssuerKind::judge_byline);
    EXPECT_EQ(classify_author("最高人民法院民一庭张某"), CardIssuerKind::judge_byline);
    EXPECT_EQ(classify_head_source("人民司法"), CardIssuerKind::supreme_court_journal);
    EXPECT_EQ(find_authority_byline("> 来源：最高人民法院研究室\n正文"), std::optional<std::string>("来源：最高人民法院研究室"));
    EXPECT_FALSE(quote_mentions_effect("2019年起诉时"));
    EXPECT_TRUE(quote_mentions_effect("自2019年起"));
}

TEST_F(DraftTest, AnswersWithoutAnObjectAndModelFailures) {
    // Both braces are there, but the last closing one comes before the first opening one, so no
    // object can be cut out.
    fake_.script(FakeAnswer::say({"} 先反后正 {"}));
    EXPECT_EQ(code_of(card_draft()), "bad_model_output");
    fake_.script(FakeAnswer::say({"{\"issues\":\"不是数组\"}"}));
    EXPECT_EQ(code_of(issue_draft()), "bad_model_output");
    fake_.script(FakeAnswer::say({"{\"issues\":[{\"question\":\"a\"}],\"issues\":[]}"}));
    EXPECT_EQ(code_of(issue_draft()), "bad_model_output") << "a repeated key";
    EXPECT_FALSE(card_draft_in_progress());
    EXPECT_FALSE(issue_draft_in_progress());

    // The lawyer's own credential, never verified here: not ready, with the reason after U+001F.
    KbDraftModelSetup real;
    // No credential function is set, so the gateway's own check runs. The draft is called directly
    // because the command would use the fixture's set-up.
    real.run_settings = plain_run_settings;
    auto failed = draft_kb_card(kb_, &real, kRel);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with(std::string("model_not_ready") + '\x1F')) << failed.error();
    // Longer than the code and separator together, so the reason is not empty.
    EXPECT_GT(failed.error().size(), std::string("model_not_ready\x1F").size());
    EXPECT_FALSE(card_draft_in_progress()) << "the flag is released on a failure too";
}

TEST_F(DraftTest, OneCardDraftAtATimeWhileAnIssueDraftRuns) {
    // Set before the thread starts, so its model call is the one that waits.
    hold_first_ = true;
    fake_.script(FakeAnswer::say({"{\"gist\":[]}"}));
    fake_.script(FakeAnswer::say({"{\"issues\":[{\"question\":\"能否调减\",\"quote\":\"予以适当减少\"}]}"}));
    // The async policy is needed: a deferred task would not start before get(), and the wait for
    // entered_ would not end.
    auto first = std::async(std::launch::async, [this] { return code_of(card_draft()); });
    // From here on the first draft is known to be inside its model call, so the next answer does
    // not depend on timing.
    entered_.get_future().wait();
    EXPECT_EQ(code_of(card_draft()), "busy");
    // The two kinds of draft have separate flags.
    EXPECT_EQ(code_of(issue_draft()), "<ok>");
    // Must come before first.get(), which would otherwise wait for a thread that is itself
    // waiting.
    release_.set_value();
    EXPECT_EQ(first.get(), "<ok>");
    fake_.script(FakeAnswer::say({"{}"}));
    EXPECT_EQ(code_of(card_draft()), "<ok>") << "accepted again once the first ended";
}

// Ten issues come in and eight are kept. Each names the same law twice, once with a space inside
// the name, and the two spellings must merge into the single law l1. The quote leaves out its
// middle with an ellipsis and still matches, because both ends stand in the body.
TEST_F(DraftTest, TenIssuesKeepEightIntoTheDraftStore) {
    std::string issues;
    for (int i = 1; i <= 10; ++i)
        issues += std::string(i > 1 ? "," : "") + "{\"question\":\"问题" + std::to_string(i) +
                  "\",\"quote\":\"违约金过分高于……予以适当减少\",\"laws\":[{\"law_name\":\"民法典\",\"article_number\":\"第五百八十五条\"},"
                  "{\"law_name\":\"民 法典\",\"article_number\":\"第五百八十五条\"}]}";
    fake_.script(FakeAnswer::say({"{\"issues\":[" + issues + "],\"topics\":[\"违约金\",\"违约金\"]}"}));
    const Json v = ok(issue_draft());
    EXPECT_EQ(v["aiAssisted"], true);
    EXPECT_EQ(v["capped"], true);
    EXPECT_EQ(v["modelLabel"], "DeepSeek");
    // Counts characters of the body, not bytes, and leaves the header out.
    EXPECT_EQ(v["inputChars"], core::count_scalars(kBody));
    ASSERT_EQ(v["issues"].size(), 8u);
    EXPECT_EQ(v["issues"][7]["id"], "i8");
    EXPECT_EQ(v["issues"][0]["quoteMatched"], true);
    EXPECT_EQ(v["issues"][0]["lawIds"], Json::array({"l1"}));
    ASSERT_EQ(v["laws"].size(), 1u);
    // One law entry is shared by the kept issues; the two dropped ones do not appear in it.
    EXPECT_EQ(v["laws"][0]["issueIds"].size(), 8u);
    EXPECT_EQ(v["laws"][0]["fromText"], true);
    EXPECT_EQ(v["topics"], Json::array({"违约金"}));
    // The draft is in the store, ready for the commit.
    auto stored = take_issue_draft(v["draftId"].get<std::string>());
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_TRUE(stored->ai_assisted);
    // The store holds the capped draft, the same eight issues the answer shows.
    EXPECT_EQ(stored->issue_ids.size(), 8u);
}

}  // namespace
}  // namespace qm::kb_curate
