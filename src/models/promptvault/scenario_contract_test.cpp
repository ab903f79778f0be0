/*
 * Checks scenario resolution, the five contracts and the database lookup, working up from plain
 * function calls to real SQL. The first groups need no database. One fixture shares a single
 * migrated in-memory pool among its tests, so rows stay for the tests that follow and each case id
 * is inserted only once. A second fixture builds a bare table for every test, which lets it store
 * values of odd types. The last test makes the database itself fail and expects the same error
 * code from both lookup overloads.
 */
#include "models/promptvault/scenario_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/migrate.h"
#include "foundation/db/pool.h"
#include "models/promptvault/promptvault.h"

namespace qm::promptvault {
namespace {

using Kind = ScenarioError::Kind;
using OptText = std::optional<std::string_view>;

// Exact comparison by content, so string literals can be passed directly.
bool has(std::span<const std::string_view> list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(WorkbenchScenarioResolve, AcceptedPairsAndRefusals) {
    struct Case {
        OptText matter_kind;
        OptText scenario;
        std::optional<WorkbenchScenario> expected;  // none: refused
    };
    // The refusals cover a missing half, pairs that cross two matter kinds, and near misses in
    // spelling. ("criminal", "criminal") is refused because criminal is a scenario under
    // litigation and not a matter kind.
    const Case cases[] = {
        {"litigation", "litigation", WorkbenchScenario::litigation},
        {"litigation", "administrative", WorkbenchScenario::litigation},
        {"litigation", "criminal", WorkbenchScenario::criminal},
        {"litigation", "enforcement", WorkbenchScenario::enforcement},
        {"diligence", "diligence", WorkbenchScenario::diligence},
        {"consultation", "consultation", WorkbenchScenario::consultation},
        {"litigation", std::nullopt, std::nullopt},
        {std::nullopt, "litigation", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"diligence", "litigation", std::nullopt},
        {"consultation", "diligence", std::nullopt},
        {"consultation", "litigation", std::nullopt},
        {"Litigation", "litigation", std::nullopt},  // case-sensitive
        {"litigation", " litigation", std::nullopt},  // not trimmed
        {"litigation", "", std::nullopt},
        {"criminal", "criminal", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = resolve_workbench_scenario(c.matter_kind, c.scenario);
        // Names the failing pair in the output; "<null>" keeps a missing value apart from the
        // empty string, which is also a case in the table.
        const std::string label = std::string(c.matter_kind.value_or("<null>")) + "/" +
                                  std::string(c.scenario.value_or("<null>"));
        if (c.expected) {
            // ASSERT leaves the test here on a refusal, so the dereference on the next line only
            // runs on a value.
            ASSERT_TRUE(got.has_value()) << label;
            EXPECT_EQ(*got, *c.expected) << label;
        } else {
            ASSERT_FALSE(got.has_value()) << label;
            // Compares the text code, which is what callers pass on, so renaming the code fails
            // the test even if the enum stays the same.
            EXPECT_EQ(got.error().text(), "workbench_scenario_contract_rejected") << label;
        }
    }
}

// Pins each contract by its sizes and fixed fields. Adding or removing a screen or tool means
// updating the count here: criminal, for instance, is the 13 litigation tools plus 3, hence 16.
TEST(ScenarioContractFor, TheFiveContracts) {
    struct Expect {
        WorkbenchScenario scenario;
        std::size_t surfaces;
        std::size_t tools;
        const char* label;
        const char* detail;
        bool exclusive;
        std::uint8_t context_mode;
        const char* task_type;
    };
    for (const auto& e : {
             Expect{WorkbenchScenario::litigation, 6, 13, "litigation", "case-detail", false, 0, "自由问答"},
             Expect{WorkbenchScenario::criminal, 6, 16, "litigation", "case-detail", false, 0, "自由问答"},
             Expect{WorkbenchScenario::enforcement, 6, 11, "execution", "case-detail", false, 0, "自由问答"},
             Expect{WorkbenchScenario::diligence, 4, 30, "diligence", "diligence-detail", true, 10, "尽调材料问答"},
             Expect{WorkbenchScenario::consultation, 1, 9, "consultation", "consultation-detail", true, 0, "自由问答"},
         }) {
        const auto c = scenario_contract_for(e.scenario);
        SCOPED_TRACE(e.label);
        EXPECT_EQ(c.scenario, e.scenario);
        EXPECT_EQ(c.surfaces.size(), e.surfaces);
        EXPECT_EQ(c.tool_names.size(), e.tools);
        EXPECT_EQ(c.scenario_label, e.label);
        EXPECT_EQ(c.detail_surface, e.detail);
        EXPECT_EQ(c.tools_exclusive, e.exclusive);
        // case_scoped has no column of its own in the table because it must be the opposite of the
        // exclusive flag.
        EXPECT_EQ(c.case_scoped, !e.exclusive);
        EXPECT_EQ(c.context_mode, e.context_mode);
        EXPECT_EQ(c.default_task_type, e.task_type);
        EXPECT_EQ(c.surfaces.front(), "overview");
        // No tool is offered twice.
        std::vector<std::string_view> tools(c.tool_names.begin(), c.tool_names.end());
        // adjacent_find only sees equal neighbours, so the names are sorted first. The sort runs
        // on a copy because the contract's span is read-only and its order matters to other tests.
        std::sort(tools.begin(), tools.end());
        EXPECT_EQ(std::adjacent_find(tools.begin(), tools.end()), tools.end());
    }
}

TEST(ScenarioContractFor, CriminalAndEnforcementDifferFromLitigation) {
    const auto lit = scenario_contract_for(WorkbenchScenario::litigation);
    const auto crim = scenario_contract_for(WorkbenchScenario::criminal);
    const auto enf = scenario_contract_for(WorkbenchScenario::enforcement);

    EXPECT_TRUE(has(crim.surfaces, "stages"));
    EXPECT_FALSE(has(crim.surfaces, "hearing"));
    // Pins the position as well as the presence: third, between "materials" and "timeline".
    EXPECT_EQ(crim.surfaces[2], "stages");
    // This form of std::equal takes its length from the first range, so it checks that the 13
    // litigation tools open the criminal list in the same order. The criminal list must be at
    // least that long, which holds with 16 entries.
    EXPECT_TRUE(std::equal(lit.tool_names.begin(), lit.tool_names.end(), crim.tool_names.begin()));
    EXPECT_EQ(crim.tool_names.back(), "record_custody_deadline");

    // These three are the litigation tools that enforcement drops; together with the one tool it
    // adds, checked below, they explain its count of 11.
    for (const char* absent : {"record_appeal_deadline", "trace_judge_appeals", "scout_opposing_lawyer"}) {
        EXPECT_FALSE(has(enf.tool_names, absent)) << absent;
    }
    EXPECT_TRUE(has(enf.tool_names, "lookup_execution_award"));
    EXPECT_FALSE(has(lit.tool_names, "lookup_execution_award"));
}

TEST(ScenarioContractFor, ExclusiveScenariosListExactlyTheirTools) {
    const auto consultation = scenario_contract_for(WorkbenchScenario::consultation);
    const std::vector<std::string_view> expected = {
        "update_task_plan",       "enterprise_search",         "enterprise_dataset",
        "inspect_visual_material", "search_local_kb",          "read_kb_file",
        "get_local_kb_guide",     "list_workspace_attachments", "read_workspace_attachment"};
    // Copied into a vector because std::span has no equality operator. The comparison covers the
    // order too, so moving a tool within the list fails the test.
    EXPECT_EQ(std::vector<std::string_view>(consultation.tool_names.begin(), consultation.tool_names.end()), expected);

    const auto diligence = scenario_contract_for(WorkbenchScenario::diligence);
    // Only the ends of the long diligence list are pinned here; its size of 30 is checked in the
    // test of the five contracts.
    EXPECT_EQ(diligence.tool_names.front(), "update_task_plan");
    EXPECT_EQ(diligence.tool_names.back(), "enforcement_person_lookup");
    // This tool is in all three litigation-family lists, so finding it here would mean that one of
    // those had been mixed in.
    EXPECT_FALSE(has(diligence.tool_names, "adversarial_review"));
}

TEST(ScenarioContractFor, MethodologyTexts) {
    const std::string_view creed = prompt_by_id("chat/core_creed");
    for (auto s : {WorkbenchScenario::litigation, WorkbenchScenario::criminal, WorkbenchScenario::enforcement}) {
        // Compares addresses, not characters: the contract must hand out the very text
        // prompt_by_id returns, and an equal copy stored elsewhere would fail.
        EXPECT_EQ(scenario_contract_for(s).methodology.data(), creed.data());
    }
    const auto diligence = scenario_contract_for(WorkbenchScenario::diligence).methodology;
    // The heading is matched together with its line break, so extra words at the end of that line
    // fail the test.
    EXPECT_TRUE(diligence.starts_with("════════════════ 尽调工作方法（场景合同）════════════════\n"));
    // The two literals join into one string that must occur unbroken in the method text; a
    // reworded sentence or a line break inside it fails the test.
    EXPECT_NE(diligence.find("你正在处理法律尽职调查，不是在办理诉讼案件。只做事实与「有/无」判断，不做价值判断与风险定级；"
                             "「够不够、好不好」留给律师。"),
              std::string_view::npos);
    EXPECT_NE(diligence.find("resources/diligence/checklists/standard-v1.json"), std::string_view::npos);
    EXPECT_NE(diligence.find("待经办律师回原件复核"), std::string_view::npos);

    const auto consultation = scenario_contract_for(WorkbenchScenario::consultation).methodology;
    EXPECT_TRUE(consultation.starts_with("════════════════ 咨询快线工作方法（场景合同）════════════════\n"));
    // The method text names these two tools, and both are in the exclusive consultation list, so a
    // run can call what its instructions mention.
    EXPECT_NE(consultation.find("list_workspace_attachments"), std::string_view::npos);
    EXPECT_NE(consultation.find("read_workspace_attachment"), std::string_view::npos);
}

// ----- reading the scenario of a case --------------------------------------

// The real schema, in memory, with two data spaces.
class CaseScenarioLookup : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the migrations are paid for a single time. The order is
    // fixed: open the pool, create the schema, then insert the data spaces and the principals that
    // refer to them, which every case row needs.
    static void SetUpTestSuite() {
        db::ConnectOptions connect;
        connect.path = ":memory:";
        db::PoolOptions options;
        options.max_connections = 1;  // an in-memory database lives on its one connection
        auto pool = db::Pool::open(connect, options);
        ASSERT_TRUE(pool.has_value()) << pool.error().text();
        // Moved to the heap because the pool must outlive this function and be reached through a
        // static pointer; TearDownTestSuite deletes it.
        pool_ = new db::Pool(std::move(*pool));
        auto migrated = db::run_v5_migrations(*pool_);
        ASSERT_TRUE(migrated.has_value()) << migrated.error().text();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES "
             "('ds1', 'personal', '2025-01-01T00:00:00Z'), ('ds2', 'personal', '2025-01-01T00:00:00Z');"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
             "('p1', 'ds1', 'local_user', 'i', '2025-01-01T00:00:00Z'),"
             "('p2', 'ds2', 'local_user', 'i', '2025-01-01T00:00:00Z');");
    }
    static void TearDownTestSuite() {
        delete pool_;
        pool_ = nullptr;
    }

    // The pool has one connection, so it is held only within this function and has to be free
    // again before the lookup under test acquires it.
    static void exec(const std::string& sql) {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn.has_value());
        auto r = conn->get().exec(sql);
        // The SQL is added to the message because many statements pass through here and the
        // driver's text alone may not show which one failed.
        ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << sql;
    }

