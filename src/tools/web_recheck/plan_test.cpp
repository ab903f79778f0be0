/*
 * Checks how a citation receipt becomes a re-check plan item. Each test fills a temporary
 * knowledge base with cached answers and files, then asks plan_item_for_citation,
 * find_cached_case_baseline or read_cached_response about it. The main test runs a table of
 * receipts and compares status, source and page text, then looks closer at what reviewable items
 * carry. The others cover ambiguous cached cases and the form a cache key must have.
 */
#include "tools/web_recheck/plan.h"

#include <gtest/gtest.h>

#include "tools/web_recheck/web_recheck_test_support.h"

namespace qm::web_recheck {
namespace {

using namespace testing;
using E = RecheckEligibility;
using S = RecheckSource;

TEST(RecheckPlan, EachCitedSourceGetsItsStatus) {
    TempKb kb;
    kb.cache("get_law_article", Json{{"id", "R1_585"}}, article("R1_585", "当事人可以约定违约金。"));
    kb.cache("get_case_detail", Json{{"id", "C1"}},
             Json{{"data", Json::array({{{"id", "C1"}, {"ah", "（2021）京01民终1号"}, {"content", "本院认为……判决如下"}}})}});
    // Two articles stand in the file so that the excerpt check at the end of the test shows that
    // only 第五百八十五条 is cut out, without the article after it.
    kb.write("法律/民法典.md", "# 民法典\n\n第五百八十五条 当事人可以约定违约金。\n\n第五百八十六条 定金。\n");

    auto lawdb = law_receipt("x");
    lawdb.targetId = "lawdb:abc";
    lawdb.sourceId.reset();
    auto nas = lawdb;
    // The blanks around the value are deliberate: the row expects the NAS wording, so the planner
    // has to ignore them when it compares the source.
    nas.lawSource = "  nas ";
    auto historical = law_receipt("R1_585");
    // This receipt serves two rows. With an external execution it must come out as already online,
    // with a cached one as historical, which pins down that the online check wins over the
    // historical flag.
    historical.historical = true;
    auto zero = law_receipt("R1_585");
    // The cached answer for R1_585 exists, yet article 0 must still give unsupported: an unusable
    // article number is decided before the cache is of any help.
    zero.article = "0";
    auto missing = law_receipt("R1_999", 999);
    auto local = law_receipt("unused");
    local.targetId = "local:1";
    local.sourceId.reset();
    local.localPath = "法律/民法典.md";
    auto gone = local;
    gone.localPath = "法律/不存在.md";
    auto local_case = case_receipt("C1", "（2021）京01民终1号");
    local_case.localPath = "案例/判决.md";
    const auto cached_law = law_receipt("R1_585");
    const auto cached_case = case_receipt("C1", "（2021）京01民终1号");

    // One row per outcome. The text column also picks the set of checks: a text means the item is
    // refused with that wording, null means it is reviewable.
    struct Case {
        const char* name;
        citation_receipts::DetailCitation receipt;
        Json display;  // the issuing execution's extras; null: no execution found
        bool with_kb;
        E status;
        S source;
        const char* text;  // null: reviewable
    } cases[] = {
        {"law database", lawdb, nullptr, true, E::unsupported, S::law_db, "本机法条库，不联网复核"},
        {"NAS law database", nas, nullptr, true, E::unsupported, S::law_db, "NAS 法条库，不联网复核"},
        {"fetched in the turn", historical, Json{{"result_preview", {{"retrieval_source", "external"}}}}, true,
         E::already_online, S::external, "本轮已联网"},
        {"no execution found", cached_law, nullptr, true, E::already_online, S::external, "本轮已联网"},
        {"historical", historical, from_cache(), true, E::historical, S::cache, "历史版本，不复核"},
        {"no knowledge base", cached_law, from_cache(), false, E::no_cache_file, S::cache, "本机知识库不可用"},
        {"no knowledge base, local", local, nullptr, false, E::no_local_file, S::local_file, "本机知识库不可用"},
        {"no article number", zero, from_cache(), true, E::unsupported, S::cache, "法规名或条号无法识别"},
        {"not cached", missing, from_cache(), true, E::no_cache_file, S::cache, "本机没有这条的缓存文件"},
        {"local file gone", gone, nullptr, true, E::no_local_file, S::local_file, "本机文件已不存在或已移动"},
        {"case in a local file", local_case, nullptr, true, E::unsupported, S::local_file, "本机文件里的案例不复核"},
        {"cached law", cached_law, from_cache(), true, E::reviewable, S::cache, nullptr},
        {"cached case", cached_case, from_cache(), true, E::reviewable, S::cache, nullptr},
        {"local law file", local, nullptr, true, E::reviewable, S::local_file, nullptr},
    };
    for (const auto& c : cases) {
        // An empty list stands for a citation whose issuing execution was not found. A cached law
        // then counts as already online even though its cache entry exists, while a local file is
        // planned without any execution.
        std::vector<Json> payloads;
        if (!c.display.is_null())
            payloads.push_back(execution_payload(c.receipt.kind == "case" ? "get_case_detail" : "get_law_article",
                                                 c.receipt, c.display));
        const auto layout = c.with_kb ? std::optional(kb.layout) : std::nullopt;
        const auto item = plan_item_for_citation(c.receipt, payloads, layout);
        EXPECT_EQ(item.status, c.status) << c.name;
        EXPECT_EQ(item.source, c.source) << c.name;
        const Json j = plan_item_json(item);
        // A refused item must cost nothing and carry neither a fetch date nor a target, so nothing
        // can be looked up again for it.
        if (c.text) {
            EXPECT_EQ(j["statusText"], c.text) << c.name;
            EXPECT_EQ(j["estimatedCredits"], 0) << c.name;
            EXPECT_FALSE(j.contains("fetchedAt")) << c.name;
            EXPECT_FALSE(item.target) << c.name;
        } else {
            EXPECT_FALSE(j.contains("statusText")) << c.name;
            EXPECT_TRUE(item.target) << c.name;
        }
    }
    // What a reviewable item carries.
    const auto law = plan_item_for_citation(cached_law, {execution_payload("get_law_article", cached_law, from_cache())},
                                            kb.layout);
    EXPECT_EQ(law.fetched_at, core::format_local_date(core::system_clock_instance().now()).substr(0, 10));
    EXPECT_EQ(law.estimated_credits, 2u);  // by name and by id
    // ASSERT rather than EXPECT, because the next lines dereference the target and its law.
    ASSERT_TRUE(law.target && law.target->law);
    EXPECT_EQ(law.target->law->article_text, "第五百八十五条");
    EXPECT_EQ(std::get<CachedBaseline>(law.target->baseline).fgid, "R1");
    // A local file gives a LocalBaseline and no fetch date, since no fetch from the service lies
    // behind it.
    const auto file = plan_item_for_citation(local, {}, kb.layout);
    EXPECT_EQ(std::get<LocalBaseline>(file.target->baseline).excerpt, "第五百八十五条 当事人可以约定违约金。");
    EXPECT_FALSE(plan_item_json(file).contains("fetchedAt"));
}

// A baseline must be unambiguous. One cached entry for C1 is accepted; a second entry with the
// same answer under other arguments makes the lookup give nothing rather than choose between them.
TEST(RecheckPlan, TwoMatchingCachedCasesGiveNoBaseline) {
    TempKb kb;
    const Json answer{{"data", Json::array({{{"id", "C1"}, {"ah", "（2021）京01民终1号"}, {"content", "正文"}}})}};
    kb.cache("get_case_detail", Json{{"id", "C1"}}, answer);
    EXPECT_TRUE(find_cached_case_baseline(case_receipt("C1", "（2021）京01民终1号"), kb.layout));
    kb.cache("get_case_detail", Json{{"id", "C1"}, {"type", "ptal"}}, answer);
    EXPECT_FALSE(find_cached_case_baseline(case_receipt("C1", "（2021）京01民终1号"), kb.layout));
    // A numeric id is matched by the case number instead.
    TempKb other;
    // The entry's own id is the number 123, not the text C9, so only the case number can match. It
    // is written with ASCII brackets here and full-width ones in the receipt, and the two must
    // count as equal.
    other.cache("get_case_detail", Json{{"id", "C9"}},
                Json{{"data", Json::array({{{"id", 123}, {"ah", "(2021)京01民终1号"}, {"content", "正文"}}})}});
    EXPECT_TRUE(find_cached_case_baseline(case_receipt("C9", "（2021）京01民终1号"), other.layout));
}

TEST(RecheckPlan, CacheKeysOutsideTheSafeFormReadNothing) {
    TempKb kb;
    EXPECT_FALSE(read_cached_response(kb.layout, std::string(97, 'a')));
    EXPECT_FALSE(read_cached_response(kb.layout, "a.b"));
    EXPECT_FALSE(read_cached_response(kb.layout, "a b"));
    const std::string key = kb.cache("get_law_article", Json{{"id", "R1_1"}}, article("R1_1", "文"));
    EXPECT_TRUE(read_cached_response(kb.layout, key));
}

}  // namespace
}  // namespace qm::web_recheck
