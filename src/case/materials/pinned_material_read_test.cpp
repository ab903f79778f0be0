/*
 * Checks the pinned read twice over: directly, where a mismatch gives no rows, and through
 * load_current_inventory_materials, where the same mismatch refuses the whole load. The fixture
 * writes views, bindings and content versions with plain SQL, so a test can build states that
 * break one link of the join. Tests that go through the loader first seal a scan of generation 1,
 * which is also the generation that query asks for by default.
 */
#include "case/materials/pinned_material_read.h"

#include <gtest/gtest.h>

#include "case/materials/current_inventory.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {

class PinnedMaterialRead : public testing::SourceViewFixture {
protected:
    // A view of `m` bound to the case's root through its observation.
    FrozenSourceViewIdentity view_of(const Material& m, int64_t revision, const std::string& state = "candidate",
                                     std::optional<std::string> version_id = std::nullopt) {
        // The state drives two more columns: "active" gives quality "verified" and an activation
        // time, while any other state gives "pending" and NULL. So view_of(m, 2) stores a pending
        // candidate of revision 2 on the material's own content version.
        const std::string id = core::new_uuid_v4();
        const std::string version = version_id.value_or(m.version_id);
        const bool active = state == "active";
        // The binding goes in with the view because the pinned query joins on it: a view without a
        // binding to the root would never be found. Values are pasted into the SQL text, so a path
        // given to add_material must not hold a single quote.
        exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at) VALUES ('" + id + "', '" + space + "', '" +
             m.link_id + "', '" + version + "', '" + state + "', 'views/" + id + ".md', '" +
             (active ? "verified" : "pending") + "', " + std::to_string(revision) + ", '" + kT + "', " +
             (active ? "'" + std::string(kT) + "'" : "NULL") + ");"
             "INSERT INTO source_view_source_bindings (source_view_id, data_space_id, material_root_id, "
             "material_observation_id, source_ref, relative_path, created_at) VALUES ('" + id + "', '" + space +
             "', '" + root_id + "', '" + m.observation_id + "', 'material_observation:" + m.observation_id + "', '" +
             m.relative_path + "', '" + kT + "')");
        // The order is view id, content version id, revision, the three values the pinned query
        // binds as ?2, ?4 and ?3.
        return {id, version, revision};
    }

    // Another content version of the link, of other bytes than its document's.
    std::string other_version(const Material& m, const std::string& verification) {
        // The fresh id is also the text that gets hashed, so every call yields its own
        // source_sha256 and none equals that of the document. That breaks the query's match
        // between version and document hash, whatever the verification state.
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
             "byte_size, stable_read_at, verification_state, created_at) VALUES ('" + id + "', '" + space + "', '" +
             m.document_id + "', '" + m.link_id + "', '" + core::sha256_hex(id) + "', 5, '" + kT + "', '" +
             verification + "', '" + kT + "')");
        return id;
    }

    // Seals a revision without items; the tests here need only its completeness and generation. An
    // ASSERT that fails in this helper leaves the helper, not the test that called it.
    void seal_scan(int64_t generation, InventoryCompleteness completeness) {
        InventoryRevisionInput in;
        in.revision_id = core::new_uuid_v4();
        in.data_space_id = space;
        in.case_file_id = case_id;
        in.material_root_id = root_id;
        in.scan_generation = generation;
        in.completeness = completeness;
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn) << txn.error().text();
        auto sealed = seal_inventory_revision(txn->conn(), in);
        ASSERT_TRUE(sealed) << sealed.error().text();
        // The seal is written inside the transaction, so load, which acquires a connection of its
        // own, depends on this commit to see it.
        ASSERT_TRUE(txn->commit());
    }

    // The default generation matches the seal_scan(1, ...) calls below; a test that seals another
    // generation has to pass it here too.
    CurrentInventoryQuery query(std::vector<FrozenSourceViewIdentity> frozen, int64_t generation = 1) {
        return {space, case_id, root_id, std::move(frozen), generation, std::nullopt, std::nullopt};
    }

    // The error text, or a marker when rows were answered, so that a wrong
    // answer fails the expectation instead of throwing.
    static std::string error_of(const std::expected<CurrentInventoryMaterials, std::string>& r) {
        return r ? "answered " + std::to_string(r->rows.size()) + " rows" : r.error();
    }

    std::expected<CurrentInventoryMaterials, std::string> load(const CurrentInventoryQuery& q) {
        auto conn = database().acquire();
        // ASSERT_TRUE needs a function that returns void, so this one, which returns a value, has
        // to use EXPECT_TRUE.
        EXPECT_TRUE(conn);
        return load_current_inventory_materials(conn.value().get(), q);
    }
};

