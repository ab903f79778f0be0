/*
 * Runs the database commands end to end through call_command, with JSON arguments in and a JSON
 * answer or an error text out, and checks key names, values, refusal texts and side effects. The
 * fixture gives each test its own command table and managed state, while the business database
 * behind them is shared. Tests therefore work on fresh ids or compare before with after, and the
 * two insights tests insert a data space only when none exists. The export test also clears the
 * shared path grants at its start and end.
 */
#include "foundation/db/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <memory>
#include <string>

#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/credits_ledger.h"

namespace qm::db {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::invalid_args_text;
using commands::missing_key_text;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;

namespace {

// One business database for every test of the executable; each test works
// on drafts it creates itself.
class DbCommandWiring : public ::testing::Test {
protected:
    // The table keeps the address of the queue, so the queue has to outlive it; a function-local
    // static does.
    DbCommandWiring() : table_(&queue()) {
        register_db_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
    }
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    // A call without arguments sends an empty JSON object, not null. The state is passed on each
    // call, so a test can register a resolver or counter between two calls.
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // A refusal is reported with its error text but does not stop the test: the caller then goes
    // on with a default Json, and its own checks fail as well.
    Json ok(std::string name, Json args = Json::object()) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << (a.error() ? a.error()->text() : "");
        return a.json() ? *a.json() : Json();
    }
    // The mirror of ok: when the command unexpectedly answers, the body is reported and the empty
    // string returned cannot match an expected refusal text.
    std::string refusal(std::string name, Json args = Json::object()) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }
    // Keys come out in the object's iteration order and are compared as vectors, so the expected
    // lists pin the order of the keys and not just the set.
    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }

    CommandTable table_;
    // Built anew for each test, so a resolver or counter registered in one test is not there in
    // the next.
    ManagedState state_;
};

TEST_F(DbCommandWiring, ADraftAndItsVersionsAnswerSnakeCaseRecords) {
    const Json draft = ok("save_contract_draft", {{"contractName", "服务合同"},
                                                  {"contractType", ""},
                                                  {"stance", ""},
                                                  {"requirement", ""},
                                                  {"draftMd", "# v1"}});
    EXPECT_EQ(keys(draft), (std::vector<std::string>{"id", "contract_name", "contract_type", "stance", "requirement",
                                                      "status", "latest_version", "created_at", "updated_at"}));
    EXPECT_EQ(draft["status"], "working");
    // Saving a draft also writes its first version, which is why the versions added below start at
    // 2 and the final list holds four records.
    EXPECT_EQ(draft["latest_version"], 1);
    EXPECT_EQ(draft["stance"], "");
    const std::string id = draft["id"];

    // basedOnVersion absent, null and given.
    const Json v2 = ok("add_contract_draft_version", {{"draftId", id},
                                                      {"source", "manual"},
                                                      {"purpose", "修订"},
                                                      {"draftMd", "# v2"},
                                                      {"changeSummary", "改标题"}});
    EXPECT_EQ(keys(v2), (std::vector<std::string>{"id", "draft_id", "version_no", "source", "based_on_version",
                                                   "purpose", "draft_md", "change_summary", "is_final",
                                                   "created_at"}));
    EXPECT_EQ(v2["version_no"], 2);
    EXPECT_TRUE(v2["based_on_version"].is_null());
    // The flag goes out as an integer, not as a JSON boolean, unlike ledger_has_records in the
    // credits overview.
    EXPECT_TRUE(v2["is_final"].is_number_integer());
    EXPECT_EQ(v2["is_final"], 0);
    const Json v3 = ok("add_contract_draft_version", {{"draftId", id},
                                                      {"source", ""},
                                                      {"basedOnVersion", nullptr},
                                                      {"purpose", ""},
                                                      {"draftMd", "# v3"},
                                                      {"changeSummary", ""}});
    // An explicit null counts as absent: both v2, which left the key out, and v3 answer null.
    EXPECT_TRUE(v3["based_on_version"].is_null());
    const Json v4 = ok("add_contract_draft_version", {{"draftId", id},
                                                      {"source", "ai"},
                                                      {"basedOnVersion", 2},
                                                      {"purpose", ""},
                                                      {"draftMd", "# v4"},
                                                      {"changeSummary", ""}});
    // The base is answered as given and need not be the newest version, which is 3 at this point.
    EXPECT_EQ(v4["based_on_version"], 2);

    const Json list = ok("list_contract_draft_versions", {{"draftId", id}});
    ASSERT_TRUE(list.is_array());
    // Asserted, not merely expected, because the checks below index into the list.
    ASSERT_EQ(list.size(), 4u);
    // The list runs from the oldest version up: index 0 holds version 1 and index 3 holds version
    // 4.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["version_no"], i + 1);
    EXPECT_EQ(list[0]["source"], "initial");
    EXPECT_EQ(list[0]["purpose"], "初稿");
    EXPECT_EQ(list[1]["draft_md"], "# v2");

    // Listing an unknown draft is no error and gives an empty array, whereas adding a version to
    // one is refused in the next test.
    const Json none = ok("list_contract_draft_versions", {{"draftId", core::new_uuid_v4()}});
    EXPECT_EQ(none, Json::array());
}

