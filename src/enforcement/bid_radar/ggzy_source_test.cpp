/*
 * Checks how list answers of 全国公共资源交易平台 become notice and award drafts, with fixed JSON text and
 * no network. The tests follow the path of one answer: the response code decides between records,
 * throttling and a parse failure, detail addresses are resolved against the site root, and each
 * record then goes through take_ggzy_list_record. That last step shares one seen set, one outcome
 * and two output lists over the whole answer, so its counts depend on the records before.
 */
#include "enforcement/bid_radar/ggzy_source.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/text.h"

namespace qm::bid_radar {
namespace {

// Only compared and joined as text here; no request goes to it.
constexpr const char* kRoot = "http://127.0.0.1:9";
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

// The key "ggzy" has to match the source id, or the expected addresses under kRoot would not come
// out.
BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    c.site_roots["ggzy"] = kRoot;
    return c;
}

TEST(GgzySource, ResponseCodes) {
    struct Case {
        const char* body;
        // Set when the parse must succeed with that many records; nullopt when it must fail with
        // exactly the text in error.
        std::optional<size_t> records;
        std::string error;
    };
    // A missing code reads as 0 and fails, even with a records list present. The error's tail is
    // the site's message when there is one, even an empty one, and code=N when the key is missing:
    // compare the two cases with code 500. Codes 800 and 829 give the throttling text, which also
    // names the list address under the given root.
    const Case cases[] = {
        {R"({"code":200})", 0, ""},
        {R"({"code":200,"data":{"records":null}})", 0, ""},
        {R"({"code":200,"data":{"records":[{"title":"a"},{"title":"b"}]}} )", 2, ""},
        {R"({"data":{"records":[]}})", std::nullopt, "解析全国公共资源交易平台页面失败：code=0"},
        {R"({"code":500,"message":""})", std::nullopt, "解析全国公共资源交易平台页面失败："},
        {R"({"code":500})", std::nullopt, "解析全国公共资源交易平台页面失败：code=500"},
        {R"({"code":829})", std::nullopt,
         "全国公共资源交易平台返回「您的访问过于频繁」，本轮已停止，下次手动抓取时再试（http://127.0.0.1:9/information/"
         "pubTradingInfo/getTradList（code=829））"},
        {R"({"code":800,"message":"稍后"})", std::nullopt,
         "全国公共资源交易平台返回「您的访问过于频繁」，本轮已停止，下次手动抓取时再试（http://127.0.0.1:9/information/"
         "pubTradingInfo/getTradList（稍后））"},
    };
    for (const Case& c : cases) {
        const auto r = parse_ggzy_list_response(c.body, kRoot);
        if (c.records) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds records.
            ASSERT_TRUE(r) << c.body << ": " << r.error().text();
            EXPECT_EQ(r->size(), *c.records) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().text(), c.error) << c.body;
        }
    }
    const auto rate = parse_ggzy_list_response(R"({"code":829})", kRoot);
    EXPECT_EQ(rate.error().kind, BidRadarError::Kind::RateLimited);
    // Wrong JSON types are parse failures, not skipped values: a code given as a string, or one
    // numeric id among the records, fails the whole answer.
    for (const char* bad : {R"({"code":"200"})", R"({"code":200,"data":{"records":[{"id":5}]}})", "not json"}) {
        const auto r = parse_ggzy_list_response(bad, kRoot);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, BidRadarError::Kind::Parse) << bad;
    }
}

TEST(GgzySource, DetailAddresses) {
    EXPECT_EQ(resolve_ggzy_url(kRoot, "/information/deal/abc.html"), std::string(kRoot) + "/information/deal/abc.html");
    EXPECT_EQ(resolve_ggzy_url(kRoot, "information/deal/abc.html"), std::string(kRoot) + "/information/deal/abc.html");
    // The scheme is matched in lower case only, so this link is joined to the root like a relative
    // path.
    EXPECT_EQ(resolve_ggzy_url(kRoot, "HTTPS://x.test/a"), std::string(kRoot) + "/HTTPS://x.test/a");
    EXPECT_EQ(resolve_ggzy_url(kRoot, "http://127.0.0.1:9/d/1"), "http://127.0.0.1:9/d/1");
    EXPECT_EQ(resolve_ggzy_url(kRoot, "https://other.test/d/1"), std::nullopt);
}

