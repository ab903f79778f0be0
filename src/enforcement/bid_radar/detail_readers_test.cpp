/*
 * Feeds short literal pages to the site detail readers, their small helpers and the award page
 * functions, and compares the extracted fields with exact values. Nothing is fetched and no state
 * passes between tests, so each can run alone. Expected times are normalised to ISO form with
 * seconds and a +08:00 offset, and amounts are in cents, so a page's yuan figure appears
 * multiplied by 100. Several cases add a competing or misleading value to pin down which source
 * wins.
 */
#include "enforcement/bid_radar/detail_readers.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/detail_pass.h"
#include "foundation/core/time.h"

namespace qm::bid_radar {
namespace {

TEST(DetailReaders, ZcyAddressesAndContent) {
    const std::string root = "https://zcy.test";
    // The id is cut out of the middle of the query: parentId and utm are dropped, and the list
    // path gives way to the portal path under the root.
    EXPECT_EQ(zcy_detail_url("https://zcy.test/luban/detail?parentId=1&articleId=123&utm=x", root),
              "https://zcy.test/portal/detail?articleId=123");
    // An articleId that is present but empty counts as no id at all.
    EXPECT_EQ(zcy_detail_url("https://zcy.test/detail?articleId=&b=1", root), std::nullopt);
    EXPECT_EQ(zcy_detail_url("https://zcy.test/detail?id=5", root), std::nullopt);

    EXPECT_EQ(zcy_detail_content(R"({"result":{"data":{"content":"<p>x</p>"}}})").value(), "<p>x</p>");
    EXPECT_EQ(zcy_detail_content(R"({"result":{"data":{"content":5}}})").value(), "");
    // A path that breaks off early gives empty text, just like content of the wrong type; neither
    // is an error.
    EXPECT_EQ(zcy_detail_content(R"({"result":{}})").value(), "");
    const auto bad = zcy_detail_content("<html>维护中</html>");
    // This has to be an ASSERT, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("解析上海政采云页面失败：")) << bad.error().text();
}

TEST(DetailReaders, Zcy) {
    // Both names sit behind near-identical labels, one with a space inside it, so the section
    // heading has to decide which is the purchaser and which the agency.
    const auto d = read_zcy_detail(
        "<p>一、采购人信息</p><p>名 称：上海市某区司法局</p><p>二、采购代理机构信息</p><p>单位名称：某某招标代理有限公司</p>"
        "<p>三、项目联系方式</p><p>项目联系人：李四</p><p>联系电话：021-1234</p>"
        "<p>四、响应文件提交</p><p>截止时间：2025年3月20日 09:30</p><p>预算金额（元）：200000</p>");
    EXPECT_EQ(d.purchaser_name, "上海市某区司法局");
    EXPECT_EQ(d.agency_name, "某某招标代理有限公司");
    EXPECT_EQ(d.contact_name, "李四");
    EXPECT_EQ(d.contact_phone, "021-1234");
    EXPECT_EQ(d.bid_deadline, "2025-03-20T09:30:00+08:00");
    // 200000 yuan times 100 gives 20,000,000 cents.
    EXPECT_EQ(d.budget_amount_cents, 20'000'000);
    // Empty content: nothing to read.
    const auto empty = read_zcy_detail("");
    // The optionals are tested for presence, so even a budget of 0 would fail here.
    EXPECT_FALSE(empty.purchaser_name || empty.budget_amount_cents || empty.bid_deadline);
}

TEST(DetailReaders, GgzyKeyedValuesWinOverSections) {
    const std::string sections =
        "<p>1.采购人信息</p><p>名称：某县人民政府办公室</p><p>2.采购代理机构信息</p><p>名称：某代理公司</p>"
        "<p>3.项目联系方式</p><p>项目联系人：赵六</p><p>电话：0571-1</p><p>截止时间：2025-03-21 10:00</p>";
    // Without keyed spans, the numbered sections supply each field.
    const auto fallback = read_ggzy_detail(sections);
    EXPECT_EQ(fallback.purchaser_name, "某县人民政府办公室");
    EXPECT_EQ(fallback.agency_name, "某代理公司");
    EXPECT_EQ(fallback.contact_name, "赵六");
    EXPECT_EQ(fallback.contact_phone, "0571-1");
    EXPECT_EQ(fallback.bid_deadline, "2025-03-21T10:00:00+08:00");

    // The spans come after the sections, so their values win by being keyed and not by standing
    // first in the page.
    const auto keyed = read_ggzy_detail(
        sections +
        R"(<span id="purchaserOrgName">某市司法局</span><span id="bidFileSubmitTime">2025-03-25 09:00</span>)"
        R"(<span id="managerName">钱七</span>)");
    EXPECT_EQ(keyed.purchaser_name, "某市司法局");
    EXPECT_EQ(keyed.bid_deadline, "2025-03-25T09:00:00+08:00");
    EXPECT_EQ(keyed.contact_name, "钱七");
}

TEST(DetailReaders, Jsggzy) {
    // The two times are told apart by the span's title attribute, as the spans hold bare dates
    // without a label.
    const auto titled = read_jsggzy_detail(
        R"(<span title="响应文件接收截止时间">2025-04-01 09:00</span><span title="开启时间">2025-04-01 09:30</span>)"
        "<div>采购人信息 单位名称：南京市某局<br>联系人：孙八<br>联系电话：025-8</div>"
        "<div>采购代理机构信息 单位名称：某咨询公司</div>");
    EXPECT_EQ(titled.bid_deadline, "2025-04-01T09:00:00+08:00");
    EXPECT_EQ(titled.open_time, "2025-04-01T09:30:00+08:00");
    EXPECT_EQ(titled.purchaser_name, "南京市某局");
    EXPECT_EQ(titled.agency_name, "某咨询公司");
    EXPECT_EQ(titled.contact_name, "孙八");
    EXPECT_EQ(titled.contact_phone, "025-8");
    // No titled span and no colon label: the heading with a date in reach.
    const auto heading = read_jsggzy_detail("<h3>四、响应文件提交</h3><p>2025年4月2日10点</p>");
    // An hour written as 10点 without minutes is read as 10:00.
    EXPECT_EQ(heading.bid_deadline, "2025-04-02T10:00:00+08:00");

    // Fifty characters are cut to 40 instead of being refused, and the half-width colon works like
    // the full-width one below.
    EXPECT_EQ(colon_cell_value("单位名称:" + std::string(50, 'a'), "单位名称"), std::string(40, 'a'));
    EXPECT_EQ(colon_cell_value("单位名称：某局</td>", "单位名称"), "某局");
    // A label without a colon after it gives nothing, even with a value right behind it.
    EXPECT_EQ(colon_cell_value("单位名称 某局", "单位名称"), std::nullopt);
}

TEST(DetailReaders, Sinopec) {
    // The deadline has a bracketed remark between its label and the date, which the reader must
    // step over. The contact label is followed by nothing but another colon, which must not be
    // taken as a name.
    const auto d = read_sinopec_detail(
        "<p>招标人为中国石化某分公司，招标代理机构：某招标有限公司 地址</p>"
        "<p>投标文件递交的截止时间（投标截止时间，下同）为2025年3月30日9时</p><p>联系人： ：</p><p>电 话：010-1</p>");
    EXPECT_EQ(d.purchaser_name, "中国石化某分公司");
    EXPECT_EQ(d.agency_name, "某招标有限公司");
    EXPECT_EQ(d.bid_deadline, "2025-03-30T09:00:00+08:00");
    EXPECT_EQ(d.contact_name, std::nullopt);
    EXPECT_EQ(d.contact_phone, "010-1");
    EXPECT_EQ(sinopec_value_after_label("联系人：", "联系人"), std::nullopt);
}

TEST(DetailReaders, Cebpub) {
    const std::vector<std::string_view> labels = {"采购单位", "采购人"};
    // The first label's value, 甲, is passed over and the search goes on to the second label, whose
    // value ends at the space before the phone label.
    EXPECT_EQ(cebpub_text_value("采购单位：甲\n采购人：某市中心医院 联系电话 0101", labels), "某市中心医院");
    // An overlong value is refused outright here, unlike in colon_cell_value, which shortens it.
    EXPECT_EQ(cebpub_text_value("采购单位：" + std::string(70, 'x'), labels), std::nullopt);
    // The value is found both inside a nested tag and directly in the neighbouring cell.
    EXPECT_EQ(cebpub_cell_value("<td>采购人</td><td><span>某市人民医院</span></td>", labels), "某市人民医院");
    EXPECT_EQ(cebpub_cell_value("<td>采购人</td><td>某大学</td>", labels), "某大学");

    const auto d = read_cebpub_detail(
        "<table><tr><td>招标人</td><td><b>某市水务集团</b></td></tr></table>"
        "<p>投标截止时间：2025年5月6日9:30</p><p>开标时间：2025年5月6日10:00</p><p>招标控制价：88万元</p>"
        "<p>联系人：周九</p>");
    EXPECT_EQ(d.purchaser_name, "某市水务集团");
    EXPECT_EQ(d.bid_deadline, "2025-05-06T09:30:00+08:00");
    EXPECT_EQ(d.open_time, "2025-05-06T10:00:00+08:00");
    // 88万元 is 880,000 yuan, hence 88,000,000 cents.
    EXPECT_EQ(d.budget_amount_cents, 88'000'000);
    EXPECT_EQ(d.contact_name, "周九");
    // The lone bracket is an unclosed group, so it cannot compile as a pattern.
    EXPECT_EQ(replace_regex_all("(", "a(b", "x"), "a(b");
}

TEST(DetailReaders, AwardPages) {
    // The table's winner is taken without looking at labels.
    const auto table = read_award_page(
        "<p>项目编号： ZB-2024/015</p><table><tr><th>包号</th><th>中标供应商名称</th><th>统一社会信用代码</th>"
        "<th>中标金额（万元）</th></tr><tr><td>2</td><td>某某律师事务所</td><td>31110000MD0123456X</td>"
        "<td>12.5</td></tr></table><p>中标人：别的名字</p>");
    EXPECT_EQ(table.project_no, "ZB-2024/015");
    EXPECT_EQ(table.part.winner_name, "某某律师事务所");
    EXPECT_EQ(table.part.winner_credit_code, "31110000MD0123456X");
    // The unit comes from the column heading: 12.5 in 万元 is 125,000 yuan, or 12,500,000 cents.
    EXPECT_EQ(table.part.award_amount_cents, 12'500'000);
    EXPECT_EQ(table.part.package_no, "2");

    // Neither parser finds a part: the label fallback names lot "1".
    const auto labels = read_award_page("<div>成交单位 某某咨询有限公司</div><div>成交价格：8000元</div>");
    EXPECT_EQ(labels.part.winner_name, "某某咨询有限公司");
    EXPECT_EQ(labels.part.award_amount_cents, 800'000);
    EXPECT_EQ(labels.part.package_no, "1");
    EXPECT_EQ(labels.part.winner_credit_code, std::nullopt);

    const auto nothing = read_award_page("<p>项目编号：AB1</p><p>暂无结果</p>");
    // The page does carry a project number, but with no winner or amount beside it the number is
    // not reported either.
    EXPECT_EQ(nothing.project_no, std::nullopt);
    EXPECT_FALSE(nothing.part.winner_name || nothing.part.award_amount_cents);

    EXPECT_TRUE(looks_like_captcha("请输入验证码"));
    EXPECT_TRUE(looks_like_captcha("blocked by VAPTCHA"));
    EXPECT_TRUE(looks_like_captcha("x V-Token y"));
    // An ordinary server failure must not be mistaken for a captcha page.
    EXPECT_FALSE(looks_like_captcha("返回 HTTP 503"));
    // Without a reference the page is read against today.
    const std::string year = core::format_local_date(core::system_clock_instance().now()).substr(0, 4);
    // Both pages hold the same date, so the wording 变更为 alone makes the difference.
    EXPECT_TRUE(page_announces_changed_deadline("<p>投标截止时间变更为" + year + "年6月5日9:00</p>"));
    EXPECT_FALSE(page_announces_changed_deadline("<p>投标截止时间：" + year + "年6月5日9:00</p>"));
}

}  // namespace
}  // namespace qm::bid_radar
