/*
 * Pins down how previous and current files are paired, using small hand-made observations that
 * differ only in reference, path, identity and hash. The current side gets a source_ref of its own
 * in each case, so a test can tell an inherited reference from a fresh one. The cases go from
 * plain matches to shared identities, where the observation lists matter as much as the change
 * lists.
 */
#include "case/materials/material_changes.h"

#include <gtest/gtest.h>

namespace qm::materials {
namespace {

// Sets the identity in both places where the matching code writes it. `path` is copied, not moved,
// since file_name is cut from it afterwards; with no slash, rfind gives npos, npos + 1 wraps to 0
// and the whole path is the name.
MaterialFileObservation obs(std::string ref, std::string path, std::string identity, std::string sha) {
    MaterialFileObservation o;
    o.source_ref = std::move(ref);
    o.relative_path = path;
    o.file_name = path.substr(path.rfind('/') + 1);
    o.file_identity = identity;
    o.content.file_identity = identity;
    o.content.source_sha256 = std::move(sha);
    return o;
}

PreviousInventoryRevision prev_of(std::vector<MaterialFileObservation> v) { return {std::move(v), 1}; }

TEST(MaterialChanges, EmptyInputsGiveNothing) {
    auto cs = compute_material_change_set({}, {});
    EXPECT_TRUE(cs.added.empty() && cs.modified.empty() && cs.moved.empty() && cs.missing.empty() &&
                cs.ambiguous.empty() && cs.revision_observations.empty() && cs.current_after_matching.empty());
}

// Both rounds give a move, because path and identity decide the pairing; the hash only sets
// content_changed.
TEST(MaterialChanges, RenameAndEditOfOneFileIsAMove) {
    for (bool edited : {false, true}) {
        auto cs = compute_material_change_set(prev_of({obs("source:old", "a/x.pdf", "id1", "s1")}),
                                              {obs("source:new", "b/y.pdf", "id1", edited ? "s2" : "s1")});
        ASSERT_EQ(cs.moved.size(), 1u);
        EXPECT_EQ(cs.moved[0].content_changed, edited);
        EXPECT_EQ(cs.moved[0].previous_relative_path, "a/x.pdf");
        EXPECT_EQ(cs.moved[0].source_ref, "source:old");
        ASSERT_EQ(cs.current_after_matching.size(), 1u);
        EXPECT_EQ(cs.current_after_matching[0].source_ref, "source:old");
        EXPECT_TRUE(cs.added.empty() && cs.missing.empty());
    }
}

// Path and identity agree, so the path pass settles it and the entry has the old reference with
// the old hash.
TEST(MaterialChanges, EditInPlaceIsModified) {
    auto cs = compute_material_change_set(prev_of({obs("source:a", "x.pdf", "id1", "s1")}),
                                          {obs("source:b", "x.pdf", "id1", "s2")});
    ASSERT_EQ(cs.modified.size(), 1u);
    EXPECT_EQ(cs.modified[0].previous_sha256, "s1");
    EXPECT_EQ(cs.modified[0].source_ref, "source:a");
}

// The path alone does not match two files: either the identity or the hash has to agree as well.
TEST(MaterialChanges, ReplacedFileAtSamePath) {
    // Another identity and other content: a deletion and an addition.
    auto cs = compute_material_change_set(prev_of({obs("source:a", "x.pdf", "id1", "s1")}),
                                          {obs("source:b", "x.pdf", "id2", "s2")});
    ASSERT_EQ(cs.missing.size(), 1u);
    ASSERT_EQ(cs.added.size(), 1u);
    EXPECT_EQ(cs.added[0].source_ref, "source:b");
    // An identical copy over it keeps the reference and records nothing.
    cs = compute_material_change_set(prev_of({obs("source:a", "x.pdf", "id1", "s1")}),
                                     {obs("source:b", "x.pdf", "id2", "s1")});
    EXPECT_TRUE(cs.added.empty() && cs.missing.empty() && cs.modified.empty());
    EXPECT_EQ(cs.current_after_matching[0].source_ref, "source:a");
    // Only the reference is inherited for a copy; the new identity stays, so the next scan
    // compares against id2.
    EXPECT_EQ(cs.current_after_matching[0].file_identity, "id2");
}

// One previous file against two current ones: neither l1.pdf nor l2.pdf enters the revision, and
// the old observation at x.pdf stands in for both.
TEST(MaterialChanges, SharedIdentityIsAmbiguousAndKeepsThePreviousObservation) {
    auto cs = compute_material_change_set(prev_of({obs("source:a", "x.pdf", "id1", "s1")}),
                                          {obs("source:b", "l1.pdf", "id1", "s1"), obs("source:c", "l2.pdf", "id1", "s1")});
    ASSERT_EQ(cs.ambiguous.size(), 1u);
    EXPECT_EQ(cs.ambiguous[0].current_relative_paths, (std::vector<std::string>{"l1.pdf", "l2.pdf"}));
    EXPECT_TRUE(cs.added.empty() && cs.missing.empty());
    ASSERT_EQ(cs.revision_observations.size(), 1u);
    EXPECT_EQ(cs.revision_observations[0].source_ref, "source:a");
}

// Equal hashes count only at the same path; here path and identity both differ, so s1 on both
// sides pairs nothing.
TEST(MaterialChanges, ContentAloneNeverMatchesAcrossPaths) {
    auto cs = compute_material_change_set(prev_of({obs("source:a", "x.pdf", "id1", "s1")}),
                                          {obs("source:b", "y.pdf", "id2", "s1")});
    EXPECT_EQ(cs.missing.size(), 1u);
    EXPECT_EQ(cs.added.size(), 1u);
}

// The path pass rejects x.pdf because id9 and s9 both differ, which leaves the old file to be
// found ambiguous through id1. The revision then holds two observations at x.pdf.
TEST(MaterialChanges, AmbiguousPreviousAndNewFileAtItsPath) {
    auto cs = compute_material_change_set(
        prev_of({obs("source:a", "x.pdf", "id1", "s1")}),
        {obs("source:n", "x.pdf", "id9", "s9"), obs("source:b", "l1.pdf", "id1", "s1"), obs("source:c", "l2.pdf", "id1", "s1")});
    ASSERT_EQ(cs.added.size(), 1u);
    EXPECT_EQ(cs.added[0].relative_path, "x.pdf");
    std::vector<std::string> refs_at_x;
    for (const auto& o : cs.revision_observations)
        if (o.relative_path == "x.pdf") refs_at_x.push_back(o.source_ref);
    // The order is part of the check: the current file comes first, the kept previous one second.
    EXPECT_EQ(refs_at_x, (std::vector<std::string>{"source:n", "source:a"}));
}

}  // namespace
}  // namespace qm::materials
