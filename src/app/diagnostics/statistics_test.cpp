#include "app/diagnostics/statistics.h"

#include <gtest/gtest.h>

#include "case/materials/inventory_test_support.h"

namespace qm::diagnostics {
namespace {

using core::Json;
using materials::HandlingState;

TEST(ReasonCodeLabel, PlainCodesPassOthersAreFolded) {
    struct Case {
        std::optional<std::string> code;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "(none)"},
        {"", "(none)"},
        {" \t ", "(none)"},
        {" permission_denied ", "permission_denied"},
        {"read-failed-2", "read-failed-2"},
        {std::string(48, 'a'), std::string(48, 'a')},
        {std::string(49, 'a'), "(其他)"},
        {"Permission", "(其他)"},
        {"权限不足", "(其他)"},
        {"a b", "(其他)"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_code_label(c.code), c.want) << c.code.value_or("<absent>");
}

class InventoryCounts : public materials::testing::InventoryScanFixture {
protected:
    // A second case of the same data space with its own material root.
    std::string add_case(const std::string& id) {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + id + "', '" + space +
             "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t +
             ");INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('root-" + id + "', '" + space + "', 'case', '" + id +
             "', '/n', '/n', 'linux:1:3', " + t + ", " + t + ")");
        return "root-" + id;
    }
    Json collect() { return collect_material_processing(database().pool(), space); }
};

TEST_F(InventoryCounts, NoSealedInventoryCountsZero) {
    const Json out = collect();
    EXPECT_EQ(out["inventoryCases"], 0);
    EXPECT_EQ(out["inventoryCasesUnreadable"], 0);
    EXPECT_EQ(out["inventoryHandling"], Json::array());
    EXPECT_EQ(out["inventoryLegacyDeferred"], 0);
    EXPECT_EQ(out["inventoryUnsupported"], 0);
    EXPECT_EQ(out["inventoryFailedReasons"], Json::array());
}

// Only each case's latest sealed revision counts; a revision the loader
// refuses counts as unreadable and adds nothing else.
TEST_F(InventoryCounts, LatestRevisionOfEachCaseIsCounted) {
    auto older = input("rev-old", 1);
    older.items.push_back(item("旧/x.doc", "x", HandlingState::unsupported, "unsupported_kind"));
    ASSERT_TRUE(seal(older));
    auto latest = input("rev-new", 2);
    latest.items.push_back(item("a/./b.pdf", "incomplete"));
    latest.items.push_back(item("扫描/1.heic", "h", HandlingState::unsupported, "unsupported_kind"));
    latest.items.push_back(item("锁定/1.pdf", "l", HandlingState::observation_failed, "permission_denied"));
    latest.items.push_back(item("锁定/2.pdf", "l", HandlingState::observation_failed, "permission_denied"));
    latest.items.push_back(item("锁定/3.pdf", "l", HandlingState::observation_failed, "Odd Code"));
    ASSERT_TRUE(seal(latest));

    const std::string other = "case-other-" + core::new_uuid_v4();
    auto broken = input("rev-broken", 1);
    broken.case_file_id = other;
    broken.material_root_id = add_case(other);
    ASSERT_TRUE(seal(broken));
    db::testing::exec_unguarded(database(), "material_inventory_scans",
                                "UPDATE material_inventory_scans SET observed_count = 99 WHERE id = 'rev-broken'", true);

    const Json out = collect();
    EXPECT_EQ(out["inventoryCases"], 1);
    EXPECT_EQ(out["inventoryCasesUnreadable"], 1);
    EXPECT_EQ(out["inventoryHandling"],
              Json::parse(R"([{"key":"observation_failed","count":3},{"key":"processable","count":3},)"
                          R"({"key":"rule_excluded","count":1},{"key":"unsupported","count":1}])"));
    EXPECT_EQ(out["inventoryLegacyDeferred"], 1);
    EXPECT_EQ(out["inventoryUnsupported"], 1);
    EXPECT_EQ(out["inventoryFailedReasons"],
              Json::parse(R"j([{"key":"permission_denied","count":2},{"key":"(其他)","count":1}])j"))
        << "by count, then by key bytes";
}

}  // namespace
}  // namespace qm::diagnostics
