// The law tools' fallback to the legal-data service, over the program's own
// port (the connector road, its response store and the ledger) and the
// loopback stand-in of the service.
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road_test_support.h"
#include "law/law_db/connection.h"
#include "tools/law_db_tools/law_db_frame.h"
#include "tools/law_db_tools/law_db_tools.h"
#include "tools/law_db_tools/yuandian_fallback.h"

namespace qm::connector_road {
namespace {

using law_db_tools::LocalArticleLookup;
using law_db_tools::LocalArticleNotFound;
using law_db_tools::YuandianFallbackHandle;
using testing::RoadTest;

// Reports each article as absent from the local library. Passing any finder, in place of null,
// also makes the fallback try the whole regulation first: the tests that use this one count
// requests to /rh_fg_detail.
law_db_tools::LocalArticleFinder finder_missing() {
    return [](const std::vector<std::string>&, std::string_view) -> LocalArticleLookup { return LocalArticleNotFound{}; };
}

// One fixture object stands for one conversation with one key and a pinned day. The counts and the
// memory of failed laws belong to the handle, so asks made between two calls of new_turn share
// them.
class FallbackPortTest : public RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        // A request to the service consumes a leased key, so one has to be on file. Its text is
        // also searched for later, in the reason given for a failed fetch.
        add_key("yd-key-fallback-01");
        // Pins the day that a fresh answer reports as fetched_on. The hook is set through a free
        // function and not on the fixture, so it lasts until TearDown clears it.
        law_db_tools::set_fallback_today_for_testing([] { return std::string("2026-12-30"); });
        new_turn();
    }
    void TearDown() override {
        law_db_tools::set_fallback_today_for_testing(nullptr);
        RoadTest::TearDown();
    }
    std::shared_ptr<ConnectorRoadHost> road_host() { return road_host_over(registry, false); }
    // A new turn of the run: the tools and their fallback port are built afresh.
    // Without a local finder the port is asked article by article.
    void new_turn(law_db_tools::LocalArticleFinder finder = nullptr) {
        auto assembled = assemble_workbench_connector_tools(road_host(), run);
        // A failed assertion here only leaves this helper. The test body would go on with the
        // handle of the turn before.
        ASSERT_TRUE(assembled.fallback);
        handle = YuandianFallbackHandle(assembled.fallback, std::move(finder));
    }
    law_db_tools::FallbackOutcome ask(std::string_view law, std::string_view article, bool strict = true) {
        return law_db_tools::yuandian_article_fallback(handle, context, law, article, strict);
    }
    std::size_t article_calls() { return fake.count("/rh_ft_detail"); }
    std::size_t whole_calls() { return fake.count("/rh_fg_detail"); }
    // An answer the response store holds from an earlier day.
    void remember_article(const std::string& law, const std::string& label, const std::string& stored_at) {
        // The stored key must equal the one the fallback computes, so the label has to be in
        // canonical form: "第一条", never "1".
        const Json args{{"fgmc", law}, {"ftnum", label}};
        auto key = compute_response_key("get_law_article", args);
        ASSERT_TRUE(key);
        ASSERT_TRUE(family->store()->put(
            *key, {Json{{"data", {{"fgmc", law}, {"ftnum", label}, {"sxx", "现行有效"}, {"content", "旧条文"}}}}, stored_at}));
    }

    // Empty until SetUp calls new_turn, which needs the key and the run to be in place first.
    YuandianFallbackHandle handle{nullptr, nullptr};
    host_tools::ToolCallContext context;
};