// No scan is sealed here: the direct read looks only at the view, its link, version, binding, root
// and case, not at inventory revisions.
TEST_F(PinnedMaterialRead, ReadsTheFrozenViewWhateverItsState) {
    auto m = add_material("一审/起诉状.pdf", "complaint");
    auto first = view_of(m, 1, "active");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto rows = load_pinned_inventory_material(conn.value().get(), root_id, first, case_id, space);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_EQ(r.document_link_id, m.link_id);
    EXPECT_EQ(r.root_canonical_path, "/cases/" + case_id);
    EXPECT_EQ(r.document_id, m.document_id);
    EXPECT_EQ(r.source_sha256, m.source_sha256);
    EXPECT_EQ(r.source_view_id, first.source_view_id);
    EXPECT_EQ(r.source_view_revision, 1);
    EXPECT_EQ(r.quality_state, "verified");
    EXPECT_EQ(r.source_ref, "material_observation:" + m.observation_id);
    EXPECT_EQ(r.binding_relative_path, "一审/起诉状.pdf");
    EXPECT_EQ(r.markdown_ref, "views/" + first.source_view_id + ".md");

    // A later revision does not hide the frozen one.
    auto second = view_of(m, 2);
    auto both = load_pinned_inventory_material(conn.value().get(), root_id, second, case_id, space);
    ASSERT_TRUE(both) << both.error().text();
    ASSERT_EQ(both->size(), 1u);
    EXPECT_EQ(both->front().quality_state, "pending");
    auto again = load_pinned_inventory_material(conn.value().get(), root_id, first, case_id, space);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
}

