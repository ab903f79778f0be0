/*
 * Tests the flag and settings commands against a shared test database, and the cleaning functions
 * on their own. The fixture registers the commands in a table, calls them by name with JSON
 * arguments, and reads the rows back with its own queries, so argument decoding, checks and SQL
 * are covered together. Because the database is shared, flag tests insert rows with fresh ids, and
 * settings tests work on the single row with id 1.
 */
#include "enforcement/construction_intel/construction_opportunity_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::construction_intel {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

using Flags = std::pair<int64_t, int64_t>;

// Holds a fresh table and state for each test, while the queue and the database are shared by all
// of them.
class ConstructionCommands : public ::testing::Test {
protected:
    ConstructionCommands() : table_(&queue()) {
        register_construction_opportunity_commands(table_);
        // The commands look the database up in this state. The managed object must reach the same
        // data as database(), or the queries below would not see what a command wrote.
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
    }
    // Created on first use and kept until the process ends, so it outlives the tables that hold a
    // pointer to it.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args) {
        // Goes through the table by name, so a wrong command name or argument key shows up here as
        // a failed answer.
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }

    std::string insert_opportunity() {
        // A new id for each row keeps tests apart, since rows are not removed here.
        const std::string id = core::new_uuid_v4();
        // Names neither ignored nor starred, so the row starts with the column defaults, which the
        // flag test expects to be 0.
        db::testing::exec_on(database(),
                             "INSERT INTO construction_opportunities (id, source_id, source_url, title, published_at, "
                             "raw_hash, first_seen_at, last_seen_at) VALUES ('" +
                                 id + "', 's', 'https://x', '某工程', '2026-01-01', 'h', 'now', 'now')");
        return id;
    }
    // Returns ignored first, then starred: {0, 1} is a row that is starred and not ignored.
    std::pair<int64_t, int64_t> flags(const std::string& id) {
        auto conn = database().acquire();
        auto stmt = conn.value()->prepare("SELECT ignored, starred FROM construction_opportunities WHERE id = ?");
        (void)stmt->bind(1, id);
        // The row must exist, since the columns are read right after this.
        EXPECT_TRUE(stmt->step().value());
        return {stmt->column_int64(0), stmt->column_int64(1)};
    }
    // Reads the row with id 1, or gives null if there is none. The inner count covers the whole
    // table, so a second row would show up even though it is not read. The lists come back as the
    // raw JSON text of their columns.
    Json stored_settings_row() {
        auto conn = database().acquire();
        auto stmt = conn.value()->prepare(
            "SELECT regions, cities, include_keywords, exclude_keywords, min_budget_cents, last_run_at, "
            "last_run_result, enabled, (SELECT count(*) FROM construction_intel_settings) "
            "FROM construction_intel_settings WHERE id = 1");
        // Step answers false when there is no row.
        if (!stmt->step().value()) return Json();
        return Json{{"regions", stmt->column_text(0)},
                    {"cities", stmt->column_text(1)},
                    {"include", stmt->column_text(2)},
                    {"exclude", stmt->column_text(3)},
                    {"min", stmt->column_optional_int64(4) ? Json(*stmt->column_optional_int64(4)) : Json()},
                    {"last_at", stmt->column_optional_text(5) ? Json(*stmt->column_optional_text(5)) : Json()},
                    {"last_result", stmt->column_optional_text(6) ? Json(*stmt->column_optional_text(6)) : Json()},
                    {"enabled", stmt->column_int64(7)},
                    {"rows", stmt->column_int64(8)}};
    }
    // Starts from complete, empty settings and replaces whole values by key, so a test names only
    // what it cares about. The result is wrapped under "settings", the argument name the command
    // asks for.
    static Json settings_arg(Json overrides = Json::object()) {
        Json s = {{"enabled", true},          {"regions", Json::array()}, {"cities", Json::array()},
                  {"includeKeywords", Json::array()}, {"excludeKeywords", Json::array()},
                  {"minBudgetCents", nullptr}, {"lastRunAt", nullptr},      {"lastRunResult", nullptr}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it) s[it.key()] = it.value();
        return Json{{"settings", s}};
    }

    CommandTable table_;
    ManagedState state_;
};

TEST_F(ConstructionCommands, FlagsChangeOnlyTheNamedRowAndAnUnknownIdIsRefused) {
    const std::string id = insert_opportunity();
    const std::string other = insert_opportunity();
    EXPECT_TRUE(call("construction_intel_set_starred", {{"id", id}, {"starred", true}}).ok());
    EXPECT_EQ(flags(id), (Flags{0, 1}));
    // The second row shows that the update is limited to the given id.
    EXPECT_EQ(flags(other), (Flags{0, 0}));
    // The value it already has still counts as a change.
    const CommandAnswer again = call("construction_intel_set_starred", {{"id", id}, {"starred", true}});
    ASSERT_TRUE(again.ok());
    // A flag command has nothing to report, so success is a null answer.
    EXPECT_TRUE(again.json()->is_null());
    EXPECT_TRUE(call("construction_intel_set_ignored", {{"id", id}, {"ignored", true}}).ok());
    // Setting ignored leaves starred as it was; the two flags are independent.
    EXPECT_EQ(flags(id), (Flags{1, 1}));

    for (const char* name : {"construction_intel_set_starred", "construction_intel_set_ignored"}) {
        // Each command reads its flag under its own key, so the argument must change with the
        // name.
        const std::string key = std::string(name).ends_with("starred") ? "starred" : "ignored";
        const CommandAnswer missing = call(name, {{"id", "no-such-id"}, {key, false}});
        ASSERT_FALSE(missing.ok()) << name;
        EXPECT_EQ(missing.error()->text(), "未找到该机会");
    }
}

