/*
 * Checks the fallback that looks for an article in the local knowledge base and then in a paid
 * legal-data channel, within the limits of one turn. What a turn remembers goes with the handle,
 * so repeated calls on the fixture's handle act as one turn, and a test that needs a fresh turn
 * makes a new handle. A fake port supplies the answers and counts the calls, which lets the tests
 * tell an answer given from memory from one that was fetched. The day is pinned so that dates can
 * be compared exactly.
 */
#include <gtest/gtest.h>

#include <map>

#include "law_db_tools/yuandian_fallback.h"

namespace qm::law_db_tools {
namespace {

using core::Json;

// A legal-data port whose answers the test sets: by default every article
// is there, fresh, for 2 credits.
class FakePort final : public YuandianFallbackPort {
public:
    CachedState cached_article_date(const Json& args, const host_tools::ToolCallContext&) override {
        // The key joins the law name and the article label, as in "丁法/第一条". A test that fills
        // `cached` has to use the label form, even if it asks for "1".
        const std::string key = args["fgmc"].get<std::string>() + "/" + args["ftnum"].get<std::string>();
        if (cached.contains(key)) return {true, cached[key]};
        return {};
    }
    std::expected<PortAnswer, std::string> fetch_article(const Json& args, const host_tools::ToolCallContext&) override {
        ++article_calls;
        // The call is counted before anything else, so failed attempts count too. A set error wins
        // over a set answer, and the article built below is used only when neither is set.
        if (article_error) return std::unexpected(*article_error);
        if (article_answer) return *article_answer;
        const std::string key = args["fgmc"].get<std::string>() + "/" + args["ftnum"].get<std::string>();
        // Read before the answer may be stored below; otherwise a first fetch with `save_answers`
        // on would report itself as cached and free.
        const bool was_cached = cached.contains(key);
        // `returned_name` makes the port answer for a different law than the one asked for.
        Json data{{"fgmc", returned_name.value_or(args["fgmc"].get<std::string>())},
                  {"ftnum", args["ftnum"]},
                  {"sxx", "现行有效"},
                  {"content", "条文 " + args["ftnum"].get<std::string>()}};
        if (save_answers) cached[key] = "2026-01-02";
        return PortAnswer{Json{{"data", data}}.dump(), was_cached ? 0u : 2u, was_cached};
    }
    CachedState cached_whole_law_date(std::string_view, const host_tools::ToolCallContext&) override {
        return whole_held ? CachedState{true, "2026-01-01"} : CachedState{};
    }
    // Whole-law support exists only once a test has set `whole_answer`. `fetch_whole_law`
    // dereferences it without a check and relies on being called only after this has returned
    // true.
    bool supports_whole_law(const host_tools::ToolCallContext&) override { return whole_answer.has_value(); }
    std::expected<PortAnswer, std::string> fetch_whole_law(std::string_view, const host_tools::ToolCallContext&) override {
        ++whole_calls;
        return *whole_answer;
    }