// Checks the text forms that laws and articles are compared by, then two asks that are refused
// before any request is built.
TEST_F(FallbackPortTest, KeysAndLabels) {
    EXPECT_EQ(law_db_tools::canonical_article_label("第八十二条之一"), "第八十二条之一");
    EXPECT_EQ(law_db_tools::canonical_article_label("82"), "第八十二条");
    EXPECT_EQ(law_db_tools::fallback_law_key("  《劳动合同法》 "), "劳动合同法");
    // The blanks go and the half-width brackets become full-width, so different spellings of one
    // amended law count as one law against the limits.
    EXPECT_EQ(law_db_tools::fallback_law_key("某法 (2018 修正)"), "某法（2018修正）");

    // "总则" names no article. The entry comes back as skipped with the asker's own text in it, and
    // claims no search.
    const auto unparsed = ask("劳动合同法", "总则");
    EXPECT_EQ(unparsed.entry["status"], "skipped");
    EXPECT_EQ(unparsed.entry["article_number"], "总则");
    EXPECT_FALSE(unparsed.entry.contains("searched"));
    // Builds a name of 81 characters, which is 243 bytes in UTF-8. It is refused with the same
    // reason as an empty name.
    std::string long_name;
    for (int i = 0; i < 81; ++i) long_name += "法";
    EXPECT_EQ(ask(long_name, "1").entry["reason"], "法名为空或过长，未转元典。");
    EXPECT_EQ(article_calls(), 0u);
}

// Two limits hold side by side within a turn: three laws, and ten articles of any one law. The
// test reaches the first, then the second, then shows that stored answers pass both.
TEST_F(FallbackPortTest, LimitsOfOneTurn) {
    for (const char* law : {"甲法", "乙法", "丙法"}) EXPECT_EQ(ask(law, "1").entry["status"], "fetched") << law;
    const auto fourth = ask("丁法", "1");
    EXPECT_EQ(fourth.entry["status"], "limit_reached");
    EXPECT_EQ(fourth.entry["reason"], "本轮自动转元典已到 3 部上限，这部未转；需要请用 get_law_article 单独取。");
    // Article 1 of 甲法 was fetched above, so these nine bring that law to exactly ten.
    for (int n = 2; n <= 10; ++n) EXPECT_EQ(ask("甲法", std::to_string(n)).entry["status"], "fetched") << n;
    const auto eleventh = ask("甲法", "11");
    EXPECT_EQ(eleventh.entry["status"], "limit_reached");
    EXPECT_EQ(eleventh.entry["reason"], "这部文件本轮自动转元典已到 10 条上限，这一条未取；需要请用 get_law_article 单独取。");
    const std::size_t calls = article_calls();
    // Three first articles and nine more of 甲法 make 12. The two refused asks sent nothing.
    EXPECT_EQ(calls, 12u);

    // An answer the store already holds passes the limits and costs nothing.
    remember_article("丁法", "第一条", "2025-05-05T10:00:00+08:00");
    const auto cached = ask("丁法", "1");
    EXPECT_EQ(cached.entry["status"], "fetched") << cached.entry.dump();
    EXPECT_EQ(cached.entry["source"], "元典（本机缓存）");
    // The day comes from the time stored with the entry, not from the pinned day of the test.
    EXPECT_EQ(cached.entry["fetched_on"], "2025-05-05");
    EXPECT_EQ(cached.credits, 0u);
    // The cached answer for 丁法 did not lift the limit of three laws: one that the store does not
    // hold is still refused.
    EXPECT_EQ(ask("戊法", "1").entry["status"], "limit_reached") << "and is not counted";

    // An article fetched earlier in the turn is answered from the store, free.
    const auto again = ask("乙法", "1");
    EXPECT_EQ(again.entry["status"], "fetched");
    EXPECT_EQ(again.entry["source"], "元典（本机缓存）");
    EXPECT_EQ(again.credits, 0u);
    EXPECT_EQ(article_calls(), calls) << "nothing more was sent";
}

