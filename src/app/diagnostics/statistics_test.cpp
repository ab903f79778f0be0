#include "app/diagnostics/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "case/materials/inventory_test_support.h"
#include "enforcement/bid_radar/records.h"
#include "foundation/db/business_db_test_support.h"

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


// The statistics step over the fixture's data space, which holds one
// litigation case.
class StatisticsStep : public materials::testing::InventoryScanFixture {
protected:
    BalanceAndStatistics collect() {
        return collect_balance_and_statistics(database(), core::SystemTime{std::chrono::seconds{1'767'225'600}});
    }
    void add_balance(const std::string& date, const std::string& total, const std::string& granted,
                     const std::string& day_start) {
        db::testing::exec_unguarded(database(), "deepseek_balance_snapshots",
                                    "INSERT INTO deepseek_balance_snapshots (data_space_id, date, total_balance, "
                                    "granted_balance, topped_up_balance, day_start_balance, fetched_at) VALUES ('" +
                                        space + "', '" + date + "', " + total + ", " + granted + ", 0, " + day_start +
                                        ", '2026-01-01T08:00:00+08:00')",
                                    true);
    }
};

// The newest snapshot by date gives the balance; a column stored in a form
// the record cannot hold leaves it null with one note, and the counts go on.
TEST_F(StatisticsStep, BalanceComesFromTheNewestSnapshotDecodedAsStored) {
    const std::string note = "[反馈诊断] 诊断项收集失败（DeepSeek 余额）:读取 0.5 DeepSeek 余额诊断失败:";
    struct Case {
        const char* name;
        std::string total, granted, day_start;
        Json want;
    };
    const std::vector<Case> cases = {
        {"a real total", "12.5", "1", "20", 12.5},
        {"an integer total", "3", "0", "3", 3.0},
        {"a total stored as numeric text", "'7.25'", "0", "7", 7.25},
        {"a text total", "'abc'", "0", "1", nullptr},
        {"a blob granted balance", "1", "X'00'", "1", nullptr},
        {"a text day-start balance", "1", "0", "'x'", nullptr},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM deepseek_balance_snapshots");
        add_balance("2025-12-30", "99", "0", "99");
        add_balance("2025-12-31", c.total, c.granted, c.day_start);
        const auto out = collect();
        EXPECT_EQ(out.deepseek_balance, c.want) << c.name;
        const bool noted = std::any_of(out.notes.begin(), out.notes.end(),
                                       [&](const std::string& n) { return n.starts_with(note); });
        EXPECT_EQ(noted, c.want.is_null()) << c.name << ": " << ::testing::PrintToString(out.notes);
        EXPECT_EQ(out.stats["cases_total"], 1) << c.name;
    }
    exec("DELETE FROM deepseek_balance_snapshots");
    add_balance("2025-12-31", "'abc'", "0", "1");
    EXPECT_EQ(collect().notes,
              std::vector<std::string>{note + "error occurred while decoding column \"total_balance\": mismatched types; expected REAL"});
    exec("DELETE FROM deepseek_balance_snapshots");
    const auto none = collect();
    EXPECT_TRUE(none.deepseek_balance.is_null());
    EXPECT_TRUE(none.notes.empty()) << ::testing::PrintToString(none.notes);
}

// One failed read discards every statistic of the step, the radar and
// material sections included, with a single note.
TEST_F(StatisticsStep, AFailedUsageReadLeavesEverySectionAtItsDefault) {
    const auto whole = collect();
    ASSERT_TRUE(whole.notes.empty()) << ::testing::PrintToString(whole.notes);
    EXPECT_EQ(whole.stats["cases_total"], 1);
    EXPECT_EQ(whole.feature_usage["kb_total_hits"], 0);
    EXPECT_TRUE(whole.bid_radar["settings"].is_object()) << whole.bid_radar.dump();
    EXPECT_EQ(whole.bid_radar["noticesTotal"], 0);

    db::testing::exec_unguarded(database(), "", "DROP TABLE connector_cost_records");
    const auto out = collect();
    ASSERT_EQ(out.notes.size(), 1u) << ::testing::PrintToString(out.notes);
    EXPECT_TRUE(out.notes[0].starts_with("[反馈诊断] 诊断项收集失败（业务统计）:读取 0.5 元典积分诊断失败:")) << out.notes[0];
    EXPECT_EQ(out.stats, (Json{{"cases_total", 0}, {"documents_total", 0}, {"documents_done", nullptr}}));
    EXPECT_EQ(out.feature_usage,
              (Json{{"case_types", Json::array()}, {"kb_total_hits", nullptr}, {"yuandian_total_calls", nullptr}}));
    EXPECT_EQ(out.bid_radar, bid_radar::diagnostic_to_json(bid_radar::BidRadarDiagnostic{}));
    EXPECT_TRUE(out.bid_radar["settings"].is_null());
    EXPECT_EQ(out.material_diagnostics, Json::object());
}

// Without a single data space the step reads nothing, the radar included.
TEST_F(StatisticsStep, NoSingleDataSpaceLeavesTheRadarUnread) {
    db::testing::exec_unguarded(database(), "", "DELETE FROM bid_radar_settings");
    db::testing::exec_unguarded(database(), "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-other', 'personal', 'b')");
    const auto out = collect();
    ASSERT_EQ(out.notes.size(), 1u) << ::testing::PrintToString(out.notes);
    EXPECT_TRUE(out.notes[0].starts_with("[反馈诊断] 诊断项收集失败（data_space）:")) << out.notes[0];
    EXPECT_TRUE(out.bid_radar["settings"].is_null()) << out.bid_radar.dump();
    EXPECT_EQ(db::testing::scalar_int_on(database(), "SELECT COUNT(*) FROM bid_radar_settings"), 0)
        << "the radar's settings row is not made";
}

}  // namespace
}  // namespace qm::diagnostics
