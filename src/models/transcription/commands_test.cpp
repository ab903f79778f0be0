/*
 * Runs the three hotword commands through a real command table against a temporary directory, with
 * a recording callback in place of the file manager. One test follows the working path from
 * seeding to reset, the other blocks the folder and checks the error texts.
 */
#include "models/transcription/transcription_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/base/paths.h"
#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "foundation/settings/hotword_library.h"

namespace qm::transcription {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

namespace fs = std::filesystem;

// Wires up a fresh table, state and directory for each test. The callback stores the folder it was
// given in opened_ and fails when fail_open_ is set, so tests steer it through these two members.
class TranscriptionCommands : public ::testing::Test {
protected:
    TranscriptionCommands() : table_(&queue()) {
        auto paths = std::make_shared<base::V5Paths>();
        // Only the path is set here and nothing is created, so a test can see whether a command
        // does the seeding.
        paths->hotwords_dir = dir_.path() / "v5" / "hotwords";
        paths_ = paths;
        state_.manage(paths);
        register_transcription_commands(table_, [this](const fs::path& p) -> std::expected<void, std::string> {
            opened_ = p;
            if (fail_open_) return std::unexpected(std::string("no file manager"));
            return {};
        });
    }
    // A function-local static is built on first use and shared by the tests, so it outlives each
    // fixture's table, which holds a pointer to it.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(Json::object()), {}});
    }

    qm::testing::TempDir dir_;
    std::shared_ptr<base::V5Paths> paths_;
    CommandTable table_;
    ManagedState state_;
    // Stays empty until the callback runs, which lets a test prove that no folder was shown.
    std::optional<fs::path> opened_;
    bool fail_open_ = false;
};

TEST_F(TranscriptionCommands, PathSeedsTheLibraryAndOpenShowsTheFolder) {
    const CommandAnswer path = call("transcription_hotword_library_path");
    ASSERT_TRUE(path.ok()) << path.body();
    EXPECT_EQ(path.json()->get<std::string>(), paths_->hotwords_dir.string());
    EXPECT_TRUE(fs::exists(paths_->hotwords_dir / "legal.txt"));

    ASSERT_TRUE(call("open_transcription_hotword_library").ok());
    EXPECT_EQ(opened_, paths_->hotwords_dir);
    // The callback still records the folder but now returns an error, whose text must not reach
    // the answer.
    fail_open_ = true;
    const CommandAnswer failed = call("open_transcription_hotword_library");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error()->text(), "无法打开热词库文件夹。");

    // Overwrites a seed file with "x", so the comparison after the reset can pass only if the
    // content was really restored.
    ASSERT_TRUE(core::atomic_replace_file(paths_->hotwords_dir / "ai.txt", "x").has_value());
    ASSERT_TRUE(call("reset_transcription_hotword_library").ok());
    EXPECT_EQ(core::read_file(paths_->hotwords_dir / "ai.txt").value(), settings::ai_hotwords_seed());
}

TEST_F(TranscriptionCommands, AnUnpreparableFolderNamesTheErrorKind) {
    fs::create_directories(dir_.path() / "v5");
    // A regular file now occupies the folder's path, so the directory cannot be created there. The
    // temporary stream closes at the end of the statement, before the first command runs.
    std::ofstream(paths_->hotwords_dir) << "in the way";
    const CommandAnswer path = call("transcription_hotword_library_path");
    ASSERT_FALSE(path.ok());
    EXPECT_TRUE(path.error()->text().starts_with("无法准备热词库，请检查本机数据目录权限。（")) << path.error()->text();
    EXPECT_TRUE(path.error()->text().ends_with("）"));
    const CommandAnswer open = call("open_transcription_hotword_library");
    // The open command has to fail in the preparation step with the same sentence, before the
    // callback is reached.
    EXPECT_EQ(open.error()->text(), path.error()->text());
    EXPECT_FALSE(opened_.has_value());
    const CommandAnswer reset = call("reset_transcription_hotword_library");
    ASSERT_FALSE(reset.ok());
    EXPECT_TRUE(reset.error()->text().starts_with("无法重置热词库，请检查本机数据目录权限。（")) << reset.error()->text();
}

}  // namespace
}  // namespace qm::transcription
