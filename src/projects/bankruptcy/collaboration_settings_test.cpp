/*
 * Checks that four collaboration switches, kept per installation, are saved and read back through
 * the command table, and that the guard functions of the features behind them answer according to
 * what is stored. The fixture puts the team share commands, the business database and a new
 * installation id into one managed state. Tests then write through the save command or raw SQL,
 * and read through the get command and the guards. Expected messages are compared word for word,
 * so rewording one in the product means changing it here too.
 */
#include "projects/bankruptcy/core/collaboration_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/team_share_commands.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// The switch commands as the front end calls them, for an installation of
// the test's own.
struct CollaborationSwitches : ::testing::Test {
    commands::CommandTable table;
    commands::ManagedState state;
    db::V5Database& database = db::testing::shared_business_database();
    // A new id for each test object, so rows left in the database by one test are not found by the
    // next and no clean-up is needed.
    const std::string installation = core::new_uuid_v4();

    void SetUp() override {
        register_team_share_commands(table);
        // The managed state takes a shared_ptr, but the fixture only borrows the database. The
        // empty deleter keeps the end of `state` from deleting an object it does not own.
        state.manage(std::shared_ptr<db::V5Database>(&database, [](db::V5Database*) {}));
        // The same id goes to the commands here, to the guards in guards() and to the raw INSERT
        // below, so all of them address one row.
        state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    }
    // Goes through the table by name with a JSON payload, so decoding of the arguments is tested
    // along with the command behind it.
    commands::CommandAnswer call(const std::string& name, Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    // Four bare booleans are easy to swap: the order is libraries, members, transfer, inbox.
    // switches(true, false, true, false) turns on libraries and transfer only.
    static Json switches(bool libraries, bool members, bool transfer, bool inbox) {
        return {{"projectLibrariesEnabled", libraries}, {"teamMembersEnabled", members},
                {"teamTransferEnabled", transfer}, {"materialInboxEnabled", inbox}};
    }
    // What each guard answers for this installation: none when it passes.
    std::vector<std::optional<std::string>> guards() {
        using Guard = std::function<std::expected<void, std::string>(db::Pool&, const std::string&)>;
        // The order is part of the contract with the tests: their expected lists are compared
        // position by position as transfer, inbox, members, members re-check.
        const Guard all[] = {require_team_transfer_enabled, require_material_inbox_enabled,
                             require_team_members_enabled, recheck_team_members_enabled};
        std::vector<std::optional<std::string>> out;
        for (const auto& g : all) {
            auto r = g(database.pool(), installation);
            // Success has no value to show, so it becomes nullopt and a refusal becomes its
            // message. This lets one vector comparison cover passes and refusals together.
            out.push_back(r ? std::nullopt : std::optional<std::string>(r.error()));
        }
        return out;
    }
};

// Nothing is saved before the first read, so the answer comes from the defaults. The guards must
// agree with them: only the second, the inbox, refuses.
TEST_F(CollaborationSwitches, AFreshInstallationOffersEverythingButTheInbox) {
    auto got = call("bankruptcy_get_collaboration_settings", Json::object());
    ASSERT_TRUE(got.ok()) << got.error()->text();
    EXPECT_EQ(*got.json(), switches(true, true, true, false));
    EXPECT_EQ(guards(), (std::vector<std::optional<std::string>>{
                            std::nullopt, "请先在协作设置中开启材料接收。", std::nullopt, std::nullopt}));
}

TEST_F(CollaborationSwitches, EachSwitchGuardsItsOwnFeature) {
    struct Case {
        Json saved;
        std::vector<std::optional<std::string>> answers;  // transfer, inbox, members, members re-check
    };
    // All cases save to the same installation, so each one also proves that a save replaces the
    // previous values. In the third, members and inbox are on while libraries and transfer are
    // off, so only the first guard refuses.
    const std::vector<Case> cases = {
        {switches(false, false, false, false),
         {"请先在工作台设置中启用项目发布与材料上传。", "请先在协作设置中开启材料接收。", "请先在工作台设置开启项目成员。",
          "项目成员功能已关闭。"}},
        {switches(true, true, true, true), {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {switches(false, true, false, true), {"请先在工作台设置中启用项目发布与材料上传。", std::nullopt, std::nullopt,
                                              std::nullopt}},
        {switches(true, false, true, false),
         {std::nullopt, "请先在协作设置中开启材料接收。", "请先在工作台设置开启项目成员。", "项目成员功能已关闭。"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.dump());
        auto saved = call("bankruptcy_save_collaboration_settings", Json{{"input", c.saved}});
        ASSERT_TRUE(saved.ok()) << saved.error()->text();
        EXPECT_EQ(*saved.json(), c.saved);
        // The save's own answer could merely echo its input; reading again shows that the values
        // were stored.
        auto got = call("bankruptcy_get_collaboration_settings", Json::object());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got.json(), c.saved);
        EXPECT_EQ(guards(), c.answers);
    }
}

TEST_F(CollaborationSwitches, TheSaveTakesExactlyTheFourBooleans) {
    // Each input differs from a valid one in a single point: an unknown key, a missing key, the
    // text "true" and the number 1. None may be converted or filled in.
    Json extra = switches(true, true, true, true);
    extra["teamBaseEnabled"] = true;
    Json missing = switches(true, true, true, true);
    missing.erase("materialInboxEnabled");
    Json text = switches(true, true, true, true);
    text["teamMembersEnabled"] = "true";
    Json number = switches(true, true, true, true);
    number["teamTransferEnabled"] = 1;
    for (const Json& input : {extra, missing, text, number}) {
        SCOPED_TRACE(input.dump());
        EXPECT_FALSE(call("bankruptcy_save_collaboration_settings", Json{{"input", input}}).ok());
    }
    // Nothing was stored: the defaults still hold.
    auto got = call("bankruptcy_get_collaboration_settings", Json::object());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got.json(), switches(true, true, true, false));
}

TEST_F(CollaborationSwitches, AStoredValueThatIsNoBooleanStopsEveryGuard) {
    // Plain SQL is used because the save command takes only booleans and could not store a 2. Only
    // team_members_enabled is bad here, yet the read and all four guards must fail, the transfer
    // and inbox guards included.
    db::testing::exec_unguarded(database, "",
                                "INSERT INTO bankruptcy_collaboration_settings(installation_id,project_libraries_enabled,"
                                "team_members_enabled,team_transfer_enabled,material_inbox_enabled) VALUES ('" +
                                    installation + "',1,2,1,1)",
                                true);
    auto got = call("bankruptcy_get_collaboration_settings", Json::object());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error()->text(), "无法读取协作功能设置。");
    for (const auto& answer : guards()) EXPECT_EQ(answer, "无法读取协作功能设置。");
}

TEST_F(CollaborationSwitches, TheInboxAndMemberCommandsReadTheirInputStrictly) {
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // No row exists yet, so the inbox is off by default. Well-formed inbox input gets as far as
    // the guard and its message, while malformed input fails earlier. For example, remoteProjectId
    // may be absent or null when listing, but the number 1 is refused.
    const std::vector<Case> off = {
        {"bankruptcy_confirm_material_inbox", {{"input", {{"confirmationId", "c1"}}}}, "请先在协作设置中开启材料接收。"},
        {"bankruptcy_material_inbox_read_preview", {{"input", {{"handle", "h1"}}}}, "请先在协作设置中开启材料接收。"},
        {"bankruptcy_confirm_material_inbox", {{"input", {{"confirmationId", "c1"}, {"projectId", "p"}}}}, std::nullopt},
        {"bankruptcy_material_inbox_read_preview", {{"input", Json::object()}}, std::nullopt},
        {"bankruptcy_list_material_inbox", {{"input", {{"projectId", "p"}}}}, "请先在协作设置中开启材料接收。"},
        {"bankruptcy_list_material_inbox", {{"input", {{"projectId", "p"}, {"remoteProjectId", nullptr}}}},
         "请先在协作设置中开启材料接收。"},
        {"bankruptcy_preview_material_inbox",
         {{"input", {{"projectId", "p"}, {"remoteProjectId", "recP1"}, {"attachmentIds", {"a"}}}}},
         "请先在协作设置中开启材料接收。"},
        {"bankruptcy_list_material_inbox", {{"input", {{"projectId", "p"}, {"remoteProjectId", 1}}}}, std::nullopt},
        {"bankruptcy_preview_material_inbox", {{"input", {{"projectId", "p"}, {"remoteProjectId", "recP1"}}}},
         std::nullopt},
        {"bankruptcy_team_members_search", {{"input", {{"projectId", "p"}}}}, std::nullopt},
        {"bankruptcy_team_members_bind", {{"input", {{"projectId", "p"}, {"openId", "ou_a"}}}}, std::nullopt},
        {"bankruptcy_team_members_list", {{"input", {{"projectId", "p"}, {"query", "x"}}}}, std::nullopt},
        {"bankruptcy_team_members_record_people", {{"input", {{"projectId", "p"}, {"kind", "task"}, {"recordId", "r"}}}},
         std::nullopt},
        {"bankruptcy_team_members_save_people",
         {{"input",
           {{"record", {{"projectId", "p"}, {"kind", "task"}, {"recordId", "r"}, {"revision", 1}}},
            {"refs", Json::array({{{"openId", "ou_a"}, {"name", "甲"}, {"email", "a@b.cn"}}})}}}},
         std::nullopt},
    };
    // The same two inputs as at the top of `off`. With the inbox on they pass the guard and fail
    // on ids that no preview ever issued.
    const std::vector<Case> on = {
        {"bankruptcy_confirm_material_inbox", {{"input", {{"confirmationId", "c1"}}}},
         "材料预览已使用或已失效，请重新预览。"},
        {"bankruptcy_material_inbox_read_preview", {{"input", {{"handle", "h1"}}}},
         "附件预览不存在或已过期，请重新预览。"},
    };
    // The order matters: the first pass relies on the unsaved defaults, and the save below changes
    // the installation for good.
    for (const auto* cases : {&off, &on}) {
        if (cases == &on) {
            ASSERT_TRUE(call("bankruptcy_save_collaboration_settings", Json{{"input", switches(true, true, true, true)}})
                            .ok());
        }
        for (const Case& c : *cases) {
            SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
            auto answer = call(c.name, c.args);
            // An ASSERT, because error() is read next and exists only for a refused call.
            ASSERT_FALSE(answer.ok());
            if (c.text) {
                EXPECT_EQ(answer.error()->text(), *c.text);
            }
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
