/*
 * Calls the collaboration commands through a real command table and checks which inputs they
 * refuse and, where the wording matters, with what sentence. The fixture registers the commands
 * and manages the two state objects they look up: the shared business database and a setup holding
 * an installation id. Most refusals come from decoding or input checks, before a body runs.
 * Repeated keys need payloads parsed from raw text, so that test bypasses the fixture's JSON
 * helper.
 */
#include <gtest/gtest.h>

#include "projects/bankruptcy/collab_reads.h"
#include "projects/bankruptcy/commands.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// The collaboration commands as the front end calls them.
struct CollabCommands : ::testing::Test {
    commands::CommandTable table;
    commands::ManagedState state;
    db::V5Database* database = &db::testing::shared_business_database();
    // GoogleTest builds a new fixture object for each test, so each gets its own id and does not
    // see rows that other tests left in the shared database under theirs.
    const std::string installation = core::new_uuid_v4();

    void SetUp() override {
        register_bankruptcy_commands(table);
        // Needed beside the general registration because the cases also call
        // bankruptcy_get_collaboration and bankruptcy_project_base_collaboration.
        register_collaboration_read_commands(table);
        // The deleter does nothing because the database is shared between tests; dropping this
        // state must not destroy it.
        state.manage(std::shared_ptr<db::V5Database>(database, [](db::V5Database*) {}));
        state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    }
    commands::CommandAnswer call(const std::string& name, Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
};

TEST_F(CollabCommands, InputsAreReadStrictly) {
    const Json item = {{"baseToken", "bX"}, {"projectId", "recP1"}, {"title", "甲"},     {"itemType", "协调"},
                       {"ownerIds", Json::array()}, {"note", ""},      {"nextStep", ""}, {"blocked", false},
                       {"blockedReason", ""}};
    // A complete item plus one undeclared member, so the extra status is the only reason left to
    // refuse it.
    Json extra_item = item;
    extra_item["status"] = "已解决";
    const Json reminder = Json::parse(R"({"source":{"kind":"management","recordId":"r"},
        "timing":{"kind":"fixed","at":"2030-01-01T00:00:00Z"},"recipientIds":["ou_a"],"sendNow":true})");
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // Covers extra members, missing members and empty arguments, then two inputs refused by
    // sentences of the commands' own. A case without text checks only that the call fails.
    const std::vector<Case> cases = {
        {"bankruptcy_save_collaboration_config",
         {{"baseToken", "bX"},
          {"config", {{"managementTableName", "甲"}, {"submissionsTableName", "乙"}, {"third", "丙"}}}},
         std::nullopt},
        {"bankruptcy_save_collaboration_config", {{"baseToken", "bX"}, {"config", {{"managementTableName", "甲"}}}},
         std::nullopt},
        {"bankruptcy_create_management_item", {{"input", extra_item}}, std::nullopt},
        {"bankruptcy_apply_setup", {{"baseToken", "bX"}}, std::nullopt},
        {"bankruptcy_get_collaboration", Json::object(), std::nullopt},
        {"bankruptcy_project_base_collaboration", {{"input", {{"projectId", "lp1"}, {"baseToken", "bX"}}}},
         std::nullopt},
        {"bankruptcy_project_base_collaboration", {{"input", Json::object()}}, std::nullopt},
        {"prepare_bankruptcy_reminder_v5", {{"input", reminder}}, "提醒输入含有未声明的成员 sendNow。"},
        {"list_bankruptcy_reminder_drafts_v5", {{"baseToken", "b/x"}, {"accountFingerprint", "a"}},
         "缺少有效飞书项目表范围。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto answer = call(c.name, c.args);
        ASSERT_FALSE(answer.ok());
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
    // The counterpart of the last case: with the token bX in place of b/x the same command
    // succeeds, even though this installation has no drafts.
    auto none = call("list_bankruptcy_reminder_drafts_v5", {{"baseToken", "bX"}, {"accountFingerprint", "a"}});
    ASSERT_TRUE(none.ok());
}

// A reminder whose text gives a key twice (the relative timing's offset
// here) is refused by that key, not read as its last value.
TEST_F(CollabCommands, AReminderThatGivesAKeyTwiceIsRefused) {
    // Kept as text because a Json value could not hold offsetDays twice. The rest of the input is
    // filled in, which leaves the repeat as the fault to report.
    const std::string text =
        R"({"input":{"source":{"kind":"management","recordId":"r"},)"
        R"("timing":{"kind":"relative","offsetDays":-3,"offsetDays":5,"hour":9,"minute":30},"recipientIds":["ou_a"]},)"
        R"("previewFingerprint":"f"})";
    for (const char* name : {"prepare_bankruptcy_reminder_v5", "save_bankruptcy_reminder_draft_v5"}) {
        SCOPED_TRACE(name);
        auto payload = commands::CommandPayload::from_json_text(text);
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(payload->repeated_key, std::optional<std::string>("offsetDays"));
        auto answer = commands::call_command(table, state, commands::CommandRequest{name, std::move(*payload), {}});
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error()->text(), "提醒输入含有重复的成员 offsetDays。");
    }
    // The key a occurs twice here, but in two different objects, so it does not count as repeated.
    auto once = commands::CommandPayload::from_json_text(R"({"a":1,"b":{"a":2}})");
    ASSERT_TRUE(once);
    EXPECT_FALSE(once->repeated_key);
}

}  // namespace
}  // namespace qm::bankruptcy
