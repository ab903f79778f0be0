// Whole regulations fetched into the knowledge base for laws of which the
// legal-data cache holds only single articles.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "fs_test_support.h"
#include "tools/kb_curate/whole_regulations.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/layout.h"

namespace qm::kb_curate {
namespace {

namespace fs = std::filesystem;

// A knowledge base in a temporary directory. The members are initialised from one another, so home
// must stay before root and root before layout.
struct Kb {
    qm::testing::TempDir home;
    fs::path root = home.path() / "kb";
    local_kb::KbLayout layout = local_kb::cache_layout_for_root(root);
    local_kb::CacheIndex index;

    // The cache folder has to exist before the first article and index are written into it.
    Kb() { fs::create_directories(layout.cache_dir); }
    // One single article of the law cached as the legal-data writers leave it.
    void single_article(const std::string& law, const std::string& id) {
        // The id ties the pieces together: for id R1 the key is rh_ft_detail-R1, the note's file
        // name starts with 法条-R1_1_ and the note's own id is R1_1.
        const std::string key = "rh_ft_detail-" + id, file = "法条-" + id + "_1_" + law + "第一条.md";
        const std::string title = law + "第一条";
        qm::testing::write_file(layout.cache_dir / file,
                                "---\ncached_at: 2025-01-01 10:00:00\nquery_type: rh_ft_detail\ntype: 法条\nid: " + id +
                                    "_1\nname: " + title + "\n---\n\n# " + title + "\n\n第一条 为了规范。\n");
        // The raw answer lies beside the note under a name derived from the key. It gives the
        // law's name and id as fields of their own, apart from the article's number.
        qm::testing::write_file(
            layout.cache_dir / local_kb::raw_side_file_name(key),
            core::to_json_text(Json{{"data", {{"fgmc", law}, {"ftnum", "1"}, {"content", "第一条 为了规范。"},
                                              {"id", id + "_1"}, {"fgid", id}}}}));
        // The index grows in memory and is written out whole each time, so a second article keeps
        // the first one's entry. File, title and time repeat what the note says.
        index[key] = {file, "rh_ft_detail", title, "2025-01-01 10:00:00"};
        ASSERT_TRUE(local_kb::write_cache_index_json(layout, index).has_value());
    }
};

// The service as the run host meets it: an answer per law name; a law
// that lands is held by the response store afterwards.
struct FakeService final : YuandianRunHost, KbLegalDataGateway {
    // A law without an entry here makes the call fail.
    std::map<std::string, Json> answers;
    // `landed` holds the laws the store answers for; a law in `not_landing` gets a normal answer
    // but never enters it.
    std::set<std::string> not_landing, landed;
    std::vector<std::string> calls, call_ids;
    // Counting both ends of a run lets the tests tell one shared run from one run per call.
    int opened = 0, closed = 0;

