/*
 * Checks the date readers on single phrases and the summaries and listings on small made-up
 * inputs. Expected texts are compared in full, so wording, spacing and order are all fixed here.
 * The chart kind comes from a small lambda, which keeps the listing test independent of the real
 * guess.
 */
#include "documents/timeline_chart/pick.h"

#include <gtest/gtest.h>

namespace qm::timeline_chart {
namespace {

using core::Json;
using namespace std::chrono;

Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

TEST(Pick, DatesInASentence) {
    struct Case {
        const char* text;
        bool months;
        std::vector<Date> dates;
    };
    // The flag asks for month-only dates too. "2023年5个月" is a duration and fails because "月" must
    // follow the number directly; "23.5.67" fails because no month has 67 days. The last row is
    // written newest first and must come back ascending.
    const std::vector<Case> cases = {
        {"2023年5月6日签订", true, {ymd(2023, 5, 6)}},
        {"2023年5月交货", true, {ymd(2023, 5, 1)}},
        {"2023年5月交货", false, {}},
        {"租期2023年5个月", true, {}},
        {"于23.5.6到期", true, {ymd(2023, 5, 6)}},
        {"编号123.5.6与23.5.67", true, {}},
        {"2023-02-30 与 2023-03-01", true, {ymd(2023, 3, 1)}},
        {"2024/1/2，2021.3.4", false, {ymd(2021, 3, 4), ymd(2024, 1, 2)}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_dates(c.text, c.months), c.dates) << c.text;
    EXPECT_EQ(date_triples("2023年5月6日至2024年1月2日"),
              (std::vector<std::tuple<int, int, int>>{{2023, 5, 6}, {2024, 1, 2}}));
}

TEST(Pick, MaterialSummariesNameEachDocumentOnce) {
    // The first two stems both become "起诉状" once their material prefix is cut, so the second gets
    // a number. The third has neither path nor sentence and falls back to "未命名".
    const Json s = summarize_sources({{"/案卷/材料一-起诉状.txt", "原告于2023年5月6日签订合同。被告于2023年6月交货。"},
                                      {"/案卷/材料二-起诉状.pdf", "无日期的一句话。"},
                                      {"", ""}});
    EXPECT_EQ(s[0]["name"], "起诉状");
    EXPECT_EQ(s[1]["name"], "起诉状 2");
    EXPECT_EQ(s[2]["name"], "未命名");
    EXPECT_EQ(s[0]["n_sent"], 2);
    // Both sentences count as dated, although the second names only a month.
    EXPECT_EQ(s[0]["n_dated"], 2);
    // "2023年6月" names no day: the span says the month.
    EXPECT_EQ(s[0]["span"], "2023-05-06 至 2023-06");
    EXPECT_EQ(s[1]["span"], "无可识别日期");
    EXPECT_EQ(s[1]["id"], 2);
}

TEST(Pick, ASpanNamesNoDayTheMaterialDoesNotGive) {
    // The second case has a month and its first day on the same date, where the written day must
    // win; the last two put the month-only date at the upper and the lower bound.
    const std::pair<std::string, std::string> cases[] = {
        {"借款发生于2023年5月。", "2023-05"},
        {"2023年5月借款，2023年5月1日还款。", "2023-05-01"},
        {"2023年5月1日借款，2023年7月还款。", "2023-05-01 至 2023-07"},
        {"2022年12月借款。2023年3月8日起诉。", "2022-12 至 2023-03-08"},
    };
    for (const auto& [text, span] : cases) EXPECT_EQ(summarize_sources({{"/a.txt", text}})[0]["span"], span) << text;
}

TEST(Pick, PartsListingAndStyles) {
    const Json parts = Json::parse(R"([{"id": 1, "name": "签约", "sids": [0, 1], "first": "甲", "last": "乙"},
                                        {"name": "履行", "sids": [2]}])");
    const std::string listing = describe_parts(parts, {1, 2}, [](const std::vector<std::int64_t>& sids) {
        return sids.size() > 2 ? std::string("期间型") : std::string("编号型");
    });
    // Of sentences 0 and 1 only 1 is a fact, hence one of two. The second part lacks id, first and
    // last, which print as "None" and as empty text.
    EXPECT_EQ(listing,
              "  1. 签约\u3000（编号型）\n     2 句，其中 1 句是事实\n     首：甲\n     末：乙\n\n"
              "  None. 履行\u3000（编号型）\n     1 句，其中 1 句是事实\n     首：\n     末：\n\n"
              "（若全选或多选相关的几段，会合成一张期间型——上面标的是「单独勾这一段」时的图种）");
    const Json styles = chart_style_choices();
    EXPECT_EQ(styles[0]["name"], "松烟风");
    EXPECT_EQ(styles[0]["tag"], "推荐");
    EXPECT_EQ(styles[1]["name"], "点阵风");
    EXPECT_EQ(styles[2]["name"], "白描");
}

}  // namespace
}  // namespace qm::timeline_chart
