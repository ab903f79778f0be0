/*
 * Checks the detail-page readers with short Chinese snippets, mostly in tables of input and
 * expected result. The cases cover text flattening, amounts, deadlines, labelled values, and the
 * whole fill of a BidNoticeDetail, including fields that must stay untouched. Table checks print
 * the input on failure, which identifies the row.
 */
#include "enforcement/bid_radar/detail_fields.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

// A fixed reference keeps the date limits independent of the clock on the machine that runs the
// tests.
const std::optional<std::string> kRef = std::string("2025-02-20T10:00:00+08:00");

TEST(DetailFields, PageText) {
    // The label is split by a space and a cell border, and its last character is an entity;
    // flattening has to join all three.
    EXPECT_EQ(detail_html_to_text("<td>联 系</td><td>&#x4eba;</td>"), "联系人");
    EXPECT_EQ(detail_html_to_text("<script>x=1</script><style>p{}</style>a&amp;b&lt;&#65;&bogus;<![CDATA[c]]>"),
              "a&b<A&bogus;c");
    EXPECT_EQ(clean_field_value(" 详见 "), std::nullopt);
    EXPECT_EQ(clean_field_value("<b>某局</b>"), "某局");
}

TEST(DetailFields, AmountTable) {
    struct Case {
        const char* text;
        std::vector<std::string_view> labels;
        std::optional<std::int64_t> want;
    };
    // Wanted amounts are in cents: 80万元 is 800,000 yuan, so 80,000,000. The second row gives
    // nothing because the unit stands in the text but not in the label passed in. The two 采购包 rows
    // show that the shorter label skips the longer one, which is found only under its own name.
    const Case cases[] = {
        {"预算金额（万元）：120", {"预算金额（万元）"}, 120'000'000},
        {"预算金额（万元）：120", {"预算金额"}, std::nullopt},
        {"最高限价：5000元/年", {"最高限价"}, std::nullopt},
        {"采购包预算金额：80万元", {"预算金额"}, std::nullopt},
        {"采购包预算金额：80万元", {"预算金额", "采购包预算金额"}, 80'000'000},
        {"项目预算：&nbsp;<span>1,200,000.00元</span>", {"项目预算"}, 120'000'000},
        {"控制价(元)：3000", {"控制价(元)"}, 300'000},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_amount_after_labels(c.text, c.labels), c.want) << c.text;
    EXPECT_TRUE(is_periodic_price("300元/人"));
    EXPECT_FALSE(is_periodic_price("300元"));
}

TEST(DetailFields, DeadlineTable) {
    struct Case {
        const char* html;
        std::optional<std::string> reader_deadline;
        std::optional<std::string> want;
    };
    // The rows with no result cover a date beyond the three-year limit, an excluded registration
    // deadline and the start of a range. The 调整为 row replaces a deadline already set, a bare date
    // ends at 23:59:59, and a page without dates leaves the given deadline alone.
    const Case cases[] = {
        {"投标文件递交截止时间：2025年3月4日上午9时30分", std::nullopt, "2025-03-04T09:30:00+08:00"},
        {"投标文件递交截止时间：2035年3月4日上午9时30分", std::nullopt, std::nullopt},
        {"报名截止时间：2025年3月1日", std::nullopt, std::nullopt},
        {"投标截止时间：2025年3月1日至2025年3月5日", std::nullopt, std::nullopt},
        {"投标截止时间调整为2025年4月1日9:00", "2025-03-01T09:00:00+08:00", "2025-04-01T09:00:00+08:00"},
        {"<p>截止 时间：2025-03-10</p>", std::nullopt, "2025-03-10T23:59:59+08:00"},
        {"没有日期", "2025-03-01T09:00:00+08:00", "2025-03-01T09:00:00+08:00"},
    };
    for (const Case& c : cases) {
        BidNoticeDetail d;
        d.bid_deadline = c.reader_deadline;
        extract_detail_fields(d, c.html, kRef);
        EXPECT_EQ(d.bid_deadline, c.want) << c.html;
    }
}

TEST(DetailFields, OpeningPurchaserAndBudget) {
    BidNoticeDetail d;
    extract_detail_fields(d,
                          "<p>采购人：某某市财政局；地址：某路</p><p>开标时间：2025年3月5日14:00</p>"
                          "<p>预算金额：50万元</p>",
                          kRef);
    EXPECT_EQ(d.purchaser_name, "某某市财政局");
    EXPECT_EQ(d.open_time, "2025-03-05T14:00:00+08:00");
    EXPECT_EQ(d.budget_amount_cents, 50'000'000);

    // "张三" is shorter than the 4 characters a purchaser needs.
    BidNoticeDetail person;
    extract_detail_fields(person, "采购人：张三。", kRef);
    EXPECT_FALSE(person.purchaser_name);
    // After the label 招标人为 the text goes on with 其委托, so it names an agency and not the purchaser.
    BidNoticeDetail agent;
    extract_detail_fields(agent, "招标人为其委托的代理机构某某公司。", kRef);
    EXPECT_FALSE(agent.purchaser_name);
    // Values already present win over the page, even an amount of one cent.
    BidNoticeDetail kept;
    kept.purchaser_name = "读者给的";
    kept.budget_amount_cents = 1;
    extract_detail_fields(kept, "采购人：某某市财政局；预算金额：50万元", kRef);
    EXPECT_EQ(kept.purchaser_name, "读者给的");
    EXPECT_EQ(kept.budget_amount_cents, 1);
}

TEST(DetailFields, LabelledValues) {
    struct Case {
        const char* text;
        const char* label;
        std::optional<std::string> want;
    };
    // The bracketed remark is skipped when a colon or 为 follows it, and a label spaced out in the
    // text is still found. A closing tag right after the colon gives nothing, although the next
    // cell holds a name.
    const Case cases[] = {
        {"项目名称（包号）：A项目。", "项目名称", "A项目"},
        {"项目名称：详见", "项目名称", std::nullopt},
        {"名 称：某某区司法局", "名称", "某某区司法局"},
        {"名称：<span class=\"v\">某某公司</span>", "名称", "某某公司"},
        {"名称：</td><td>某某公司</td>", "名称", std::nullopt},
        {"预算：&nbsp;&nbsp;<span>12万元</span>", "预算", "12万元"},
        {"联系人：王五<br/>电话", "联系人", "王五"},
        {"截止时间（北京时间）为2025年3月4日", "截止时间", "2025年3月4日"},
        {"没有这个标签", "名称", std::nullopt},
        {"", "名称", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_labeled_value(c.text, c.label), c.want) << c.text;
    EXPECT_EQ(label_pattern("名"), std::nullopt);
    EXPECT_EQ(label_pattern("名 称"), std::nullopt);
    EXPECT_EQ(span_value_after_key(R"(<span id="purchaserOrgName" class="x">某局</span>)", "purchaserOrgName"), "某局");
    EXPECT_EQ(span_value_by_title(R"(<span title='开启时间' a=1>2025-03-04 09:00</span>)", "开启时间"),
              "2025-03-04 09:00");
}

TEST(DetailFields, WhichNoticesNeedTheirPage) {
    BidNoticeDraft d;
    d.source_id = "ggzy";
    EXPECT_TRUE(detail_needs_fields(d));
    d.purchaser_name = "某局";
    d.budget_amount_cents = 1;
    d.bid_deadline = "2025-03-01T09:00:00+08:00";
    EXPECT_FALSE(detail_needs_fields(d));
    // A deadline that is set but empty has to count as missing.
    d.bid_deadline = "";
    EXPECT_TRUE(detail_needs_fields(d));
    // The deadline is still empty here, so the source alone turns the answer to false.
    d.source_id = "flzb";
    EXPECT_FALSE(detail_needs_fields(d));
}

}  // namespace
}  // namespace qm::bid_radar
