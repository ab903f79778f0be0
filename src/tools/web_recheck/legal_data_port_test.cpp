/*
 * Runs the re-check over the connector road against a fake legal-data service, so that lookup,
 * metering and storage are tested together. The fixture writes a baseline into a temporary
 * knowledge base, builds plan items from it, opens a run in the test database and executes the
 * batch task directly. The batch's status is then compared with what the fake was told to answer,
 * while the ledger and the fake's call counts show what went out.
 */
#include "tools/web_recheck/legal_data_port.h"

#include <gtest/gtest.h>

#include "tools/citation_preview/legal_data_run.h"
#include "foundation/core/fs.h"
#include "law/local_kb/cache.h"
#include "tools/connector_road/road_test_support.h"
#include "tools/web_recheck/web_recheck_test_support.h"

namespace qm::web_recheck {
namespace {

using qm::testing::FakeYuandian;
using testing::TempKb;

class RecheckOverTheRoad : public connector_road::testing::RoadTest {
protected:
    // The base fixture goes first, as the registry and the families used here come from it. The
    // family built below then takes the connector's place, with a transport to the fake and this
    // fixture's knowledge base.
    void SetUp() override {
        RoadTest::SetUp();
        // The road files its answers into the knowledge base the re-check reads.
        connector_road::LegalDataFamilyOptions options;
        options.registry = registry;
        options.transport = [this]() { return yuandian::make_yuandian_transport(fake.url(), std::nullopt); };
        options.kb_root = [this]() -> std::optional<std::filesystem::path> { return kb.root; };
        family = std::make_shared<connector_road::LegalDataFamily>(options);
        (*families)[std::string(yuandian::kYuandianConnectorId)] = family;
    }
    // Stores an answer with the baseline text under the article's id and builds the plan item from
    // a receipt for that same id, so the item finds its baseline in the cache. For 585 the id is
    // R1_585.
    RecheckPlanItem cached(std::uint32_t no, const std::string& ftnum, const std::string& baseline) {
        const std::string id = "R1_" + std::to_string(no);
        kb.cache("get_law_article", core::Json{{"id", id}},
                 core::Json{{"data", FakeYuandian::law_article(id, "R1", ftnum, baseline)}});
        const auto receipt = testing::law_receipt(id, no);
        return plan_item_for_citation(
            receipt, {testing::execution_payload("get_law_article", receipt, testing::from_cache())}, kb.layout);
    }
    // The batch's own run and its port.
    std::shared_ptr<RecheckLegalDataPort> open(const std::string& run) {
        // Opens a run of its own in the database, with the fixture's run as its source. The
        // identity is also kept in runs, where the closer of run_batch and the assertions on the
        // ledger find it.
        auto identity = citation_preview::establish_yuandian_run_identity(
            database(), citation_preview::YuandianRunKind::web_recheck, space, "web-recheck:" + session_id, run, run_id,
            citation_preview::legal_data_only_model());
        EXPECT_TRUE(identity) << (identity ? "" : identity.error());
        runs.push_back(*identity);
        return make_road_recheck_port(citation_preview::LegalDataRoad{families, services}, *identity, family->store());
    }
    // Runs a whole batch and returns its status. The task is called directly and not spawned, so
    // it has returned when the status is read. The closer takes runs.back() for the batch's run,
    // so no other run may be opened between open and the end of the task.
    Json run_batch(const std::vector<RecheckPlanItem>& items, const std::string& run_name) {
        auto state = std::make_shared<WebRecheckState>();
        const auto b = testing::make_batch(*state, items, run_name);
        const std::string own = core::new_uuid_v4();
        auto port = open(own);
        RecheckRunContext ctx{b.data_space_id, b.session_id, b.run_id, b.batch_id, own, state, port, kb.paths,
                              [this](const std::string&, std::string_view s) {
                                  return citation_preview::end_yuandian_run(database(), runs.back().run_id, s,
                                                                            std::nullopt);
                              }};
        recheck_batch_task(ctx);
        // std::get throws if batch_status gives something other than JSON, so a refused status
        // cannot pass unnoticed.
        return std::get<Json>(state->batch_status(b.batch_id, "space", "session", run_name));
    }