// The plain paid path: the credits, the source and the day of a fresh answer, and the record that
// it was kept on this machine.
TEST_F(FallbackPortTest, AFreshArticleCarriesTheCreditsTheServiceCharged) {
    const auto r = ask("劳动合同法", "第八十二条");
    EXPECT_EQ(r.credits, qm::testing::FakeYuandian::price_of("/rh_ft_detail"));
    EXPECT_EQ(r.entry["source"], "元典");
    EXPECT_EQ(r.entry["fetched_on"], "2026-12-30");
    // The road keeps the answer: the next ask of this turn's process is local.
    EXPECT_EQ(r.entry["saved_locally"], true);
    EXPECT_FALSE(r.entry.contains("save_note"));
    EXPECT_EQ(r.entry["searched"], Json::array({"法条库", "元典"}));
    EXPECT_EQ(r.entry["validity"], "现行有效");
    EXPECT_EQ(invocation_states(), "succeeded");
}

// Two kinds of failure close a law for the rest of the turn: the service gave no article, or it
// gave an article of another law. Either way the second ask sends nothing.
TEST_F(FallbackPortTest, AFailedLawIsNotTriedAgainThisTurn) {
    // The scripted 400 is spent on the first request. The law asked for further down gets the data
    // set there.
    fake.script("/rh_ft_detail", qm::testing::FakeYuandian::Scripted::status_only(400));
    const auto failed = ask("劳动合同法", "1");
    EXPECT_EQ(failed.entry["status"], "unavailable");
    EXPECT_TRUE(failed.entry["reason"].get<std::string>().starts_with("元典这次没取到：")) << failed.entry.dump();
    // The reason passes on the service's error text, so the test checks that the key does not show
    // up in it.
    EXPECT_EQ(failed.entry["reason"].get<std::string>().find("yd-key-fallback-01"), std::string::npos);
    EXPECT_EQ(ask("劳动合同法", "2").entry["reason"], "本轮已向元典取过这部文件且没有取到，不再重试。");
    EXPECT_EQ(article_calls(), 1u);

    fake.set_data("/rh_ft_detail", {{"id", "ft-1"}, {"fgmc", "中华人民共和国劳动法"}, {"ftnum", "第一条"},
                                    {"sxx", "现行有效"}, {"content", "为了保护劳动者的合法权益。"}});
    const auto wrong = ask("劳动合同法解释", "1");
    EXPECT_EQ(wrong.entry["status"], "name_mismatch");
    EXPECT_EQ(wrong.entry["returned_law_name"], "中华人民共和国劳动法");
    EXPECT_EQ(ask("劳动合同法解释", "2").entry["status"], "law_already_tried");
}

// The lawyer's confirmation of a charged call: the first ask of the turn
// raises it, later paid asks of that turn wait with the same reason, and
// nothing is sent; after "once" the asking run waits for the next turn; a
// declined one stays declined.
TEST_F(FallbackPortTest, AConfirmationStopsLaterPaidCallsOfTheTurn) {
    settings.migrated->tools.yuandian_confirm_in_drafting = true;
    new_turn();
    const std::uint64_t price = qm::testing::FakeYuandian::price_of("/rh_ft_detail");
    const auto first = ask("甲法", "1");
    EXPECT_EQ(first.entry["status"], "needs_confirmation") << first.entry.dump();
    EXPECT_EQ(first.entry["reason_code"], "credit_confirmation");
    EXPECT_EQ(first.entry["reason"],
              "本机法条库没有这条，转元典约需 " + std::to_string(price) + " 积分，需律师在确认条里确认；本次没有外调。");
    EXPECT_EQ(first.entry["estimatedCredits"], price);
    EXPECT_TRUE(law_db_tools::is_needs_confirmation(first.entry));
    EXPECT_EQ(ask("乙法", "3").entry["reason"], first.entry["reason"]);

    auto pending = yuandian::get_workbench_yuandian_pending(*approvals, session_id);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(yuandian::approve_workbench_yuandian(*approvals, session_id, pending->pending_id, "once"));
    // This rebuilds the tools but keeps the run. The approval goes by the run, so the ask must
    // still wait.
    new_turn();
    const auto waiting = ask("甲法", "1");
    EXPECT_EQ(waiting.entry["reason_code"], "credit_confirmation_next_turn");
    EXPECT_EQ(waiting.entry["reason"], "律师已确认，下一轮起可以转元典；本轮没有外调，请先用本机资料继续。");
    EXPECT_EQ(article_calls(), 0u);

    // A new run of the conversation, whose lawyer declines.
    open_run();
    new_turn();
    // The "once" given during the earlier run is used up here, and the first paid request goes
    // out.
    EXPECT_EQ(ask("甲法", "1").entry["status"], "fetched");
    EXPECT_EQ(article_calls(), 1u);
    open_run();
    // A fresh approvals object starts without the answer given above. It must be in the run before
    // new_turn assembles the tools from that run.
    approvals = std::make_shared<yuandian::YuandianPendingApprovals>();
    run->approvals = approvals;
    new_turn();
    EXPECT_EQ(ask("丙法", "1").entry["reason_code"], "credit_confirmation");
    pending = yuandian::get_workbench_yuandian_pending(*approvals, session_id);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(yuandian::approve_workbench_yuandian(*approvals, session_id, pending->pending_id, "decline"));
    // The refusal is remembered by the approvals and not by the tools, so building them afresh
    // does not bring the question back.
    new_turn();
    const auto declined = ask("丙法", "1");
    EXPECT_EQ(declined.entry["reason_code"], "credit_declined");
    EXPECT_EQ(declined.entry["reason"], "律师本轮选择不查元典，这一条没有转元典；本次没有外调。");
    EXPECT_EQ(article_calls(), 1u);
}

