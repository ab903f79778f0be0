/*
 * Feeds literal JSON through the parser and the two take functions and checks the drafts and
 * counters that come out. No server is involved: the root address only has to appear in the built
 * links. The last test keeps one `seen` set through several channels, so the order of its steps
 * matters to the counts.
 */
#include "enforcement/bid_radar/sinopec_source.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

constexpr const char* kRoot = "http://127.0.0.1:9";
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

// A fixed reference time makes the fallback publication time exact enough to compare.
BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    c.site_roots["sinopec"] = kRoot;
    return c;
}

TEST(SinopecSource, ResponseStatus) {
    const std::string parse = "解析中石化物资采购平台页面失败：";
    // The four bodies lose the list at different depths, by absence and by null, and each must
    // read as an empty page.
    for (const char* empty : {R"({"status":200})", R"({"status":200,"result":null})", R"({"status":200,"result":{}})",
                              R"({"status":200,"result":{"result":null}})"}) {
        auto r = parse_sinopec_list_response(empty);
        ASSERT_TRUE(r) << empty;
        EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(parse_sinopec_list_response(R"({"status":500})").error().text(), parse + "未知错误");
    EXPECT_EQ(parse_sinopec_list_response(R"({"status":500,"message":""})").error().text(), parse);
    EXPECT_EQ(parse_sinopec_list_response(R"({"result":{"result":[]}})").error().text(), parse + "未知错误");
    // One wrongly typed member deep inside a record fails the page as a whole; the record is not
    // skipped on its own.
    for (const char* bad : {R"({"status":"200"})", R"({"status":200,"result":{"result":[{"type":"1"}]}})"})
        EXPECT_EQ(parse_sinopec_list_response(bad).error().kind, BidRadarError::Kind::Parse) << bad;
}

TEST(SinopecSource, DetailAddresses) {
    EXPECT_EQ(sinopec_detail_url(kRoot, " e1 ", 1), "http://127.0.0.1:9/f/supp/notice/viewArticle.do?id=e1");
    EXPECT_EQ(sinopec_detail_url(kRoot, "e1", 7), "http://127.0.0.1:9/f/supp/notice/bidNotice.do?id=e1");
    EXPECT_EQ(sinopec_detail_url(kRoot, "e1", std::nullopt), "http://127.0.0.1:9/f/supp/notice/bidNotice.do?id=e1");
    EXPECT_EQ(sinopec_detail_url(kRoot, "e1", 2), std::nullopt);
    EXPECT_EQ(sinopec_detail_url(kRoot, "  ", 1), std::nullopt);
}

TEST(SinopecSource, ChannelsAreSortedAndCounted) {
    // Ids a and b differ in having a date, c has a result title, d is of type 2, one id is blank,
    // and e is a plain further match.
    auto records = parse_sinopec_list_response(R"({"status":200,"result":{"result":[
        {"title":"某分公司法律顾问服务","encryptedId":"a","createdate":{"time":1740960000000}},
        {"title":"法律顾问服务更正","encryptedId":"b","createdate":null},
        {"title":"法律顾问中标结果","encryptedId":"c"},
        {"title":"法律顾问","encryptedId":"d","type":2},
        {"title":"法律顾问","encryptedId":"  "},
        {"title":"法律顾问服务竞价","encryptedId":"e"}
    ]}})");
    ASSERT_TRUE(records) << records.error().text();
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    // Copied by value, so the label is set without changing `records`, which is used again below.
    for (auto r : *records) {
        r.list_label = "资格预审公告";
        take_sinopec_notice_record(ctx, r, seen, outcome, notices);
    }
    // The same record from a second channel is counted once.
    auto again = (*records)[0];
    again.list_label = "招标公告";
    take_sinopec_notice_record(ctx, again, seen, outcome, notices);
    EXPECT_EQ(outcome.scanned, 4u);  // a, b, c, e
    // The record c is counted, but its result title ends it before admission.
    EXPECT_EQ(outcome.keyword_matched, 3u);
    ASSERT_EQ(notices.size(), 3u);
    // 1740960000000 ms is midnight UTC on that day, hence 08:00 at +08:00.
    EXPECT_EQ(notices[0].published_at, "2025-03-03T08:00:00+08:00");
    EXPECT_EQ(notices[0].notice_type, "资格预审公告");
    EXPECT_EQ(notices[0].id, "sinopec:" + notices[0].raw_hash);
    EXPECT_EQ(notices[1].notice_type, "更正公告");
    EXPECT_EQ(notices[1].published_at, kRun);

    auto results = parse_sinopec_list_response(R"({"status":200,"result":{"result":[
        {"title":"法律服务项目结果","encryptedId":"r1"},
        {"title":"法律服务中标候选人公示","encryptedId":"r2"},
        {"title":"法律服务","encryptedId":"r3","type":2}
    ]}})");
    ASSERT_TRUE(results);
    SourceOutcome award_outcome;
    std::vector<BidAwardDraft> awards;
    // No label is set here, so the default type applies. r3 is left out by its type, and r2 is
    // counted but dropped as a candidate list, which gives 2 scanned and 1 award scanned.
    for (const auto& r : *results) take_sinopec_award_record(ctx, r, seen, award_outcome, awards);
    EXPECT_EQ(award_outcome.scanned, 2u);
    EXPECT_EQ(award_outcome.awards_scanned, 1u);
    ASSERT_EQ(awards.size(), 1u);
    EXPECT_EQ(awards[0].package_no, "1");
}

}  // namespace
}  // namespace qm::bid_radar