TEST_F(DbCommandWiring, FailuresCarryTheCommandsPrefix) {
    const std::string unknown = refusal("add_contract_draft_version", {{"draftId", core::new_uuid_v4()},
                                                                        {"source", "ai"},
                                                                        {"purpose", ""},
                                                                        {"draftMd", "x"},
                                                                        {"changeSummary", ""}});
    // The part after the prefix is taken from DbError itself, so only the prefix is fixed here.
    EXPECT_EQ(unknown, "保存新版本失败:" + db::DbError::row_not_found().text());
    // A missing argument is refused by the shell before the command runs.
    EXPECT_EQ(refusal("save_contract_draft", {{"contractName", "x"}}),
              invalid_args_text("contractType", "save_contract_draft",
                                missing_key_text("save_contract_draft", "contractType")));
    // An optional argument of the wrong type is refused, not treated as absent. rfind with
    // position 0 gives 0 only when the text starts with the prefix, so the wording after it is
    // left open.
    EXPECT_EQ(refusal("add_contract_draft_version",
                      {{"draftId", "d"}, {"source", "ai"}, {"basedOnVersion", "two"}, {"purpose", ""},
                       {"draftMd", "x"}, {"changeSummary", ""}})
                  .rfind("invalid args `basedOnVersion` for command `add_contract_draft_version`", 0),
              0u);
}

TEST_F(DbCommandWiring, PreferencesRefuseBlankTextAndKeepSpaces) {
    // The last sample is two ideographic spaces (U+3000), so blank means more than ASCII
    // whitespace.
    for (const char* blank : {"", "   ", "\t \n", "\u3000\u3000"}) {
        EXPECT_EQ(refusal("add_contract_preference", {{"contractType", "劳动合同"}, {"topic", "t"}, {"preference", blank}}),
                  "偏好内容不能为空");
    }
    // The shared database may already hold preferences, so the test looks for its own contract
    // type instead of expecting an empty list. The size also serves as the baseline for the count
    // at the end.
    const Json before = ok("list_contract_preferences");
    ASSERT_TRUE(before.is_array());
    for (const Json& p : before) EXPECT_NE(p["contract_type"], "劳动合同");  // nothing was written

    const Json p = ok("add_contract_preference", {{"contractType", "劳动合同"}, {"topic", "竞业"}, {"preference", " 不超过两年 "}});
    EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "contract_type", "topic", "preference", "source", "created_at"}));
    // Blankness is only a test on the text: the surrounding spaces are stored and answered as they
    // came.
    EXPECT_EQ(p["preference"], " 不超过两年 ");
    EXPECT_EQ(p["source"], "user");
    const Json after = ok("list_contract_preferences");
    EXPECT_EQ(after.size(), before.size() + 1);
}

TEST_F(DbCommandWiring, TheCreditsOverviewNeedsTheDataSpaceAndAnswersZeros) {
    EXPECT_FALSE(call("get_yuandian_credits_overview").ok());  // no resolver registered

    // Registered after the table was filled and still found, so the command must look the resolver
    // up when it runs, not when it is registered.
    state_.manage(std::make_shared<CapabilityDataSpaceResolver>(CapabilityDataSpaceResolver{
        [] { return std::expected<std::string, std::string>(std::unexpected(std::string("数据空间不可用"))); }}));
    // The resolver's text comes back bare, without the kind of prefix a failed draft version gets.
    EXPECT_EQ(refusal("get_yuandian_credits_overview"), "数据空间不可用");
}

TEST_F(DbCommandWiring, TheCreditsOverviewOfAnEmptyDataSpace) {
    // An id that matches no rows: the overview answers zeros for it instead of failing.
    state_.manage(std::make_shared<CapabilityDataSpaceResolver>(
        CapabilityDataSpaceResolver{[] { return std::expected<std::string, std::string>("no-such-space"); }}));
    const Json o = ok("get_yuandian_credits_overview");
    EXPECT_EQ(keys(o), (std::vector<std::string>{"current", "prev_month", "total_credits", "total_api_calls",
                                                  "total_kb_hits", "ledger_has_records"}));
    EXPECT_EQ(keys(o["current"]),
              (std::vector<std::string>{"year_month", "credits_used", "api_calls", "kb_hits", "updated_at"}));
    // The current month is always filled in, even with nothing recorded for it.
    EXPECT_EQ(o["current"]["year_month"], db::current_year_month());
    EXPECT_EQ(o["current"]["credits_used"], 0);
    // A month without a record has an empty updated_at, while a missing previous month is null as
    // a whole.
    EXPECT_EQ(o["current"]["updated_at"], "");
    EXPECT_TRUE(o["prev_month"].is_null());
    EXPECT_EQ(o["total_credits"], 0);
    EXPECT_EQ(o["ledger_has_records"], false);
}

