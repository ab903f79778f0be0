/*
 * Runs the two row loaders against a database whose source views are created by preparing and
 * committing candidates, not by inserting view rows. The fixture's helper writes the material's
 * file, prepares a candidate from it and commits the activation. Each test then takes a connection
 * and checks which revisions come back and with what values.
 */
#include "case/materials/material_read_records.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "case/materials/source_view_activation.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {

class MaterialReadRecords : public testing::SourceViewFixture {
protected:
    db::testing::TempDir files;

    // Repeated calls for one material build up its revisions: the tests expect the second call to
    // produce revision 2. The tests pass the same bytes they gave `add_material`, since
    // `content_version` takes its digest from `m`, not from the file written here.
    SourceView activate(const Material& m, const std::string& bytes, const std::string& text,
                        std::optional<SourceViewEditOrigin> origin = {}) {
        EXPECT_TRUE(core::atomic_replace_file(files.path() / m.link_id, bytes));
        CandidateInput in;
        in.text = text;
        in.source_views_dir = files.path() / "views";
        in.quality_state = "verified";
        in.data_space_id = space;
        in.content_version = {m.document_id, m.link_id, m.version_id, m.source_sha256};
        in.binding = {root_id, m.observation_id, std::nullopt, "material_observation:" + m.observation_id, m.relative_path};
        in.extraction_backend = "read_direct";
        in.material_path = files.path() / m.link_id;
        auto c = prepare_source_view_candidate(std::move(in));
        EXPECT_TRUE(c);
        auto v = commit_source_view_activation(std::move(*db::begin_immediate_transaction(pool())), std::move(*c),
                                               std::move(origin));
        EXPECT_TRUE(v) << v.error().text();
        return *v;
    }
};

// Three activations must leave two rows: the second one for `a` takes over from its first, so `a`
// shows revision 2.
TEST_F(MaterialReadRecords, CaseMaterialRowsOfActiveViews) {
    auto a = add_material("b/甲.pdf", "a-bytes");
    auto b = add_material("a/乙.pdf", "b-bytes");
    activate(a, "a-bytes", "甲的正文");
    auto second = activate(a, "a-bytes", "甲的正文 v2", SourceViewEditOrigin{"ai_visual", std::nullopt, "p/m"});
    activate(b, "b-bytes", "乙的正文");
    // Only `a` gets a metadata row, so the other material must show metadata revision 0 and no
    // display name.
    exec("INSERT INTO case_material_metadata (data_space_id, case_file_id, document_link_id, display_name, category, "
         "revision, created_at, updated_at) VALUES ('" + space + "', '" + case_id + "', '" + a.link_id +
         "', '借条', '证据材料', 3, '" + kT + "', '" + kT + "')");
    auto conn = database().acquire();
    auto rows = load_case_material_rows(conn.value().get(), space, root_id, case_id, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);  // only active views
    // Rows are picked by link id, so the checks hold whichever material comes first.
    const auto& first = (*rows)[0].document_link_id == a.link_id ? (*rows)[0] : (*rows)[1];
    EXPECT_EQ(first.source_view_id, second.id);
    EXPECT_EQ(first.source_view_revision, 2);
    EXPECT_EQ(first.display_name, "借条");
    EXPECT_EQ(first.metadata_revision, 3);
    EXPECT_EQ(first.has_visual_annotation, 1);
    EXPECT_EQ(first.has_ocr_provenance, 0);
    EXPECT_FALSE(first.processing_state);
    const auto& other = (*rows)[0].document_link_id == a.link_id ? (*rows)[1] : (*rows)[0];
    EXPECT_EQ(other.metadata_revision, 0);
    EXPECT_FALSE(other.display_name);
    EXPECT_EQ(other.has_derived_text, 1);
}

// Both revisions must come back, older first, although the second activation replaced the first as
// the active view.
TEST_F(MaterialReadRecords, SourceDocumentsListEveryRevisionInAnyState) {
    auto a = add_material("卷/丙.pdf", "c-bytes");
    activate(a, "c-bytes", "v1");
    activate(a, "c-bytes", "v2");
    auto conn = database().acquire();
    auto rows = load_case_source_documents(conn.value().get(), space, case_id);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].source_view_revision, 1);
    EXPECT_EQ((*rows)[1].source_view_revision, 2);
    EXPECT_EQ((*rows)[0].display_name, "卷/丙.pdf");
    EXPECT_TRUE((*rows)[1].extracted_at);
}

}  // namespace
}  // namespace qm::materials