// Each case makes an identity that fails the pinned query and loads it next to one that still
// holds. One missing identity must refuse the whole load, not merely shorten the answer.
TEST_F(PinnedMaterialRead, IdentitiesThatNoLongerHoldAreMissing) {
    seal_scan(1, InventoryCompleteness::complete);
    auto ok = add_material("a/借条.pdf", "iou");
    auto good = view_of(ok, 1, "active");
    // Loading the good identity alone comes first, so that a refusal in the loop can be put down
    // to the identity added there.
    auto loaded = load(query({good}));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->inventory);
    ASSERT_EQ(loaded->rows.size(), 1u);
    EXPECT_EQ(loaded->rows[0].document_link_id, ok.link_id);

    // The identity is built by a function and not stored ready-made, so its rows are inserted only
    // in its own turn, under the trace that names the case.
    struct Case {
        const char* name;
        std::function<FrozenSourceViewIdentity()> make;
    };
    const std::vector<Case> cases = {
        {"unlinked since the freeze",
         [&] {
             auto m = add_material("b/收据.pdf", "receipt");
             auto f = view_of(m, 1);
             // The view is made while the link is live and the link is closed afterwards; the
             // query then drops it on unlinked_at IS NULL.
             exec("UPDATE document_links SET unlinked_at = '" + std::string(kT) + "' WHERE id = '" + m.link_id + "'");
             return f;
         }},
        {"another revision",
         [&] {
             auto f = view_of(add_material("c/合同.pdf", "contract"), 1);
             // The view is stored with revision 1 and asked for with 2. Its id still matches, so
             // the revision alone makes it missing.
             f.source_view_revision = 2;
             return f;
         }},
        {"another content version",
         [&] {
             auto m = add_material("d/发票.pdf", "invoice");
             auto f = view_of(m, 1);
             // The other version is real and verified, but the stored view still names the first
             // one, so the identity and the view disagree.
             f.content_version_id = other_version(m, "verified");
             return f;
         }},
        {"version of other bytes than the document",
         [&] {
             auto m = add_material("e/照片.pdf", "photo");
             // Here view and identity name the same verified version, which leaves the hash
             // comparison with the document as the condition that fails.
             return view_of(m, 1, "candidate", other_version(m, "verified"));
         }},
        {"unverified version",
         [&] {
             auto m = add_material("f/清单.pdf", "list");
             return view_of(m, 1, "candidate", other_version(m, "reused_unverified"));
         }},
        {"unknown view", [] { return FrozenSourceViewIdentity{"no-such-view", "no-such-version", 1}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.make();
        EXPECT_EQ(error_of(load(query({good, f}))), "case_material_access_scope_rejected:frozen SourceView identity is missing");
    }

    // The frozen root must be this case's root, not the root of another case.
    const std::string other_case = core::new_uuid_v4(), other_root = core::new_uuid_v4();
    // The case is inserted before the root that it owns. The root is in the same data space, so
    // the owner check is what has to keep it out.
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + other_case + "', '" + space +
         "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" + kT +
         "');"
         "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + other_root + "', '" + space + "', 'case', '" +
         other_case + "', '/other', '/other', 'linux:root:" + other_root + "', '" + kT + "', '" + kT + "')");
    {
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        auto rows = load_pinned_inventory_material(conn.value().get(), other_root, good, case_id, space);
        ASSERT_TRUE(rows) << rows.error().text();
        // The direct read gives an empty success here; turning that into a refusal is left to the
        // loader.
        EXPECT_TRUE(rows->empty());
        auto foreign_space = load_pinned_inventory_material(conn.value().get(), root_id, good, case_id, "other-space");
        ASSERT_TRUE(foreign_space);
        EXPECT_TRUE(foreign_space->empty());
    }

    // This comes last because archiving empties every later pinned read of the case, even for the
    // identity that loaded at the start.
    exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    EXPECT_EQ(error_of(load(query({good}))), "case_material_access_scope_rejected:frozen SourceView identity is missing");
}

TEST_F(PinnedMaterialRead, TwoRowsForOneIdentityAreRefused) {
    seal_scan(1, InventoryCompleteness::complete);
    auto m = add_material("a/判决书.pdf", "judgment");
    auto f = view_of(m, 1, "active");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto& c = conn.value().get();
    // The bindings' key forbids a second row, so a connection-local copy with
    // one duplicated binding stands in for damaged data.
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE source_view_source_bindings AS SELECT * FROM main.source_view_source_bindings "
                       "WHERE source_view_id = '" + f.source_view_id + "';"
                       "INSERT INTO temp.source_view_source_bindings SELECT * FROM temp.source_view_source_bindings"));
    // The load must run on this same connection, since no other one can see the temp table.
    auto answer = load_current_inventory_materials(c, query({f}));
    // The table is dropped before the answer is judged, so the real bindings are visible again on
    // this connection even if the expectation fails.
    ASSERT_TRUE(c.exec("DROP TABLE temp.source_view_source_bindings"));
    EXPECT_EQ(error_of(answer), "case_material_access_scope_rejected:frozen SourceView identity is not unique");
}

TEST_F(PinnedMaterialRead, PartialScanAnswersNothing) {
    // A partial scan is no error: the load succeeds, but with no inventory and no rows, although
    // the frozen view itself would match.
    seal_scan(1, InventoryCompleteness::partial);
    auto f = view_of(add_material("a/起诉状.pdf", "complaint"), 1, "active");
    auto loaded = load(query({f}));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->inventory);
    EXPECT_TRUE(loaded->rows.empty());
}

}  // namespace
}  // namespace qm::materials
