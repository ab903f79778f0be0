/*
 * Checks the form layout, answer parsing, detail addresses and record filtering against fixed
 * inputs. Answers are inline JSON strings, and context() supplies a fixed clock and local site
 * roots, so expected values can be written out in full. The last test joins the steps, running two
 * parsed pages through one seen set and one outcome.
 */
#include "enforcement/bid_radar/cebpub_source.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

// Also the expected published_at of a record without a usable date.
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

// Each key gets its own port, so an expected address shows which root was chosen.
BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    c.site_roots["cebpub"] = "http://127.0.0.1:9";
    c.site_roots["cebpub-connect"] = "http://127.0.0.1:8";
    return c;
}

TEST(CebpubSource, SearchForm) {
    const auto form = build_cebpub_search_form("招标公告", "法律顾问", 2, "2025-03-07");
    ASSERT_EQ(form.size(), 13u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"searchName", "法律顾问"}));
    EXPECT_EQ(form[4].second, "招标公告");
    // Thirty days before 7 March in a 28-day February.
    EXPECT_EQ(form[9], (std::pair<std::string, std::string>{"bulletinIssnTimeStart", "2025-02-05"}));
    EXPECT_EQ(form[10].second, "2025-03-07");
    EXPECT_EQ(form[11], (std::pair<std::string, std::string>{"pageNo", "2"}));
    EXPECT_EQ(form[12].second, "5000");
    for (size_t i : {1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(form[i].second, "") << form[i].first;
    // The window also crosses a year end: ten days back is 31 December, and twenty more give 11
    // December.
    EXPECT_EQ(build_cebpub_search_form("中标公告", "x", 1, "2025-01-10")[9].second, "2024-12-11");
}

TEST(CebpubSource, ResponseTable) {
    // No success key is present, yet the two empty records are accepted.
    EXPECT_EQ(parse_cebpub_list_response(R"({"object":{"returnlist":[{},{}]}})")->size(), 2u);
    EXPECT_TRUE(parse_cebpub_list_response(R"({"success":true})")->empty());
    struct Case {
        const char* body;
        BidRadarError::Kind kind;
        std::string message;
    };
    // The last two cases separate a missing message, which gets the fallback text, from an empty
    // one, which stays empty.
    const Case cases[] = {
        {R"({"success":false,"message":"请输入验证码"})", BidRadarError::Kind::RateLimited, "请输入验证码"},
        {R"({"success":false,"message":"missing v-token"})", BidRadarError::Kind::RateLimited, "missing v-token"},
        {R"({"success":false})", BidRadarError::Kind::Parse, "未知错误"},
        {R"({"success":false,"message":""})", BidRadarError::Kind::Parse, ""},
    };
    for (const Case& c : cases) {
        const auto r = parse_cebpub_list_response(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind, c.kind) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
    }
    // A string where a boolean belongs is a parse error, not a true value.
    EXPECT_EQ(parse_cebpub_list_response(R"({"success":"true"})").error().kind, BidRadarError::Kind::Parse);
}

TEST(CebpubSource, DetailAddresses) {
    const auto ctx = context();
    CebpubRecord r;
    r.type = "1";
    r.business_id = "b";
    // business_id is set, but type "1" needs row_guid and does not fall back.
    EXPECT_EQ(cebpub_detail_url(r, ctx), std::nullopt);
    r.row_guid = "g";
    EXPECT_EQ(cebpub_detail_url(r, ctx),
              "http://127.0.0.1:8/PSPFrame/infobasemis/socialpublic/publicyewu/Frame_yewuDetail?rowguid=g");
    // Starts with "1" but must not be taken for type "1"; row_guid is still set and must be
    // ignored.
    r.type = "10";
    r.schema_version = "";
    EXPECT_EQ(cebpub_detail_url(r, ctx),
              "http://127.0.0.1:9/ctpsp_iiss/searchbusinesstypebeforedooraction/showDetails.do?businessId=b"
              "&businessKeyWord=tenderBulletin");
    r.schema_version = "v2";
    EXPECT_TRUE(cebpub_detail_url(r, ctx)->ends_with("&businessKeyWord=tenderBulletin&schemaVersion=v2"));
}

TEST(CebpubSource, BothSearchesShareTheSeenSet) {
    auto notices_page = parse_cebpub_list_response(R"({"object":{"returnlist":[
        {"businessId":"1","businessObjectName":"某区法律顾问服务","regionName":"广东省 广州市","receiveTime":"2025-03-01",
         "bulletinEndTime":"1970-01-01","tenderProjectCode":"P-1"},
        {"businessId":"2","businessObjectName":"法律服务成交公告"},
        {"businessId":"3","businessObjectName":"法律服务","receiveTime":"1970-01-01"}
    ]}})");
    // Row 1 repeats an address from the first page, rows 4 and 5 carry excluded words, and only
    // row 6 should become an award.
    auto awards_page = parse_cebpub_list_response(R"({"object":{"returnlist":[
        {"businessId":"1","businessObjectName":"重复"},
        {"businessId":"4","businessObjectName":"法律服务中标候选人公示"},
        {"businessId":"5","businessObjectName":"法律服务终止公告"},
        {"businessId":"6","businessObjectName":"法律服务成交结果公告"}
    ]}})");
    ASSERT_TRUE(notices_page && awards_page);
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    std::vector<BidAwardDraft> awards;
    for (const auto& r : *notices_page) take_cebpub_notice_record(ctx, r, seen, outcome, notices);
    for (const auto& r : *awards_page) take_cebpub_award_record(ctx, r, seen, outcome, awards);
    // Three from the first page and three from the second, as the repeated row is not counted.
    EXPECT_EQ(outcome.scanned, 6u);
    // Rows 4 and 5 are scanned but stopped by their titles before award admission.
    EXPECT_EQ(outcome.awards_scanned, 1u);
    // Row 2 is left out because its title announces a result.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].region, "广东省广州市");
    EXPECT_EQ(notices[0].published_at, "2025-03-01T00:00:00+08:00");
    // Its end time was the 1970-01-01 placeholder.
    EXPECT_FALSE(notices[0].bid_deadline);
    EXPECT_EQ(notices[0].notice_type, "招标公告");
    // The placeholder as a receive time falls back to the reference time.
    EXPECT_EQ(notices[1].published_at, kRun);
    ASSERT_EQ(awards.size(), 1u);
    // The default AwardPart yields package "1".
    EXPECT_EQ(awards[0].package_no, "1");
}

}  // namespace
}  // namespace qm::bid_radar
