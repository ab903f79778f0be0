/*
 * Checks how China Telecom list answers are read and sorted, without any network traffic. One test
 * feeds short bodies to the reader and compares its errors; the other reads a page of ten records
 * and passes each through the admitting step, which shares one seen set, one outcome and two draft
 * lists. The counts and drafts left at the end show which records were dropped, only counted, or
 * kept.
 */
#include "enforcement/bid_radar/chinatelecom_source.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

// Only text here: it ends up in detail links and error messages, and nothing connects to it.
constexpr const char* kRoot = "http://127.0.0.1:9";
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    c.site_roots["chinatelecom"] = kRoot;
    return c;
}

TEST(ChinatelecomSource, ResponseCodes) {
    const std::string parse = "解析中国电信阳光采购网页面失败：";
    // An answer with no code is read as code 0, and with no message to show, the code itself
    // becomes the error text.
    EXPECT_EQ(read_chinatelecom_list("{}", kRoot).error().text(), parse + "code=0");
    EXPECT_EQ(read_chinatelecom_list(R"({"code":200,"data":null})", kRoot).error().text(), parse + "回包缺少 pageInfo");
    // When the site sends its own message, that message is shown in place of the code.
    EXPECT_EQ(read_chinatelecom_list(R"({"code":500,"msg":"忙"})", kRoot).error().text(), parse + "忙");
    // A null list is an empty page and no error, unlike a null `data`, which is refused above.
    auto empty = read_chinatelecom_list(R"({"code":200,"data":{"pageInfo":{"list":null}}})", kRoot);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The 429 wins although the list beside it is well formed, so a throttled answer can't pass
    // for an empty page.
    auto limited = read_chinatelecom_list(R"({"code":429,"data":{"pageInfo":{"list":[]}}})", kRoot);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, BidRadarError::Kind::RateLimited);
    EXPECT_NE(limited.error().text().find("http://127.0.0.1:9/portal/base/announcementJoin/queryListNew"),
              std::string::npos);
    // A numeric id is not turned into text; it makes the answer a parse error.
    EXPECT_EQ(read_chinatelecom_list(R"({"code":200,"data":{"pageInfo":{"list":[{"id":7}]}}})", kRoot).error().kind,
              BidRadarError::Kind::Parse);
}

TEST(ChinatelecomSource, RecordsAreSortedAndCounted) {
    auto records = read_chinatelecom_list(R"({"code":200,"data":{"pageInfo":{"list":[
        {"docId":"d1","docTitle":"某省分公司常年法律顾问服务","docCode":"CT-1","docTypeCode":" CompareSelect ",
         "securityViewCode":"s","createDate":"2025-03-01 10:00:00","pEndDate":"2025-03-15","provinceName":"江苏"},
        {"docId":"d1","docTitle":"重复","docTypeCode":"CompareSelect","securityViewCode":"s"},
        {"docId":"","id":"i2","docTitle":"法律顾问","docTypeCode":"CompareSelect","securityViewCode":"s"},
        {"docId":"d3","docTitle":"法律顾问","docTypeCode":"ResultAnnounce","securityViewCode":"s"},
        {"docId":"d4","docTitle":"法律顾问","docTypeCode":"CompareSelect","securityViewCode":"s","isCancel":" 1 "},
        {"docId":"d5","docTitle":"法律顾问","docTypeCode":"CompareSelect","securityViewCode":"s","isCancel":true},
        {"docId":"d6","docTitle":"法律顾问服务2","docTypeCode":"CompareSelect","securityViewCode":"s","isCancel":1.0},
        {"docId":"d7","docTitle":"法律服务中标候选人公示","docTypeCode":"ResultAnnounc","securityViewCode":"s"},
        {"docId":"d8","docTitle":"法律服务项目中标","docTypeCode":"ResultAnnounc","securityViewCode":"s"},
        {"docId":"d9","docTitle":"法律顾问成交公告","docTypeCode":"CompareSelect","securityViewCode":"s"}
    ]}}})",
                                          kRoot);
    ASSERT_TRUE(records) << records.error().text();
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    std::vector<BidAwardDraft> awards;
    for (const auto& r : *records) admit_chinatelecom_record(ctx, r, seen, outcome, notices, awards);
    // Ten records go in and three are not counted: the repeated d1, the one with an empty docId
    // (its id "i2" does not stand in), and d3, whose type code is `ResultAnnounce` with a final e.
    // Cancelled records d4 and d5 still count as scanned.
    EXPECT_EQ(outcome.scanned, 7u);  // d1, d4, d5, d6, d7, d8, d9
    EXPECT_EQ(outcome.awards_scanned, 1u);
    EXPECT_EQ(outcome.keyword_matched, 2u);
    ASSERT_EQ(notices.size(), 2u);
    const auto& n = notices[0];
    EXPECT_EQ(n.source_url, "http://127.0.0.1:9/DeclareDetails?id=d1&type=3&docTypeCode=CompareSelect&securityViewCode=s");
    // The site's times carry no zone; they are taken as +08:00.
    EXPECT_EQ(n.published_at, "2025-03-01T10:00:00+08:00");
    // A deadline given as a bare date runs to the last second of that day.
    EXPECT_EQ(n.bid_deadline, "2025-03-15T23:59:59+08:00");
    EXPECT_EQ(n.project_no, "CT-1");
    EXPECT_EQ(n.region, "江苏");
    // A fractional 1.0 is no cancellation mark.
    EXPECT_NE(notices[1].source_url.find("id=d6"), std::string::npos);
    ASSERT_EQ(awards.size(), 1u);
    // The `type` number in the link follows the type code: 3 for CompareSelect, 7 for
    // ResultAnnounc.
    EXPECT_TRUE(awards[0].source_url.find("type=7&docTypeCode=ResultAnnounc") != std::string::npos);
}

}  // namespace
}  // namespace qm::bid_radar
