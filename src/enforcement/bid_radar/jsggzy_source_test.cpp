/*
 * Checks the search request, the answers and the drafts of 江苏公共资源交易网 on fixed text, without a
 * network. The tests go from the request body through parsing and address resolution to single
 * draft fields, then run a mixed answer through take_jsggzy_list_record with shared counts and
 * lists. The last test calls the award text helpers directly, since the awards of the mixed answer
 * depend on them.
 */
#include "enforcement/bid_radar/jsggzy_source.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/award_text.h"

namespace qm::bid_radar {
namespace {

constexpr const char* kRoot = "http://127.0.0.1:9";
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

// Sets only the run time and the site root; the expected dates and addresses rest on these two.
BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    c.site_roots["jsggzy"] = kRoot;
    return c;
}

TEST(JsggzySource, RequestBody) {
    const Json body = jsggzy_list_request_body("法律", 50);
    EXPECT_EQ(body.size(), 23u);
    EXPECT_EQ(body["wd"], "法律");
    EXPECT_EQ(body["pn"], 50);
    EXPECT_EQ(body["rn"], 50);
    EXPECT_EQ(body["cl"], 200);
    EXPECT_EQ(body["sort"], R"({"infodatepx":"0"})");
    // Guards against sort being turned into a nested object, which would be a different request.
    EXPECT_TRUE(body["sort"].is_string());
    EXPECT_TRUE(body["condition"].is_null());
    // Holds only while Json keeps insertion order; sorted by key, accuracy would come first.
    EXPECT_EQ(body.begin().key(), "token");
}

TEST(JsggzySource, Answers) {
    for (const char* empty : {"{}", R"({"result":null})", R"({"result":{"records":null}})"}) {
        auto r = parse_jsggzy_list_response(empty);
        ASSERT_TRUE(r) << empty;
        EXPECT_TRUE(r->empty());
    }
    // One title of the wrong type fails the whole answer instead of losing a single record.
    const auto bad = parse_jsggzy_list_response(R"({"result":{"records":[{"title":12}]}})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("解析江苏公共资源交易网页面失败：")) << bad.error().text();
    EXPECT_EQ(resolve_jsggzy_url(kRoot, "/jyxx/abc.html"), "http://127.0.0.1:9/jyxx/abc.html");
    EXPECT_EQ(resolve_jsggzy_url(kRoot, "https://127.0.0.1:9/x"), "https://127.0.0.1:9/x");
    EXPECT_EQ(resolve_jsggzy_url(kRoot, "http://other.test/x"), std::nullopt);
}

TEST(JsggzySource, DraftFields) {
    const auto ctx = context();
    JsggzyRecord r;
    // Blank, so the title has to come from the marked-up field below.
    r.titlenew = " ";
    r.title = "<font color='red'>法律</font>顾问服务";
    r.fieldvalue = "南京市";
    r.infodatepx = "2024-05-20";
    r.categorynum = "002.001";
    auto d = jsggzy_record_to_draft(r, "a", ctx);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title, "法律顾问服务");
    EXPECT_EQ(d->region, "江苏省南京市");
    EXPECT_EQ(d->published_at, "2024-05-20T00:00:00+08:00");
    EXPECT_EQ(d->category_code, "002.001");
    EXPECT_EQ(d->id, "jsggzy:" + d->raw_hash);
    r.categorynum = "12345";
    r.fieldvalue = "江苏省南京市";
    // Text without a date, so published_at must fall back to kRun.
    r.infodatepx = "无日期";
    d = jsggzy_record_to_draft(r, "a", ctx);
    EXPECT_EQ(d->category_raw, "12345");
    EXPECT_FALSE(d->category_code);
    EXPECT_EQ(d->region, "江苏省南京市");
    EXPECT_EQ(d->published_at, kRun);
    r.fieldvalue = " ";
    EXPECT_EQ(jsggzy_record_to_draft(r, "a", ctx)->region, "江苏省");
}

// The first two links differ only in outer spaces and resolve to one address, so the second is a
// repeat. The third is on another host. Neither is counted as scanned.
TEST(JsggzySource, HitsAreSortedAndCounted) {
    auto records = parse_jsggzy_list_response(R"({"result":{"records":[
        {"linkurl":"  /jyxx/1.html ","titlenew":"某局法律顾问服务","categoryname":"采购公告","fieldvalue":"南京市"},
        {"linkurl":"/jyxx/1.html","titlenew":"重复","categoryname":"采购公告"},
        {"linkurl":"http://other.test/2.html","titlenew":"法律顾问","categoryname":"采购公告"},
        {"linkurl":"/jyxx/3.html","titlenew":"法律顾问","categoryname":" 采购公告"},
        {"linkurl":"/jyxx/4.html","titlenew":"法律顾问中标结果","categoryname":"招标公告"},
        {"linkurl":"/jyxx/5.html","titlenew":"法律服务中标候选人","categoryname":"中标公告"},
        {"linkurl":"/jyxx/6.html","titlenew":"法律服务项目中标公告","categoryname":"中标公告",
         "content":"<p>项目编号：JS-2025-01</p><p>中标供应商：某某律师事务所</p><p>统一社会信用代码：31320000MD0123456X</p><p>中标金额（万元）：12.5</p>"},
        {"linkurl":"/jyxx/7.html","titlenew":"法律服务成交公告","categoryname":"成交公告"}
    ]}})");
    ASSERT_TRUE(records) << records.error().text();
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    std::vector<BidAwardDraft> awards;
    for (const auto& r : *records) take_jsggzy_list_record(ctx, r, seen, outcome, notices, awards);
    EXPECT_EQ(outcome.scanned, 6u);  // 1, 3, 4, 5, 6, 7
    // Only hit 1. Hit 3 has a space before its category and matches no table, hit 4 has a result
    // title, and the awards are not counted here.
    EXPECT_EQ(outcome.region_matched, 1u);
    // Hits 6 and 7; hit 5 names candidates and is dropped before it is counted.
    EXPECT_EQ(outcome.awards_scanned, 2u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].source_url, "http://127.0.0.1:9/jyxx/1.html");
    ASSERT_EQ(awards.size(), 2u);
    EXPECT_EQ(awards[0].project_no, "JS-2025-01");
    EXPECT_EQ(awards[0].winner_name, "某某律师事务所");
    EXPECT_EQ(awards[0].winner_credit_code, "31320000MD0123456X");
    // The unit stands in the label: 12.5 万元 is 125,000 yuan, or 12,500,000 cents.
    EXPECT_EQ(awards[0].award_amount_cents, 12'500'000);
    EXPECT_TRUE(awards[0].raw_summary);
    // No award parts in the text: still one award, lot 1.
    EXPECT_EQ(awards[1].package_no, "1");
    EXPECT_FALSE(awards[1].winner_name);
    // Hit 7 has no content, so there is no summary to keep.
    EXPECT_FALSE(awards[1].raw_summary);
}

TEST(AwardText, LabelsAndAmounts) {
    // The value ends at the ；, and the colon and space after the label are not part of it.
    EXPECT_EQ(text_after_label("中标人： 某某公司；地址：x", "中标人", 60), "某某公司");
    // A placeholder such as 暂无 counts as no value, just like a missing label.
    EXPECT_EQ(text_after_label("中标人：暂无", "中标人", 60), std::nullopt);
    EXPECT_EQ(text_after_label("没有标签", "中标人", 60), std::nullopt);
    const auto parts = parse_award_text("成交供应商：甲律师事务所<br>成交金额：￥80,000.00元");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].winner_name, "甲律师事务所");
    // The ￥ sign and the thousands comma are skipped: 80,000.00 yuan is 8,000,000 cents.
    EXPECT_EQ(parts[0].award_amount_cents, 8'000'000);
    // Text without a labelled value gives no parts, the case in which take_jsggzy_list_record adds
    // an empty one.
    EXPECT_TRUE(parse_award_text("<p>结果公告</p>").empty());
}

}  // namespace
}  // namespace qm::bid_radar