    TempKb kb;
    std::vector<citation_preview::YuandianRunIdentity> runs;
};

TEST_F(RecheckOverTheRoad, ScriptedVersionsOfTheServiceBecomeItemOutcomes) {
    add_key("key-1");
    // 585 keeps its id and has a new text: changed. 586 differs from its baseline by the tag 【定金】
    // and a space, which the comparison strips: unchanged. 587 is answered by name as R2_587 and
    // by its old id as 已被修改: revised. 588 has the cached text but is 已废止 both ways, and that
    // outweighs the equal text: invalid. 589 is answered with nothing by name and by id:
    // not_found.
    const std::string name = "name:中华人民共和国民法典|";
    fake.set_detail("/rh_ft_detail", name + "第五百八十五条", FakeYuandian::law_article("R1_585", "R1", "第五百八十五条", "新的条文"));
    fake.set_detail("/rh_ft_detail", name + "第五百八十六条",
                    FakeYuandian::law_article("R1_586", "R1", "第五百八十六条", "【定金】 “不变的”条文"));
    fake.set_detail("/rh_ft_detail", name + "第五百八十七条",
                    FakeYuandian::law_article("R2_587", "R2", "第五百八十七条", "修订后的条文"));
    fake.set_detail("/rh_ft_detail", "id:R1_587",
                    FakeYuandian::law_article("R1_587", "R1", "第五百八十七条", "旧条文", "已被修改"));
    fake.set_detail("/rh_ft_detail", name + "第五百八十八条",
                    FakeYuandian::law_article("R1_588", "R1", "第五百八十八条", "废止的条文", "已废止"));
    fake.set_detail("/rh_ft_detail", "id:R1_588", FakeYuandian::law_article("R1_588", "R1", "第五百八十八条", "废止的条文", "已废止"));
    fake.set_detail("/rh_ft_detail", name + "第五百八十九条", nullptr);
    fake.set_detail("/rh_ft_detail", "id:R1_589", nullptr);

    const Json v = run_batch({cached(585, "第五百八十五条", "旧的条文"), cached(586, "第五百八十六条", "“不变的”条文"),
                              cached(587, "第五百八十七条", "旧条文"), cached(588, "第五百八十八条", "废止的条文"),
                              cached(589, "第五百八十九条", "消失的条文")},
                             "run-road");
    const char* expected[] = {"changed", "unchanged", "revised", "invalid", "not_found"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v["items"][i]["status"], expected[i]) << i << v["items"][i].dump();
    // The revised item carries the text of R2_587, the version found by name, not that of the old
    // id.
    EXPECT_EQ(v["items"][2]["newText"], "修订后的条文");
    EXPECT_EQ(v["items"][3]["validityText"], "已废止");
    EXPECT_EQ(v["items"][0]["creditsUsed"], 1);
    EXPECT_EQ(v["state"], "finished");
    // Every call was settled in the ledger under the batch's own run, which is now closed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations WHERE run_id = '" + runs[0].run_id +
                    "' AND state = 'succeeded'"),
              static_cast<std::int64_t>(fake.count("/rh_ft_detail")));
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + runs[0].run_id + "'"), "completed");
}

TEST_F(RecheckOverTheRoad, TheMonthlyLimitStopsTheBatch) {
    add_key("key-1");
    // One credit for three items: the batch must end as stopped with the monthly cap as its
    // reason, and the last item is marked over_limit instead of staying pending.
    settings.migrated->knowledge.yuandian_monthly_credit_limit = 1;
    const Json v = run_batch({cached(585, "第五百八十五条", "甲"), cached(586, "第五百八十六条", "乙"),
                              cached(587, "第五百八十七条", "丙")},
                             "run-cap");
    EXPECT_EQ(v["state"], "stopped") << v.dump();
    EXPECT_EQ(v["stopReason"], std::string(kMonthlyCapStop));
    EXPECT_EQ(v["items"][2]["status"], "over_limit");
}

