/*
 * Calls the bankruptcy commands by name through the command table, with JSON arguments as the
 * front end sends them. The fixture registers the commands and hands them the shared database and
 * an installation id of its own, so every lookup starts from nothing. The tests separate two kinds
 * of refusal: arguments that fail to decode, where just the failure is checked, and well-formed
 * ones that the command itself turns down with a known text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "projects/bankruptcy/commands.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// The source commands as the front end calls them, on a database of the
// test's own and an installation with nothing registered.
struct SourceCommands : ::testing::Test {
    commands::CommandTable table;
    commands::ManagedState state;
    db::V5Database* database = &db::testing::shared_business_database();
    // A new id for each test keeps its settings and sources apart from those of others in the same
    // database.
    const std::string installation = core::new_uuid_v4();

    void SetUp() override {
        register_bankruptcy_commands(table);
        // The state gets a pointer that does not own the database, as other tests go on using it.
        state.manage(std::shared_ptr<db::V5Database>(database, [](db::V5Database*) {}));
        state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    }
    // Passes args on unchanged, so a command that expects its fields under "input" needs that
    // wrapper in the case itself.
    commands::CommandAnswer call(const std::string& name, Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
};

TEST_F(SourceCommands, AnswerAsTheFrontEndExpects) {
    // An installation without sources is no error: the answer is an empty array.
    auto list = call("bankruptcy_list_sources", Json{{"cachedOnly", false}});
    ASSERT_TRUE(list.ok()) << list.body();
    EXPECT_EQ(*list.json(), Json::array());
    // The string "yes" is not converted to a boolean.
    EXPECT_FALSE(call("bankruptcy_list_sources", Json{{"cachedOnly", "yes"}}).ok());

    auto none = call("bankruptcy_cached_read",
                     Json{{"input", Json{{"kind", "workspace"}, {"accountFingerprint", "fp"}, {"baseToken", "tok"}}}});
    // No snapshot stored is a success with null, which the caller can tell apart from a refused
    // read.
    ASSERT_TRUE(none.ok()) << none.body();
    EXPECT_TRUE(none.json()->is_null());
    EXPECT_FALSE(call("bankruptcy_cached_read",
                      Json{{"input", Json{{"kind", "workspace"}, {"accountFingerprint", "fp"}, {"extra", 1}}}})
                     .ok());
    // Decodes well, unlike the call above, but a workspace read with a scopeId is not a valid
    // combination, so the command refuses it with its own text.
    auto scoped = call("bankruptcy_cached_read", Json{{"input", Json{{"kind", "workspace"},
                                                                     {"scopeId", "p1"},
                                                                     {"accountFingerprint", "fp"},
                                                                     {"baseToken", "tok"}}}});
    ASSERT_FALSE(scoped.ok());
    EXPECT_EQ(scoped.error()->text(), "本机快照的读取范围或已核对账号无效。");
    const auto lines = base::recent_log_lines();
    // The line is matched in two pieces because the elapsed time between them changes from run to
    // run.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("[bankruptcy] command_failed op=cached_read elapsed_ms=") != std::string::npos &&
               l.find("error_class=host_error message=本机快照的读取范围或已核对账号无效。") != std::string::npos;
    }));

    // Removal with nothing registered also succeeds with null, so the caller need not check first.
    auto removed = call("bankruptcy_remove_legacy_source", Json{{"expectedBaseUrl", ""}});
    ASSERT_TRUE(removed.ok()) << removed.body();
    EXPECT_TRUE(removed.json()->is_null());
}

TEST_F(SourceCommands, OpeningARecordCountsOneUseEvenWhenItIsRefused) {
    std::vector<std::string> counted;
    // The callback holds a reference to the local vector, so commands may be called with it only
    // within this test.
    state.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    // The url names the same Base, table and record as the separate fields, so the refusal below
    // comes from the account having no such source and not from a mismatch.
    const Json source = {{"tableKind", "tasks"},
                         {"tableId", "tblT"},
                         {"recordId", "recT1"},
                         {"url", "https://acme.feishu.cn/base/bTok1?table=tblT&record=recT1"}};
    auto refused = call("bankruptcy_open_source_record",
                        Json{{"baseToken", "bTok1"}, {"source", source}, {"accountFingerprint", "fp"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->text(), "此账号已退出这张表。");
    // The use is counted before the source is looked up, which is why a refused opening counts.
    EXPECT_EQ(counted, (std::vector<std::string>{"action:bankruptcy_open_source"}));
    // An argument the shell refuses never reaches the command.
    EXPECT_FALSE(call("bankruptcy_open_source_record", Json{{"baseToken", "bTok1"}, {"accountFingerprint", "fp"}}).ok());
    // The call without a source fails in decoding, ahead of the counting, so the number stays at
    // one.
    EXPECT_EQ(counted.size(), 1u);
}

TEST_F(SourceCommands, ProjectBaseCommandsReadTheirInputStrictlyAndHonourTheSwitch) {
    auto conn = database->acquire();
    ASSERT_TRUE(conn);
    // Switches off the project libraries alone and leaves members and transfer on, so the refusals
    // below must come from that one switch. The plain INSERT relies on the installation being new
    // and having no settings row yet.
    ASSERT_TRUE(conn->get().exec("INSERT INTO bankruptcy_collaboration_settings(installation_id,project_libraries_enabled,"
                                 "team_members_enabled,team_transfer_enabled,material_inbox_enabled) VALUES ('" +
                                 installation + "',0,1,1,0)"));
    // An acceptable connection. One case repeats baseUrl beside it, and the stray field is refused
    // although the connection itself is fine.
    const Json connection = {{"baseUrl", "https://acme.feishu.cn/base/bTok1"}, {"tableNames", Json::object()}};
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // The cases with a text decode and then meet the switch. The others stop earlier: one lacks
    // the hidden flag that visibility requires, another sends that flag to a command that does not
    // take it.
    const std::vector<Case> cases = {
        {"bankruptcy_project_base_connect", {{"input", {{"projectId", "p1"}, {"connection", connection}}}},
         "项目库协作功能未开启，请先在设置中开启。"},
        {"bankruptcy_project_base_connect",
         {{"input", {{"projectId", "p1"}, {"connection", connection}, {"baseUrl", "x"}}}}, std::nullopt},
        {"bankruptcy_project_bases_refresh", {{"forceRefresh", false}}, "项目库协作功能未开启，请先在设置中开启。"},
        {"bankruptcy_project_base_visibility", {{"input", {{"projectId", "p1"}}}}, std::nullopt},
        {"bankruptcy_project_base_open", {{"input", {{"projectId", "p1"}, {"hidden", true}}}}, std::nullopt},
        {"bankruptcy_project_base_disconnect", {{"input", Json::object()}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = call(c.name, c.args);
        ASSERT_FALSE(answer.ok());
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
}

TEST_F(SourceCommands, StandardBaseCommandsReadTheirInputStrictly) {
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // Shape and content are refused at different points. "redo" and "own" are values the decoder
    // does not accept, while an empty list of emails decodes and is then turned down by the rule
    // of 1 to 10. An id that no preview issued gets the same answer as an expired one.
    const std::vector<Case> cases = {
        {"bankruptcy_project_base_create", {{"input", Json::object()}}, std::nullopt},
        {"bankruptcy_project_base_status", {{"input", {{"projectId", "p1"}, {"hidden", true}}}}, std::nullopt},
        {"bankruptcy_team_base_recovery_preview", {{"input", {{"action", "redo"}}}}, std::nullopt},
        {"bankruptcy_team_base_recovery_confirm", {{"input", {{"confirmationId", "c1"}, {"action", "adopt"}}}},
         std::nullopt},
        {"bankruptcy_team_base_recovery_confirm", {{"input", {{"confirmationId", "c1"}}}}, "恢复预览已失效，请重新预览。"},
        {"bankruptcy_team_base_share_preview", {{"input", {{"emails", {"a@acme.cn"}}, {"permission", "own"}}}},
         std::nullopt},
        {"bankruptcy_team_base_share_preview", {{"input", {{"emails", Json::array()}, {"permission", "view"}}}},
         "请填写1到10个同事邮箱。"},
        {"bankruptcy_team_base_share_confirm", {{"input", {{"confirmationId", "c1"}}}}, "分享预览已失效，请重新预览。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto answer = call(c.name, c.args);
        ASSERT_FALSE(answer.ok());
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
}

TEST_F(SourceCommands, DeletionCommandsReadTheirArgumentsStrictly) {
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // The number 5 fails as a type, whereas "a/b" is a proper string and fails the check of the
    // token. Confirming needs the typed confirmationText as well as the operation id; with both
    // given, the command looks for the preview and finds none, so nothing is deleted.
    const std::vector<Case> cases = {
        {"bankruptcy_delete_source_status", Json::object(), std::nullopt},
        {"bankruptcy_delete_source_status", {{"baseToken", "a/b"}}, "飞书表标识无效。"},
        {"bankruptcy_preview_delete_source", {{"baseToken", 5}}, std::nullopt},
        {"bankruptcy_confirm_delete_source", {{"operationId", "op-none"}}, std::nullopt},
        {"bankruptcy_confirm_delete_source", {{"operationId", "op-none"}, {"confirmationText", "T"}},
         "删除预览不存在，请重新预览。"},
        {"bankruptcy_query_delete_source", {{"operationId", "op-none"}}, "删除操作不存在。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto answer = call(c.name, c.args);
        ASSERT_FALSE(answer.ok());
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
