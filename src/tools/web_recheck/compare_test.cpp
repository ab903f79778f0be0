/*
 * Pins down which layout differences count as equal and how a change is cut into segments, through
 * the public functions and without any fixture.
 */
#include "tools/web_recheck/compare.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::web_recheck {
namespace {

using Kind = DiffSegment::Kind;

TEST(RecheckCompare, LayoutDifferencesMatch) {
    // The limits sit in the negative rows: 『』 is not folded, 第三人 is no heading, and the tag of 31
    // characters is one over the 30 that are stripped.
    struct Case {
        const char* cached;
        const char* fresh;
        bool match;
    } cases[] = {
        {"第五百八十五条　当事人可以约定", "当事人可以约定", true},
        {"第五百八十五条 【违约金】 当事人可以约定……", "当事人可以约定……", true},
        {"第十条之一 本法所称", "本法所称", true},
        {"第585条当事人可以约定", "当事人可以约定", true},
        {"“合同”", "\"合同\"", true},
        {"『合同』", "\"合同\"", false},
        {"当事人\u200b可以，约定", "当事人可以,约定", true},
        {"第三人可以", "可以", false},
        {"【一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一】正文", "正文", false},
        {"【三十字以内】正文", "正文", true},
    };
    for (const auto& c : cases) EXPECT_EQ(texts_match(c.cached, c.fresh), c.match) << c.cached << " / " << c.fresh;
    EXPECT_EQ(strip_article_heading("第三人可以"), "第三人可以");
}

TEST(RecheckCompare, SegmentsOfAChangedText) {
    EXPECT_EQ(diff_segments("甲乙丙", "甲丁丙"),
              (std::vector<DiffSegment>{{Kind::equal, "甲"}, {Kind::deleted, "乙"}, {Kind::inserted, "丁"}, {Kind::equal, "丙"}}));
    std::string long_text;
    for (int i = 0; i < 100; ++i) long_text += "字";
    // 100 equal characters exceed the clipping size, but a text with no change is one segment and
    // stays whole.
    const auto same = diff_segments(long_text, long_text);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].text, long_text);
    // A long equal head and tail are elided around the change.
    const auto elided = diff_segments(long_text + "甲" + long_text, long_text + "乙" + long_text);
    ASSERT_EQ(elided.size(), 4u);
    // 字 takes three bytes in UTF-8, so 24 characters are 72 bytes.
    EXPECT_EQ(elided[0].text, "…" + long_text.substr(0, 24 * 3));
    EXPECT_EQ(elided[3].text, long_text.substr(0, 24 * 3) + "…");
}

TEST(RecheckCompare, LargeTextsWithoutCommonCharactersAreTwoClippedSegments) {
    std::string a, b;
    // 3500 by 3500 is 12,250,000 pairs, above the 4,000,000 the table allows. The deletion uses
    // 3500 of the 6000 characters, which leaves 2500 for the insertion.
    for (int i = 0; i < 3500; ++i) a += "甲", b += "乙";
    const auto segments = diff_segments(a, b);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].kind, Kind::deleted);
    EXPECT_EQ(segments[0].text, a);
    EXPECT_EQ(segments[1].kind, Kind::inserted);
    EXPECT_EQ(segments[1].text, b.substr(0, 2500 * 3) + "…");
}

}  // namespace
}  // namespace qm::web_recheck
