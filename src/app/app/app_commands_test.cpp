#include "app/app/app_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/base/diagnostic_log.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

commands::CommandAnswer call(const commands::CommandTable& table, std::string name, core::Json args) {
    // Static, so the state outlives each call and is shared by all of them.
    static commands::ManagedState state;
    commands::CommandRequest request{std::move(name), commands::CommandPayload::json(std::move(args)), {}};
    return commands::call_command(table, state, std::move(request));
}

TEST(AppCommands, FrontendErrorIsOnDiskBeforeTheAnswerNamesTheLog) {
    commands::CommandTable table;
    register_app_commands(table);
    const auto answer = call(table, "report_frontend_error", {{"message", "TypeError: x is undefined"}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    ASSERT_TRUE(answer.json() && answer.json()->is_string()) << answer.body();
    const fs::path log = answer.json()->get<std::string>();
    EXPECT_EQ(log, *base::diagnostic_log_dir() / "quillmark.log");
    // The leading "] " matches the end of the prefix the log puts before a message, so the check
    // need not know the rest of the line.
    EXPECT_NE(read_text(log).find("] [frontend] TypeError: x is undefined\n"), std::string::npos);

    const auto missing = call(table, "report_frontend_error", core::Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error()->text(),
              commands::invalid_args_text("message", "report_frontend_error",
                                       commands::missing_key_text("report_frontend_error", "message")));
}

TEST(AppCommands, LogFolderIsCreatedOwnerOnlyAndHandedToTheOpener) {
    const fs::path dir = *base::diagnostic_log_dir();
    // The parent exists and the folder itself does not, so finding the folder afterwards shows
    // that the call created it.
    fs::create_directories(dir.parent_path());
    std::error_code ec;
    fs::remove_all(dir, ec);
    std::vector<fs::path> opened;
    auto ok = open_runtime_log_directory([&](const fs::path& p) -> std::expected<void, std::string> {
        opened.push_back(p);
        return {};
    });
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dir);
    EXPECT_TRUE(fs::is_directory(dir));
    // Masking with perms::all leaves only the nine read, write and execute bits, which must equal
    // 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

    // The opener's text must come back unchanged as the error.
    auto refused = open_runtime_log_directory(
        [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("没有可用的文件管理器"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "没有可用的文件管理器");
}

}  // namespace
}  // namespace qm::app
