/*
 * Exercises anchor rules at two levels. The first test calls the validator directly with one
 * altered field per case, while the fixture tests send patches through commit and check the
 * resulting messages, table rows and stale flags. The fixture supplies the document, the anchors
 * and the database that those commits work on.
 */
#include <gtest/gtest.h>

#include "case/case_domain/gateway_test_support.h"

namespace qm::case_domain {
namespace {

using testing::GatewayFixture;

class EvidenceTest : public GatewayFixture {
protected:
    // Wraps the anchors in a patch with a single fact, so the anchors are the only part that
    // differs between the calls in a test.
    DomainResult<DomainCommitOutcome> commit_with(std::vector<EvidenceAnchor> anchors) {
        return commit(patch({fact(uid("f"), "case.cause", "x")}, ChangeOrigin::formal_document,
                            AuthorityGrant::System, std::move(anchors)));
    }
};

TEST(EvidenceAnchorValidation, ChecksRunInOrder) {
    EvidenceAnchor base;
    base.id = "a1";
    base.document_id = "d";
    base.matched_fragment = "片段";
    base.extractor_id = "x";
    base.page_number = 1;
    base.source_view_revision = 1;
    // Serves two purposes: it shows that {0, 0} is a valid character range, and it lets the
    // line-range cases fail on their own rule instead of on a missing range.
    base.character_range = AnchorRange{0, 0};
    struct Case {
        std::function<void(EvidenceAnchor&)> edit;
        std::string text;  // empty: valid
    };
    // Each edit breaks a single rule on a fresh copy of the base, so the expected text identifies
    // the check that fired. Resetting the character range is enough to trigger the missing-range
    // rule because the base has no line range.
    const std::vector<Case> cases = {
        {[](EvidenceAnchor&) {}, ""},
        {[](EvidenceAnchor& a) { a.document_id = " "; }, "anchor id 与 document_id 不能为空"},
        {[](EvidenceAnchor& a) { a.source_view_revision = 0; }, "CurrentSourceView revision 必须大于等于 1"},
        {[](EvidenceAnchor& a) { a.page_number = 0; }, "页码必须存在且从 1 开始"},
        {[](EvidenceAnchor& a) { a.page_number.reset(); }, "页码必须存在且从 1 开始"},
        {[](EvidenceAnchor& a) { a.line_range = AnchorRange{0, 3}; }, "行号/字符区间无效"},
        {[](EvidenceAnchor& a) { a.line_range = AnchorRange{4, 3}; }, "行号/字符区间无效"},
        {[](EvidenceAnchor& a) { a.character_range.reset(); }, "必须至少提供行号区间或字符区间"},
        {[](EvidenceAnchor& a) { a.character_range = AnchorRange{5, 4}; }, "行号/字符区间无效"},
        {[](EvidenceAnchor& a) { a.matched_fragment = "  "; }, "命中原文片段不能为空"},
        {[](EvidenceAnchor& a) { a.extractor_id = ""; }, "提取者 id 不能为空"},
    };
    for (const auto& c : cases) {
        auto a = base;
        c.edit(a);
        auto r = validate_evidence_anchor(a);
        if (c.text.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r) << c.text;
            // The validator's own text includes the anchor id. The messages expected from commit
            // in the tests below mostly do not, so the two forms are not interchangeable.
            EXPECT_EQ(r.error().text(), "EvidenceAnchor a1 无效：" + c.text);
        }
    }
}

TEST_F(EvidenceTest, DocumentCheckAgainstTheCase) {
    const auto doc = add_document();
    auto dup = anchor(doc, "dup");
    // Both copies are valid on their own; only the repeated id within one patch is at fault.
    EXPECT_EQ(commit_with({dup, dup}).error().text(), "EvidenceAnchor 无效：同一 patch 内 anchor id 重复");
    auto foreign = anchor(doc);
    foreign.document_id = "never-linked";
    EXPECT_EQ(commit_with({foreign}).error().text(), "EvidenceAnchor " + foreign.id + " 跨 CaseFile");
    auto hash = anchor(doc);
    // The string has the length of a hexadecimal SHA-256 but not the document's value. The
    // revision is left untouched, so the message must come from the hash comparison.
    hash.extracted_text_sha256 = std::string(64, 'f');
    EXPECT_EQ(commit_with({hash}).error().text(), "EvidenceAnchor 无效：ContentIdentity 与 Document 当前记录不一致");
    auto unregistered = anchor(doc);
    // The hashes still match the document here, which takes the check past the content comparison
    // to the lookup of the registered revision.
    unregistered.source_view_revision = 9;
    EXPECT_EQ(commit_with({unregistered}).error().text(),
              "EvidenceAnchor 无效：CurrentSourceView revision 未登记或与 ContentIdentity 不一致");
    // None of the four refused commits may have moved the revision.
    EXPECT_EQ(revision(), 1);
}

TEST_F(EvidenceTest, SameAnchorAgainAddsALinkAndADifferentPlaceIsRefused) {
    const auto doc = add_document();
    auto a = anchor(doc);
    // The surrounding spaces test that trimming applies to the comparison as well as to storage;
    // otherwise the second commit would be refused as a different place.
    a.extractor_id = " run-1 ";
    ASSERT_TRUE(commit_with({a}));
    ASSERT_TRUE(commit_with({a}));
    EXPECT_EQ(scalar("SELECT count(*) FROM evidence_anchors WHERE id = '" + a.id + "'"), 1);
    // Two commits share one anchor row but leave two link rows, one for each operation.
    EXPECT_EQ(scalar("SELECT count(*) FROM domain_operation_evidence WHERE evidence_anchor_id = '" + a.id + "'"), 2);
    EXPECT_EQ(text("SELECT extractor_id FROM evidence_anchors WHERE id = '" + a.id + "'"), "run-1");
    auto moved = a;
    // The id stays the same while the page changes, so the insert is skipped and the comparison
    // with the stored row must fail.
    moved.page_number = 2;
    EXPECT_EQ(commit_with({moved}).error().text(), "EvidenceAnchor 无效：anchor id 已绑定到不同的原文位置");
}

TEST_F(EvidenceTest, StalenessAtCommitAndOnRead) {
    const auto doc = add_document();
    // A newer revision with the same content: an anchor on revision 1 is stale.
    exec("INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
         "source_sha256, extracted_text_sha256, activated_at) SELECT data_space_id, case_file_id, document_id, 2, "
         "source_sha256, extracted_text_sha256, activated_at FROM source_view_revisions WHERE document_id = '" + doc +
         "'");
    const auto f = uid("f");
    auto out = commit(patch({fact(f, "case.cause", "x")}, ChangeOrigin::ai, AuthorityGrant::AiConfirmed,
                            {anchor(doc)}));
    ASSERT_TRUE(out) << out.error().text();
    // Revision 1 is still registered with matching hashes, so the commit succeeds, but the newest
    // revision is 2 and the anchor is flagged.
    EXPECT_TRUE(out->evidence.at(0).stale_source_at_commit);
    auto conn = database().acquire();
    auto read = load_fact_evidence_anchors(**conn, space, case_id, f);
    ASSERT_TRUE(read);
    // Stale on two grounds: the flag saved at commit, and the newest revision still being 2 when
    // the row is read.
    EXPECT_TRUE(read->at(0).stale);
    // The fixture's line range must survive the trip through two nullable integer columns
    // unchanged.
    EXPECT_EQ(read->at(0).anchor.line_range, (AnchorRange{1, 2}));
}

}  // namespace
}  // namespace qm::case_domain
