/*
 * Runs the skill commands end to end through call_command, against a temporary data home and the
 * fixture's database. The fixture points the environment at its own folder, seeds the built-in
 * skills and manages a fake file dialog that returns whatever the test last put in picked_. One
 * scenario then carries a single ZIP from pick to uninstall, so its steps depend on each other and
 * must stay in order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "foundation/commands/command_table.h"
#include "fs_test_support.h"
#include "models/skills/built_ins.h"
#include "models/skills/commands.h"
#include "models/skills/skills_test_fixture.h"
#include "models/skills/skills_test_zip.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using core::Json;

// The commands against the test's own data home, which the commands find
// through the environment as the running program does.
class SkillCommands : public testing::SkillHome {
protected:
    SkillCommands() : table_(&queue()) { register_skills_commands(table_); }

    // The base set-up has to come first, since the seeding, the path check and the managed
    // database all use what it prepares.
    void SetUp() override {
        SkillHome::SetUp();
        ASSERT_TRUE(seed_built_in_skills(ctx()));
        auto resolved = resolve_skill_library_paths();
        ASSERT_TRUE(resolved) << resolved.error();
        // Proves that the layout the commands resolve from the environment is the fixture's own.
        // Without this check a wrong environment could send the test into another data folder.
        ASSERT_EQ(resolved->skill_quarantine_dir, paths_->skill_quarantine_dir);
        // The deleter does nothing because db_ still belongs to the fixture; a normal shared_ptr
        // would destroy it a second time.
        database_ = std::shared_ptr<db::V5Database>(&*db_, [](db::V5Database*) {});
        state_.manage(database_);
        state_.manage(std::make_shared<SkillArchiveDialog>(SkillArchiveDialog{
            [this](std::string_view, std::string_view filter, std::string_view extension)
                -> std::expected<std::optional<std::string>, std::string> {
                EXPECT_EQ(filter, "QuillMark Skill ZIP");
                EXPECT_EQ(extension, "zip");
                // Read at the time of the call through the captured this, so a test can change
                // picked_ between commands without managing a new dialog.
                return picked_;
            }}));
    }

    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return commands::call_command(table_, state_,
                                      CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // For calls expected to succeed. A failure is recorded with the error text and the test goes
    // on, with a null Json if the answer carries none.
    Json ok(std::string name, Json args = Json::object()) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << (a.error() ? a.error()->text() : "");
        return a.json() ? *a.json() : Json();
    }
    // The counterpart of ok(): expects a failure and returns its text, so that the code and the
    // message can be compared together.
    std::string refusal(std::string name, Json args = Json::object()) {
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }

    // Set while the fixture is constructed, thus before SetUp resolves the library paths from the
    // environment.
    qm::testing::ScopedEnv data_home_{"XDG_DATA_HOME", dir_.path().string()};
    commands::CommandTable table_;
    commands::ManagedState state_;
    std::shared_ptr<db::V5Database> database_;
    std::optional<std::string> picked_;
};

TEST_F(SkillCommands, PickConfirmListAndToggle) {
    EXPECT_TRUE(ok("skill_library_pick_local_acquisition").is_null());  // cancelled
    picked_ = "relative.zip";
    EXPECT_EQ(refusal("skill_library_pick_local_acquisition"), "invalid_source_url: 原生选择器未返回本地文件");

    const fs::path zip = dir_.path() / "memo-writer.zip";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the pick command reads it.
    std::ofstream(zip, std::ios::binary) << testing::make_zip(
        {{"SKILL.md", "---\r\nname: memo-writer\r\ndescription: Writes memos.\r\n---\r\nBody\r\n"}});
    picked_ = zip.string();
    const Json candidate = ok("skill_library_pick_local_acquisition");
    ASSERT_TRUE(candidate.is_object());
    EXPECT_EQ(candidate["disposition"], "installable");
    EXPECT_EQ(ok("skill_library_list_pending_acquisitions").size(), 1u);
    EXPECT_EQ(refusal("skill_library_propose_acquisition", {{"source", "http://github.com/o/r"}}),
              "invalid_source_url: WebView 只接受 https 来源;本地归档必须经 Host picker");

    // Echoes the id and both hashes from the candidate, as the confirmation expects them.
    const Json installed = ok("skill_library_confirm_install",
                              {{"candidateId", candidate["candidateId"]},
                               {"expectedArchiveSha256", candidate["archiveSha256"]},
                               {"expectedContentSha256", candidate["contentSha256"]}});
    EXPECT_EQ(installed["effectiveFrom"], "next_agent_run");
    const std::string id = installed["metadata"]["skillId"];
    // The seeded built-ins plus the one skill just installed.
    EXPECT_EQ(ok("skill_library_list_metadata").size(), built_in_skills().size() + 1);
    EXPECT_EQ(ok("skill_library_set_enabled", {{"skillId", id}, {"enabled", false}})["metadata"]["enabled"], false);
    EXPECT_EQ(ok("skill_library_logical_uninstall", {{"skillId", id}})["metadata"]["registryStatus"], "uninstalled");
    // If the lookup finds no skill, the id becomes empty and the exact refusal text below would no
    // longer match.
    const std::string builtin = find_skill_id_by_name(db_->pool(), space_, built_in_skills()[0].name)->value_or("");
    EXPECT_EQ(refusal("skill_library_logical_uninstall", {{"skillId", builtin}}), "builtin_not_removable: 内置技能不可删除");
    // The confirmed candidate has left the pending list: one entry before the install, none now.
    EXPECT_EQ(ok("skill_library_list_pending_acquisitions").size(), 0u);
}

}  // namespace
}  // namespace qm::skills
