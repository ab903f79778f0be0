// One legal-data call under a run, over the real road and the loopback
// service: what is refused before any connector work, and how the calls of
// one run take turns.
#include "tools/citation_preview/legal_data_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "tools/connector_road/road_test_support.h"

namespace qm::citation_preview {
namespace {

using core::Json;

// Gives each test a stored key, one scripted article answer and an independent run already written
// to the database, so a test can go straight to `run_yuandian_tool_call`. The loopback service,
// the data space and the parts of the road come from the base fixture.
class LegalDataRun : public connector_road::testing::RoadTest {
protected:
    void SetUp() override {
        // gtest calls only the overriding SetUp, so the base one has to be called by hand.
        RoadTest::SetUp();
        add_key("key-1");
        fake.set_data("/rh_ft_detail", Json{{"id", "F2018_3"},
                                            {"fgid", "F2018"},
                                            {"fgmc", "中华人民共和国公司法（2018年修正）"},
                                            {"ftnum", "第三条"},
                                            {"ssrq", "2018-10-26"},
                                            {"fbrq", "2018-10-26"},
                                            {"sxx", "现行有效"},
                                            {"content", "第三条 公司是企业法人。"}});
        // The context window stays 0 here, so this run's snapshot takes the default limit.
        YuandianRunModel model;
        model.provider_id = "deepseek";
        model.model_id = "deepseek-chat";
        // Session and run ids are new for each test, and no source run is given because only a
        // re-check names one.
        auto made = establish_yuandian_run_identity(database(), YuandianRunKind::independent, space,
                                                    core::new_uuid_v4(), core::new_uuid_v4(), std::nullopt, model);
        // A fatal failure in SetUp keeps gtest from running the test body, so no test works with
        // an identity that was not made.
        ASSERT_TRUE(made) << made.error();
        identity = *made;
    }
    LegalDataRoad road() const { return {families, services}; }
    // The count comes back as text, hence the comparisons with "0" and "1".
    std::string calls_of_run() {
        return scalar("SELECT COUNT(*) FROM connector_invocations WHERE run_id = '" + identity.run_id + "'");
    }
    // Counts the matching lines among the recent log lines, which may still hold those of earlier
    // cases; callers therefore compare a count taken before with one taken after.
    static std::size_t logged(std::string_view needle) {
        const auto lines = base::recent_log_lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
    }
    // The service answer is set per path and not per article, so a call for 第四条 gets the text of
    // 第三条 too.
    static Json article(std::string_view number) {
        return Json{{"fgmc", "中华人民共和国公司法"}, {"ftnum", std::string(number)}};
    }

    // Copies share the call lock and the settled flag through their pointers, but `record_receipt`
    // is copied as it stands, so a test must set it before it copies the identity.
    YuandianRunIdentity identity;
};

// Each row fails at one stage, in the order the call checks them: the run, the tool name, the call
// id, then the building of the connector call. The second half shows that the same identity still
// works after the refusals.
TEST_F(LegalDataRun, RefusalsComeBeforeAnyConnectorWork) {
    const std::string bad_id = "本轮元典不可用：工具调用编号无效。";
    // `bound` false swaps the identity for a failure text, `composed` false passes an empty road,
    // and an empty `log` means that no log line is checked.
    struct Case {
        std::string name;
        bool bound;
        bool composed;
        std::string tool, call_id, text, log;
    };
    // Putting "yuandian_" before a connector name does not always give a tool name:
    // search_cases_normal is reached as yuandian_search_cases, so its prefixed form is unknown.
    // 161 characters is one over the limit.
    const Case cases[] = {
        {"a failed run", false, true, "yuandian_get_law_article", "c1",
         "本轮元典不可用：无法为本轮建立运行身份（当前 DataSpace 缺少本地 principal）", ""},
        {"a connector name", true, true, "get_law_article", "c1", "未知的元典工具「get_law_article」", ""},
        {"another letter case", true, true, "Yuandian_get_law_article", "c1",
         "未知的元典工具「Yuandian_get_law_article」", ""},
        {"a prefixed connector name", true, true, "yuandian_search_cases_normal", "c1",
         "未知的元典工具「yuandian_search_cases_normal」", ""},
        {"an empty call id", true, true, "yuandian_get_law_article", "", bad_id,
         "yuandian_call_id_rejected tool=yuandian_get_law_article"},
        {"161 characters", true, true, "yuandian_get_law_article", std::string(161, 'a'), bad_id,
         "yuandian_call_id_rejected tool=yuandian_get_law_article"},
        {"a space", true, true, "yuandian_get_law_article", "call 1", bad_id,
         "yuandian_call_id_rejected tool=yuandian_get_law_article"},
        {"a slash", true, true, "yuandian_search_laws", "call/1", bad_id,
         "yuandian_call_id_rejected tool=yuandian_search_laws"},
        {"not ASCII", true, true, "yuandian_get_law_article", "调用1", bad_id,
         "yuandian_call_id_rejected tool=yuandian_get_law_article"},
        {"a road without the connector", true, false, "yuandian_get_law_article", "c1",
         "本轮元典不可用：这个元典工具当前不开放。", "yuandian_tool_build_failed tool=get_law_article error="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows expect the same line, such as the empty id and the 161 characters, so only
        // the growth by one tells that this row logged it.
        const std::size_t before = c.log.empty() ? 0 : logged(c.log);
        YuandianRunOrFailure run = identity;
        if (!c.bound) run = std::unexpected(std::string("无法为本轮建立运行身份（当前 DataSpace 缺少本地 principal）"));
        // An empty `LegalDataRoad` holds two null pointers; its row has a good run, tool and id,
        // so it gets as far as building the call and is refused there.
        auto result = run_yuandian_tool_call(c.composed ? road() : LegalDataRoad{}, run, c.tool, c.call_id,
                                             article("第三条"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.text);
        if (!c.log.empty()) EXPECT_EQ(logged(c.log), before + 1);
    }
    // Checked after all the rows: no request reached the service and no ledger row was written for
    // the run.
    EXPECT_TRUE(fake.seen().empty());
    EXPECT_EQ(calls_of_run(), "0");

    // One character and 160 of the allowed ones pass and are the calls'
    // turns in the ledger.
    std::vector<std::pair<std::string, std::string>> kept;
    // The views are stored as strings, because what they point to need not outlive the callback.
    identity.record_receipt = [&](std::string_view tool, std::string_view call_id, std::string_view) {
        kept.emplace_back(tool, call_id);
    };
    // The eight leading characters cover each allowed kind: upper and lower case letters, digits,
    // "-", ".", ":" and "_". With 152 more they make exactly 160.
    const std::string longest = "A-z.0:_9" + std::string(152, 'x');
    ASSERT_EQ(longest.size(), 160u);
    for (const std::string& id : {std::string("a"), longest}) {
        auto result = run_yuandian_tool_call(road(), identity, "yuandian_get_law_article", id,
                                             article(id == "a" ? "第三条" : "第四条"));
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM connector_invocations WHERE run_id = '" + identity.run_id +
                         "' AND turn_id = '" + id + "'"),
                  "1");
    }
    // The receipt carries the connector's tool name, without the prefix the caller passed in.
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{{"get_law_article", "a"},
                                                                       {"get_law_article", longest}}));
    // The mapping is checked both ways; a name without the prefix has no connector tool.
    EXPECT_EQ(yuandian_connector_tool("yuandian_search_cases"), "search_cases_normal");
    EXPECT_EQ(yuandian_tool_of_connector("search_cases_normal"), "yuandian_search_cases");
    EXPECT_FALSE(yuandian_connector_tool("search_cases"));
}