    // `classification` is an SQL expression ('criminal', NULL).
    static void add_case(const std::string& id, const std::string& space, const std::string& matter_kind,
                         const std::string& scenario, const std::string& classification, bool archived = false) {
        // The creating principal is chosen to match the data space: p1 was inserted for ds1 and p2
        // for ds2.
        const std::string principal = space == "ds1" ? "p1" : "p2";
        // The classification is spliced in as it stands, so callers bring their own quotes or pass
        // NULL. The id, space, kind and scenario are quoted here and so arrive as text; a NULL in
        // the pair has to be tested on the loose table below.
        exec("INSERT INTO case_files (id, data_space_id, title, primary_classification, created_by_principal_id, "
             "archived_at, created_at, updated_at, matter_kind, scenario) VALUES ('" +
             id + "', '" + space + "', '案件', " + classification + ", '" + principal + "', " +
             (archived ? "'2025-02-01T00:00:00Z'" : "NULL") + ", '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '" +
             matter_kind + "', '" + scenario + "')");
    }

    // The space comes first and the id second, as in the function under test; both are string
    // views, so the compiler would not notice a swap.
    static std::expected<WorkbenchScenario, ScenarioError> lookup(std::string_view space, std::string_view id) {
        return load_case_matter_scenario(*pool_, space, id);
    }

