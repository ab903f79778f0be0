// Content duplicates: the plan from the fingerprints, and the reconcile
// the card lists run over a project's real source views first.
#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fs_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::diligence_projects {
namespace {

using diligence::DuplicateCandidateRow;
using diligence::DuplicateMarkChange;
using diligence::plan_duplicate_marks;
using O = std::optional<std::string>;

// Sixty-four characters, the length of a SHA-256 digest in hex. Only equality between the two
// values matters to the plan.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// The parameters are not in the order of the struct's fields: `locked` and `mark` come last here
// so that cases can omit them, while the initializer puts them before path and fingerprint.
DuplicateCandidateRow row(std::string id, std::string link, std::string path, std::string sha, O mark = std::nullopt,
                          bool locked = false) {
    return {std::move(id), std::move(link), locked, std::move(mark), std::move(path), std::move(sha)};
}

// Flattens a change list to text such as "1=L2;3=L2;", so one string comparison checks ids,
// targets and order together. A cleared mark prints as "(none)".
std::string describe(const std::vector<DuplicateMarkChange>& changes) {
    std::string out;
    for (const auto& c : changes) out += c.index_id + "=" + c.duplicate_of.value_or("(none)") + ";";
    return out;
}

// In the three-copies case the rows arrive as 3, 1, 2. Path "a/x.pdf" sorts first, so row 2 is the
// primary copy, and the others get its link L2, not its card id. A blank fingerprint or link keeps
// a row out of every group. In that case row 4 holds a mark of two spaces and still produces no
// change, because a blank mark counts as none.
TEST(DuplicatePlan, CopiesPointAtTheFirstCopyAndStaleMarksAreCleared) {
    using Rows = std::vector<DuplicateCandidateRow>;
    using Changes = std::vector<DuplicateMarkChange>;
    struct Case {
        const char* name;
        Rows rows;
        // Holds the writes the plan asks for, not the final marks: a row that is already right, or
        // is locked, must not appear. The order counts too, and follows the sorted copies instead
        // of the input rows.
        Changes changes;
    } cases[] = {
        {"nothing to mark", {row("1", "L1", "a.pdf", kSha), row("2", "L2", "b.pdf", kOtherSha)}, {}},
        {"three copies, all at the first by path",
         {row("3", "L3", "c/x.pdf", kSha), row("1", "L1", "b/x.pdf", kSha), row("2", "L2", "a/x.pdf", kSha)},
         {{"1", O("L2")}, {"3", O("L2")}}},
        {"marked already: nothing to write",
         {row("1", "L1", "a.pdf", kSha), row("2", "L2", "b.pdf", kSha, O("L1"))}, {}},
        {"same path: the smaller link stays",
         {row("1", "L9", "a.pdf", kSha), row("2", "L3", "a.pdf", kSha)}, {{"1", O("L3")}}},
        {"no path sorts first", {row("1", "L1", "a.pdf", kSha), row("2", "L2", "", kSha)}, {{"1", O("L2")}}},
        {"white space around the fingerprint",
         {row("1", "L1", "a.pdf", kSha), row("2", "L2", "b.pdf", " " + kSha + "\n")}, {{"2", O("L1")}}},
        {"a primary copy's own mark is cleared",
         {row("1", "L1", "a.pdf", kSha, O("L2")), row("2", "L2", "b.pdf", kSha, O("L1"))},
         {{"1", std::nullopt}}},
        {"no fingerprint or no link: never grouped, stale mark cleared",
         {row("1", "L1", "a.pdf", "", O("L2")), row("2", "  ", "b.pdf", kSha, O("L1")), row("3", "L3", "c.pdf", kSha),
          row("4", "L4", "d.pdf", kOtherSha, O("  "))},
         {{"1", std::nullopt}, {"2", std::nullopt}}},
        {"a locked first copy keeps its mark and the others point at it",
         {row("1", "L1", "a.pdf", kSha, O("L9"), true), row("2", "L2", "b.pdf", kSha)}, {{"2", O("L1")}}},
        {"a dismissed copy stays unmarked, the others stay marked",
         {row("1", "L1", "a.pdf", kSha), row("2", "L2", "b.pdf", kSha, std::nullopt, true),
          row("3", "L3", "c.pdf", kSha, O("L1"))},
         {}},
        {"a copy whose content changed leaves its group",
         {row("1", "L1", "a.pdf", kOtherSha), row("2", "L2", "b.pdf", kSha, O("L1"))}, {{"2", std::nullopt}}},
    };
    // The case name is appended to a failure, since the table shares this one assertion.
    for (const auto& c : cases) EXPECT_EQ(describe(plan_duplicate_marks(c.rows)), describe(c.changes)) << c.name;
}

class DuplicateReconcileTest : public materials::testing::SourceViewFixture {
protected:
    // A material of `bytes` at `path`, read into an active source view, with
    // its rule-based card; answers the card's id and its link.
    std::pair<std::string, std::string> add_card(const std::string& path, const std::string& bytes) {
        Material m = add_material(path, bytes);
        std::filesystem::create_directories(files.path() / "views");
        // A random name keeps two materials with the same bytes in separate files on disk.
        const auto on_disk = files.path() / core::new_uuid_v4();
        // A fatal ASSERT would not compile here, because GoogleTest allows it only in functions
        // returning void.
        EXPECT_TRUE(core::atomic_replace_file(on_disk, bytes));
        activate_read_direct_view(files.path() / "views", m, on_disk, "正文 " + path);
        // Must follow the activation, which gives the link the source view that the card row
        // refers to.
        const std::string view = text("SELECT id FROM source_views WHERE document_link_id = '" + m.link_id + "'");
        const std::string id = core::new_uuid_v4();
        // `duplicate_of` and `user_locked` are left to the schema's defaults; tests that need a
        // mark or a lock set it with their own UPDATE.
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" +
             case_id + "', '" + m.link_id + "', '" + view + "', 1, '摘要', 'ok', '" + kT + "', '" + kT + "')");
        return {id, m.link_id};
    }
    // NULL reads as "-", so an expected "-" means the mark is really cleared, not stored as an
    // empty string.
    std::string mark(const std::string& id) {
        return text("SELECT coalesce(duplicate_of, '-') FROM diligence_material_index WHERE id = '" + id + "'");
    }
    // Lets a test see whether a reconcile rewrote the row.
    std::string stamp(const std::string& id) {
        return text("SELECT updated_at FROM diligence_material_index WHERE id = '" + id + "'");
    }

