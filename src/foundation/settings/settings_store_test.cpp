/*
 * Exercises reading, writing, locking and single-setting updates of the flat settings file on a
 * real folder tree made fresh for each test. Tests put raw text on disk or save a record, call the
 * store, then compare both the returned record and the bytes left in the file. Write failures come
 * from the before-write hook and a broken lock from an exception thrown while the guard is held;
 * the fixture resets both between tests. Error texts are compared exactly, so rewording a message
 * in the store means changing it here too.
 */
#include "foundation/settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/core/json.h"
#include "foundation/settings/settings_commands.h"
#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

using testing::SettingsTest;

class SettingsStoreTest : public SettingsTest {};

// Reading must have no side effect on a missing or blank file, although both yield a record that
// differs from what is on disk.
TEST_F(SettingsStoreTest, MissingOrBlankFileReadsAsDefaultsAndIsNotCreated) {
    auto r = load_settings();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Settings{});
    EXPECT_FALSE(exists(flat_path()));

    // Whitespace only: the load returns before the normalising step, which would otherwise write a
    // full record over these bytes.
    write_text(flat_path(), "  \n\t\n");
    EXPECT_EQ(load_settings().value(), Settings{});
    EXPECT_EQ(read_text(flat_path()), "  \n\t\n");
}

TEST_F(SettingsStoreTest, TheFlatFileLiesInTheDataRoot) {
    EXPECT_EQ(settings_file_path().value(), flat_path());
    EXPECT_EQ(flat_path().parent_path(), paths_.app_root);
    // The v5 document has a path of its own, so neither file can overwrite the other.
    EXPECT_NE(flat_path(), paths_.settings_path);
}

TEST_F(SettingsStoreTest, AgentRuntimeIsNormalisedOnDiskUnlessTheFileKeepsMcpServers) {
    struct Case {
        std::string file;
        std::string route;
        bool rewritten;
    };
    // In order: a trailing space is trimmed, an unknown route falls back to "pi", a missing key
    // counts as a change, a correct value needs no write, and `mcp_servers` blocks the rewrite
    // although the route in memory is still normalised.
    const Case cases[] = {
        {R"({"agent_runtime":"fallback_direct "})", "fallback_direct", true},
        {R"({"agent_runtime":"other"})", "pi", true},
        {R"({})", "pi", true},
        {R"({"agent_runtime":"pi"})", "pi", false},
        {R"({"agent_runtime":"other","mcp_servers":{"x":{}}})", "pi", false},
    };
    for (const auto& c : cases) {
        write_text(flat_path(), c.file);
        auto r = load_settings();
        ASSERT_TRUE(r.has_value()) << c.file;
        EXPECT_EQ(r->agent_runtime, c.route) << c.file;
        const std::string after = read_text(flat_path());
        if (c.rewritten) {
            auto j = core::parse_json(after);
            ASSERT_TRUE(j.has_value());
            EXPECT_EQ((*j)["agent_runtime"], c.route) << c.file;
            // The rewrite stores the complete record, so a file that held one key or none comes
            // back with the full set.
            EXPECT_EQ(j->size(), kSettingsKeyCount);
        } else {
            // Compared as raw text, so even a rewrite with equal values but other spacing would
            // fail.
            EXPECT_EQ(after, c.file);
        }
    }
}

TEST_F(SettingsStoreTest, RetiredValuesAreRewrittenInMemoryOnly) {
    // The route is already "pi". Any other value would trigger the automatic rewrite and hide
    // whether these retired values alone cause one.
    const std::string file =
        R"({"agent_runtime":"pi","cloud_llm_backend":" kimi ","pi_provider_id":"deepseek","pi_model_id":"deepseek-v4-flash"})";
    write_text(flat_path(), file);
    auto r = load_settings();
    ASSERT_TRUE(r.has_value());
    // The stored value has spaces around it, so this also shows that the backend is matched after
    // trimming.
    EXPECT_EQ(r->cloud_llm_backend, "deepseek");
    EXPECT_EQ(r->pi_model_id, "deepseek-flash");
    EXPECT_EQ(read_text(flat_path()), file);

    write_text(flat_path(), R"({"agent_runtime":"pi","cloud_llm_backend":"reradivi"})");
    EXPECT_EQ(load_settings()->cloud_llm_backend, "custom");
}

TEST_F(SettingsStoreTest, ReadFailuresCarryTheirPrefixes) {
    write_text(flat_path(), R"({"close_to_tray":null})");
    // Column 21 is the last letter of null: the brace is column 1, the quoted key fills 2 to 16,
    // the colon is 17 and null takes 18 to 21.
    EXPECT_EQ(load_settings().error(),
              "settings.json 格式错误: invalid type: null, expected a boolean at line 1 column 21");
    // Apart from the byte 0xff this is well-formed JSON, so the error can only come from the
    // encoding check ahead of the parser.
    write_text(flat_path(), "{\"user_display_name\":\"\xff\"}");
    EXPECT_EQ(load_settings().error(), "读 settings.json 失败: stream did not contain valid UTF-8");
    // A folder passes the existence check, so the failure appears when its content is read.
    fs::remove(flat_path());
    fs::create_directories(flat_path());
    EXPECT_EQ(load_settings().error(), "读 settings.json 失败: Is a directory (os error 21)");
}