    // An entry with an empty date still counts as cached, only with an unknown day.
    std::map<std::string, std::optional<std::string>> cached;
    std::optional<std::string> article_error;
    std::optional<PortAnswer> article_answer;
    std::optional<std::string> returned_name;
    std::optional<PortAnswer> whole_answer;
    bool whole_held = false;
    bool save_answers = false;
    int article_calls = 0, whole_calls = 0;
};

// A finder that never has the article, so the calls go on to the port.
LocalArticleFinder finder_missing() {
    return [](const std::vector<std::string>&, std::string_view) -> LocalArticleLookup { return LocalArticleNotFound{}; };
}

class YuandianFallbackTest : public ::testing::Test {
protected:
    // The replacement date is set through a free function and would outlast the fixture, so
    // `TearDown` has to remove it again.
    void SetUp() override { set_fallback_today_for_testing([] { return std::string("2026-12-30"); }); }
    void TearDown() override { set_fallback_today_for_testing(nullptr); }
    FallbackOutcome ask(std::string_view law, std::string_view article, bool strict = true) {
        return yuandian_article_fallback(handle, context, law, article, strict);
    }
    // Declared before `handle`, which copies it during member initialization. The shared ownership
    // lets a test change the port's answers after the handle has been made.
    std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
    YuandianFallbackHandle handle{port, finder_missing()};
    host_tools::ToolCallContext context;
};

TEST_F(YuandianFallbackTest, KeysAndLabels) {
    EXPECT_EQ(canonical_article_label("第八十二条之一"), "第八十二条之一");
    EXPECT_EQ(canonical_article_label("82"), "第八十二条");
    EXPECT_EQ(fallback_law_key("  《劳动合同法》 "), "劳动合同法");
    // The key drops the inner blanks and turns ASCII parentheses into full-width ones, so both
    // spellings of a name meet in one key.
    EXPECT_EQ(fallback_law_key("某法 (2018 修正)"), "某法（2018修正）");

    // "总则" is not an article number, so the entry is skipped, repeats the text as given and lists
    // no searched layers.
    const auto unparsed = ask("劳动合同法", "总则");
    EXPECT_EQ(unparsed.entry["status"], "skipped");
    EXPECT_EQ(unparsed.entry["article_number"], "总则");
    EXPECT_FALSE(unparsed.entry.contains("searched"));
    std::string long_name(81 * 3, '\0');
    long_name.clear();
    // Each character takes three bytes in UTF-8, so the name ends up 81 characters and 243 bytes
    // long.
    for (int i = 0; i < 81; ++i) long_name += "法";
    EXPECT_EQ(ask(long_name, "1").entry["reason"], "法名为空或过长，未转元典。");
    EXPECT_EQ(port->article_calls, 0);
}

TEST_F(YuandianFallbackTest, TheKnowledgeBaseComesFirstAndNeedsNoChannel) {
    // There is no port at all here, only a finder. The finder receives several forms of the name,
    // and the last one is the bare name without the book-title marks.
    YuandianFallbackHandle local_only(nullptr, [](const std::vector<std::string>& names, std::string_view label) -> LocalArticleLookup {
        if (label != "第五十五条" || names.back() != "消费者权益保护法") return LocalArticleNotFound{};
        return LocalArticleHit{"经营者提供商品或者服务有欺诈行为的……", "法规/消费者权益保护法.md", "中华人民共和国消费者权益保护法",
                               std::nullopt, LocalSourceKind::law_full_text};
    });
    const auto hit = yuandian_article_fallback(local_only, context, "《消费者权益保护法》", "55", false);
    EXPECT_EQ(hit.entry["status"], "fetched");
    EXPECT_EQ(hit.entry["layer"], "本机知识库");
    EXPECT_EQ(hit.entry["source_kind"], "法规全文");
    EXPECT_EQ(hit.entry["searched"], Json::array({"法条库", "本机知识库"}));
    EXPECT_TRUE(hit.entry.contains("validity_note"));
    EXPECT_EQ(hit.credits, 0u);

    // Nothing local matches article 56, and with no port the outcome is "unavailable" instead of a
    // call.
    const auto miss = yuandian_article_fallback(local_only, context, "消费者权益保护法", "56", false);
    EXPECT_EQ(miss.entry["status"], "unavailable");
    EXPECT_EQ(miss.entry["reason"], "本轮没有可用的元典通道，未转元典。");
}

TEST_F(YuandianFallbackTest, LimitsOfOneTurn) {
    // Three different laws use up the turn's allowance of laws, so a fourth is turned away.
    for (const char* law : {"甲法", "乙法", "丙法"}) EXPECT_EQ(ask(law, "1").entry["status"], "fetched");
    const auto fourth = ask("丁法", "1");
    EXPECT_EQ(fourth.entry["status"], "limit_reached");
    EXPECT_EQ(fourth.entry["reason"], "本轮自动转元典已到 3 部上限，这部未转；需要请用 get_law_article 单独取。");
    // Article 1 of this law was fetched above, so numbers 2 to 10 bring it to exactly ten, and the
    // eleventh meets the limit per law.
    for (int n = 2; n <= 10; ++n) EXPECT_EQ(ask("甲法", std::to_string(n)).entry["status"], "fetched") << n;
    const auto eleventh = ask("甲法", "11");
    EXPECT_EQ(eleventh.entry["status"], "limit_reached");
    EXPECT_EQ(eleventh.entry["reason"], "这部文件本轮自动转元典已到 10 条上限，这一条未取；需要请用 get_law_article 单独取。");
    const int calls = port->article_calls;

    port->cached["丁法/第一条"] = "2025-05-05";
    const auto cached = ask("丁法", "1");
    EXPECT_EQ(cached.entry["status"], "fetched") << "a cached answer passes the limits";
    EXPECT_EQ(cached.entry["source"], "元典（本机缓存）");
    EXPECT_EQ(cached.entry["fetched_on"], "2025-05-05");
    EXPECT_EQ(cached.credits, 0u);
    EXPECT_EQ(ask("戊法", "1").entry["status"], "limit_reached") << "and is not counted";

    // This article was fetched successfully at the start of the test. Asking again is refused all
    // the same, without a call.
    const auto again = ask("乙法", "1");
    EXPECT_EQ(again.entry["status"], "law_already_tried");
    EXPECT_EQ(again.entry["reason"], "本轮已向元典取过这一条，不再重复取。");
    // The one extra call is the cached article, which is also read through the port. The two
    // refused requests after it add none.
    EXPECT_EQ(port->article_calls, calls + 1);
}

TEST_F(YuandianFallbackTest, AFreshArticleCarriesItsCreditsAndDate) {
    const auto r = ask("劳动合同法", "第八十二条");
    EXPECT_EQ(r.credits, 2u);
    EXPECT_EQ(r.entry["source"], "元典");
    EXPECT_EQ(r.entry["fetched_on"], "2026-12-30");
    // `save_answers` is off, so the fake port stores nothing, and the entry must say that the
    // article was not saved and add a note.
    EXPECT_EQ(r.entry["saved_locally"], false);
    EXPECT_TRUE(r.entry.contains("save_note"));
    EXPECT_EQ(r.entry["searched"], Json::array({"法条库", "本机知识库", "元典"}));
    EXPECT_EQ(r.entry["validity"], "现行有效");
}

TEST_F(YuandianFallbackTest, AFailedLawIsNotTriedAgainThisTurn) {
    port->article_error = "网络中断";
    const auto failed = ask("劳动合同法", "1");
    EXPECT_EQ(failed.entry["reason"], "元典这次没取到：网络中断");
    // The port would answer again from here on, so the refusal below can only come from the turn's
    // memory of the failed law.
    port->article_error.reset();
    EXPECT_EQ(ask("劳动合同法", "2").entry["reason"], "本轮已向元典取过这部文件且没有取到，不再重试。");

    // An answer for another law counts as a failure of the law asked for: the first article
    // reports the mismatch, and the second is not tried.
    port->returned_name = "中华人民共和国劳动法";
    const auto wrong = ask("劳动合同法解释", "1");
    EXPECT_EQ(wrong.entry["status"], "name_mismatch");
    EXPECT_EQ(wrong.entry["returned_law_name"], "中华人民共和国劳动法");
    EXPECT_EQ(ask("劳动合同法解释", "2").entry["status"], "law_already_tried");
}

TEST_F(YuandianFallbackTest, AConfirmationStopsLaterPaidCallsOfTheTurn) {
    struct Case {
        std::string code;
        std::string reason;
    } cases[] = {
        {"credit_confirmation", "本机法条库没有这条，转元典约需 12 积分，需律师在确认条里确认；本次没有外调。"},
        {"credit_declined", "律师本轮选择不查元典，这一条没有转元典；本次没有外调。"},
        {"credit_confirmation_next_turn", "律师已确认，下一轮起可以转元典；本轮没有外调，请先用本机资料继续。"},
    };
    for (const auto& c : cases) {
        // Each case gets its own port and handle, because a confirmation marks the rest of the
        // turn and would otherwise spill into the next case.
        auto p = std::make_shared<FakePort>();
        YuandianFallbackHandle turn(p, finder_missing());
        // The port call itself succeeds; the demand for confirmation is in the body of the answer,
        // with its reason code and estimated credits.
        p->article_answer = PortAnswer{
            Json{{"status", "authorization_required"}, {"reason_code", c.code}, {"estimatedCredits", 12}}.dump(), 0, false};
        const auto first = yuandian_article_fallback(turn, context, "甲法", "1", true);
        EXPECT_EQ(first.entry["status"], "needs_confirmation");
        EXPECT_EQ(first.entry["reason"], c.reason);
        EXPECT_EQ(first.entry["reason_code"], c.code);
        EXPECT_EQ(first.entry["estimatedCredits"], 12);
        EXPECT_TRUE(is_needs_confirmation(first.entry));
        // With the canned answer gone, a second fetch would succeed. The call count of 1 shows
        // that none was made, even though a different law was asked for.
        p->article_answer.reset();
        const auto later = yuandian_article_fallback(turn, context, "乙法", "3", true);
        EXPECT_EQ(later.entry["reason"], c.reason);
        EXPECT_EQ(p->article_calls, 1) << c.code;
    }
}

TEST_F(YuandianFallbackTest, TheWholeRegulationServesTheTurn) {
    // The text holds articles 1 and 2 only. The first request pays the 5 credits for the whole
    // law, and the second is served from the text already held, for nothing.
    port->whole_answer = PortAnswer{
        Json{{"data", Json{{"fgmc", "劳动合同法"}, {"sxx", "现行有效"},
                           {"content", "第一条 为了完善劳动合同制度。\n第二条 本法适用于劳动关系。\n"}}}}.dump(),
        5, false};
    const auto first = ask("劳动合同法", "1");
    EXPECT_EQ(first.entry["source"], "元典（整部法规，本轮取回）");
    EXPECT_EQ(first.credits, 5u);
    const auto second = ask("劳动合同法", "2");
    EXPECT_EQ(second.entry["status"], "fetched");
    EXPECT_EQ(second.credits, 0u);
    EXPECT_EQ(port->whole_calls, 1);
    EXPECT_EQ(port->article_calls, 0);
    const auto absent = ask("劳动合同法", "3");
    EXPECT_EQ(absent.entry["status"], "fetched") << "an article the whole text lacks is fetched singly";
    EXPECT_EQ(port->article_calls, 1);
}

TEST_F(YuandianFallbackTest, AWholeRegulationTheValidityGateRemovedIsBlockedForTheTurn) {
    // The answer has no data, only a list of removed items with their validity. The block is
    // remembered for the law, so article 53 is refused without a second whole-law call.
    port->whole_answer = PortAnswer{
        Json{{"_quillmark_validity_gate", Json{{"removed_items", Json::array({Json{{"fgmc", "合同法"}, {"sxx", "已废止"}}})}}}}
            .dump(),
        0, false};
    const auto first = ask("合同法", "52");
    EXPECT_EQ(first.entry["status"], "validity_blocked");
    EXPECT_EQ(first.entry["validity"], "已废止");
    EXPECT_EQ(ask("合同法", "53").entry["status"], "validity_blocked");
    EXPECT_EQ(port->whole_calls, 1);
    EXPECT_EQ(port->article_calls, 0);
}

TEST_F(YuandianFallbackTest, AListGroupsWhatWasNotFetched) {
    std::vector<std::string> twelve;
    for (int n = 1; n <= 12; ++n) twelve.push_back(std::to_string(n));
    Json result = Json::object();
    const auto credits = yuandian_articles_fallback(result, handle, context, "劳动合同法", twelve, std::nullopt, true);
    // Ten articles get an entry each, and the two beyond the limit share one, which makes 11. At 2
    // credits for each fetched article the total is 20.
    ASSERT_EQ(result["yuandian"].size(), 11u);
    EXPECT_EQ(result["yuandian"][10]["status"], "limit_reached");
    EXPECT_EQ(result["yuandian"][10]["article_numbers"], Json::array({"第十一条", "第十二条"}));
    EXPECT_EQ(credits, 20u);

    Json dated = Json::object();
    // A lookup as of a date is skipped and costs nothing. This is only the second law of the turn,
    // so the limit on laws is not the cause.
    EXPECT_EQ(yuandian_articles_fallback(dated, handle, context, "某法", {"1"}, "2020-01-01", true), 0u);
    EXPECT_EQ(dated["yuandian"][0]["status"], "skipped");
    Json none = Json::object();
    // With no articles to ask for, the result object is left without the key altogether.
    yuandian_articles_fallback(none, handle, context, "某法", {}, std::nullopt, true);
    EXPECT_FALSE(none.contains("yuandian"));
}

}  // namespace
}  // namespace qm::law_db_tools
