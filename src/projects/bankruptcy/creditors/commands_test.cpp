// The creditors commands end to end: a database of registrations, the
// command-line tool's stand-in as the real child, a Base on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/creditors/commands.h"
#include "projects/bankruptcy/creditors/context.h"
#include "projects/bankruptcy/creditors/workbook_import.h"
#include "projects/bankruptcy/creditors/workbook_test_support.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy::creditors {
namespace {

using qm::testing::FakeLarkCli;
using testing::C;
using testing::SheetRows;

// Counts up from 1 for the life of the process. Together with the process id it makes a Base
// token, for example crd4321x7, that differs in each test and in each case of a loop.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// The account that registrations and targets carry. It has to match the user that fake.sign_in()
// signs in without arguments, or every command would answer that the Feishu account has changed.
const std::string kAlice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");

// The creditors table's 29 fields as a new table has them.
Json creditors_fields() {
    // Takes name and type from the program's own column definitions, so a table built here counts
    // as complete in the status. The ids run fc1, fc2 and so on in column order, because the
    // counter is raised before it is used.
    Json fields = Json::array();
    int i = 0;
    for (std::string_view column : creditor_columns()) {
        const Json def = creditor_field_definition(column);
        fields.push_back({{"field_id", "fc" + std::to_string(++i)}, {"name", def["name"]}, {"type", def["type"]}});
    }
    return fields;
}

// Looks for a part of a line, so a caller can stop before a value that varies, as the elapsed_ms=
// check in the last test does.
bool logged(const std::string& part) {
    const auto lines = base::recent_log_lines();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Builds a workbook with one sheet of three columns. Both the number and the name come from first
// + i: workbook(3, 2) holds 2, 3 and 4, named 债权人2 to 债权人4. The amount is a numeric cell.
std::string workbook(std::size_t rows, std::size_t first = 1) {
    SheetRows sheet;
    sheet[1] = {C{"序号"}, C{"债权人名称"}, C{"申报债权总额"}};
    // Row 1 holds the headings, so the zero-based i lands on sheet row i + 2.
    for (std::size_t i = 0; i < rows; ++i)
        sheet[static_cast<int>(i + 2)] = {C{std::to_string(first + i)}, C{"债权人" + std::to_string(first + i)},
                                          C{"1000.5", 'n'}};
    return testing::xlsx({{"总表", sheet}});
}

// A local project "p1" whose own Base is on the stand-in, with its projects
// table holding the project's one record.
struct CreditorCommands : ::testing::Test {
    // Must stay above ctx: members are initialised in the order they are declared, and ctx asks
    // fake for the tool's path.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx = [this] {
        FeishuCliContext c;
        c.tool_path = fake.tool().string();
        return c;
    }();
    // The database is shared with other tests. The fresh installation id below keeps this test's
    // registrations apart from theirs, so the statements here select by installation_id.
    db::V5Database* database = &db::testing::shared_business_database();
    std::string inst = core::new_uuid_v4();
    std::string token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    std::vector<std::string> opened;
    Json base;

    // The locator returns ctx as it is when called, so a test may change ctx.second before running
    // a command. The URL opener starts no browser; it records the address in opened.
    CreditorsCommandEnv env() {
        return CreditorsCommandEnv{database->pool(), inst,
                                   [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; },
                                   [this](std::string_view url) -> std::expected<void, std::string> {
                                       opened.emplace_back(url);
                                       return {};
                                   }};
    }
    std::string link() const { return "https://acme.feishu.cn/base/" + token; }
    // An empty base token with project id p1 addresses the local project. A joined project is
    // addressed by its Base's token and its record id instead.
    CreditorsTarget target(std::string fingerprint = kAlice) const { return {"", "p1", std::move(fingerprint)}; }

    // Runs before each test, and again by hand in the loops over cases. It builds the Base and the
    // registration from the current token and inst, so a loop replaces those two first. The Base
    // document is replaced whole, which drops a creditors table added by an earlier case.
    void SetUp() override {
        fake.sign_in();
        base = {{"tables", Json::array({Json{{"table_id", "tblP"}, {"name", "项目表"}}})},
                {"fields", {{"tblP", Json::array({Json{{"field_id", "fP1"}, {"name", "项目名称"}, {"type", "text"}}})}}},
                {"records", {{"tblP", Json::array({Json{{"record_id", "recP1"}, {"项目名称", "甲公司破产"}}})}}}};
        save();
        // remote_project_id is recP1, the id of the single record in tblP. That match is what
        // makes the Base count as this project's own; a different id there or a second record
        // turns the project into a team one.
        sql("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
            "stage,table_ids_json,config_json,remote_project_id,created_at,updated_at) VALUES('" + inst + "','p1','" +
            kAlice + "','" + token + "','" + link() + "','ready','{\"projects\":\"tblP\"}',NULL,'recP1','t','t')");
    }
    // New scripted answers, counted afresh.
    void scripted(const Json& rules) {
        for (const auto& entry : std::filesystem::directory_iterator(fake.state()))
            if (entry.path().filename().string().starts_with("fault-")) std::filesystem::remove(entry.path());
        fake.faults(rules);
    }
    void sql(const std::string& text) { db::testing::exec_unguarded(*database, "", text); }
    void save() { fake.base(token, base); }
    // Call it after SetUp, which resets the document. A second call would add a second table of
    // the same name, which the commands refuse.
    void add_table(Json records = Json::array()) {
        base["tables"].push_back({{"table_id", "tblC"}, {"name", "债权人总表"}});
        base["fields"]["tblC"] = creditors_fields();
        base["records"]["tblC"] = std::move(records);
        save();
    }
    Json table_records() const {
        std::ifstream in(fake.state() / "bases" / (token + ".json"));
        return Json::parse(in)["records"]["tblC"];
    }
    // Makes rec1 to rec<n>, each with number, name and board id. The names are 甲1, 甲2 and so on,
    // unlike those of workbook(), so an imported row with the same number is still a different
    // creditor.
    static Json rows_of(std::size_t n) {
        Json records = Json::array();
        for (std::size_t i = 1; i <= n; ++i)
            records.push_back({{"record_id", "rec" + std::to_string(i)}, {"序号", std::to_string(i)},
                               {"债权人名称", "甲" + std::to_string(i)}, {"卷宗台 ID", "b" + std::to_string(i)}});
        return records;
    }
    // The smallest set of cells a new row is accepted with: a row without a creditor name is
    // refused.
    static CellMap named(const std::string& name) { return CellMap{{"债权人名称", CellValue(name)}}; }
};

// Malformed targets are refused without a single call of the tool. A well-formed fingerprint of
// another account gets its own message, asking the user to refresh.
TEST_F(CreditorCommands, TheTargetAndTheAccountAreCheckedFirst) {
    const struct {
        CreditorsTarget target;
        std::string error;
    } cases[] = {
        {{"", std::string(257, 'p'), kAlice}, "项目或账号范围无效。"},
        {{"", "p.1", kAlice}, "项目或账号范围无效。"},
        {{"", "p1", ""}, "项目或账号范围无效。"},
        {{"bad token", "p1", kAlice}, "项目或账号范围无效。"},
        {{"", "p1", std::string(64, 'b')}, "飞书账号已变化，请刷新后重试。"},
    };
    // With a complete table in place, the target is the one thing that can make the status fail.
    add_table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.project_id + "/" + c.target.expected_account_fingerprint);
        const auto before = fake.invocations().size();
        EXPECT_EQ(creditors_status(env(), c.target).error(), c.error);
        // The changed account is left out of this count, since the signed-in user has to be known
        // before the fingerprints can be compared.
        if (c.error == "项目或账号范围无效。") {
            EXPECT_EQ(fake.invocations().size(), before);
        }
    }
}