// A file that cannot be read is never replaced by a save: not by a
// single-setting update, a whole-record save or a knowledge-base command.
TEST_F(SettingsStoreTest, ACorruptFileIsNeverOverwritten) {
    // Cut off inside the nested object, as a half-written file would be. The name before the cut
    // is user data that a save from defaults would destroy.
    const std::string corrupt = "{\"user_display_name\": \"王律师\", \"export_identity\": {\"firm_name\": ";
    write_text(flat_path(), corrupt);
    const auto format_error = load_settings();
    ASSERT_FALSE(format_error.has_value());
    EXPECT_TRUE(format_error.error().starts_with("settings.json 格式错误: EOF while parsing")) << format_error.error();

    // Each of these loads the current file before it writes, so each must stop with the very error
    // the plain load gave.
    EXPECT_EQ(mark_tray_hint_shown().error(), format_error.error());
    EXPECT_EQ(store_reviewer_name_setting("张三").error(), format_error.error());
    EXPECT_EQ(save_settings_command(Settings{}).error(), format_error.error());
    EXPECT_EQ(add_custom_llm_profile_command("x", true).error(), format_error.error());
    auto kb = create_local_kb_command((base_ / "kb").string());
    ASSERT_FALSE(kb.has_value());
    // The knowledge-base command puts its own prefix before the text; the cause behind it stays
    // the same.
    EXPECT_EQ(kb.error(), "写 settings 失败: " + format_error.error());
    EXPECT_EQ(read_text(flat_path()), corrupt);
}

TEST_F(SettingsStoreTest, AFailedWriteLeavesTheOldFileAndNamesTheCause) {
    Settings old;
    old.user_display_name = "旧";
    ASSERT_TRUE(write_settings_file(old, flat_path()).has_value());
    const std::string before = read_text(flat_path());

    std::vector<fs::path> targets;
    // The hook stands in for a full disk. It also records each target, which shows below that one
    // save makes one attempt and names the final path, not a temporary one.
    detail::set_before_write_hook([&](const fs::path& target) -> core::IoResult<void> {
        targets.push_back(target);
        return std::unexpected(core::IoError::from_errno(ENOSPC));
    });
    Settings next;
    next.user_display_name = "新";
    next.agent_runtime = "pi";
    auto w = write_settings_file(next, flat_path());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "写 settings.json 失败: No space left on device (os error 28)");
    EXPECT_EQ(targets, std::vector<fs::path>{flat_path()});
    // Byte equality with the earlier file proves that the failed save changed nothing.
    EXPECT_EQ(read_text(flat_path()), before);
}

TEST_F(SettingsStoreTest, WritesReplaceTheFileAndNeverWriteInPlace) {
    ASSERT_TRUE(write_settings_file(Settings{}, flat_path()).has_value());
    const std::string before = read_text(flat_path());
    const fs::path link = root_ / "settings.json.link";
    // A second hard link keeps the first inode readable. Writing in place would show through the
    // link, while replacing the file by rename leaves the link on the old content.
    ASSERT_EQ(::link(flat_path().c_str(), link.c_str()), 0);

    ASSERT_TRUE(mark_tray_hint_shown().has_value());
    EXPECT_EQ(read_text(link), before);  // the old inode was not touched
    EXPECT_NE(read_text(flat_path()), before);

    struct stat st {};
    ASSERT_EQ(::stat(flat_path().c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, RenameOntoAFolderFailsCleanly) {
    // A folder at the target path lets the temporary file be written but makes the final rename
    // fail, which is the moment a leftover could remain.
    fs::create_directories(flat_path());
    auto w = write_settings_file(Settings{}, flat_path());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "写 settings.json 失败: Is a directory (os error 21)");
    EXPECT_EQ(temp_files_in(root_), 0);
}

TEST_F(SettingsStoreTest, WritingCreatesTheDataRoot) {
    // The fixture resolves the data root without creating it, so the save below has to make the
    // folders.
    EXPECT_FALSE(exists(root_));
    ASSERT_TRUE(save_settings_file(Settings{}).has_value());
    EXPECT_TRUE(exists(flat_path()));
    const std::string text = read_text(flat_path());
    EXPECT_TRUE(text.ends_with("}"));
    // The space after the colon shows the indented output form, and the value shows that the
    // default record is written with its route filled in.
    EXPECT_NE(text.find("\"agent_runtime\": \"pi\""), std::string::npos);

    write_text(base_ / "afile", "");  // a file where a folder should be
    // mkdir on "afile" answers EEXIST and the following stat finds no folder, which gives error 20
    // before anything is written.
    auto w = write_settings_file(Settings{}, base_ / "afile" / "data" / "settings.json");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "建目录失败: Not a directory (os error 20)");
}