// With a finder the first ask buys the whole text at the price of /rh_fg_detail, and later
// articles of that law are cut from it for nothing.
TEST_F(FallbackPortTest, TheWholeRegulationServesTheTurn) {
    // Only articles 1 and 2 are in the text. Article 3 is left out so that the last ask has to go
    // to the single-article request.
    fake.set_data("/rh_fg_detail", {{"fgmc", "劳动合同法"}, {"sxx", "现行有效"},
                                    {"content", "第一条 为了完善劳动合同制度。\n第二条 本法适用于劳动关系。\n"}});
    new_turn(finder_missing());
    const auto first = ask("劳动合同法", "1");
    EXPECT_EQ(first.entry["source"], "元典（整部法规，本轮取回）") << first.entry.dump();
    EXPECT_EQ(first.credits, qm::testing::FakeYuandian::price_of("/rh_fg_detail"));
    const auto second = ask("劳动合同法", "2");
    EXPECT_EQ(second.entry["status"], "fetched");
    EXPECT_EQ(second.credits, 0u);
    EXPECT_EQ(whole_calls(), 1u);
    EXPECT_EQ(article_calls(), 0u);
    const auto absent = ask("劳动合同法", "3");
    EXPECT_EQ(absent.entry["status"], "fetched") << "an article the whole text lacks is fetched singly";
    EXPECT_EQ(article_calls(), 1u);
}

// The validity of the whole text decides for all of its articles: the second ask is blocked
// without another request, and no single article is tried either.
TEST_F(FallbackPortTest, AWholeRegulationNoLongerInForceIsBlockedForTheTurn) {
    fake.set_data("/rh_fg_detail", {{"fgmc", "合同法"}, {"sxx", "已废止"}, {"content", "第五十二条 旧文。"}});
    new_turn(finder_missing());
    const auto first = ask("合同法", "52");
    EXPECT_EQ(first.entry["status"], "validity_blocked") << first.entry.dump();
    EXPECT_EQ(first.entry["validity"], "已废止");
    EXPECT_EQ(ask("合同法", "53").entry["status"], "validity_blocked");
    EXPECT_EQ(whole_calls(), 1u);
    EXPECT_EQ(article_calls(), 0u);
}