// In these cases the status still succeeds and says why through supported and reason, while the
// list is refused with one and the same message, even for the project that is not connected at
// all.
TEST_F(CreditorCommands, ProjectsOutsideAnOwnBaseOfOneProject) {
    const struct {
        std::string name;
        std::function<void(CreditorCommands&)> arrange;
        std::string reason;
    } cases[] = {
        {"no registration, linked to the team's Base",
         [](CreditorCommands& t) {
             // The project's own registration goes first. What remains is a link from the local p1
             // to a record in bTeam, and that link makes the reason team rather than unconnected.
             t.sql("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + t.inst + "'");
             t.sql("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,"
                   "template_version,stage,created_at,updated_at) VALUES('" + t.inst + "','" + kAlice +
                   "','bTeam','https://acme.feishu.cn/base/bTeam','1','ready','t','t')");
             t.sql("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,"
                   "created_at,updated_at) VALUES('bTeam','tblP','recX','" + t.inst + "','project','p1','t','t')");
         },
         "team"},
        {"no registration at all",
         [](CreditorCommands& t) { t.sql("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + t.inst + "'"); },
         "unconnected"},
        {"two projects in the projects table",
         [](CreditorCommands& t) {
             // The registration is unchanged here; the second project row alone makes the Base a
             // shared one.
             t.base["records"]["tblP"].push_back({{"record_id", "recP2"}, {"项目名称", "乙公司破产"}});
             t.save();
         },
         "team"},
        {"one project that is another one",
         [](CreditorCommands& t) {
             // The table still has a single project, but its id no longer equals the registered
             // recP1.
             t.base["records"]["tblP"][0]["record_id"] = "recOther";
             t.save();
         },
         "team"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new token and installation give the case its own Base file and registration. They must
        // be set before SetUp, which writes both values into what it creates.
        token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        inst = core::new_uuid_v4();
        SetUp();
        add_table();
        c.arrange(*this);
        auto status = creditors_status(env(), target());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["supported"], false);
        EXPECT_EQ((*status)["reason"], c.reason);
        EXPECT_EQ(creditors_list(env(), target()).error(), "这个项目在团队库里，暂不支持债权人总表。");
    }
}

// SetUp creates the projects table alone. A missing creditors table is a normal status with
// canCreate set and an empty missingFields, but an error for the commands that need the table, and
// no address is opened.
TEST_F(CreditorCommands, WithoutTheTable) {
    auto status = creditors_status(env(), target());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, Json::parse(R"({"supported":true,"exists":false,"complete":false,"canCreate":true,)"
                                   R"("missingFields":[],"reason":null})"));
    EXPECT_EQ(creditors_open(env(), target()).error(), "请项目负责人先建表。");
    EXPECT_EQ(creditors_list(env(), target()).error(), "请项目负责人先建表。");
    EXPECT_TRUE(opened.empty());
}

// Here even the status is an error, because the creditors table is found by its name and the
// commands do not choose between tables that are ambiguous.
TEST_F(CreditorCommands, TableDiscoveryRefusals) {
    const struct {
        std::string name;
        std::function<void(CreditorCommands&)> arrange;
        std::string error;
    } cases[] = {
        {"two tables of the name",
         [](CreditorCommands& t) {
             // add_table has already made tblC under this name, so this is the second one.
             t.base["tables"].push_back({{"table_id", "tblC2"}, {"name", "债权人总表"}});
             t.save();
         },
         "有多张同名表，请在飞书里处理。"},
        {"a registered business table",
         [](CreditorCommands& t) {
             // tblC is found by name as the creditors table and is registered under another key as
             // well, so one table would serve two purposes.
             t.sql("UPDATE bankruptcy_project_bases SET table_ids_json='{\"projects\":\"tblP\",\"x\":\"tblC\"}' "
                   "WHERE installation_id='" + t.inst + "'");
         },
         "债权表与既有业务表重叠，请在飞书里处理。"},
        {"a business table twice",
         [](CreditorCommands& t) {
             // The creditors table itself is unique here; a doubled business table elsewhere in
             // the Base is enough to refuse.
             t.base["tables"].push_back({{"table_id", "tblT1"}, {"name", "任务表"}});
             t.base["tables"].push_back({{"table_id", "tblT2"}, {"name", "任务表"}});
             t.save();
         },
         "项目业务表存在同名表，请在飞书里核对。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        inst = core::new_uuid_v4();
        SetUp();
        add_table();
        c.arrange(*this);
        EXPECT_EQ(creditors_status(env(), target()).error(), c.error);
    }
}

// The address opened is the registered Base address with ?table= and the discovered table id
// added.
TEST_F(CreditorCommands, OpensTheTableAndReusesItsDiscovery) {
    add_table();
    ASSERT_TRUE(creditors_open(env(), target()));
    ASSERT_EQ(opened, std::vector<std::string>{link() + "?table=tblC"});
    // The second command within 20 seconds reads no field list again.
    const auto fields = fake.count({"base", "+field-list"});
    auto status = creditors_status(env(), target());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["complete"], true);
    EXPECT_EQ(fake.count({"base", "+field-list"}), fields);

    // The address must belong to the registered token. The first update points it at another Base;
    // the second keeps the right Base but already carries a query, and is refused too. The last
    // count shows that neither was opened.
    sql("UPDATE bankruptcy_project_bases SET base_url='https://acme.feishu.cn/base/other' WHERE installation_id='" +
        inst + "'");
    EXPECT_EQ(creditors_open(env(), target()).error(), "项目飞书网址范围无效。");
    sql("UPDATE bankruptcy_project_bases SET base_url='" + link() + "?table=tblP' WHERE installation_id='" + inst + "'");
    EXPECT_EQ(creditors_open(env(), target()).error(), "项目飞书网址范围无效。");
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(CreditorCommands, ADiscoveryIsReusedForTwentySeconds) {
    core::ManualClock clock;
    // The clock is a global setting that points at a local object. reset is declared after clock
    // and so is destroyed before it, which puts the setting back to null while the clock still
    // exists, also when an ASSERT leaves the test early.
    set_creditors_discovery_clock(&clock);
    struct Reset {
        ~Reset() { set_creditors_discovery_clock(nullptr); }
    } reset;
    add_table();
    ASSERT_TRUE(creditors_status(env(), target()));
    const auto fields = fake.count({"base", "+field-list"});
    const struct {
        std::chrono::milliseconds later;
        // Counted from the start of the steps, not per step: 0 at 19,999 ms, 1 at 20,000 ms, still
        // 1 after 19,000 ms more, and 2 once the second discovery is 20,000 ms old.
        std::size_t new_discoveries;
    } steps[] = {
        {std::chrono::milliseconds(19'999), 0},  // 19 whole seconds: reused
        {std::chrono::milliseconds(1), 1},       // 20 seconds: discovered again
        {std::chrono::milliseconds(19'000), 1},  // counted from the new discovery
        {std::chrono::milliseconds(1'000), 2},
    };
    for (const auto& step : steps) {
        clock.advance(step.later);
        auto status = creditors_status(env(), target());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(fake.count({"base", "+field-list"}), fields + step.new_discoveries) << step.later.count();
    }
}

// The create is stopped at its row count, after its first checks have passed, and the project or
// the account is changed underneath it. The write must then be refused before it is sent, with a
// message that says nothing was written.
TEST_F(CreditorCommands, AWriteIsCheckedAgainRightBeforeItIsSent) {
    const struct {
        std::string name;
        std::function<void(CreditorCommands&)> change;
        std::string error;
    } cases[] = {
        {"the table is registered as a business table now",
         [](CreditorCommands& t) {
             t.sql("UPDATE bankruptcy_project_bases SET table_ids_json='{\"projects\":\"tblP\",\"other\":\"tblC\"}' "
                   "WHERE installation_id='" + t.inst + "'");
         },
         "债权未写入：账号核对、权限或范围检查未通过，请重新核对后重试。"},
        {"the project's Base is another one now",
         [](CreditorCommands& t) {
             t.sql("UPDATE bankruptcy_project_bases SET base_token='crdOther',base_url='https://acme.feishu.cn/base/"
                   "crdOther' WHERE installation_id='" + t.inst + "'");
         },
         "债权未写入：账号核对、权限或范围检查未通过，请重新核对后重试。"},
        {"the project's registration is gone",
         [](CreditorCommands& t) { t.sql("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + t.inst + "'"); },
         "债权未写入：账号核对、权限或范围检查未通过，请重新核对后重试。"},
        {"another user signed in", [](CreditorCommands& t) { t.fake.sign_in({{"openId", "ou_bob"}}); },
         "飞书账号已变化，债权未写入，请重新核对后重试。"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        inst = core::new_uuid_v4();
        SetUp();
        add_table(rows_of(1));
        // Runs the discovery before the change, so the create starts out from a state in which the
        // table was valid.
        ASSERT_TRUE(creditors_status(env(), target()));
        // The row count before the create is held while the change is made.
        const std::string gate = "go" + std::to_string(++n);
        // The same words serve as the rule's match and as the counter's filter, so a count of 1
        // means that exactly the held call has arrived.
        const std::vector<std::string> read_rows{"base", "+record-list", "--base-token", token, "--table-id", "tblC"};
        scripted(Json::array({Json{{"match", read_rows}, {"times", 1}, {"wait_for", gate}, {"land", true}}}));
        std::expected<Json, std::string> created;
        // Runs on its own thread because the create blocks until the gate file is written, and
        // this thread has to make the change and write that file.
        std::thread creating([&] { created = creditors_create_row(env(), {target(), "", named("新债权人")}); });
        ASSERT_TRUE(db::testing::eventually([&] { return fake.count(read_rows) == 1; }));
        c.change(*this);
        fake.write(gate, "");
        creating.join();
        ASSERT_FALSE(created) << created->dump();
        EXPECT_EQ(created.error(), c.error);
        EXPECT_EQ(fake.count({"base", "+record-batch-create"}), 0u);
        EXPECT_EQ(table_records().size(), 1u);
    }
}

TEST_F(CreditorCommands, CreatesTheTable) {
    auto made = creditors_create_table(env(), target());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["exists"], true);
    EXPECT_EQ((*made)["complete"], true);
    std::ifstream in(fake.state() / "bases" / (token + ".json"));
    const Json stored = Json::parse(in);
    std::string made_table;
    for (const Json& t : stored["tables"])
        if (t.value("name", "") == "债权人总表") made_table = t.value("table_id", "");
    ASSERT_FALSE(made_table.empty()) << stored.dump();
    const Json& fields = stored["fields"][made_table];
    // Checks the number of columns and both ends of the order that matter: the board id comes
    // last, at index 28, and the claimed total at index 11 is a number column and not text.
    ASSERT_EQ(fields.size(), 29u);
    EXPECT_EQ(fields[28]["name"], "卷宗台 ID");
    EXPECT_EQ(fields[11]["name"], "申报债权总额");
    EXPECT_EQ(fields[11]["type"], "number");

    // Asked again, the table is there: its status, nothing created.
    auto again = creditors_create_table(env(), target());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["complete"], true);
    EXPECT_EQ(fake.count({"base", "+table-create"}), 1u);
}

// A table counts as created once its columns have been confirmed. When the tool fails, or the
// columns come back with another type, the command cannot tell what is in the Base, so both cases
// ask for a check instead of reporting success.
TEST_F(CreditorCommands, ACreationThatCannotBeProvenIsPending) {
    const struct {
        std::string name;
        std::function<void(CreditorCommands&)> arrange;
    } cases[] = {
        {"amounts made as text",
         [](CreditorCommands& t) {
             t.base["create_text_numbers"] = true;
             t.save();
         }},
        {"the tool fails",
         [](CreditorCommands& t) {
             t.fake.faults(Json::array({Json{{"match", Json::array({"base", "+table-create"})},
                                             {"exit", 1},
                                             {"stderr", R"({"ok":false,"error":{"type":"api_error","message":"x"}})"}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        inst = core::new_uuid_v4();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(creditors_create_table(env(), target()).error(), "建表结果待核实，请刷新后核对列结构。");
    }
}

// The same Base is registered a second time as a joined one. Addressed by token and record id, the
// project may be viewed but not given a table; addressed as the local p1, it may.
TEST_F(CreditorCommands, OnlyTheLocalOwnerCreatesAndTwoAtOnceMakeOneTable) {
    sql("INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,connection_json,"
        "paused,created_at,updated_at) VALUES('" + inst + "','" + kAlice + "','" + token + "','" + link() +
        "','{\"baseUrl\":\"" + link() + "\",\"tableNames\":{\"projects\":\"项目表\"}}',0,'t','t')");
    const CreditorsTarget joined{token, "recP1", kAlice};
    auto status = creditors_status(env(), joined);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["canCreate"], false);
    EXPECT_EQ(creditors_create_table(env(), joined).error(), "只有本机项目负责人可以建表。");
    EXPECT_EQ(fake.count({"base", "+table-create"}), 0u);

    // The two calls must take turns: one creates the table, and the other then finds it and
    // returns its status. Both succeed, with a single +table-create between them.
    std::expected<Json, std::string> first, second;
    std::thread a([&] { first = creditors_create_table(env(), target()); });
    std::thread b([&] { second = creditors_create_table(env(), target()); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(fake.count({"base", "+table-create"}), 1u);
    EXPECT_EQ((*second)["complete"], true);
}

TEST_F(CreditorCommands, CreatesARowUpToTheLimit) {
    // One row below the limit, so the next create brings the table to exactly 2,000 and is still
    // allowed, and the one after it is refused.
    add_table(rows_of(1999));
    auto made = creditors_create_row(env(), {target(), "", named("新债权人")});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["uncertain"], false);
    EXPECT_EQ((*made)["row"]["cells"]["债权人名称"], "新债权人");
    EXPECT_EQ((*made)["row"]["cells"]["卷宗台 ID"], (*made)["boardId"]);
    EXPECT_EQ(table_records().size(), 2000u);

    EXPECT_EQ(creditors_create_row(env(), {target(), "", named("再一个")}).error(), "债权表最多容纳 2,000 行。");
    EXPECT_EQ(table_records().size(), 2000u);
    // The table is full by now, yet the answer is about the missing name: the cells are checked
    // before the rows are counted.
    EXPECT_EQ(creditors_create_row(env(), {target(), "", CellMap{{"序号", CellValue(std::string("1"))}}}).error(),
              "债权人名称不能为空。");
}

TEST_F(CreditorCommands, TwoCreatesAtOnceCountEachOther) {
    // There is room for one more row. If both creates counted before either wrote, both would see
    // 1,999 and the table would end at 2,001.
    add_table(rows_of(1999));
    std::expected<Json, std::string> first, second;
    std::thread a([&] { first = creditors_create_row(env(), {target(), "", named("甲方")}); });
    std::thread b([&] { second = creditors_create_row(env(), {target(), "", named("乙方")}); });
    a.join();
    b.join();
    // Either thread may win, so the test asks for exactly one success and then reads the error of
    // whichever lost.
    EXPECT_NE(first.has_value(), second.has_value());
    EXPECT_EQ((first ? second : first).error(), "债权表最多容纳 2,000 行。");
    EXPECT_EQ(table_records().size(), 2000u);
}

TEST_F(CreditorCommands, ACreateWaitsForARunningImport) {
    // 1,998 rows and an import of two fill the table exactly. A create that counted during the
    // import would still see room for its row.
    add_table(rows_of(1998));
    // Holds the import in the middle of its write until the file "go" appears; with "land" the
    // rows are then stored.
    fake.faults(Json::array({Json{{"match", Json::array({"base", "+record-batch-create"})},
                                  {"times", 1},
                                  {"wait_for", "go"},
                                  {"land", true}}}));
    std::expected<Json, std::string> imported, created;
    std::thread importing([&] { imported = creditors_import_confirm(env(), {target(), workbook(2, 5000)}); });
    const auto began = std::chrono::steady_clock::now();
    // Waits until the import's write has reached the tool, so the create is certain to start while
    // the import is running.
    while (fake.count({"base", "+record-batch-create"}) < 1 &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread creating([&] { created = creditors_create_row(env(), {target(), "", named("新债权人")}); });
    const auto identities = fake.count({"auth"});
    // A new auth call shows that the create is under way and has checked the account. Only then is
    // the import released, so the two really overlap.
    while (fake.count({"auth"}) == identities && std::chrono::steady_clock::now() - began < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake.write("go", "");
    importing.join();
    creating.join();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["written"], 2);
    EXPECT_EQ(created.error(), "债权表最多容纳 2,000 行。");
    EXPECT_EQ(table_records().size(), 2000u);
}

// A create whose result cannot be confirmed is a success marked uncertain, not an error: an error
// would invite a second try and perhaps a duplicate row. The row is null, but the board id is
// still returned.
TEST_F(CreditorCommands, ACreateThatCannotBeConfirmedIsUncertain) {
    const struct {
        std::string name;
        Json rule;
    } cases[] = {
        {"two rows reported", Json{{"stdout", R"({"ok":true,"identity":"user","data":{"record_id_list":["rec1","rec2"]}})"}}},
        {"no id reported", Json{{"stdout", R"({"ok":true,"identity":"user","data":{"record_id_list":[]}})"}}},
        {"another row read back", Json{{"stdout", R"({"ok":true,"identity":"user","data":{"record_id_list":["rec1"]}})"}}},
        {"the answer lost", Json{{"hang", true}}},
    };
    // The hanging case lasts until the tool's time limit; a second shortened to 100 milliseconds
    // keeps that wait brief.
    ctx.second = std::chrono::milliseconds(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        inst = core::new_uuid_v4();
        SetUp();
        // The one existing row is rec1. In the third case the tool reports rec1 as the new record,
        // and reading it back gives 甲1 instead of 新债权人, so the create is not taken as confirmed.
        add_table(rows_of(1));
        Json rule = c.rule;
        rule["match"] = Json::array({"base", "+record-batch-create"});
        fake.faults(Json::array({rule}));
        auto made = creditors_create_row(env(), {target(), "", named("新债权人")});
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ((*made)["uncertain"], true);
        EXPECT_TRUE((*made)["row"].is_null());
        EXPECT_EQ((*made)["message"], "新增结果待核实，请刷新后核对，勿直接重复新增。");
        EXPECT_TRUE((*made)["boardId"].is_string());
    }
    EXPECT_TRUE(logged("[bankruptcy] creditors_error category=readback reason=create_row_unconfirmed"));
}

TEST_F(CreditorCommands, EditsAndAssignments) {
    Json records = rows_of(1);
    // Two people are assigned already. Assigning to oneself replaces the whole cell, so Alice
    // alone remains.
    records[0]["初审人"] = Json::array({Json{{"id", "ou_bob"}, {"name", "李四"}}, Json{{"id", "ou_carol"}, {"name", "王五"}}});
    add_table(records);
    auto assigned = creditors_assign_to_me(env(), {target(), "rec1", "初审人"});
    ASSERT_TRUE(assigned) << assigned.error();
    // The stored person has just an id, so the row read back carries an empty name.
    EXPECT_EQ((*assigned)["cells"]["初审人"], Json::parse(R"([{"id":"ou_alice","name":""}])"));
    EXPECT_EQ(table_records()[0]["初审人"], Json::parse(R"([{"id":"ou_alice"}])"));

    // The amount arrives as typed text. The currency sign, the thousands comma and the unit are
    // dropped, and the number 1234.5 is stored.
    auto edited = creditors_update_row(env(), {target(), "rec1", CellMap{{"申报债权总额", CellValue(std::string("¥1,234.5元"))}}});
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ((*edited)["cells"]["申报债权总额"], 1234.5);

    // None of these reaches a save: the row id must be present, well formed and not too long, at
    // least one cell must be given, and the board id column cannot be edited.
    const struct {
        std::string row_id;
        CellMap cells;
        std::string error;
    } refused[] = {
        {"", named("甲"), "债权记录标识无效。"},
        {std::string(257, 'r'), named("甲"), "债权记录标识无效。"},
        {"rec 1", named("甲"), "债权记录标识无效。"},
        {"rec1", {}, "没有可提交的债权字段。"},
        {"rec1", CellMap{{"卷宗台 ID", CellValue(std::string("x"))}}, "字段不在债权编辑范围内。"},
    };
    for (const auto& c : refused) EXPECT_EQ(creditors_update_row(env(), {target(), c.row_id, c.cells}).error(), c.error);
    // 审核状态 is a column of the table but not one that holds a person to assign, so it is refused
    // like a missing row id.
    EXPECT_EQ(creditors_assign_to_me(env(), {target(), "rec1", "审核状态"}).error(), "指派字段或记录标识无效。");
    EXPECT_EQ(creditors_assign_to_me(env(), {target(), "", "复核人"}).error(), "指派字段或记录标识无效。");

    // The read-back of the saved row fails.
    fake.faults(Json::array({Json{{"match", Json::array({"base", "+record-get", "--base-token", token, "--table-id", "tblC"})},
                                  {"exit", 1},
                                  {"stderr", R"({"ok":false,"error":{"type":"api_error","message":"x"}})"}}}));
    EXPECT_EQ(creditors_update_row(env(), {target(), "rec1", named("乙")}).error(),
              "债权保存结果待核实，暂时无法回读，请刷新后核对。");
    // The edit did land although the command returned an error, which is why its message speaks of
    // a result to be verified and not of a failed save.
    EXPECT_EQ(table_records()[0]["债权人名称"], "乙");
}

TEST_F(CreditorCommands, ListsImportsAndExports) {
    add_table(rows_of(2));
    auto list = creditors_list(env(), target());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)["rows"].size(), 2u);
    EXPECT_EQ((*list)["unreadableCells"], 0);

    // 序号 2 is in the table under another name: a new key.
    const std::string file = workbook(3, 2);
    // The file holds numbers 2, 3 and 4. Number 2 is in the table as 甲2 but in the file as 债权人2,
    // so all three rows count as new; after the confirm, the same file has nothing left to import.
    auto preview = creditors_import_preview(env(), {target(), file});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["existingCount"], 2);
    EXPECT_EQ((*preview)["rows"].size(), 3u);
    auto confirmed = creditors_import_confirm(env(), {target(), file});
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_EQ(*confirmed, Json::parse(R"({"written":3,"remaining":0,"uncertain":false,"message":null})"));
    auto again = creditors_import_preview(env(), {target(), file});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["rows"].size(), 0u);

    auto exported = creditors_export(env(), target());
    ASSERT_TRUE(exported) << exported.error();
    std::string bytes;
    // The export answers with a JSON array of byte values. They are joined back into a file and
    // read with the import's own parser, which finds the 2 rows from the start and the 3 imported
    // ones.
    for (const Json& b : *exported) bytes.push_back(static_cast<char>(b.get<int>()));
    auto back = parse_creditors_workbook(bytes, {});
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->rows.size(), 5u);

    Json broken = table_records();
    // An object in the number column cannot be read as a number. Since number and name decide
    // whether a creditor is already there, a single unreadable cell stops the whole import rather
    // than risk duplicates.
    broken[0]["序号"] = Json::object();
    base["records"]["tblC"] = broken;
    save();
    EXPECT_EQ(creditors_import_preview(env(), {target(), file}).error(),
              "现有债权表的序号或债权人名称有格未能读出，无法可靠去重，已停止导入。请在飞书核对后重试。");
    // The table is still broken at this point, yet the answer is about the file: the workbook is
    // read before the table is judged.
    EXPECT_EQ(creditors_import_preview(env(), {target(), "not a workbook"}).error(),
              "无法读取 Excel 文件，请选择有效的 xlsx 文件");
}

// 450 rows go out as 200, 200 and 50. A refused second batch ends the import with 200 written and
// 250 remaining. One that timed out after landing is found in the table and counted, giving 400
// and 50, but the third batch is not sent.
TEST_F(CreditorCommands, AnImportGoesInBatchesOfTwoHundred) {
    const struct {
        std::string name;
        Json second_batch;  // the stand-in's answer to the second batch
        std::string result;
        std::size_t in_table;
    } cases[] = {
        {"all answered", Json(), R"({"written":450,"remaining":0,"uncertain":false,"message":null})", 450},
        {"the second refused",
         Json{{"exit", 1}, {"stderr", R"({"ok":false,"error":{"type":"permission","message":"no"}})"}},
         R"({"written":200,"remaining":250,"uncertain":false,"message":null})", 200},
        {"the second landed and timed out", Json{{"land", true}, {"hang", true}},
         R"({"written":400,"remaining":50,"uncertain":false,"message":null})", 400},
    };
    ctx.second = std::chrono::milliseconds(100);
    const std::string file = workbook(450);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token = "crd" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
        inst = core::new_uuid_v4();
        SetUp();
        add_table();
        Json rules = Json::array();
        if (!c.second_batch.is_null()) {
            Json rule = c.second_batch;
            rule["match"] = Json::array({"base", "+record-batch-create", "--base-token", token});
            // Lets the first batch through and applies the answer to the second one alone.
            rule["after"] = 1;
            rule["times"] = 1;
            rules.push_back(rule);
        }
        // Called with an empty list too, so that the case without a fault starts with no rules
        // from an earlier one.
        scripted(rules);
        const auto batches = fake.count({"base", "+record-batch-create"});
        auto confirmed = creditors_import_confirm(env(), {target(), file});
        ASSERT_TRUE(confirmed) << confirmed.error();
        EXPECT_EQ(*confirmed, Json::parse(c.result));
        EXPECT_EQ(table_records().size(), c.in_table);
        if (c.in_table == 450) {
            EXPECT_EQ(fake.count({"base", "+record-batch-create"}) - batches, 3u);
        }
    }
}

// A confirm killed after its first batch landed: nothing half-written, and
// the next confirm writes the rest.
TEST_F(CreditorCommands, AConfirmKilledAfterItsFirstBatch) {
    // The program to be killed gets a database of its own, so the shared one is not left in the
    // state of a process that died.
    db::testing::TempDir dir;
    const base::V5Paths paths = db::testing::fresh_layout(dir);
    {
        // The block closes this handle before the fork, so the child does not inherit an open
        // connection; it opens its own pool instead.
        auto own = db::testing::copy_business_database(paths);
        ASSERT_TRUE(own);
        // SetUp registered the project in the shared database. The copy needs its own registration
        // for the same installation and token.
        db::testing::exec_unguarded(
            *own, "",
            "INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
            "stage,table_ids_json,config_json,remote_project_id,created_at,updated_at) VALUES('" + inst + "','p1','" +
                kAlice + "','" + token + "','" + link() + "','ready','{}',NULL,'recP1','t','t')");
    }
    add_table();
    // The first batch goes through, and the second is held without "land", so it adds no rows even
    // after it is released.
    fake.faults(Json::array({Json{{"match", Json::array({"base", "+record-batch-create"})},
                                  {"after", 1},
                                  {"times", 1},
                                  {"wait_for", "release"}}}));
    const std::string file = workbook(450);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs no test clean-up and does not remove files the
    // parent still uses. Codes 3 and 4 mean that the pool did not open or that the confirm
    // returned before the kill; either one fails the WIFSIGNALED check below.
    if (pid == 0) {
        auto pool = db::open_v5_pool(paths);
        if (!pool) ::_exit(3);
        const CreditorsCommandEnv child{pool->pool(), inst,
                                        [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; }, {}};
        (void)creditors_import_confirm(child, {target(), file});
        ::_exit(4);
    }
    // The second batch is under way: kill the program.
    const auto began = std::chrono::steady_clock::now();
    // A second call means that the first batch has been answered and the confirm is in the middle
    // of the next one.
    while (fake.count({"base", "+record-batch-create"}) < 2 &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fake.write("release", "");
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(table_records().size(), 200u);

    // Opens the same files again, as a restarted program would.
    auto own = db::open_v5_pool(paths);
    ASSERT_TRUE(own);
    const CreditorsCommandEnv restarted{own->pool(), inst,
                                        [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; }, {}};
    auto preview = creditors_import_preview(restarted, {target(), file});
    ASSERT_TRUE(preview) << preview.error();
    // No record of progress is needed to go on: the 200 landed rows are recognised in the table by
    // number and name, and the remaining 250 are offered and written, making 450 without
    // duplicates.
    EXPECT_EQ((*preview)["existingCount"], 200);
    EXPECT_EQ((*preview)["rows"].size(), 250u);
    auto rest = creditors_import_confirm(restarted, {target(), file});
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ((*rest)["written"], 250);
    EXPECT_EQ(table_records().size(), 450u);
}

// The commands as the front end calls them.
TEST(CreditorsCommandTable, EveryCommandDecodesItsInput) {
    commands::CommandTable table;
    register_bankruptcy_commands(table);
    commands::ManagedState state;
    db::V5Database* database = &db::testing::shared_business_database();
    // The command state wants shared ownership, but the database belongs to the test support and
    // outlives this test, so the deleter does nothing.
    state.manage(std::shared_ptr<db::V5Database>(database, [](db::V5Database*) {}));
    state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{core::new_uuid_v4()}));
    // A project id with a dot is refused by the command itself, before any tool is needed. Getting
    // that message therefore proves that the command was found and its input decoded.
    const Json bad_target{{"projectId", "p.1"}, {"expectedAccountFingerprint", "fp"}};
    const struct {
        std::string name, operation;
        Json extra;
    } cases[] = {
        {"bankruptcy_creditors_open", "creditors_open", Json::object()},
        {"bankruptcy_creditors_status", "creditors_status", Json::object()},
        {"bankruptcy_creditors_list", "creditors_list", Json::object()},
        {"bankruptcy_creditors_create_table", "creditors_create_table", Json::object()},
        {"bankruptcy_creditors_export", "creditors_export", Json::object()},
        {"bankruptcy_creditors_create_row", "creditors_create_row", Json{{"cells", {{"债权人名称", "甲"}}}}},
        {"bankruptcy_creditors_update_row", "creditors_update_row", Json{{"rowId", "rec1"}, {"cells", {{"债权人名称", "甲"}}}}},
        {"bankruptcy_creditors_assign_to_me", "creditors_assign_to_me", Json{{"rowId", "rec1"}, {"role", "初审人"}}},
        {"bankruptcy_creditors_import_preview", "creditors_import_preview", Json{{"bytes", Json::array()}}},
        {"bankruptcy_creditors_import_confirm", "creditors_import_confirm", Json{{"bytes", Json::array()}}},
    };
    const auto call = [&](const std::string& name, Json input) {
        return commands::call_command(
            table, state, commands::CommandRequest{name, commands::CommandPayload::json(Json{{"input", std::move(input)}}), {}});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json input = bad_target;
        for (const auto& [k, v] : c.extra.items()) input[k] = v;
        auto answer = call(c.name, input);
        ASSERT_FALSE(answer.ok());
        // The import commands are called with an empty file, so their error may concern the
        // workbook instead of the target; for them the test asks just for a failure.
        if (c.name.find("import") == std::string::npos) {
            EXPECT_EQ(answer.error()->text(), "项目或账号范围无效。");
            EXPECT_TRUE(logged("[bankruptcy] command_failed op=" + c.operation + " elapsed_ms="));
        }
        input["unknown"] = 1;
        EXPECT_FALSE(call(c.name, input).ok());
    }
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
