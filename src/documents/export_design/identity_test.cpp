/*
 * Checks the identity texts through the public functions, with fixed moments in place of the clock
 * and the built-in design families as layouts. Most tests build settings, pass them through
 * make_export_context and compare the resulting lines; where the builder has no parameter for a
 * field, the test changes the returned context directly. Documents come from short Markdown
 * strings, so the signature and header tests also depend on how read_markdown_blocks splits
 * paragraphs and titles.
 */
#include "documents/export_design/identity.h"

#include <gtest/gtest.h>

namespace qm::export_design {
namespace {

using settings::ExportDateMode;
using settings::ExportIdentitySettings;
using settings::IdentityFieldMode;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Loads a built-in design. A parse failure is recorded but does not stop the test, so an empty
// design is returned in place of dereferencing the missing value.
DesignSpec family(std::string_view id) {
    auto spec = parse_design_family(builtin_design_family_json(id));
    // The streamed part is evaluated when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(spec) << spec.error();
    return spec ? *spec : DesignSpec{};
}

// Builds a UTC moment. The context adds eight hours, so a time of 16h or later belongs to the next
// day in the expected texts.
std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, std::chrono::minutes time) {
    return sys_days{std::chrono::year{y} / m / d} + time;
}

// The moments lie on both sides of the day change: 15:59 UTC is 23:59 in the firm's zone and keeps
// 31 December, while 17:00 is 01:00 and moves on to the new year. The day values also cover the
// forms 十七, 二十 and 三十一.
TEST(ExportIdentity, DatesInTheFirmsZone) {
    const struct {
        std::chrono::system_clock::time_point now;
        const char* cn;
        const char* arabic;
    } cases[] = {
        {at(2026, 3, 1, 0min), "二〇二六年三月一日", "2026 年 3 月 1 日"},
        {at(2026, 12, 31, 17h), "二〇二七年一月一日", "2027 年 1 月 1 日"},
        {at(2026, 12, 31, 15h + 59min), "二〇二六年十二月三十一日", "2026 年 12 月 31 日"},
        {at(2026, 10, 16, 23h + 30min), "二〇二六年十月十七日", "2026 年 10 月 17 日"},
        {at(2030, 1, 20, 0min), "二〇三〇年一月二十日", "2030 年 1 月 20 日"},
    };
    for (const auto& c : cases) {
        const IdentityContext ctx = make_export_context(std::nullopt, std::nullopt, std::nullopt, c.now);
        EXPECT_EQ(ctx.date_cn, c.cn);
        EXPECT_EQ(ctx.date_arabic, c.arabic);
    }
    // Covers the edges of each branch, with 0 and 32 just outside the Chinese range and so
    // expected in Arabic digits.
    const struct {
        unsigned n;
        const char* text;
    } numbers[] = {{1, "一"}, {10, "十"}, {11, "十一"}, {19, "十九"}, {20, "二十"}, {21, "二十一"},
                   {30, "三十"}, {31, "三十一"}, {0, "0"}, {32, "32"}};
    for (const auto& n : numbers) EXPECT_EQ(chinese_number_text(n.n), n.text) << n.n;
    EXPECT_EQ(chinese_year_digits("-2026"), "二〇二六");
}

TEST(ExportIdentity, ResolvedFieldsAndLines) {
    ExportIdentitySettings s;
    s.firm_name = {IdentityFieldMode::fill, "  某某律师事务所 "};
    // Mixed line endings, an empty line and outer spaces should collapse to two address lines.
    // Postcode is not set, so no 邮编 line is expected between address and phone.
    s.address = {IdentityFieldMode::fill, "广州市天河区\r\n\n  某路1号 "};
    s.phone = {IdentityFieldMode::blank, "ignored"};
    // An ideographic space counts as whitespace, so this fill resolves to not_set.
    s.lawyer_name = {IdentityFieldMode::fill, "\u3000"};
    // Has no ＿ of its own, so the context is expected to append the six-character blank line.
    s.doc_no_prefix = {IdentityFieldMode::fill, "（2026）某意字第"};
    s.bar_no = {IdentityFieldMode::fill, "第＿号"};
    const IdentityContext ctx = make_export_context(s, std::nullopt, "  标题  ", at(2026, 1, 1, 0min));
    EXPECT_TRUE(ctx.identity_present);
    EXPECT_EQ(ctx.firm_name, IdentityValue::of("某某律师事务所"));
    EXPECT_EQ(ctx.lawyer_name, IdentityValue{});
    EXPECT_EQ(ctx.doc_no_prefix, IdentityValue::of("（2026）某意字第＿＿＿＿＿＿"));
    EXPECT_EQ(ctx.title, "标题");
    EXPECT_EQ(ctx.date_mode, ExportDateMode::cn_digits);
    const DesignSpec t2 = family("T2");
    EXPECT_EQ(cover_address_lines(t2, ctx),
              (std::vector<std::string>{"广州市天河区", "某路1号", "电话：＿＿＿＿＿＿"}));

    EXPECT_EQ(identity_field_text(true, {}, "样张"), "样张");
    EXPECT_EQ(identity_field_text(false, {}, "样张"), std::nullopt);
    EXPECT_EQ(identity_field_text(true, {}, " "), std::nullopt);
    EXPECT_EQ(identity_field_text(false, IdentityValue::blank(), ""), "＿＿＿＿＿＿");
    EXPECT_EQ(labelled_identity_line("邮编：", IdentityValue::of(" 510000 ")), "邮编：510000");
    EXPECT_EQ(labelled_identity_line("邮编：", {}), std::nullopt);

    // Built without settings and then turned into a sample by hand, which shows that sample texts
    // do not need an identity.
    IdentityContext sample = make_export_context(std::nullopt, std::nullopt, std::nullopt, at(2026, 1, 1, 0min));
    EXPECT_FALSE(sample.identity_present);
    sample.sample = true;
    EXPECT_EQ(cover_address_lines(t2, sample), t2.cover.head_address);
    EXPECT_EQ(addressee_line(t2, sample), "致：××贸易有限公司");
    EXPECT_EQ(addressee_line(family("T1"), sample), std::nullopt);
    // The design's own date is expected, although the context was built for 1 January.
    EXPECT_EQ(signature_date_text(t2, sample), "二〇二六年十月");
}

// Settings that exist but hold nothing still count as an identity, which auto_signature_lines
// relies on; the fields themselves stay not_set.
TEST(ExportIdentity, EmptySettingsAndLogoNames) {
    const IdentityContext ctx = make_export_context(ExportIdentitySettings{}, std::nullopt, std::nullopt,
                                                    at(2026, 3, 1, 0min));
    EXPECT_TRUE(ctx.identity_present);
    for (const IdentityValue* v : {&ctx.firm_name, &ctx.address, &ctx.postcode, &ctx.phone, &ctx.lawyer_name,
                                   &ctx.bar_no, &ctx.doc_no_prefix})
        EXPECT_EQ(*v, IdentityValue{});
    EXPECT_EQ(signature_date_text(DesignSpec{}, ctx), "二〇二六年三月一日");
    ExportIdentitySettings blank;
    blank.phone = {IdentityFieldMode::blank, "020-1"};
    // Blank mode ignores the stored x. The state is not text, so no fill-in line is appended and
    // the value equals a plain blank.
    blank.doc_no_prefix = {IdentityFieldMode::blank, "x"};
    const IdentityContext b = make_export_context(blank, std::nullopt, std::nullopt, at(2026, 3, 1, 0min));
    EXPECT_EQ(b.phone, IdentityValue::blank());
    EXPECT_EQ(b.doc_no_prefix, IdentityValue::blank());
    // Case, extension, path and emptiness each break the exact name match, so these results do not
    // depend on a stored logo.
    for (const char* name : {"Logo.png", "logo.PNG", "logo.jpg", "../logo.png", ""})
        EXPECT_EQ(export_identity_logo(std::string(name)), std::nullopt) << name;
    EXPECT_EQ(export_identity_logo(std::nullopt), std::nullopt);
}

// Mode and override are written into the context after building, which lets an unset mode be
// tested too. The last two rows show that an override beats hidden, while one of spaces is ignored
// and the mode decides.
TEST(ExportIdentity, SignatureDateByMode) {
    const DesignSpec t2 = family("T2");
    const struct {
        std::optional<ExportDateMode> mode;
        std::optional<std::string> override_text;
        const char* date;
    } cases[] = {
        {ExportDateMode::cn_digits, std::nullopt, "二〇二六年三月一日"},
        {ExportDateMode::arabic, std::nullopt, "2026 年 3 月 1 日"},
        {ExportDateMode::hidden, std::nullopt, ""},
        {std::nullopt, std::nullopt, "二〇二六年三月一日"},
        {ExportDateMode::hidden, " 2026年春 ", "2026年春"},
        {ExportDateMode::arabic, "  ", "2026 年 3 月 1 日"},
    };
    for (const auto& c : cases) {
        IdentityContext ctx = make_export_context(std::nullopt, std::nullopt, std::nullopt, at(2026, 3, 1, 1h));
        ctx.date_mode = c.mode;
        ctx.date_override = c.override_text;
        EXPECT_EQ(signature_date_text(t2, ctx), c.date);
    }
}

TEST(ExportIdentity, AutomaticSignatureOfOpinionLetters) {
    DesignSpec t2 = family("T2");
    ExportIdentitySettings s;
    s.firm_name = {IdentityFieldMode::blank, ""};
    s.lawyer_name = {IdentityFieldMode::fill, "张律师"};
    const IdentityContext ctx = make_export_context(s, std::nullopt, std::nullopt, at(2026, 3, 1, 0min));
    // The only paragraph near the end is ordinary text and the title block stops the backward
    // walk, so nothing here counts as a signature.
    const IrBlocks body = read_markdown_blocks("# 意见\n\n结论如下。\n");
    EXPECT_EQ(auto_signature_lines(t2, ctx, body),
              (std::vector<std::string>{"＿＿＿＿＿＿", "经办律师：张律师", "二〇二六年三月一日"}));
    // ctx keeps its own resolved values, so changing the settings now affects the next context and
    // not the earlier one.
    s.firm_name = {IdentityFieldMode::hidden, "某所"};
    const IdentityContext hidden = make_export_context(s, std::nullopt, std::nullopt, at(2026, 3, 1, 0min));
    EXPECT_EQ(auto_signature_lines(t2, hidden, body),
              (std::vector<std::string>{"经办律师：张律师", "二〇二六年三月一日"}));
    // The document signs itself.
    EXPECT_TRUE(auto_signature_lines(t2, ctx, read_markdown_blocks("正文\n\n某某律师事务所\n\n2026年3月1日\n")).empty());
    // One line naming 经办律师 suppresses the automatic signature without a second signature-like
    // line.
    EXPECT_TRUE(auto_signature_lines(t2, ctx, read_markdown_blocks("正文\n\n经办律师：李\n")).empty());
    // The firm name is a single signature-like line, below the two the paragraph count needs, so
    // the empty result depends on trailing_signature_block.
    EXPECT_TRUE(auto_signature_lines(t2, ctx, read_markdown_blocks("正文\n\n---\n\n某某律师事务所\n")).empty());
    // Only the opinion-letter family, and only with an identity.
    EXPECT_TRUE(auto_signature_lines(family("T3"), ctx, body).empty());
    EXPECT_TRUE(auto_signature_lines(t2, make_export_context(std::nullopt, std::nullopt, std::nullopt,
                                                             at(2026, 3, 1, 0min)), body)
                    .empty());
    // The design id is compared without regard to case, so the lower-case form must still produce
    // a signature.
    t2.id = "t2";
    EXPECT_FALSE(auto_signature_lines(t2, ctx, body).empty());
}

TEST(ExportIdentity, TitleAndRunningHeaderLeftText) {
    const DesignSpec t1 = family("T1"), t2 = family("T2"), t3 = family("T3");
    const IdentityContext none = make_export_context(std::nullopt, std::nullopt, " 来函 ", at(2026, 3, 1, 0min));
    EXPECT_EQ(document_title_text(t2, none, read_markdown_blocks("#  起诉状 \n")), "起诉状");
    EXPECT_EQ(document_title_text(t2, none, read_markdown_blocks("正文\n")), "来函");
    // Exactly 24 characters, the longest title kept whole; title30 goes over the limit and must
    // end in an ellipsis.
    const std::string title24 = "一二三四五六七八九十一二三四五六七八九十一二三四";
    const std::string title30 = title24 + "五六七八九十";
    EXPECT_EQ(header_left_text(t2, none, read_markdown_blocks("# " + title24 + "\n")), title24);
    EXPECT_EQ(header_left_text(t2, none, read_markdown_blocks("# " + title30 + "\n")), title24 + "…");
    EXPECT_EQ(header_left_text(t3, none, read_markdown_blocks("# x\n")), std::nullopt);

    // The rows cover a hard line break inside one paragraph, emphasis marks around the label, a
    // party without a bracketed role, a bracketed name that is no role, a case number below a
    // section heading, and one that is empty once its full stop is removed.
    const struct {
        const char* markdown;
        std::optional<std::string> left;
    } cases[] = {
        {"# 民事起诉状\n\n案号：（2026）粤0000民初0000号。  \n起诉人（原告）：甲公司\n\n## 诉讼请求\n",
         "（2026）粤0000民初0000号-提交人：原告"},
        {"**案 号**：**（2026）粤0000民初0000号\n\n答辩人（原审被告）：乙\n", "（2026）粤0000民初0000号-提交人：原审被告"},
        {"案号：（2026）粤0000民初0000号\n\n原告：甲\n", "（2026）粤0000民初0000号"},
        {"原告（甲）：x\n\n案号：1号\n", "1号"},
        {"## 事实\n\n案号：（2026）粤0000民初0000号\n", std::nullopt},
        {"案号：。\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.markdown);
        EXPECT_EQ(header_left_text(t1, none, read_markdown_blocks(c.markdown)), c.left);
    }
    IdentityContext sample = none;
    sample.sample = true;
    // A sample shows the design's own header text, so an empty document is enough.
    EXPECT_EQ(header_left_text(t1, sample, {}), t1.header.left);
}

}  // namespace
}  // namespace qm::export_design