    std::expected<YuandianRunIdentity, std::string> open_run_identity(std::string_view, std::string_view) override {
        ++opened;
        return YuandianRunIdentity{"run-1", "kb-curate:s", "p"};
    }
    std::expected<std::string, std::string> run_tool_call(const YuandianRunOpening& run, std::string_view call_id,
                                                          std::string_view tool, const Json& args) override {
        EXPECT_TRUE(run.has_value());
        EXPECT_EQ(tool, "yuandian_get_regulation_detail");
        const std::string name = args.at("fgmc").get<std::string>();
        calls.push_back(name);
        call_ids.emplace_back(call_id);
        auto it = answers.find(name);
        if (it == answers.end()) return std::unexpected(std::string("元典服务暂时不可用"));
        // Landing needs a "data" part, so an answer that carries only the validity gate never
        // lands. The entry is made under the requested name, not under the one in the answer.
        if (!not_landing.contains(name) && it->second.contains("data")) landed.insert(name);
        return it->second.dump();
    }
    void close_run(const YuandianRunIdentity&) override { ++closed; }
    std::optional<Json> stored_answer(std::string_view tool, std::string_view, const Json& args) override {
        // The store is asked under the tool name without the yuandian_ prefix that the live call
        // carries.
        if (tool != "get_regulation_detail" || !landed.contains(args.value("fgmc", ""))) return std::nullopt;
        return Json{{"data", {{"fgmc", args["fgmc"]}, {"content", "全文"}}}};
    }
    std::optional<std::string> stored_answer_date(std::string_view tool, std::string_view,
                                                  const Json& args) override {
        // Same condition as stored_answer, so the store never gives a date for a law it has no
        // text for.
        if (tool != "get_regulation_detail" || !landed.contains(args.value("fgmc", ""))) return std::nullopt;
        return "2026-03-09";
    }
};

// A complete answer: the text, a validity in force, and the credits in the summary part, which
// come back as the result's credits.
Json whole(const std::string& name, int credits) {
    return Json{{"data", {{"fgmc", name}, {"content", "第一条 为了规范。\n第二条 其他。"}, {"sxx", "现行有效"}}},
                {"_quillmark_execution_summary", {{"yuandian_credits_used", credits}}}};
}

// Five cached laws take the five ways a call can end, and one uncached law is refused without a
// call. Together they cover every status the fetch can give, with credits that differ enough to
// show which calls were counted.
TEST(WholeRegulationFetch, EachLawGetsItsStatusAndTheRunIsSettledOnce) {
    Kb kb;
    for (const char* law : {"中华人民共和国公司法", "中华人民共和国担保法", "中华人民共和国劳动法", "中华人民共和国证券法", "中华人民共和国票据法"})
        kb.single_article(law, std::string("R") + std::to_string(kb.index.size() + 1));
    auto fake = std::make_shared<FakeService>();
    fake->answers["中华人民共和国公司法"] = whole("中华人民共和国公司法", 5);
    // Neither "data" nor a credits summary is present, so the expected cost is 0.
    fake->answers["中华人民共和国担保法"] = Json{
        {"_quillmark_validity_gate", {{"removed_items", Json::array({{{"fgmc", "中华人民共和国担保法"}, {"sxx", "已废止"}}})}}}};
    // The right request answered with another law's text. The name alone must turn it down,
    // although the fake store then holds an entry for the requested law.
    fake->answers["中华人民共和国劳动法"] = whole("某某办法", 5);
    fake->answers["中华人民共和国证券法"] = whole("中华人民共和国证券法", 3);
    fake->not_landing.insert("中华人民共和国证券法");
    // 戊 has no answer: the call fails.
    const KbLegalDataRoad road{fake, fake};
    // A fixed local date makes the line in log.md predictable.
    const auto today = core::from_local(2026, 3, 9, 10);
    ASSERT_TRUE(today.has_value());
    core::ManualClock clock(*today);

    // Eight names give six results: the second 公司法 repeats the first once its 《》 are stripped, and
    // the blank name is dropped.
    auto out = fetch_whole_regulations(
        kb.root, {"《中华人民共和国公司法》", "中华人民共和国公司法", "中华人民共和国担保法", "中华人民共和国劳动法", "未缓存法", "中华人民共和国证券法", "中华人民共和国票据法", " "},
        road, clock);
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::vector<std::tuple<std::string, std::string, std::string, int>> expected = {
        {"中华人民共和国公司法", "fetched", "已取到整部法规《中华人民共和国公司法》", 5},
        {"中华人民共和国担保法", "validity_blocked", "元典返回的《中华人民共和国担保法》时效为「已废止」，不是现行版，未取。", 0},
        {"中华人民共和国劳动法", "name_mismatch", "元典返回的是《某某办法》，与《中华人民共和国劳动法》不是同一部，未取。", 5},
        {"未缓存法", "not_candidate",
         "这一部不在「可补整部」清单里（本机已有整部，或没有可补的单条缓存），未取。", 0},
        {"中华人民共和国证券法", "unavailable", "元典取到了正文，但没能写入本机知识库（见诊断日志）。", 3},
        {"中华人民共和国票据法", "unavailable", "元典这次没取到：元典服务暂时不可用", 0},
    };
    ASSERT_EQ(out->size(), expected.size()) << out->dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, status, message, credits] = expected[i];
        EXPECT_EQ((*out)[i]["lawName"], name);
        EXPECT_EQ((*out)[i]["status"], status) << (*out)[i];
        EXPECT_EQ((*out)[i]["message"], message);
        EXPECT_EQ((*out)[i]["credits"], credits) << name;
    }
    EXPECT_EQ((*out)[2]["returnedName"], "某某办法");
    // A refused law was never asked for, so the key is left out altogether and not set to null.
    EXPECT_FALSE((*out)[3].contains("returnedName"));