TEST(ConstructionTermList, TrimsDropsRepeatsAndChecksLimitsInOrder) {
    auto regions = normalize_term_list({"  北京 ", "北京", "", "\u3000", "天津"}, 32, 32);
    ASSERT_TRUE(regions.has_value());
    EXPECT_EQ(*regions, (std::vector<std::string>{"北京", "天津"}));

    std::vector<std::string> many;
    // 33 different terms are one too many; cutting the list to 32 shows that the limit itself is
    // allowed.
    for (int i = 0; i < 33; ++i) many.push_back("地区" + std::to_string(i));
    EXPECT_EQ(normalize_term_list(many, 32, 32).error(), "词条数量不能超过 32");
    many.resize(32);
    EXPECT_TRUE(normalize_term_list(many, 32, 32).has_value());

    std::string forty;
    // Each 字 takes three bytes in UTF-8, so a limit counted in bytes would refuse this term.
    for (int i = 0; i < 40; ++i) forty += "字";
    EXPECT_TRUE(normalize_term_list({forty}, 40, 40).has_value());
    // Over-long is reported before the repeat check, with the first 12 characters.
    EXPECT_EQ(normalize_term_list({forty + "多", forty + "多"}, 40, 40).error(), "词条过长（>40）：字字字字字字字字字字字字");
}

TEST(ConstructionSettings, RegionsAreExaminedFirstAndNegativeBudgetIsRefused) {
    ConstructionIntelSettings s;
    // Regions and cities both break a rule here: one region of 99 letters against a limit of 32,
    // and 65 cities against 64. The message names the region, which shows the order of the checks.
    s.regions = {std::string(33 * 3, 'a')};
    s.cities.assign(65, "");
    for (int i = 0; i < 65; ++i) s.cities[i] = "c" + std::to_string(i);
    EXPECT_EQ(normalize_construction_settings(s).error(), "词条过长（>32）：aaaaaaaaaaaa");
    // With the regions gone, the next fault in line is reported.
    s.regions.clear();
    EXPECT_EQ(normalize_construction_settings(s).error(), "词条数量不能超过 64");
    s.cities.clear();
    s.min_budget_cents = -1;
    EXPECT_EQ(normalize_construction_settings(s).error(), "最低金额不能为负数");
    // Zero is the lowest budget accepted, and no budget at all passes too.
    s.min_budget_cents = 0;
    EXPECT_TRUE(normalize_construction_settings(s).has_value());
    s.min_budget_cents.reset();
    EXPECT_TRUE(normalize_construction_settings(s).has_value());
}

TEST_F(ConstructionCommands, SaveWritesTheOneRowAndAnswersTheNormalisedSettings) {
    const CommandAnswer first = call("construction_intel_save_settings",
                                     settings_arg({{"regions", {" 北京 ", "北京", "", "天津"}},
                                                   {"minBudgetCents", 0},
                                                   {"lastRunAt", "2026-01-01T00:00:00+00:00"},
                                                   {"lastRunResult", "ok"}}));
    ASSERT_TRUE(first.ok()) << first.body();
    // Compared as text, so the order of the keys is checked as well. The repeated and blank
    // regions are gone, and fields not overridden still appear.
    EXPECT_EQ(core::to_json_text(*first.json()),
              R"({"enabled":true,"regions":["北京","天津"],"cities":[],"includeKeywords":[],"excludeKeywords":[],)"
              R"("minBudgetCents":0,"lastRunAt":"2026-01-01T00:00:00+00:00","lastRunResult":"ok"})");
    Json row = stored_settings_row();
    EXPECT_EQ(row["regions"], R"(["北京","天津"])");
    // An empty list is stored as an empty array, not as null.
    EXPECT_EQ(row["exclude"], "[]");
    // A minimum of 0 is kept apart from no minimum, which reads back as null further down.
    EXPECT_EQ(row["min"], 0);
    EXPECT_EQ(row["rows"], 1);

    // Null clears the run fields; the same row is updated.
    ASSERT_TRUE(call("construction_intel_save_settings", settings_arg({{"enabled", false}})).ok());
    row = stored_settings_row();
    EXPECT_EQ(row["rows"], 1);
    // The flag is read as an integer column, hence 0 and not false.
    EXPECT_EQ(row["enabled"], 0);
    EXPECT_TRUE(row["last_at"].is_null());
    EXPECT_TRUE(row["last_result"].is_null());
    EXPECT_TRUE(row["min"].is_null());

    // A refused save leaves the row as it was.
    const CommandAnswer refused = call("construction_intel_save_settings", settings_arg({{"minBudgetCents", -1}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->text(), "最低金额不能为负数");
    // The refused call carried enabled as true, so a 1 here would mean it had been written after
    // all.
    EXPECT_EQ(stored_settings_row()["enabled"], 0);

    // The array form of the record is accepted too.
    const CommandAnswer array_form = call(
        "construction_intel_save_settings",
        {{"settings", Json::array({true, Json::array({"上海"}), Json::array(), Json::array(), Json::array(), 5, nullptr,
                                   nullptr})}});
    // Values are matched by position: true is enabled, 上海 the regions, 5 the minimum budget, and
    // the two nulls the run fields.
    ASSERT_TRUE(array_form.ok()) << array_form.body();
    EXPECT_EQ(stored_settings_row()["regions"], R"(["上海"])");
}

}  // namespace
}  // namespace qm::construction_intel