    static db::Pool* pool_;
};

// Stays null until SetUpTestSuite has opened a pool, so deleting it after a failed open does
// nothing.
db::Pool* CaseScenarioLookup::pool_ = nullptr;

TEST_F(CaseScenarioLookup, ActiveCasesResolveByTheirPair) {
    // The classification is administrative but the stored scenario is litigation. The lookup reads
    // only matter_kind and scenario, so the classification plays no part in the result.
    add_case("c-admin", "ds1", "litigation", "litigation", "'administrative'");
    add_case("c-crim", "ds1", "litigation", "criminal", "'criminal'");
    add_case("c-enf", "ds1", "litigation", "enforcement", "'enforcement'");
    add_case("c-dd", "ds1", "diligence", "diligence", "NULL");
    add_case("c-cons", "ds1", "consultation", "consultation", "NULL");
    EXPECT_EQ(lookup("ds1", "c-admin"), WorkbenchScenario::litigation);
    EXPECT_EQ(lookup("ds1", "c-crim"), WorkbenchScenario::criminal);
    EXPECT_EQ(lookup("ds1", "c-enf"), WorkbenchScenario::enforcement);
    EXPECT_EQ(lookup("ds1", "c-dd"), WorkbenchScenario::diligence);
    EXPECT_EQ(lookup("ds1", "c-cons"), WorkbenchScenario::consultation);
}

TEST_F(CaseScenarioLookup, RowsOutsideTheScopeAreScopeRejected) {
    add_case("c-archived", "ds1", "litigation", "litigation", "'civil_commercial'", /*archived=*/true);
    add_case("c-other-space", "ds2", "litigation", "litigation", "'civil_commercial'");
    // Four ways to miss: an archived case, a case of another space, an id that does not exist, and
    // a space that does not exist. All give the same code, so a caller cannot tell from it whether
    // the case exists elsewhere.
    for (const auto& [space, id] : std::vector<std::pair<const char*, const char*>>{
             {"ds1", "c-archived"}, {"ds1", "c-other-space"}, {"ds1", "c-missing"}, {"ds9", "c-other-space"}}) {
        const auto got = lookup(space, id);
        ASSERT_FALSE(got.has_value()) << id;
        EXPECT_EQ(got.error().text(), "workbench_scenario_scope_rejected") << id;
    }
    // Shows that the row is there and readable from its own space, so the refusals above came from
    // the space condition and not from a failed insert.
    EXPECT_EQ(lookup("ds2", "c-other-space"), WorkbenchScenario::litigation);
}

// The schema's guards keep such rows out today; the lookup must still refuse
// them in a database written before those guards, so they are tested on a
// bare table (no column affinity, so other storage classes stay as stored).
class CaseScenarioLookupLooseRows : public ::testing::Test {
protected:
    // Runs before every test, so each one starts with its own empty table.
    void SetUp() override {
        auto conn = db::Connection::open(":memory:", db::OpenMode{});
        ASSERT_TRUE(conn.has_value());
        conn_.emplace(std::move(*conn));
        // The column order matters, since add() inserts without naming columns. matter_kind and
        // scenario have no declared type, so an integer stays an integer instead of being turned
        // into text.
        ASSERT_TRUE(conn_->exec("CREATE TABLE case_files (id TEXT PRIMARY KEY, data_space_id TEXT, matter_kind, "
                                "scenario, archived_at TEXT)")
                        .has_value());
    }
    // Both values are SQL expressions, so a caller can pass quoted text, NULL, a number or a blob.
    // The row is always in ds1 and not archived, which leaves the pair as the only thing that can
    // be refused.
    void add(const std::string& id, const std::string& matter_kind, const std::string& scenario) {
        auto r = conn_->exec("INSERT INTO case_files VALUES ('" + id + "', 'ds1', " + matter_kind + ", " + scenario +
                             ", NULL)");
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    // Empty until SetUp has opened a connection successfully.
    std::optional<db::Connection> conn_;
};

// Covers the second spelling that resolves to litigation, this time read from a stored row.
TEST_F(CaseScenarioLookupLooseRows, AdministrativeScenarioOpensLitigation) {
    add("c-admin", "'litigation'", "'administrative'");
    EXPECT_EQ(load_case_matter_scenario(*conn_, "ds1", "c-admin"), WorkbenchScenario::litigation);
}

// A NULL column is read without error as a missing value and refused only by the pair table, so
// the code is the contract one and not the query one.
TEST_F(CaseScenarioLookupLooseRows, PairsOutsideTheTableAreContractRejected) {
    add("c-cons-lit", "'consultation'", "'litigation'");
    add("c-null-scenario", "'litigation'", "NULL");
    add("c-null-kind", "NULL", "'litigation'");
    for (const char* id : {"c-cons-lit", "c-null-scenario", "c-null-kind"}) {
        const auto got = load_case_matter_scenario(*conn_, "ds1", id);
        ASSERT_FALSE(got.has_value()) << id;
        EXPECT_EQ(got.error().text(), "workbench_scenario_contract_rejected") << id;
    }
}

TEST_F(CaseScenarioLookupLooseRows, ColumnsThatAreNotTextAreQueryFailures) {
    // A blob is refused for its storage class, whatever bytes it holds.
    add("c-blob", "'litigation'", "X'6c6974'");
    // The bad value is in the first column, so the lookup fails before it looks at the valid
    // scenario beside it.
    add("c-integer", "7", "'litigation'");
    // The cast gives the value text storage, so it passes the type check; the byte ff cannot occur
    // in UTF-8, so the encoding check refuses it.
    add("c-bad-utf8", "CAST(X'ff' AS TEXT)", "'litigation'");
    for (const char* id : {"c-blob", "c-integer", "c-bad-utf8"}) {
        const auto got = load_case_matter_scenario(*conn_, "ds1", id);
        ASSERT_FALSE(got.has_value()) << id;
        EXPECT_EQ(got.error().text(), "workbench_scenario_query_failed") << id;
    }
    // A well-formed row in the same table still resolves, so the failures above come from the
    // values and not from the table or the connection.
    add("c-ok", "'litigation'", "'litigation'");
    EXPECT_EQ(load_case_matter_scenario(*conn_, "ds1", "c-ok"), WorkbenchScenario::litigation);
}

TEST(CaseScenarioLookupFailure, DatabaseErrorsAreQueryFailures) {
    auto conn = db::Connection::open(":memory:", db::OpenMode{});
    ASSERT_TRUE(conn.has_value());
    // Without the table the SELECT cannot be prepared, so the lookup fails before any value is
    // bound. The code must differ from the scope refusal, or a broken database would look like an
    // unknown case.
    const auto got = load_case_matter_scenario(*conn, "ds1", "c1");  // no case_files table
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "workbench_scenario_query_failed");

    db::ConnectOptions connect;
    connect.path = ":memory:";
    auto pool = db::Pool::open(connect, db::PoolOptions{});
    ASSERT_TRUE(pool.has_value());
    // On a closed pool the acquire fails, and the pool overload has to turn that into the same
    // query failure.
    pool->close();
    const auto closed = load_case_matter_scenario(*pool, "ds1", "c1");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().text(), "workbench_scenario_query_failed");
}

}  // namespace
}  // namespace qm::promptvault