    // One fetch per law, one run, each call with its own id.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"中华人民共和国公司法", "中华人民共和国担保法", "中华人民共和国劳动法", "中华人民共和国证券法", "中华人民共和国票据法"}));
    EXPECT_EQ(fake->opened, 1);
    EXPECT_EQ(fake->closed, 1);
    EXPECT_TRUE(fake->call_ids[0].starts_with("kb-curate-")) << fake->call_ids[0];
    // The counter starts at 0, so the fifth call ends in -4.
    EXPECT_TRUE(fake->call_ids[4].ends_with("-4")) << fake->call_ids[4];
    EXPECT_NE(fake->call_ids[0], fake->call_ids[1]);

    // Only 公司法 landed, yet the sum is 5 + 0 + 5 + 3 + 0 = 13, because the mismatch and the text
    // that did not land were paid for too.
    const std::string log = core::read_file(kb.root / "log.md").value_or("");
    EXPECT_NE(log.find("- 2026-03-09 整理元典缓存：补取整部法规 中华人民共和国公司法，花费 13 积分。"), std::string::npos) << log;
}

// Walks the limit from above, at eleven candidates, then at exactly ten, and then with requests
// that leave nothing to fetch. One fake serves all of them, so its counters carry over from step
// to step.
TEST(WholeRegulationFetch, MoreThanTenCandidatesFetchNothingAndOnlyNonCandidatesAskNothing) {
    Kb kb;
    const char* laws[] = {"中华人民共和国公司法", "中华人民共和国劳动法", "中华人民共和国证券法", "中华人民共和国票据法", "中华人民共和国保险法", "中华人民共和国商标法",
                          "中华人民共和国专利法", "中华人民共和国著作权法", "中华人民共和国刑法", "中华人民共和国民法典", "中华人民共和国信托法"};
    std::vector<std::string> names;
    for (const char* law : laws) {
        // Each law gets its own id, R1 to R11, so all eleven are separate candidates.
        kb.single_article(law, "R" + std::to_string(names.size() + 1));
        names.emplace_back(law);
    }
    auto fake = std::make_shared<FakeService>();
    const KbLegalDataRoad road{fake, fake};
    auto out = fetch_whole_regulations(kb.root, names, road);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "一次最多补取 10 部法规");
    // The refusal comes before any run or call, so nothing has been spent.
    EXPECT_EQ(fake->opened, 0);
    EXPECT_TRUE(fake->calls.empty());

    // Ten are fine; laws outside the plan alone open no run; nothing asked
    // at all answers an empty list.
    names.pop_back();
    for (const auto& n : names) fake->answers[n] = whole(n, 1);
    out = fetch_whole_regulations(kb.root, names, road);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(fake->calls.size(), 10u);
    // Only the calls are cleared; the count of opened runs stays at 1 from the ten laws.
    fake->calls.clear();
    out = fetch_whole_regulations(kb.root, {"未缓存法"}, road);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0]["status"], "not_candidate");
    // Still 1, which shows that the refused law opened no run of its own.
    EXPECT_EQ(fake->opened, 1);
    // Both names are empty after cleaning, and the answer is given before the tidy plan is even
    // made.
    EXPECT_EQ(fetch_whole_regulations(kb.root, {"《》", "  "}, road).value(), Json::array());
}

}  // namespace
}  // namespace qm::kb_curate
