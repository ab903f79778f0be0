/*
 * Checks the answers of load_current_inventory_materials for a sealed scan, a partial one, an
 * invalid generation, and readers that return one, two or no rows. Injected readers replace the
 * database read of pinned rows, so the cases differ only in generation, identity and row count.
 * Both scans must be sealed first, because the queries name their generations by number.
 */
#include "case/materials/current_inventory.h"

#include <gtest/gtest.h>

#include "case/materials/inventory_test_support.h"

namespace qm::materials {
namespace {

class CurrentInventoryFixture : public testing::InventoryScanFixture {
protected:
    CurrentInventoryQuery query(int64_t generation) {
        return {space, case_id, root, {{"sv-1", "cv-1", 1}}, generation, std::nullopt, std::nullopt};
    }
    // A reader that answers `n` rows.
    static PinnedMaterialReader rows(size_t n) {
        return [n](db::Connection&, const CurrentInventoryQuery&, const FrozenSourceViewIdentity& f) {
            std::vector<CurrentInventoryMaterialRow> out(n);
            for (auto& r : out) r.source_view_id = f.source_view_id;
            return std::expected<std::vector<CurrentInventoryMaterialRow>, std::string>(out);
        };
    }
};

TEST_F(CurrentInventoryFixture, FrozenRowsAgainstTheSealedGeneration) {
    ASSERT_TRUE(seal(input("rev-ci1")));
    auto partial = input("rev-ci2", 2);
    partial.completeness = InventoryCompleteness::partial;
    ASSERT_TRUE(seal(partial));
    auto conn = database().acquire();
    auto& c = conn.value().get();

    auto q = query(1);
    q.frozen[0].source_view_revision = 0;  // answered at once, nothing read
    // Fails the test when called, which shows that the answer came before the reads for single
    // identities.
    auto never = [](db::Connection&, const CurrentInventoryQuery&, const FrozenSourceViewIdentity&)
        -> std::expected<std::vector<CurrentInventoryMaterialRow>, std::string> {
        ADD_FAILURE() << "read";
        return {};
    };
    auto empty = load_current_inventory_materials(c, q, never);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->inventory);

    // The partial scan was sealed without error, yet the loader finds no row in an accepted state,
    // so this is an empty success and not an error.
    auto on_partial = load_current_inventory_materials(c, query(2), never);
    ASSERT_TRUE(on_partial);
    EXPECT_FALSE(on_partial->inventory);
    // The identity is valid here, so the scope check is reached and refuses generation 0; a
    // revision of 0, as above, would have given the empty answer first.
    EXPECT_EQ(load_current_inventory_materials(c, query(0), never).error(), "case_material_access_inventory_query_failed");

    auto one = load_current_inventory_materials(c, query(1), rows(1));
    ASSERT_TRUE(one) << one.error();
    ASSERT_TRUE(one->inventory);
    EXPECT_EQ(one->inventory->revision.revision_id, "rev-ci1");
    EXPECT_EQ(one->rows.size(), 1u);
    EXPECT_EQ(load_current_inventory_materials(c, query(1), rows(2)).error(),
              "case_material_access_scope_rejected:frozen SourceView identity is not unique");
    EXPECT_EQ(load_current_inventory_materials(c, query(1), rows(0)).error(),
              "case_material_access_scope_rejected:frozen SourceView identity is missing");
}

}  // namespace
}  // namespace qm::materials
