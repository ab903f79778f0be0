/*
 * Checks the refusals, the one-time write grant, the command's answer and the usage count of the
 * framebook export. Most cases call the save function directly with grants owned by the fixture.
 * The tests of the registered command must grant on the process-wide object instead, because that
 * is the one the command consults.
 */
#include "documents/export/framebook_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "fs_test_support.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::exports {

using core::Json;

using commands::CommandPayload;
using commands::CommandRequest;
using commands::ManagedState;
using commands::save_not_granted_text;
using commands::CommandTable;
using commands::SyncCommandQueue;
using commands::call_command;

namespace {

namespace fs = std::filesystem;

class FramebookExport : public ::testing::Test {
protected:
    // Builds a request and calls the function without a command table, so a refusal arrives as its
    // bare text.
    std::expected<std::string, std::string> save(std::optional<std::string> header, CommandPayload payload) {
        CommandRequest request{"save_framebook_export", std::move(payload), {}};
        // Sent in mixed case while the code asks for "x-save-path": the header lookup must ignore
        // case.
        if (header) request.headers.emplace_back("X-Save-Path", *header);
        ManagedState state;
        CommandCall call(request, state);
        return save_framebook_export(call, grants_);
    }
    static std::string b64(std::string_view s) { return core::base64_encode(s); }

    qm::testing::TempDir dir_;
    // Declared before grants_, which is built from it.
    core::ManualClock clock_;
    PathGrants grants_{clock_};
};

// Each request gets one check further than the one before, so the expected texts also fix the
// order of the checks.
TEST_F(FramebookExport, HeaderAndBodyRefusalsInOrder) {
    const auto bytes = CommandPayload::bytes("PDF");
    EXPECT_EQ(save(std::nullopt, bytes).error(), "缺少保存路径");
    // A control character counts as no usable header and gives the same text as a header that is
    // absent.
    EXPECT_EQ(save(std::string("abc\x01"), bytes).error(), "缺少保存路径");
    EXPECT_TRUE(save(std::string("***"), bytes).error().starts_with("保存路径解码失败:")) << save("***", bytes).error();
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this value passes the Base64 step and fails
    // the next one.
    EXPECT_TRUE(save(b64("\xff\xfe"), bytes).error().starts_with("保存路径不是合法 UTF-8:"));
    EXPECT_EQ(save(b64(" \t "), bytes).error(), "保存路径为空");
    const std::string target = (dir_.path() / "框架书.pdf").string();
    EXPECT_EQ(save(b64(target), CommandPayload::json(Json::object())).error(), "导出内容必须以二进制 body 传入");
    EXPECT_EQ(save(b64(target), CommandPayload::bytes("")).error(), "导出内容为空");
    // Not chosen in the save dialog: nothing is written.
    EXPECT_EQ(save(b64(target), bytes).error(), save_not_granted_text(target));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FramebookExport, AGrantedPathIsReplacedOnce) {
    const std::string target = (dir_.path() / "框架书.pdf").string();
    ASSERT_TRUE(core::atomic_replace_file(target, "old").has_value());
    grants_.grant_save(target);
    ASSERT_TRUE(save(b64(target), CommandPayload::bytes("%PDF-1.7")).has_value());
    EXPECT_EQ(core::read_file(target).value(), "%PDF-1.7");
    // The grant is used up by the write.
    EXPECT_EQ(save(b64(target), CommandPayload::bytes("again")).error(), save_not_granted_text(target));

    // A folder in the target's place cannot be replaced.
    const std::string folder = (dir_.path() / "d.pdf").string();
    // The grant is accepted here, so the failure comes from the write and its text carries the
    // path.
    fs::create_directories(folder);
    grants_.grant_save(folder);
    EXPECT_TRUE(save(b64(folder), CommandPayload::bytes("x")).error().starts_with("写入 " + folder + " 失败:"));
}

// The command answers the written path as a JSON string.
TEST_F(FramebookExport, TheCommandAnswersThePathWritten) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_framebook_export_commands(table);
    ManagedState state;
    const std::string target = (dir_.path() / "破产框架书 一.pdf").string();
    // Granted on the shared object, since the registered command does not see the fixture's
    // grants_.
    commands::path_grants().grant_save(target);
    CommandRequest request{"save_framebook_export", CommandPayload::bytes("%PDF-1.7"),
                           {{"x-save-path", core::base64_encode(target)}}};
    auto answer = call_command(table, state, std::move(request));
    ASSERT_TRUE(answer.ok()) << answer.body();
    ASSERT_NE(answer.json(), nullptr) << answer.body();
    EXPECT_EQ(*answer.json(), Json(target));
    EXPECT_EQ(core::read_file(target).value(), "%PDF-1.7");
}

// The export is counted for usage reports, but only once telemetry runs.
// Telemetry starts once per process, so this runs in a child of its own.
TEST(FramebookExportCountDeathTest, ASavedExportIsCountedOnlyOnceTelemetryRuns) {
    // In this style the child process runs the test program afresh, so telemetry has not been
    // started there by another test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qm::testing::TempDir dir;
    // The exit code names the step that failed: 1 for a count before the start, 2 for the start or
    // the second export, 3 for a wrong count. 0 means that all held.
    auto body = [&] {
        SyncCommandQueue queue("qm-test-ipc");
        CommandTable table(&queue);
        register_framebook_export_commands(table);
        ManagedState state;
        auto export_once = [&](const std::string& name) {
            const std::string target = (dir.path() / name).string();
            commands::path_grants().grant_save(target);
            CommandRequest request{"save_framebook_export", CommandPayload::bytes("%PDF-1.7"),
                                   {{"x-save-path", core::base64_encode(target)}}};
            return call_command(table, state, std::move(request)).ok();
        };
        // Taking the counts also empties them, so the checks below see only what follows.
        telemetry::take_feature_counts();
        if (!export_once("before.pdf") || !telemetry::take_feature_counts().empty()) return 1;
        // A backend nobody answers at, and reports far off: only the count matters.
        telemetry::start_telemetry(base::AppVariant::Stable, "inst",
                                   telemetry::TelemetryBackend{"http://127.0.0.1:9", "key", std::nullopt},
                                   telemetry::TelemetrySchedule{std::chrono::hours(1), std::chrono::hours(1)});
        if (!telemetry::telemetry_started() || !export_once("after.pdf")) return 2;
        if (telemetry::take_feature_counts() != telemetry::FeatureCounts{{"action:framebook_export", 1}}) return 3;
        return 0;
    };
    // std::_Exit ends the child at once, without running destructors of static objects.
    EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::exports