// Eight threads append 15 entries each, so 120 must survive. If reading and writing were not under
// one lock, two threads could load the same list and the later write would drop the other's entry.
TEST_F(SettingsStoreTest, ConcurrentSingleSettingUpdatesLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = update_settings_file([&](Settings& s) -> std::expected<void, std::string> {
                    // The tag is unique per thread and turn, for example "3:7", so a lost or
                    // doubled entry can be told apart.
                    s.agent_model_favorites.push_back(std::to_string(t) + ":" + std::to_string(i));
                    return {};
                });
                ASSERT_TRUE(r.has_value()) << r.error();
            }
        });
    }
    // Single-setting commands of other fields run at the same time.
    threads.emplace_back([] { ASSERT_TRUE(mark_tray_hint_shown().has_value()); });
    threads.emplace_back([] { ASSERT_TRUE(store_reviewer_name_setting("  王  五 ").has_value()); });
    for (auto& th : threads) th.join();

    auto s = load_settings();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->agent_model_favorites.size(), static_cast<std::size_t>(kThreads * kEach));
    // The list size alone could hide one lost entry behind one doubled entry; 120 distinct values
    // rule that out.
    std::set<std::string> unique(s->agent_model_favorites.begin(), s->agent_model_favorites.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(s->tray_hint_shown);
    EXPECT_EQ(s->contract_review_reviewer_name, "王 五");
}

TEST_F(SettingsStoreTest, APoisonedLockRefusesEveryRoutineUntilRestart) {
    ASSERT_TRUE(save_settings_file(Settings{}).has_value());
    const std::string before = read_text(flat_path());
    // The guard is destroyed while the exception unwinds, and that is what poisons the mutex;
    // catching the exception afterwards does not heal it.
    try {
        auto guard = lock_settings_write();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(settings_write_lock().is_poisoned());

    const std::string text = "settings.json 写入锁已损坏，请重启应用";
    // Reads, single updates, whole-record saves and commands all go through the same lock, so each
    // must answer with this one text and leave the file alone.
    EXPECT_EQ(load_settings().error(), text);
    EXPECT_EQ(mark_tray_hint_shown().error(), text);
    EXPECT_EQ(store_export_identity_logo().error(), text);
    EXPECT_EQ(save_settings_under_lock(Settings{}).error(), text);
    EXPECT_EQ(get_settings_command().error(), text);
    EXPECT_EQ(save_settings_command(Settings{}).error(), text);
    EXPECT_EQ(rename_custom_llm_profile_command("default", "x").error(), text);
    EXPECT_EQ(save_v5_courier_provider_command("juhe").error(), text);
    EXPECT_EQ(load_contract_review_reviewer_name_command().error(), text);
    EXPECT_EQ(read_text(flat_path()), before);
    // A refused caller leaves the lock as it was, usable by no one.
    EXPECT_EQ(load_settings().error(), text);
}

TEST_F(SettingsStoreTest, SingleSettingUpdates) {
    EXPECT_EQ(store_reviewer_name_setting("  张三   李四 ").value(), "张三 李四");
    EXPECT_EQ(load_settings()->contract_review_reviewer_name, "张三 李四");
    // This particular name counts as no name: the answer is empty and the stored field is absent,
    // not an empty string.
    EXPECT_EQ(store_reviewer_name_setting("未署名审阅").value(), "");
    EXPECT_FALSE(load_settings()->contract_review_reviewer_name.has_value());

    EXPECT_TRUE(mark_tray_hint_shown().value());
    EXPECT_FALSE(mark_tray_hint_shown().value());

    // Clearing a logo when no identity is stored must not create an identity as a side effect.
    ASSERT_TRUE(clear_export_identity_logo_setting().has_value());
    EXPECT_FALSE(load_settings()->export_identity.has_value());
    ASSERT_TRUE(store_export_identity_logo().has_value());
    auto identity = load_settings()->export_identity;
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->logo_file, "logo.png");
    // The identity was created just to hold the logo, so its other fields must be the defaults.
    EXPECT_EQ(identity->date_mode, ExportDateMode::cn_digits);
    EXPECT_EQ(identity->firm_name, IdentityFieldSetting{});

    ExportIdentitySettings mine;
    mine.firm_name = {IdentityFieldMode::fill, "某某律师事务所"};
    mine.date_mode = ExportDateMode::arabic;
    ASSERT_TRUE(store_export_identity(mine).has_value());
    // `mine` was stored without a logo. Adding one must leave the firm name and date mode alone,
    // so the expected record differs in logo_file only.
    ASSERT_TRUE(store_export_identity_logo().has_value());
    mine.logo_file = "logo.png";
    EXPECT_EQ(load_settings()->export_identity, mine);
    ASSERT_TRUE(clear_export_identity_logo_setting().has_value());
    mine.logo_file.reset();
    EXPECT_EQ(load_settings()->export_identity, mine);

    const IndependentPiAcknowledgement ack{"0.5.43", "2026-10-25", "2026-11-01T08:00:00Z"};
    ASSERT_TRUE(store_independent_pi_acknowledgement(ack).has_value());
    EXPECT_EQ(load_settings()->independent_pi_acknowledgement, ack);
    // Every update kept what the others wrote.
    EXPECT_TRUE(load_settings()->tray_hint_shown);
}

}  // namespace
}  // namespace qm::settings
