/*
 * Exercises the connection store on real files, each test in a temporary folder except the last,
 * which only asks for the default path. Most write a store text by hand or save a state, load it
 * again, and compare both the state and the raw bytes on disk. They pin the file format, the
 * permissions, what counts as an empty or a broken store, and what happens to tokens that do not
 * open. One test forks a child that dies in the middle of a save. No request is sent, so the
 * service base is just a value to compare.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "foundation/core/fs.h"
#include "desks/ticktick/store.h"
#include "desks/ticktick/ticktick_test_support.h"

namespace qm::ticktick {
namespace {

using qm::testing::mode_of;
using qm::testing::TempDir;
using qm::testing::write_file;
using testing::store_in;

constexpr const char* kBase = "https://api.example.test";

// A failed read turns into "<missing>", so a lost file shows up as a text mismatch instead of
// ending the test.
std::string read_all(const std::filesystem::path& p) { return core::read_file(p).value_or("<missing>"); }

TEST(TickTickStore, MissingBlankOrEmptyObjectGiveTheDefaults) {
    TempDir dir;
    const auto where = store_in(dir / "app", kBase);
    TickTickState expected;
    expected.config.api_base = kBase;

    auto missing = load_ticktick_state(where);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, expected);
    // A load alone already creates the folder, owner-only, but writes no store file.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "app"));
    EXPECT_FALSE(std::filesystem::exists(dir / "app" / "ticktick_sync.json"));
    EXPECT_EQ(mode_of(dir / "app"), 0700u);

    // Blank text returns before the parser runs, while the two objects go through it; both ways
    // must end in the same defaults, including the service base.
    for (const char* text : {" \n\t\r\n", "{}", "{\"somethingElse\": 5}"}) {
        write_file(dir / "app" / "ticktick_sync.json", text);
        auto loaded = load_ticktick_state(where);
        ASSERT_TRUE(loaded) << text << ": " << loaded.error();
        EXPECT_EQ(*loaded, expected) << text;
    }
}

// Covers null where a value is required, wrong types, missing item fields, text after the object
// and a root that is no object. Duplicate keys are refused even when the key is unknown.
// 99999999999999999999 is refused because it exceeds the 64-bit maximum of 9223372036854775807,
// and the byte order mark is valid UTF-8, so it is the parser that rejects it.
TEST(TickTickStore, UnreadableTextsFailAndLeaveTheFileAlone) {
    const char* cases[] = {
        R"({"tokens": null})",
        R"({"items": null})",
        R"({"baselineCaptured": null})",
        R"({"lastSyncMs": null})",
        R"({"lastSyncMs": 1, "lastSyncMs": 2})",
        R"({"config": {"apiBase": "a", "apiBase": "b"}})",
        R"({"other": 1, "other": 2})",
        "\xEF\xBB\xBF{}",
        R"({"tokens": {"expiresAtMs": 1.5}})",
        R"({"lastSyncMs": "5"})",
        R"({"lastSyncMs": 99999999999999999999})",
        R"({"config": {"apiBase": null}})",
        R"({"items": [{"id": "a", "title": "t", "updatedAtMs": 1}]})",
        R"({"items": [{"id": "a", "title": "t", "createdAtMs": 1}]})",
        R"({"items": [{"title": "t", "createdAtMs": 1, "updatedAtMs": 1}]})",
        R"({"items": [{"id": "a", "createdAtMs": 1, "updatedAtMs": 1}]})",
        R"({} x)",
        R"([])",
    };
    for (const char* text : cases) {
        TempDir dir;
        const auto where = store_in(dir.path(), kBase);
        write_file(dir / "ticktick_sync.json", text);
        auto loaded = load_ticktick_state(where);
        ASSERT_FALSE(loaded) << text;
        // The prefix shows that parsing failed; a failed read or invalid UTF-8 carries a different
        // one.
        EXPECT_TRUE(loaded.error().starts_with("解析同步状态失败:")) << text << ": " << loaded.error();
        // The bytes must be unchanged, so that a broken store can still be examined or repaired by
        // hand.
        EXPECT_EQ(read_all(dir / "ticktick_sync.json"), text);
    }
}

TEST(TickTickStore, LenientWhereTheRecordsAllowIt) {
    TempDir dir;
    const auto where = store_in(dir.path(), kBase);
    write_file(dir / "ticktick_sync.json", R"({
      "config": {"projectId": null},
      "tokens": {"expiresAtMs": -5},
      "items": [{"id": "a", "title": "t", "createdAtMs": 1, "updatedAtMs": 2}]
    })");
    auto loaded = load_ticktick_state(where);
    ASSERT_TRUE(loaded) << loaded.error();
    // The absent apiBase takes the location's default, whereas an explicit null is an error in the
    // test above.
    EXPECT_EQ(loaded->config.api_base, kBase);
    EXPECT_TRUE(loaded->config.auto_sync);
    EXPECT_FALSE(loaded->config.project_id);
    // A negative time is kept as given, not clamped to zero.
    EXPECT_EQ(loaded->tokens.expires_at_ms, -5);
    ASSERT_EQ(loaded->items.size(), 1u);
    EXPECT_FALSE(loaded->items[0].done);
    EXPECT_FALSE(loaded->items[0].deleted);
    EXPECT_FALSE(loaded->items[0].dirty);
}

TEST(TickTickStore, WritesEveryKeyIndentedWithChineseAsItselfAndTokensSealed) {
    TempDir dir;
    const auto where = store_in(dir / "app", kBase);
    TickTickState state;
    state.config.api_base = kBase;
    state.config.project_name = "📥 收件箱";
    state.tokens.access_token = "tp_secret-value";
    state.items.push_back(MirrorItem{"id-1", std::nullopt, "开庭准备", false, "2030-01-02", 10, 20, false, true});
    ASSERT_TRUE(save_ticktick_state(where, state));

    const auto path = dir / "app" / "ticktick_sync.json";
    const std::string text = read_all(path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "app" / "ticktick_sync.key"), 0600u);
    // The key file holds the 32 raw key bytes and nothing else; read_key refuses any other size.
    EXPECT_EQ(std::filesystem::file_size(dir / "app" / "ticktick_sync.key"), 32u);
    // The token contains "_" and "-", which standard base64 does not use, so a match could not
    // come from the sealed text by chance.
    EXPECT_EQ(text.find("tp_secret-value"), std::string::npos);
    EXPECT_NE(text.find("\"accessToken\": \"qm-protected:v1:"), std::string::npos) << text;
    EXPECT_NE(text.find("\"projectName\": \"📥 收件箱\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"config\": {\n    \"apiBase\": "), std::string::npos) << text;
    EXPECT_NE(text.find("\"projectId\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"baselineIds\": []"), std::string::npos) << text;
    // The text ends at the closing brace, without a newline.
    EXPECT_EQ(text.back(), '}');
    // Keys are written even when their value is unset or empty, as refreshToken is here. The
    // quotes keep a key from matching inside a longer word.
    for (const char* key : {"config", "tokens", "syncEnabledAtMs", "baselineCaptured", "baselineIds", "lastSyncMs",
                            "lastError", "items", "refreshToken", "expiresAtMs", "autoSync", "ticktickId", "dirty"}) {
        EXPECT_NE(text.find("\"" + std::string(key) + "\""), std::string::npos) << key;
    }
    const auto config_at = text.find("\"config\"");
    EXPECT_LT(config_at, text.find("\"tokens\""));
    EXPECT_LT(text.find("\"lastError\""), text.find("\"items\""));

    auto loaded = load_ticktick_state(where);
    ASSERT_TRUE(loaded) << loaded.error();
    // Comparing the whole state shows that sealing and opening gave back the exact token and that
    // no other field was lost.
    EXPECT_EQ(*loaded, state);
}

TEST(TickTickStore, APlainTokenIsReadAndSealedAtTheNextSave) {
    TempDir dir;
    const auto where = store_in(dir.path(), kBase);
    // Without the "qm-protected:v1:" prefix, open_token hands the text back as it is, which is how
    // a store with plain tokens stays readable.
    write_file(dir / "ticktick_sync.json", R"({"tokens": {"accessToken": "tp_plain", "refreshToken": "r1"}})");
    auto loaded = load_ticktick_state(where);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->tokens.access_token, "tp_plain");
    ASSERT_TRUE(save_ticktick_state(where, *loaded));
    const std::string text = read_all(dir / "ticktick_sync.json");
    EXPECT_EQ(text.find("tp_plain"), std::string::npos);
    // Searched with its quotes, because the two characters r1 alone may well occur inside base64
    // text.
    EXPECT_EQ(text.find("\"r1\""), std::string::npos);
    auto again = load_ticktick_state(where);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tokens.access_token, "tp_plain");
    EXPECT_EQ(again->tokens.refresh_token, "r1");
}

TEST(TickTickStore, ASealedTokenThatDoesNotOpenReadsAsNone) {
    TempDir dir;
    const auto where = store_in(dir.path(), kBase);
    TickTickState state;
    state.config.api_base = kBase;
    state.tokens.access_token = "tp_abc";
    ASSERT_TRUE(save_ticktick_state(where, state));
    // Another user's key (the file moved to another machine).
    std::string other(32, 'k');
    // The replacement also has 32 bytes, so read_key accepts it and the failure comes from the tag
    // check, not from the size.
    ASSERT_TRUE(core::atomic_replace_file(dir / "ticktick_sync.key", other));
    auto loaded = load_ticktick_state(where);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->tokens.access_token);

    // These fail before the key is read: no payload at all, characters outside the base64
    // alphabet, and "AAAA", which decodes to 3 bytes where at least 40 are needed.
    for (const char* damaged : {"qm-protected:v1:", "qm-protected:v1:!!!", "qm-protected:v1:AAAA"}) {
        EXPECT_EQ(open_token(dir / "ticktick_sync.key", damaged), std::nullopt) << damaged;
    }
}

// The parser skips a key it does not know, and a save writes just the fields of the state, so the
// key does not survive the round.
TEST(TickTickStore, AnUnknownKeyIsGoneAfterTheNextSave) {
    TempDir dir;
    const auto where = store_in(dir.path(), kBase);
    write_file(dir / "ticktick_sync.json", R"({"fromAnotherVersion": [1], "lastSyncMs": 7})");
    auto loaded = load_ticktick_state(where);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->last_sync_ms, 7);
    ASSERT_TRUE(save_ticktick_state(where, *loaded));
    EXPECT_EQ(read_all(dir / "ticktick_sync.json").find("fromAnotherVersion"), std::string::npos);
}

TEST(TickTickStore, AWriterKilledBeforeTheRenameLeavesTheOldFile) {
    TempDir dir;
    auto where = store_in(dir.path(), kBase);
    TickTickState old_state;
    old_state.config.api_base = kBase;
    old_state.last_sync_ms = 1;
    ASSERT_TRUE(save_ticktick_state(where, old_state));
    const std::string old_text = read_all(dir / "ticktick_sync.json");

    // The hook is set in the child alone, after the fork, so the parent's location stays without
    // one. SIGKILL cannot be caught, so no cleanup code runs in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TickTickState next = old_state;
        next.last_sync_ms = 2;
        where.before_replace = [] { ::kill(::getpid(), SIGKILL); };
        (void)save_ticktick_state(where, next);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal proves that the save reached the hook; had it returned, the child would have
    // left through _exit(0) and the test would fail here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_all(dir / "ticktick_sync.json"), old_text);
    auto loaded = load_ticktick_state(where);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->last_sync_ms, 1);
}

TEST(TickTickStore, FolderAndFileStayOwnerOnlyUnderAWideUmask) {
    TempDir dir;
    const auto where = store_in(dir / "app", kBase);
    // With a umask of 0 nothing is masked out, so the modes seen below are those the store itself
    // asks for.
    const mode_t old = ::umask(0);
    TickTickState state;
    state.config.api_base = kBase;
    // The result is checked only after the old umask is back, because a failing ASSERT returns at
    // once and would leave 0 in force for later tests.
    auto saved = save_ticktick_state(where, state);
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(mode_of(dir / "app"), 0700u);
    EXPECT_EQ(mode_of(dir / "app" / "ticktick_sync.json"), 0600u);
}

TEST(TickTickStore, AFolderThatCannotBeMadeIsReported) {
    TempDir dir;
    // A plain file stands where a parent folder is needed, so "blocker/app" cannot be created.
    write_file(dir / "blocker", "x");
    auto loaded = load_ticktick_state(store_in(dir / "blocker" / "app", kBase));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("创建数据目录失败:")) << loaded.error();
    TickTickStoreLocation nowhere = store_in(dir.path(), kBase);
    nowhere.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("no home"));
    };
    // Saving reports the path failure just as loading does, since both go through
    // ticktick_sync_path; the callback's own text follows the prefix.
    auto saved = save_ticktick_state(nowhere, TickTickState{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "取 app_data_dir 失败:no home");
}

TEST(TickTickStore, TheDefaultFolderIsTheApplicationFolderOfTheDataHome) {
    // This builds a path and creates nothing, so the real data home is left as it is.
    auto dir = default_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->filename(), "app.quillmark.desktop.v5");
}

}  // namespace
}  // namespace qm::ticktick