// A list is fetched article by article until the limit. What is left over shares one entry instead
// of repeating the same reason.
TEST_F(FallbackPortTest, AListGroupsWhatWasNotFetched) {
    std::vector<std::string> twelve;
    for (int n = 1; n <= 12; ++n) twelve.push_back(std::to_string(n));
    Json result = Json::object();
    const auto credits =
        law_db_tools::yuandian_articles_fallback(result, handle, context, "劳动合同法", twelve, std::nullopt, true);
    // Ten fetched entries and one that names both the eleventh and the twelfth article.
    ASSERT_EQ(result["yuandian"].size(), 11u);
    EXPECT_EQ(result["yuandian"][10]["status"], "limit_reached");
    EXPECT_EQ(result["yuandian"][10]["article_numbers"], Json::array({"第十一条", "第十二条"}));
    EXPECT_EQ(credits, 10 * qm::testing::FakeYuandian::price_of("/rh_ft_detail"));

    Json dated = Json::object();
    // An ask with a reference date is skipped before any request, and so costs nothing.
    EXPECT_EQ(law_db_tools::yuandian_articles_fallback(dated, handle, context, "某法", {"1"}, "2020-01-01", true), 0u);
    EXPECT_EQ(dated["yuandian"][0]["status"], "skipped");
    Json none = Json::object();
    // An empty list leaves the result as it was, without even an empty "yuandian" array.
    law_db_tools::yuandian_articles_fallback(none, handle, context, "某法", {}, std::nullopt, true);
    EXPECT_FALSE(none.contains("yuandian"));
}


// The law tools of one turn share the fallback's limits; the next turn's
// tools start afresh.
TEST_F(FallbackPortTest, TheLawToolsOfOneTurnShareTheFallbackLedgerAndANewTurnStartsAfresh) {
    const auto library = home.path() / "law_data.db";
    // The test works on its own copy in the temporary home, so the sample library itself is never
    // opened by the tools.
    std::filesystem::copy_file(QM_LAW_SAMPLE_DB, library);
    law_db_tools::LawDbToolEnv env;
    // The path is captured by value because the tools call this later. Each call opens the library
    // anew and turns a failure into the tools' own error.
    env.open = [library]() -> ToolResult<law_source::LawSource> {
        auto db = law_db::open_law_db(library.string());
        if (!db) return std::unexpected(law_db_tools::law_source_tool_error(db.error()));
        return law_source::LawSource{std::move(*db)};
    };
    // Both tools built from this env get the same handle, which is how they come to share one
    // count.
    env.fallback = handle;
    auto turn = law_db_tools::build_law_db_tools(env);
    auto* get = host_tools::find_tool_by_name(turn, "law_db_get_article");
    auto* verify = host_tools::find_tool_by_name(turn, "law_db_verify");
    ASSERT_TRUE(get && verify);
    // The sample library has none of these three, so each goes to the service and together they
    // use up the turn's laws.
    for (const char* law : {"中华人民共和国甲法", "中华人民共和国乙法", "中华人民共和国丙法"}) {
        auto out = get->call(Json{{"law_name", law}, {"article_number", 3}}, context);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(Json::parse(out->content)["yuandian"]["status"], "fetched") << out->content;
        EXPECT_EQ(out->credits_used, qm::testing::FakeYuandian::price_of("/rh_ft_detail"));
    }
    // A different tool meets the limit that the first one reached, which shows that the count is
    // not kept per tool.
    auto limited = verify->call(Json{{"citations", Json::array({"《中华人民共和国丁法》第三条"})}}, context);
    ASSERT_TRUE(limited) << limited.error().text();
    EXPECT_EQ(Json::parse(limited->content)["results"][0]["yuandian"]["status"], "limit_reached") << limited->content;
    EXPECT_EQ(article_calls(), 3u);

    // The new handle has to be put into env and the tools built again; those in turn would go on
    // with the old count.
    new_turn();
    env.fallback = handle;
    auto next_turn = law_db_tools::build_law_db_tools(env);
    auto fresh = host_tools::find_tool_by_name(next_turn, "law_db_get_article")
                     ->call(Json{{"law_name", "中华人民共和国丁法"}, {"article_number", 3}}, context);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(Json::parse(fresh->content)["yuandian"]["status"], "fetched") << fresh->content;
    EXPECT_EQ(article_calls(), 4u);
}

}  // namespace
}  // namespace qm::connector_road