TEST(GgzySource, RecordsAreSortedAndCounted) {
    const auto records = parse_ggzy_list_response(R"({"code":200,"data":{"records":[
        {"id":"n1","title":"某局常年法律顾问服务","informationTypeText":"交易公告","provinceText":"广东省",
         "cityText":"广州市","publishTime":"2025-03-05 10:00:00","deadline":"2025-03-20",
         "tenderProjectCode":"GD-01","platformName":"","sourceName":"广东"},
        {"id":"n1","title":"重复的地址","informationTypeText":"交易公告"},
        {"url":"https://other.test/x","title":"别站的地址且无编号","informationTypeText":"交易公告"},
        {"id":"a1","title":"某局法律服务项目交易结果公示","informationTypeText":"交易结果公示","provinceText":"国资委"},
        {"id":"a2","title":"法律服务中标候选人公示","informationTypeText":"中标公告"},
        {"id":"a3","title":"法律顾问服务中标结果公告","informationTypeText":"招标/资审公告","sourceName":"某平台"},
        {"id":"x1","title":"法律顾问","informationTypeText":"招标公告"},
        {"id":"x2","informationTypeText":"交易公告"},
        {"id":"x3","title":"办公家具采购","informationTypeText":"交易公告"}
    ]}})",
                                                  kRoot);
    ASSERT_TRUE(records) << records.error().text();
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    std::vector<BidAwardDraft> awards;
    // The same seen set goes through the whole loop; it is what drops the second n1.
    for (const auto& r : *records) take_ggzy_list_record(ctx, r, seen, outcome, notices, awards);
    EXPECT_EQ(outcome.scanned, 7u);  // n1, a1, a2, a3, x1, x2, x3
    // a1 and a3. The title of a3 makes it an award although its type is 招标/资审公告, and a2 only
    // announces candidates (候选人).
    EXPECT_EQ(outcome.awards_scanned, 2u);
    EXPECT_EQ(outcome.region_matched, 2u);
    EXPECT_EQ(outcome.keyword_matched, 1u);
    ASSERT_EQ(notices.size(), 1u);
    const BidNoticeDraft& n = notices[0];
    EXPECT_EQ(n.source_url, std::string(kRoot) + "/information/deal/n1");
    EXPECT_EQ(n.published_at, "2025-03-05T10:00:00+08:00");
    // A deadline given as a bare date runs to the last second of that day.
    EXPECT_EQ(n.bid_deadline, "2025-03-20T23:59:59+08:00");
    EXPECT_EQ(n.region, "广东省广州市");
    EXPECT_EQ(n.project_no, "GD-01");
    // An empty platformName leaves the name unset, without falling back to sourceName; a3, which
    // lacks the key, takes its sourceName.
    EXPECT_FALSE(n.platform_name);
    EXPECT_EQ(n.id, "ggzy:GD-01:" + short_text_hash(n.source_url));
    EXPECT_EQ(n.matched_keywords, std::vector<std::string>{"法律顾问"});
    EXPECT_EQ(n.legal_service_tag, "顾问");
    EXPECT_EQ(n.first_seen_at, kRun);
    ASSERT_EQ(awards.size(), 2u);
    EXPECT_EQ(awards[0].package_no, "1");
    EXPECT_EQ(awards[0].source_url, std::string(kRoot) + "/information/deal/a1");
    EXPECT_EQ(awards[1].platform_name, "某平台");
}

}  // namespace
}  // namespace qm::bid_radar
