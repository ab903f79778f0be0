#include "foundation/updates/commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/base/paths.h"
#include "foundation/core/worker_pool.h"
#include "foundation/commands/event_hub.h"
#include "foundation/updates/update_cache.h"
#include "foundation/updates/updates_test_support.h"

namespace qm::updates {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::invalid_args_text;
using commands::missing_key_text;
using commands::SyncCommandQueue;
using commands::CommandMode;
using commands::CommandEntry;
using commands::CommandTable;
using commands::call_command;
using commands::event_hub;
using core::Json;

namespace {

namespace fs = std::filesystem;

class UpdateWiringTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string package = "linux package";
        const std::string sig = signer.sign(package);
        site.server().Get(R"(/quillmark/v5/updates/.*)", [this, sig](const httplib::Request&, httplib::Response& res) {
            const std::string base = site.sources("").primary_base;
            res.set_content(fmt::format(R"({{"version":"0.5.44","url":"{0}/quillmark/p.bin","signature":"{1}",)"
                                        R"("download_url":"{0}/quillmark/p.bin","channel":"stable","target":"stable-linux-x86_64"}})",
                                        base, sig),
                            "application/json");
        });
        site.server().Get("/quillmark/p.bin", [package](const httplib::Request&, httplib::Response& res) {
            res.set_content(package, "application/octet-stream");
        });
        paths = std::make_shared<base::V5Paths>(base::build_v5_paths(root.path(), base::AppVariant::Stable));
        state.manage(paths);
        state.manage(std::make_shared<updates::UpdateSources>(site.sources(signer.public_key())));
        register_updates_commands(table);
    }
    CommandAnswer call(const char* name, const char* args = R"({"target":"stable-linux-x86_64","version":"0.5.44"})") {
        auto payload = CommandPayload::from_json_text(args);
        EXPECT_TRUE(payload.has_value());
        return call_command(table, state, CommandRequest{name, *payload, {}});
    }

    updates::testing::FakeUpdateSite site;
    updates::testing::TestSigner signer;
    qm::testing::TempDir root;
    std::shared_ptr<base::V5Paths> paths;
    SyncCommandQueue queue{"qm-test-ipc"};
    core::WorkerPool pool{core::WorkerPoolOptions{.name = "qm-test-pool", .core_threads = 1}};
    CommandTable table{&queue, &pool};
    ManagedState state;
};

TEST_F(UpdateWiringTest, CheckPredownloadLookUpAndDiscard) {
    auto check = call("check_for_update", "{}");
    ASSERT_TRUE(check.ok()) << check.body();
    EXPECT_EQ((*check.json())["latest"], "0.5.44");
    EXPECT_EQ((*check.json())["has_update"], true);
    EXPECT_EQ((*check.json())["updater_target"], "stable-linux-x86_64");

    EXPECT_EQ(call("updater_cached_package").body(), "null");

    std::vector<Json> progress;
    std::mutex mu;
    const auto id = event_hub().subscribe([&](const std::string& name, const Json& payload) {
        std::lock_guard g(mu);
        if (name == kPredownloadProgressEvent) progress.push_back(payload);
    });
    auto pre = call("updater_predownload_to_disk");
    event_hub().unsubscribe(id);
    ASSERT_TRUE(pre.ok()) << pre.body();
    EXPECT_EQ(pre.body(), R"({"version":"0.5.44","bytes":13})");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().dump(), R"({"downloaded":13,"total":13})");
    EXPECT_TRUE(fs::exists(paths->updates_dir / "0.5.44-stable-linux-x86_64.bin"));

    EXPECT_EQ(call("updater_cached_package").body(), R"({"version":"0.5.44","bytes":13})");
    auto install = call("updater_install_cached");
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error()->text(), "安装更新失败: 当前平台不在自动更新支持范围:linux-x86_64");

    EXPECT_EQ(call("updater_discard_cached").body(), "null");
    EXPECT_FALSE(fs::exists(paths->updates_dir / "0.5.44-stable-linux-x86_64.bin"));
    EXPECT_EQ(call("updater_discard_cached").body(), "null") << "discarding nothing is fine";
}

TEST_F(UpdateWiringTest, AMissingArgumentIsRefusedByTheShell) {
    auto answer = call("updater_cached_package", R"({"target":"stable-linux-x86_64"})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error()->text(),
              invalid_args_text("version", "updater_cached_package", missing_key_text("updater_cached_package", "version")));
}

TEST_F(UpdateWiringTest, RegistersTheCatalogueModes) {
    const std::pair<const char*, CommandMode> modes[] = {
        {"check_for_update", CommandMode::Async},       {"updater_predownload_to_disk", CommandMode::Async},
        {"updater_install_cached", CommandMode::Async}, {"updater_cached_package", CommandMode::Sync},
        {"updater_discard_cached", CommandMode::Sync}};
    for (const auto& [name, mode] : modes) {
        const CommandEntry* entry = table.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

}  // namespace
}  // namespace qm::updates