// The query counts for the usage reports through the application's
// counter, and only when it answers.
TEST_F(DbCommandWiring, AnInsightsQueryIsCountedOnlyWhenItAnswers) {
    std::vector<std::string> counted;
    // The lambda holds the vector by reference, so it may be called only while this test runs.
    state_.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    db::V5Database& database = db::testing::shared_business_database();
    int64_t spaces = 0;
    {
        // The inner scope drops the statement and the connection before the command needs a
        // connection of its own.
        auto conn = database.acquire();
        ASSERT_TRUE(conn);
        auto st = (*conn)->prepare("SELECT count(*) FROM data_spaces");
        ASSERT_TRUE(st && st->step_row());
        spaces = st->column_int64(0);
    }
    if (spaces > 1) GTEST_SKIP() << "the shared database holds several data spaces";
    // The refusal can be checked only while no data space exists. If another test has already
    // inserted one, this half is passed over and the test starts at the successful query.
    if (spaces == 0) {
        EXPECT_EQ(refusal("get_lawyer_insights"), "v5 data_space 尚未初始化");
        EXPECT_TRUE(counted.empty());
        // The row stays in the shared database, so later tests find one data space.
        db::testing::exec_on(database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" +
                                           core::new_uuid_v4() + "', 'personal', '2026-01-01T00:00:00+00:00')");
    }
    ok("get_lawyer_insights");
    // Exactly one entry: the refused query, if it was made, added nothing, and the answered one
    // was counted once.
    EXPECT_EQ(counted, (std::vector<std::string>{"action:lawyer_insights_query"}));
}

// The report goes only where the save dialog answered, through the granted
// file writer: never through a link, onto a FIFO, relative to the working
// folder, or twice on one grant.
TEST_F(DbCommandWiring, TheInsightsReportIsWrittenOnlyToAGrantedPlainFile) {
    db::V5Database& database = db::testing::shared_business_database();
    {
        // The same preparation as in the query test, so that either test can run first or alone.
        auto conn = database.acquire();
        ASSERT_TRUE(conn);
        auto st = (*conn)->prepare("SELECT count(*) FROM data_spaces");
        ASSERT_TRUE(st && st->step_row());
        if (st->column_int64(0) > 1) GTEST_SKIP() << "the shared database holds several data spaces";
        if (st->column_int64(0) == 0) {
            db::testing::exec_on(database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" +
                                               core::new_uuid_v4() + "', 'personal', '2026-01-01T00:00:00+00:00')");
        }
    }
    namespace fs = std::filesystem;
    qm::testing::TempDir dir;
    commands::PathGrants& grants = commands::path_grants();
    // A grant left over from elsewhere could let the ungranted export below succeed.
    grants.clear();
    // Reads raw bytes; a file that cannot be opened gives an empty string.
    const auto contents = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto export_to = [&](const fs::path& p) { return call("export_lawyer_insights_markdown", {{"savePath", p.string()}}); };

    // Not chosen in the dialog: nothing is written.
    const fs::path ungranted = dir.path() / "未选.md";
    EXPECT_EQ(refusal("export_lawyer_insights_markdown", {{"savePath", ungranted.string()}}),
              commands::save_not_granted_text(ungranted.string()));
    EXPECT_FALSE(fs::exists(ungranted));
    // The error text is left open here; what counts is that nothing appears in the working folder.
    EXPECT_FALSE(export_to("relative-report.md").ok());
    EXPECT_FALSE(fs::exists("relative-report.md"));

    // A granted name that is a link, a FIFO or a folder is refused, not followed or opened.
    const fs::path victim = dir.path() / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    // The link points at a file with known text, so writing through the link would show in the
    // victim's contents.
    fs::create_symlink(victim, dir.path() / "link.md");
    // Opening a FIFO for writing normally blocks until a reader comes, so a writer that simply
    // opened the path would hang here.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.md").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.md");
    for (const char* name : {"link.md", "fifo.md", "folder.md"}) {
        // Each name is granted first, so the refusal comes from the file writer and not from the
        // grant check; the error prefix tells the two apart.
        grants.grant_save(dir.path() / name);
        const CommandAnswer a = export_to(dir.path() / name);
        // Asserted because the next line dereferences the error, which a successful answer does
        // not have.
        ASSERT_FALSE(a.ok()) << name;
        EXPECT_TRUE(a.error()->text().starts_with("写 Markdown 失败:")) << a.error()->text();
    }
    EXPECT_EQ(contents(victim), "keep me");
    // The link must still be a link: replacing it with a regular file would leave the victim
    // intact yet still be wrong.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.md"));

    // A granted plain file is replaced whole, and the grant is used up.
    const fs::path target = dir.path() / "画像.md";
    { std::ofstream(target) << "an older and much longer report that must not survive"; }
    grants.grant_save(target);
    EXPECT_EQ(ok("export_lawyer_insights_markdown", {{"savePath", target.string()}}), Json(target.string()));
    EXPECT_TRUE(contents(target).starts_with("#")) << contents(target);
    EXPECT_EQ(contents(target).find("older"), std::string::npos);
    // The same path that has just succeeded now gets the text of a path never granted, so one
    // grant covers one write.
    EXPECT_EQ(refusal("export_lawyer_insights_markdown", {{"savePath", target.string()}}),
              commands::save_not_granted_text(target.string()));
    grants.clear();
}

}  // namespace
}  // namespace qm::db