    qm::testing::TempDir files;
};

TEST_F(DuplicateReconcileTest, TheFacetCountMarksCopiesOnceAndTheLawyersDismissalHolds) {
    // b.pdf is added before a.pdf, so the expected primary copy shows that path order decides, not
    // insertion order.
    const auto [second, second_link] = add_card("合同/b.pdf", "同一份合同");
    const auto [first, first_link] = add_card("合同/a.pdf", "同一份合同");
    const auto [third, third_link] = add_card("附件/c.pdf", "同一份合同");
    const auto [other, other_link] = add_card("其他/d.pdf", "另一份");
    exec("UPDATE diligence_material_index SET duplicate_of = '" + first_link + "' WHERE id = '" + other + "'");

    // No reconcile is called by hand: the facet read has to set the marks itself. The stale mark
    // on `other` must go as well, or the count would be 3 instead of 2.
    auto facets = count_diligence_index_card_facets(database(), space, case_id);
    ASSERT_TRUE(facets);
    EXPECT_EQ((*facets)["duplicateCount"], 2);
    EXPECT_EQ(mark(first), "-");
    EXPECT_EQ(mark(second), first_link);
    EXPECT_EQ(mark(third), first_link);
    EXPECT_EQ(mark(other), "-");

    // Nothing differs: nothing is written.
    const std::string at = stamp(second);
    // Every mark is already right, so the plan is empty and `updated_at` must stay as it was.
    ASSERT_TRUE(diligence::reconcile_diligence_content_duplicates(pool(), space, case_id));
    EXPECT_EQ(stamp(second), at);

    // The lawyer dismisses one copy's mark; the other copy stays marked.
    exec("UPDATE diligence_material_index SET duplicate_of = NULL, user_locked = 1 WHERE id = '" + third + "'");
    IndexCardFilterInput duplicates;
    duplicates.duplicate_only = true;
    // This call reconciles again. The third card still has the same bytes, but its lock must keep
    // the mark from coming back.
    auto listed = list_diligence_index_cards(database(), space, case_id, 1, 50, duplicates);
    ASSERT_TRUE(listed);
    EXPECT_EQ(mark(third), "-");
    EXPECT_EQ(mark(second), first_link);
    // The primary copy and its one marked copy.
    EXPECT_EQ((*listed)["total"], 2);
}

