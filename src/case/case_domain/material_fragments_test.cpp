/*
 * Checks fragment search, fragment comparison and anchor building on materials made in memory,
 * with no database or reader involved. The material helper builds the whole text out of the page
 * texts, which is what lets locate_fragment place a page inside it; the last test breaks that link
 * on purpose.
 */
#include <gtest/gtest.h>

#include "case/case_domain/material_fragments.h"

namespace qm::case_domain {
namespace {

// The pages are joined with the separator so that each stands unchanged in full_text. The default
// of two line breaks counts in the expected ranges: it adds two characters and two lines before
// the next page. The hashes stay empty, as the functions tested do not check them.
RecognisedMaterial material(std::string path, std::vector<RecognisedPage> pages, std::string separator = "\n\n") {
    RecognisedMaterial m;
    m.document_id = "doc-" + path;
    m.relative_path = std::move(path);
    m.source_view_revision = 3;
    for (size_t i = 0; i < pages.size(); ++i) m.full_text += (i ? separator : "") + pages[i].text;
    m.pages = std::move(pages);
    return m;
}

TEST(MaterialFragments, FindsTheFragmentWhereItStands) {
    const std::vector<RecognisedMaterial> materials = {
        material("a.pdf", {{1, "民事起诉状"}, {2, "案号（2026）京 0105 民初 12 号\n此致"}}),
        material("b.pdf", {{1, "北京市朝阳区\n人民法院"}}),
        material("c.pdf", {{1, "执行〔2025〕京0105执3号"}}),
    };
    struct Case {
        std::string needle;
        std::optional<std::string> path;
        uint32_t page;
        std::string fragment, value;
        AnchorRange lines, characters;
    };
    const std::vector<Case> cases = {
        {"民事起诉状", "a.pdf", 1, "民事起诉状", "民事起诉状", {1, 1}, {0, 5}},
        // Letter-spaced in the text, typed without spaces: the text's own form is kept.
        {"（2026）京0105民初12号", "a.pdf", 2, "（2026）京 0105 民初 12 号", "（2026）京0105民初12号", {3, 3}, {9, 29}},
        // Half-width brackets as a model or a scan writes them find the court's full-width ones.
        {"(2026)京0105民初12号", "a.pdf", 2, "（2026）京 0105 民初 12 号", "（2026）京0105民初12号", {3, 3}, {9, 29}},
        {"（２０２５）京0105执3号", "c.pdf", 1, "〔2025〕京0105执3号", "〔2025〕京0105执3号", {1, 1}, {2, 16}},
        {"[2025]京0105执3号", "c.pdf", 1, "〔2025〕京0105执3号", "〔2025〕京0105执3号", {1, 1}, {2, 16}},
        // Across a line break, ranges in the whole text.
        {"朝阳区人民法院", "b.pdf", 1, "朝阳区\n人民法院", "朝阳区人民法院", {1, 2}, {3, 11}},
        {" 此致 ", "a.pdf", 2, "此致", "此致", {4, 4}, {30, 32}},
        {"上海市", std::nullopt, 0, "", "", {}, {}},
        {"（2026）京0105民初13号", std::nullopt, 0, "", "", {}, {}},
        {"   ", std::nullopt, 0, "", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle);
        const auto found = locate_fragment(materials, c.needle);
        ASSERT_EQ(found.has_value(), c.path.has_value());
        // The cases without a path end here, so their page, text and range values are placeholders
        // that are not compared.
        if (!found) continue;
        EXPECT_EQ(found->material->relative_path, *c.path);
        EXPECT_EQ(found->page, c.page);
        EXPECT_EQ(found->fragment, c.fragment);
        EXPECT_EQ(found->value, c.value);
        EXPECT_EQ(found->lines, c.lines);
        EXPECT_EQ(found->characters, c.characters);
        const auto a = anchor_of_fragment(*found, "extractor", EvidenceExtractorKind::tool, Timestamp{});
        EXPECT_EQ(a.document_id, found->material->document_id);
        EXPECT_EQ(a.source_view_revision, 3);
        EXPECT_EQ(a.page_number, c.page);
        EXPECT_EQ(a.matched_fragment, c.fragment);
    }
}

TEST(MaterialFragments, SameFragmentAcrossWidthsAndSpacing) {
    struct Case {
        std::string a, b;
        bool same;
    };
    // The fourth pair differs just by a missing last character, which guards the length comparison
    // and not only the characters.
    const std::vector<Case> cases = {
        {"(2026)京0105民初12号", "（2026）京 0105 民初 12 号", true},
        {"〔2026〕京0105民初12号", "【2026】京0105民初12号", true},
        {"（2026）京0105民初12号", "（2026）京0105民初13号", false},
        {"（2026）京0105民初12号", "（2026）京0105民初12", false},
        {"北京市朝阳区人民法院", "北京市 朝阳区人民法院", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(same_fragment(c.a, c.b), c.same);
    }
}

TEST(MaterialFragments, APageMissingFromItsWholeTextIsPassedOver) {
    auto broken = material("a.pdf", {{1, "案号（2026）京0105民初12号"}});
    // The needle still stands in the page text of a.pdf, but that page can no longer be placed in
    // the whole text. The search has to go on to b.pdf instead of giving up or returning ranges it
    // cannot count.
    broken.full_text = "别的内容";
    const std::vector<RecognisedMaterial> materials = {broken, material("b.pdf", {{4, "又见（2026）京0105民初12号"}})};
    const auto found = locate_fragment(materials, "（2026）京0105民初12号");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->material->relative_path, "b.pdf");
    EXPECT_EQ(found->page, 4u);
}

}  // namespace
}  // namespace qm::case_domain
