/*
 * Renders both review prompts from the real stored templates and looks for exact fragments in the
 * output. Some expected fragments come from the C++ code and others, such as the field lead-ins,
 * from the template texts, so rewording either side needs a change here. The cases cover each
 * role, absent and blank optional inputs, a linked case, and a cut document with and without its
 * text.
 */
#include "models/promptvault/adversarial_review.h"

#include <gtest/gtest.h>

#include <string>

#include "models/promptvault/promptvault.h"

namespace qm::promptvault {
namespace {

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// Leaves background unset, so tests that need one add it themselves.
AdversarialReviewRequest request(ReviewerRole role) {
    AdversarialReviewRequest r;
    r.goal = "找出起诉状的漏洞";
    r.stance = "原告代理人";
    r.role = role;
    return r;
}

TEST(AdversarialReview, EachRoleFillsItsLabelAndSection) {
    struct Case {
        ReviewerRole role;
        const char* label;
        const char* section_id;
    };
    for (const auto& c : {Case{ReviewerRole::opposing_counsel, "对方律师",
                               "independent_pi/adversarial_review_role_opposing_counsel"},
                          Case{ReviewerRole::judge, "法官", "independent_pi/adversarial_review_role_judge"},
                          Case{ReviewerRole::strict_reviewer, "严格复核",
                               "independent_pi/adversarial_review_role_strict_reviewer"}}) {
        EXPECT_EQ(reviewer_role_label(c.role), c.label);
        const std::string system = render_adversarial_review_system_prompt(c.role);
        // The stored section must appear whole and unchanged in the system prompt.
        EXPECT_TRUE(contains(system, prompt_by_id(c.section_id))) << c.label;
        // Only the chosen role's section is in it.
        for (const char* other : {"independent_pi/adversarial_review_role_opposing_counsel",
                                  "independent_pi/adversarial_review_role_judge",
                                  "independent_pi/adversarial_review_role_strict_reviewer"}) {
            // Comparing through string_view compares the characters; two const char* operands
            // would compare addresses.
            if (std::string_view(other) != c.section_id) {
                EXPECT_FALSE(contains(system, prompt_by_id(other))) << c.label << " carries " << other;
            }
        }
        // Only name and text are given, so the document counts as uncut and char_count stays 0.
        const std::string brief = render_adversarial_review_brief(request(c.role), std::nullopt, {"起诉状.docx", "正文"});
        EXPECT_TRUE(contains(brief, std::string("审查角色：") + c.label)) << brief;
    }
}

TEST(AdversarialReview, NoCaseAndNoBackground) {
    const std::string brief =
        render_adversarial_review_brief(request(ReviewerRole::judge), std::nullopt, {"起诉状.docx", "第一段正文"});
    EXPECT_TRUE(contains(brief, "没有关联案件；请只依据下面给出的内容审查，案件材料读不到时在依据一栏标「材料未见」。"));
    // The tool name belongs to the linked-case sentence, so finding it here would send the
    // reviewer to a case that was not given.
    EXPECT_FALSE(contains(brief, "get_case_brief"));
    EXPECT_TRUE(contains(brief, "背景说明：（未提供）"));
    EXPECT_TRUE(contains(brief, "审查目标：找出起诉状的漏洞"));
    EXPECT_TRUE(contains(brief, "文书作者的立场：原告代理人"));
    EXPECT_TRUE(contains(brief, "待审文书：起诉状.docx"));
    EXPECT_TRUE(contains(brief, "第一段正文"));
    EXPECT_FALSE(contains(brief, "（注意：文书较长"));

    // A blank background or case id is as good as none.
    auto r = request(ReviewerRole::judge);
    // Two ASCII blanks and one ideographic space: the trim has to know Unicode whitespace to see
    // this as blank.
    r.background = "  \u3000";
    const std::string blank = render_adversarial_review_brief(r, "   ", {"a", "b"});
    EXPECT_TRUE(contains(blank, "背景说明：（未提供）"));
    EXPECT_TRUE(contains(blank, "没有关联案件"));
}

TEST(AdversarialReview, WithCaseAndBackground) {
    auto r = request(ReviewerRole::opposing_counsel);
    r.background = "对方已提交反诉";
    const std::string brief = render_adversarial_review_brief(r, "case-42", {"答辩状", "正文"});
    EXPECT_TRUE(contains(brief,
                         "案件编号（案件工具的 case_id）：case-42。请先调用 get_case_brief 了解案件概况，再按需读材料。"));
    EXPECT_TRUE(contains(brief, "背景说明：对方已提交反诉"));
}

TEST(AdversarialReview, CutDocumentInBothBriefs) {
    // If values were scanned, the braces here would be taken for a placeholder without a value and
    // rendering would throw.
    const std::string text = "甲乙丙丁{不是占位符}";  // values are never scanned for braces
    const auto r = request(ReviewerRole::strict_reviewer);
    const std::string note =
        "（注意：文书较长，下面只给出前 30000 字，其余部分没有提供；审查范围仅限已给出的部分。）\n";

    // The 13 is arbitrary: with text present it is not shown, and the note speaks of 30000 because
    // it uses the limit.
    const std::string sent = render_adversarial_review_brief(r, std::nullopt, {"长文书", text, true, 13});
    EXPECT_TRUE(contains(sent, note));
    EXPECT_TRUE(contains(sent, text));

    // Same document without its text: the truncation note stays, the 13 now appears in the length
    // sentence, and the text itself must not.
    const std::string recorded = render_adversarial_review_brief(r, std::nullopt, {"长文书", std::nullopt, true, 13});
    EXPECT_TRUE(contains(recorded, note));
    EXPECT_TRUE(contains(recorded, "（待审文书正文共 13 字，已原样发给审查方，此处不重复）"));
    EXPECT_FALSE(contains(recorded, text));
}

}  // namespace
}  // namespace qm::promptvault