// A second call of the run waits for the first, so the first call's
// receipts are kept first even when the second was ready sooner.
TEST_F(LegalDataRun, OneRunsCallsTakeTurnsAndKeepTheirReceiptsInCallOrder) {
    // Guards `kept` by itself, so the test does not lean on the call lock it is checking.
    std::mutex mu;
    std::vector<std::string> kept;
    identity.record_receipt = [&](std::string_view, std::string_view call_id, std::string_view text) {
        std::lock_guard g(mu);
        EXPECT_NE(text.find("公司是企业法人"), std::string_view::npos);
        kept.emplace_back(call_id);
    };
    // The first request stays at the service until `release`, which keeps the first call inside
    // the run's lock.
    fake.script("/rh_ft_detail", qm::testing::FakeYuandian::Scripted::held());
    // Copied after the callback is set, so both calls record into `kept`, and both lock the one
    // mutex behind the shared pointer.
    const YuandianRunIdentity copy = identity;  // the same run as another caller holds it
    auto first = std::async(std::launch::async, [&] {
        return run_yuandian_tool_call(road(), identity, "yuandian_get_law_article", "call-a", article("第三条"));
    });
    // Once its request has arrived the first call holds the lock; starting the second any earlier
    // would leave open which of them goes first.
    ASSERT_TRUE(fake.wait_for_requests("/rh_ft_detail", 1));
    auto second = std::async(std::launch::async, [&] {
        return run_yuandian_tool_call(road(), copy, "yuandian_get_law_article", "call-b", article("第四条"));
    });
    // The second call does not reach the service while the first is there.
    EXPECT_FALSE(fake.wait_for_requests("/rh_ft_detail", 2, std::chrono::milliseconds(500)));
    // Released only after the half second in which no second request came; from here the first
    // call can finish and let the second in.
    fake.release();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(kept, (std::vector<std::string>{"call-a", "call-b"}));
}

// A run's snapshot keeps the limit its caller set when it is not 0, else
// 32768; a run that only carries legal-data calls sets none.
TEST_F(LegalDataRun, ARunsLimitIsItsOwnOrTheDefault) {
    YuandianRunModel custom;
    custom.provider_id = "deepseek";
    custom.model_id = "deepseek-chat";
    custom.context_window = 64000;
    // The first model leaves its window at 0 and gets 32768; the second sets 64000 and keeps it.
    const std::pair<YuandianRunModel, std::string> rows[] = {{legal_data_only_model(), "32768"}, {custom, "64000"}};
    for (const auto& [model, limit] : rows) {
        // A curation's session id is used as it is, so the caller puts the prefix on; new ids give
        // each row its own session and run.
        auto made = establish_yuandian_run_identity(database(), YuandianRunKind::kb_curate, space,
                                                    "kb-curate:" + core::new_uuid_v4(), core::new_uuid_v4(),
                                                    std::nullopt, model);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(scalar("SELECT json_extract(model_capability_json, '$.context_window_tokens') FROM "
                         "capability_snapshots WHERE id = '" + made->capability_snapshot_id + "'"),
                  limit)
            << model.model_id;
    }
}

}  // namespace
}  // namespace qm::citation_preview