// The marks are brought up to date before the input is judged: a refused
// page still leaves the copies marked.
TEST_F(DuplicateReconcileTest, TheListsReconcileBeforeTheyJudgeTheirInput) {
    const auto [first, first_link] = add_card("合同/a.pdf", "同一份合同");
    const auto [second, second_link] = add_card("合同/b.pdf", "同一份合同");
    // Page 0 is the invalid input, yet the mark is expected straight after the refusal.
    EXPECT_EQ(list_diligence_index_cards(database(), space, case_id, 0, 50, {}).error(), DiligenceError::invalid_input);
    EXPECT_EQ(mark(second), first_link);
    // Removes the mark again, so that the next check can pass only if the locate call restores it.
    exec("UPDATE diligence_material_index SET duplicate_of = NULL WHERE id = '" + second + "'");
    EXPECT_EQ(locate_diligence_index_card(database(), space, case_id, first_link, 0, {}).error(),
              DiligenceError::invalid_input);
    EXPECT_EQ(mark(second), first_link);
    EXPECT_EQ(mark(first), "-");
}

// Blank means nothing left after every Unicode white space is trimmed, in
// the filters, the facets and the card alike.
TEST_F(DuplicateReconcileTest, BlankTextsAreBlankByEveryWhiteSpace) {
    // The two contents differ, so no real duplicate can enter the counts below.
    const auto [spaced, spaced_link] = add_card("a.pdf", "一");
    const auto [named, named_link] = add_card("b.pdf", "二");
    exec("UPDATE diligence_material_index SET subject = char(8195, 8232), duplicate_of = char(160, 8195), "
         "enrichment_error = char(9, 9) WHERE id = '" + spaced + "'");
    exec("UPDATE diligence_material_index SET subject = '甲公司' WHERE id = '" + named + "'");
    IndexCardFilterInput no_subject;
    // A blank subject filter asks for the cards without a subject; it does not mean "no filter".
    no_subject.subject = " ";
    auto listed = list_diligence_index_cards(database(), space, case_id, 1, 50, no_subject);
    ASSERT_TRUE(listed);
    // SQLite's plain trim() strips only ordinary spaces and would keep this card's em space and
    // line separator, giving 0 here.
    ASSERT_EQ((*listed)["total"], 1);
    EXPECT_EQ((*listed)["items"][0]["indexId"], spaced);
    EXPECT_TRUE((*listed)["items"][0]["enrichmentError"].is_null());
    IndexCardFilterInput duplicates;
    duplicates.duplicate_only = true;
    // The mark set above is white space only, so neither the filter nor the facet may take the
    // card for a copy.
    EXPECT_EQ((*list_diligence_index_cards(database(), space, case_id, 1, 50, duplicates))["total"], 0);
    EXPECT_EQ((*count_diligence_index_card_facets(database(), space, case_id))["duplicateCount"], 0);
}

}  // namespace
}  // namespace qm::diligence_projects
