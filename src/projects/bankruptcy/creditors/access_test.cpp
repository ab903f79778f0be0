/*
 * Checks the gate that creditors commands pass before row work: target validation, table
 * discovery, table status, the discovery cache and the write lock. Scopes and tables are built in
 * memory by own_scope and complete_table, and the tests then change one property at a time to
 * reach each refusal. The cache test moves a manual clock, so no test waits. User messages are
 * compared word for word, so rewording one in the code means changing it here too.
 */
#include "projects/bankruptcy/creditors/access.h"

#include <gtest/gtest.h>

namespace qm::bankruptcy::creditors {
namespace {

// The pairs of rows mark the limits: a project id of 256 characters passes and one of 257 does
// not, and a Base token of 257 is refused as well. An empty Base token is allowed, while an empty
// project id or fingerprint is not.
TEST(CreditorsTarget, Validation) {
    const struct {
        CreditorsTarget target;
        bool ok;
    } cases[] = {
        {{"", "proj_1-A", "fp"}, true},
        {{"bascn123", "p", "fp"}, true},
        {{"", std::string(256, 'p'), "fp"}, true},
        {{"", std::string(257, 'p'), "fp"}, false},
        {{"", "proj.1", "fp"}, false},
        {{"", "", "fp"}, false},
        {{"", "p", ""}, false},
        {{"bas/../x", "p", "fp"}, false},
        {{std::string(257, 'b'), "p", "fp"}, false},
    };
    for (const auto& c : cases) {
        const auto got = validate_creditors_target(c.target);
        EXPECT_EQ(got.has_value(), c.ok) << c.target.project_id.size() << " " << c.target.base_token;
        // One text covers every refusal, so the user is not told which of the three keys was
        // wrong.
        if (!got) {
            EXPECT_EQ(got.error(), "项目或账号范围无效。");
        }
    }
}

// An empty list is a valid answer with no tables, unlike an object without a known list member.
// The identifier may come as "id" or "table_id", and one with a space in it, "tbl 1", is refused
// like a missing one.
TEST(ParseTableList, ShapesAndRefusals) {
    const struct {
        const char* json;
        std::string_view error;  // empty: read
        std::size_t tables = 0;
    } cases[] = {
        {R"([{"name":"a","table_id":"tbl1"}])", "", 1},
        {R"({"tables":[{"name":"a","id":"tbl1"},{"name":"b","table_id":"tbl2"}]})", "", 2},
        {R"({"items":[]})", "", 0},
        {R"({"data":[]})", "无法识别数据表清单。"},
        {R"([{"table_id":"tbl1"}])", "数据表清单缺少名称。"},
        {R"([3])", "数据表清单缺少名称。"},
        {R"([{"name":"a","table_id":"tbl 1"}])", "数据表清单缺少有效标识。"},
        {R"([{"name":"a"}])", "数据表清单缺少有效标识。"},
    };
    for (const auto& c : cases) {
        const auto got = parse_table_list(Json::parse(c.json));
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.json;
            EXPECT_EQ(got->size(), c.tables) << c.json;
        } else {
            ASSERT_FALSE(got.has_value()) << c.json;
            EXPECT_EQ(got.error(), c.error) << c.json;
        }
    }
}

// The project's own Base with two business tables, registered both by name and by id, because an
// overlap with the creditors table is looked for on both.
CreditorsScope own_scope() {
    CreditorsScope scope;
    scope.base_token = "bas1";
    scope.own_base = true;
    scope.projects_table_name = "项目";
    scope.business_table_names = {"项目", "任务"};
    scope.existing_table_ids = {"tblP", "tblT"};
    return scope;
}

TEST(CreditorsDiscovery, TablesOfTheBase) {
    const CreditorsScope scope = own_scope();
    const std::vector<ListedTable> tables{{"项目", "tblP"}, {"任务", "tblT"}, {"债权人总表", "tblC"}};
    EXPECT_EQ(find_project_table(tables, scope).value(), std::optional<std::string>("tblP"));
    // No table of that name is a successful answer holding nothing; two of them are an error,
    // since neither can be picked.
    EXPECT_EQ(find_project_table({{"其他", "tblX"}}, scope).value(), std::nullopt);
    EXPECT_EQ(find_project_table({{"项目", "a"}, {"项目", "b"}}, scope).error(), "无法唯一核对项目表。");
    CreditorsScope unnamed = scope;
    unnamed.projects_table_name.reset();
    EXPECT_EQ(find_project_table(tables, unnamed).error(), "项目表配置缺失。");

    EXPECT_TRUE(check_business_table_names(tables, scope));
    // Doubled business tables are refused even though they have different ids: the name alone must
    // identify a table.
    EXPECT_EQ(check_business_table_names({{"任务", "a"}, {"任务", "b"}}, scope).error(),
              "项目业务表存在同名表，请在飞书里核对。");

    EXPECT_EQ(find_creditors_table(tables, scope).value()->table_id, "tblC");
    EXPECT_FALSE(find_creditors_table({{"项目", "tblP"}}, scope).value().has_value());
    EXPECT_EQ(find_creditors_table({{"债权人总表", "a"}, {"债权人总表", "b"}}, scope).error(),
              "有多张同名表，请在飞书里处理。");
    // Overlap by id: the name is the creditors table's own, but tblT is already registered for
    // another table.
    EXPECT_EQ(find_creditors_table({{"债权人总表", "tblT"}}, scope).error(), "债权表与既有业务表重叠，请在飞书里处理。");
    CreditorsScope named = scope;
    // Overlap by name: tblC is no registered id, yet the scope now claims the name itself for a
    // business table.
    named.business_table_names.insert("债权人总表");
    EXPECT_EQ(find_creditors_table({{"债权人总表", "tblC"}}, named).error(), "债权表与既有业务表重叠，请在飞书里处理。");
}

TEST(CreditorsDiscovery, WhetherTheProjectsTableShowsOneProject) {
    CreditorsScope scope = own_scope();
    // An empty projects table proves nothing about the project, so it matches only after
    // configuration_empty is set below.
    EXPECT_FALSE(project_table_matches({}, scope));
    scope.configuration_empty = true;
    EXPECT_TRUE(project_table_matches({}, scope));
    EXPECT_TRUE(project_table_matches({"rec1"}, scope));
    EXPECT_FALSE(project_table_matches({"rec1", "rec2"}, scope));
    // With an expected record id, being the single record is no longer enough: rec9 stands alone
    // and is still refused.
    scope.expected_project_record_id = "rec1";
    EXPECT_TRUE(project_table_matches({"rec1"}, scope));
    EXPECT_FALSE(project_table_matches({"rec9"}, scope));
}

// Builds a table that counts as complete: every creditor column, each with its own field id (fld1,
// fld2 and so on) and the type its definition asks for. Tests damage a copy of it from there.
CreditorsTableContext complete_table() {
    CreditorsTableContext table{"bas1", "tblC", {}};
    int n = 0;
    for (const std::string_view column : creditor_columns())
        table.fields[std::string(column)] = {"fld" + std::to_string(++n),
                                             creditor_field_definition(column)["type"].get<std::string>()};
    return table;
}

// Walks one context from no table, through scopes that cannot have one, to a complete and then a
// damaged table. The JSON is compared as text, so key order and the explicit null reason are part
// of what is checked.
TEST(CreditorsTableStatus, AndTheRefusalsBeforeRowWork) {
    CreditorsContext context{"fp", "ou_1", "张三", own_scope(), std::nullopt};
    EXPECT_EQ(creditors_table_status_json(creditors_table_status(context)).dump(),
              R"({"supported":true,"exists":false,"complete":false,"canCreate":true,"missingFields":[],"reason":null})");
    EXPECT_EQ(usable_creditors_table(context).error(), "请项目负责人先建表。");

    CreditorsContext joined = context;
    // Someone who joined another's Base sees the same missing table but may not create it.
    joined.scope.own_base = false;
    EXPECT_FALSE(creditors_table_status(joined).can_create);

    CreditorsContext team = context;
    team.scope.supported = false;
    team.scope.reason = "team";
    const auto status = creditors_table_status(team);
    EXPECT_FALSE(status.can_create);
    EXPECT_EQ(status.reason, std::optional<std::string>("team"));
    EXPECT_EQ(usable_creditors_table(team).error(), "这个项目在团队库里，暂不支持债权人总表。");
    // The reason only changes the status; both reasons give the same refusal text.
    team.scope.reason = "unconnected";
    EXPECT_EQ(usable_creditors_table(team).error(), "这个项目在团队库里，暂不支持债权人总表。");

    context.table = complete_table();
    EXPECT_TRUE(usable_creditors_table(context).has_value());
    // A changed type and a missing column both make the table incomplete, but only the missing
    // column is listed, so complete can be false with missing_fields empty.
    context.table->fields["审核状态"].type = "text";
    context.table->fields.erase("复核人");
    const auto broken = creditors_table_status(context);
    EXPECT_TRUE(broken.exists);
    EXPECT_FALSE(broken.complete);
    EXPECT_EQ(broken.missing_fields, std::vector<std::string>{"复核人"});
    EXPECT_EQ(usable_creditors_table(context).error(), "债权表列不齐或类型已变化，请在飞书里核对。");
}

TEST(CreditorsDiscoveryCache, ReusedForNineteenWholeSecondsWhileTheScopeHolds) {
    core::ManualClock clock;
    CreditorsDiscoveryCache cache(clock);
    const CreditorsScope scope = own_scope();
    EXPECT_FALSE(cache.lookup("fp", scope).has_value());
    cache.store("fp", scope, {true, complete_table()});
    // One millisecond short of 20 seconds the entry is still served; the single millisecond added
    // further down brings its age to exactly 20 seconds, which is already too old.
    clock.advance(std::chrono::milliseconds(19'999));
    ASSERT_TRUE(cache.lookup("fp", scope).has_value());
    EXPECT_EQ(cache.lookup("fp", scope)->table->table_id, "tblC");

    CreditorsScope changed = scope;
    // A newly registered table id makes the scope differ from the stored one, so the entry no
    // longer answers for it.
    changed.existing_table_ids.insert("tblNew");
    EXPECT_FALSE(cache.lookup("fp", changed).has_value());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(cache.lookup("fp", scope).has_value());

    // Finding no table is a result worth keeping too, so forget must drop it as well, for instance
    // once a table has been made.
    cache.store("fp", scope, {true, std::nullopt});
    cache.forget("bas1");
    EXPECT_FALSE(cache.lookup("fp", scope).has_value());

    cache.store("fp", scope, {true, std::nullopt});
    EXPECT_FALSE(cache.lookup("other", scope).has_value());  // another account empties the cache
    // The lookup above handed the cache to "other". The two stores differ in supported, so the
    // last expectation shows which account's entry survived.
    cache.store("other", scope, {false, std::nullopt});
    cache.store("fp", scope, {true, std::nullopt});  // not stored: the cache is the other account's now
    ASSERT_TRUE(cache.lookup("other", scope).has_value());
    EXPECT_FALSE(cache.lookup("other", scope)->supported);
}

TEST(CreditorsWriteLock, OnePerAccountAndBase) {
    // Holding this handle keeps the lock alive, so a second request for the same pair has to
    // return the same mutex; changing either half of the pair gives another one.
    const auto a = creditors_write_lock("fp-lock-test", "basA");
    EXPECT_EQ(a, creditors_write_lock("fp-lock-test", "basA"));
    EXPECT_NE(a, creditors_write_lock("fp-lock-test", "basB"));
    EXPECT_NE(a, creditors_write_lock("fp-other-lock-test", "basA"));
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