TEST_F(RecheckOverTheRoad, PublicNamesMapToConnectorToolsAndAnUnlistedNameMakesNoCall) {
    add_key("key-1");
    // Names must match exactly. The connector's own tool name, the shortened search_cases and a
    // different case of letters are not public names.
    const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
        {"search_cases_normal", "yuandian_search_cases"},
        {"get_regulation_detail", "yuandian_get_regulation_detail"},
        {"verify_legal_citations", "yuandian_verify_legal_citations"},
        {"search_cases", std::nullopt},
        {"yuandian_search_cases", std::nullopt},
        {"Get_Law_Article", std::nullopt},
    };
    for (const auto& [name, id] : rows) EXPECT_EQ(recheck_connector_tool_id(name), id) << name;
    const auto answer = open(core::new_uuid_v4())->call_recheck_tool("search_cases", Json::object(), "c-1");
    EXPECT_EQ(answer.text, "未知的元典工具「search_cases」");
    EXPECT_TRUE(answer.is_error);
    // The refusal comes before the request and before the ledger: neither the fake nor
    // connector_invocations has seen the call.
    EXPECT_EQ(fake.seen().size(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations"), 0);
    // Without the road's response store the port is not ready.
    auto identity = citation_preview::establish_yuandian_run_identity(
        database(), citation_preview::YuandianRunKind::web_recheck, space, "web-recheck:" + session_id,
        core::new_uuid_v4(), run_id, citation_preview::legal_data_only_model());
    ASSERT_TRUE(identity);
    auto bare = make_road_recheck_port(citation_preview::LegalDataRoad{families, services}, *identity, nullptr);
    // A listed name is needed here, since an unlisted one is refused before the store is looked
    // at.
    EXPECT_EQ(bare->call_recheck_tool("get_law_article", Json{{"id", "R1_585"}}, "c-2").text, "元典通道尚未就绪，请稍后重试");
    EXPECT_EQ(fake.seen().size(), 0u);
}

// A re-check asks the service even when the road remembers the answer, and
// what it fetched enters the knowledge base only through the apply.
TEST_F(RecheckOverTheRoad, ARecheckAsksTheServiceAndLeavesTheBaselineInPlace) {
    add_key("key-1");
    const Json args{{"id", "R1_585"}};
    auto item = cached(585, "第五百八十五条", "旧的条文");
    // Computed from the public tool name and the arguments. The same key leads to the cached
    // answer in the knowledge base and to the one the road remembers.
    const std::string key = *connector_road::compute_response_key("get_law_article", args);
    const auto stored_before = read_cached_response(kb.layout, key);
    ASSERT_TRUE(stored_before);
    // Maps each path to its content, so an added, removed or rewritten file shows up as a
    // difference.
    const auto files = [this] {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(kb.root))
            if (e.is_regular_file()) out[e.path().string()] = *core::read_file(e.path());
        return out;
    };
    const auto files_before = files();
    // Puts the old text into the road's memory. An answer from memory would contain 旧的条文, so
    // finding 新的条文 below proves that the service was asked.
    ASSERT_TRUE(family->store()->put(key, {Json{{"data", FakeYuandian::law_article("R1_585", "R1", "第五百八十五条", "旧的条文")}},
                                           "2026-03-01T00:00:00Z"}));
    // The id script serves the two direct calls, the name script the batch, which looks the
    // article up by law name and number.
    fake.set_detail("/rh_ft_detail", "id:R1_585", FakeYuandian::law_article("R1_585", "R1", "第五百八十五条", "新的条文"));
    fake.set_detail("/rh_ft_detail", "name:中华人民共和国民法典|第五百八十五条",
                    FakeYuandian::law_article("R1_585", "R1", "第五百八十五条", "新的条文"));

    // Two calls of one key in turn: both reach the service, no count is left.
    auto port = open(core::new_uuid_v4());
    for (const char* id : {"c-1", "c-2"}) {
        const auto answer = port->call_recheck_tool("get_law_article", args, id);
        ASSERT_FALSE(answer.is_error) << answer.text;
        EXPECT_NE(answer.text.find("新的条文"), std::string::npos) << answer.text;
    }
    EXPECT_EQ(fake.count("/rh_ft_detail"), 2u);
    // A lease left behind would keep the key marked as running after the calls have ended.
    EXPECT_EQ(family->store()->in_flight_count(key), 0u);

    // The item was planned from the old baseline and the two calls before did not touch it, so the
    // batch still sees a change.
    const Json v = run_batch({item}, "run-keep");
    ASSERT_EQ(v["items"][0]["status"], "changed") << v.dump();
    // The cached answer, its note and the index are as they were before the calls.
    EXPECT_EQ(core::canonical_json_text(*read_cached_response(kb.layout, key)), core::canonical_json_text(*stored_before));
    EXPECT_EQ(files(), files_before);
    const auto index = local_kb::load_yuandian_cache_index(kb.layout);
    ASSERT_TRUE(index);
    // The one entry is the baseline itself; the fetched answers added none.
    EXPECT_EQ(index->size(), 1u);

    // A key the apply rewrote is not answered from memory: the next call
    // reads the knowledge base's kept answer (where an apply puts the new
    // version), still without the service.
    ASSERT_TRUE(connector_road::mark_response_key_changed(*family->store(), key));
    EXPECT_FALSE(*family->store()->find(key));
    const std::size_t before = fake.count("/rh_ft_detail");
    // An ordinary call over the road, not through the re-check port, so the cache may answer it.
    // No apply ran in this test, so the kept answer is still the old baseline.
    const Json kept = json(call("get_law_article", args));
    EXPECT_EQ(kept["data"], (*stored_before)["data"]);
    EXPECT_EQ(kept["_quillmark_execution_summary"]["cache_hit_count"], 1);
    EXPECT_EQ(fake.count("/rh_ft_detail"), before);
}

}  // namespace
}  // namespace qm::web_recheck
