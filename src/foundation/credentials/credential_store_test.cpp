/*
 * Checks store opening, the folder sweep and the SQLite schema against real files in a temporary
 * data home. A test prepares the credentials folder, calls open() or the sweep, then judges the
 * outcome by the returned value, by file modes and owners, and by rows read back. Rows are mostly
 * read through a second plain connection once the opened store has been dropped, since its pool
 * lives as long as a copy of it. The manual clock stands still unless a test advances it, so
 * stamps and moved-aside folder names can be computed. Files are given to another owner only under
 * root.
 */
#include "foundation/credentials/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/credentials/envelope.h"
#include "foundation/credentials/master_key.h"
#include "foundation/db/connection.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;

// Member order matters here: home must exist before data_home reads its path, and data_home must
// be set before SetUp resolves the data root from the environment.
class CredentialStoreTest : public ::testing::Test {
protected:
    // Makes the credentials folder but no store file. Opening refuses a missing folder, so without
    // the last step every test that opens a store would fail.
    void SetUp() override {
        auto root = base::resolve_app_data_root(base::AppVariant::Stable);
        ASSERT_TRUE(root.has_value()) << root.error().text();
        paths = base::build_v5_paths(*root, base::AppVariant::Stable);
        fs::create_directories(paths.credentials_dir);
    }

    // Opens with the fixture's clock, so that stamps are predictable. A discarded result closes
    // the store again at the end of the statement.
    CredentialResult<OpenedCredentialStore> open() { return open_credential_store(paths, &clock); }

    // A connection beside the store's pool, for looking at rows or changing them behind its back.
    // With create off, a missing store file is an error here and not a new empty database.
    db::Connection raw() {
        auto c = db::Connection::open(paths.credential_store_path, db::OpenMode{.read_only = false, .create = false});
        EXPECT_TRUE(c.has_value());
        // SQLite keeps foreign key enforcement per connection, so this one has to turn it on for
        // itself.
        EXPECT_TRUE(c->exec("PRAGMA foreign_keys = ON").has_value());
        return std::move(*c);
    }

    // Returns the first column of the first row only. Queries that cover several rows therefore
    // fold them into one value with group_concat, count or ||.
    static std::string one_text(db::Connection& c, std::string_view sql) {
        auto st = c.prepare(sql);
        EXPECT_TRUE(st.has_value());
        EXPECT_TRUE(st->step_row().has_value()) << sql;
        return st->column_text(0);
    }

    // Looks at direct children of the v5 folder. Directory order is unspecified, so comparing the
    // result with a list holds only for a single entry.
    std::vector<fs::path> preserved_folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(paths.v5_dir))
            if (e.path().filename().string().starts_with("credentials-preserved-")) out.push_back(e.path());
        return out;
    }

    static bool logged(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    // Each test its own data home.
    qm::testing::TempDir home;
    // Redirects the data root for the lifetime of one test, which keeps the stores of different
    // tests apart.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    core::ManualClock clock;
    base::V5Paths paths;
};

// The folder starts as 0755, so the 0700 seen afterwards proves that opening repairs the mode and
// does not merely accept a good one.
TEST_F(CredentialStoreTest, FreshStoreIsOwnerOnlyWithFullSchema) {
    ::chmod(paths.credentials_dir.c_str(), 0755);
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(qm::testing::mode_of(paths.credentials_dir), 0700u);
    EXPECT_EQ(qm::testing::mode_of(paths.credential_store_path), 0600u);
    EXPECT_EQ(opened->metadata->database_path(), paths.credential_store_path);
    EXPECT_EQ(opened->vault->master_key_path(), paths.master_key_path);
    // Metadata and vault share one pool, so both have to go before its connection closes. The
    // checks below then read a store that nobody holds open.
    opened = {};

    auto c = raw();
    EXPECT_EQ(one_text(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"),
              "credential_deferred_import_receipts,credential_deferred_import_runs,credential_envelopes,"
              "credential_import_receipts,credential_metadata,credential_store_schema");
    EXPECT_EQ(one_text(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name)"),
              "active_credential_envelope_cannot_be_deleted,credential_metadata_requires_envelope_insert,"
              "credential_metadata_requires_envelope_update");
    // The migrated_at text is the manual clock's starting time, 1700000000 seconds after the Unix
    // epoch, written in UTC.
    EXPECT_EQ(one_text(c, "SELECT version || ' ' || migrated_at || ' ' || variant FROM credential_store_schema"),
              "1 2023-11-14T22:13:20+00:00 stable");
    EXPECT_EQ(one_text(c, "PRAGMA journal_mode"), "delete");
}

// A store file gone or emptied while its WAL still holds data: no empty
// store is made over it, the refusal names the folder, the WAL stays.
TEST_F(CredentialStoreTest, WalWithoutItsStoreFileRefusedAndNothingCreated) {
    const std::string wal = paths.credential_store_path.string() + "-wal";
    { std::ofstream(wal) << std::string(4096, '\x01'); }
    ::chmod(wal.c_str(), 0600);
    // The first round has no store file at all, the second an empty one. Both count as a lost
    // store as long as the WAL holds data.
    for (const bool empty_main : {false, true}) {
        if (empty_main) {
            std::ofstream{paths.credential_store_path};
            ::chmod(paths.credential_store_path.c_str(), 0600);
        }
        auto opened = open();
        ASSERT_FALSE(opened.has_value()) << empty_main;
        EXPECT_EQ(opened.error().text(),
                  "凭据存储失败：credential-store.sqlite 缺失或为空,但 credential-store.sqlite-wal 里还有数据(目录:" +
                      paths.credentials_dir.string() + ");为免丢掉这些数据,没有新建数据库");
        // Nothing may be created in the first round and nothing removed in the second, so the file
        // exists exactly when the test made it.
        EXPECT_EQ(fs::exists(paths.credential_store_path), empty_main);
        EXPECT_EQ(fs::file_size(wal), 4096u);
    }
}

// Opening twice must keep both the schema row and the data. The metadata row holds no secret, so
// it needs no envelope.
TEST_F(CredentialStoreTest, SecondOpeningReusesTheStore) {
    ASSERT_TRUE(open().has_value());
    // The lambda closes its connection on return, before the store is opened again.
    const std::string first_stamp = [&] {
        auto c = raw();
        EXPECT_TRUE(c.exec("INSERT INTO credential_metadata (handle, owner_scope, provider_or_connector_id, kind, "
                           "revision, state, secret_present, origin, updated_at) VALUES "
                           "('h1', 'global', 'p', 'api_key', 0, 'missing', 0, 'user_entered', 'now')")
                        .has_value());
        return one_text(c, "SELECT migrated_at FROM credential_store_schema");
    }();
    // Five hours later a rewritten schema row would carry a different migrated_at, so an equal
    // stamp shows that the row was left alone.
    clock.advance(std::chrono::hours(5));
    auto again = open();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    auto c = raw();
    EXPECT_EQ(one_text(c, "SELECT migrated_at FROM credential_store_schema"), first_stamp);
    EXPECT_EQ(one_text(c, "SELECT count(*) FROM credential_metadata"), "1");
    EXPECT_TRUE(preserved_folders().empty());
}

// Changes the recorded variant behind the store's back. The next opening must refuse by that row,
// although path and file are unchanged, and must not correct it.
TEST_F(CredentialStoreTest, StoreOfTheOtherVariantRefusedUnchanged) {
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(raw().exec("UPDATE credential_store_schema SET variant = 'dev'").has_value());
    auto r = open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "凭据 variant/path provenance 校验失败：store is dev, requested stable");
    auto c = raw();
    EXPECT_EQ(one_text(c, "SELECT variant FROM credential_store_schema"), "dev");
}

// A store without its schema row is completed, not refused. The expected text is the count joined
// to the variant, so it also proves that there is just one row.
TEST_F(CredentialStoreTest, MissingSchemaRowIsWrittenAgain) {
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(raw().exec("DELETE FROM credential_store_schema").has_value());
    ASSERT_TRUE(open().has_value());
    auto c = raw();
    EXPECT_EQ(one_text(c, "SELECT count(*) || variant FROM credential_store_schema"), "1stable");
}

// Walks through the triggers that tie a metadata row with a secret to the envelope of the same
// handle and revision.
TEST_F(CredentialStoreTest, SecretMetadataNeedsItsEnvelope) {
    ASSERT_TRUE(open().has_value());
    auto c = raw();
    auto orphan = c.exec("INSERT INTO credential_metadata (handle, owner_scope, provider_or_connector_id, kind, revision, "
                         "state, secret_present, origin, updated_at) VALUES "
                         "('h', 'global', 'p', 'api_key', 1, 'valid', 1, 'user_entered', 'now')");
    ASSERT_FALSE(orphan.has_value());
    EXPECT_NE(orphan.error().text().find("secret metadata requires matching envelope"), std::string::npos);

    // The revision is left open, so the same statement makes envelopes 1 and 2. Neither is ever
    // decrypted; the zero blobs only fill the nonce and ciphertext columns.
    const std::string envelope =
        "INSERT INTO credential_envelopes VALUES ('h', {}, 1, 'xchacha20poly1305', zeroblob(24), zeroblob(16), 'now')";
    ASSERT_TRUE(c.exec(fmt::format(fmt::runtime(envelope), 1)).has_value());
    ASSERT_TRUE(c.exec(fmt::format(fmt::runtime(envelope), 2)).has_value());
    // The metadata names revision 2, which makes envelope 2 the active one and leaves envelope 1
    // free to be deleted.
    ASSERT_TRUE(c.exec("INSERT INTO credential_metadata (handle, owner_scope, provider_or_connector_id, kind, revision, "
                       "state, secret_present, origin, updated_at) VALUES "
                       "('h', 'global', 'p', 'api_key', 2, 'valid', 1, 'user_entered', 'now')")
                    .has_value());
    // Deleting the active envelope would leave a secret that cannot be opened, so the trigger
    // stops it while the metadata row still points there.
    auto active = c.exec("DELETE FROM credential_envelopes WHERE revision = 2");
    ASSERT_FALSE(active.has_value());
    EXPECT_NE(active.error().text().find("active secret metadata requires matching envelope"), std::string::npos);
    EXPECT_TRUE(c.exec("DELETE FROM credential_envelopes WHERE revision = 1").has_value());
    // No envelope has revision 7, so the move is refused. The state change after it passes because
    // revision 2 still has its envelope.
    EXPECT_FALSE(c.exec("UPDATE credential_metadata SET revision = 7").has_value());
    EXPECT_TRUE(c.exec("UPDATE credential_metadata SET state = 'expired'").has_value());
}

// Takes an envelope through the database by hand: seal, insert, read, check the row, open. Sealing
// and opening use the same context, as the envelope is bound to it.
TEST_F(CredentialStoreTest, SealedEnvelopeRoundTripsThroughItsRow) {
    auto opened = open();
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(ensure_master_key(opened->vault->master_key_path()).has_value());
    auto key = load_master_key(opened->vault->master_key_path());
    ASSERT_TRUE(key.has_value());
    EnvelopeContext ctx{"provider:acme", "acme", "0f8fad5b-d9cb-469f-a165-70867728950e", 1,
                        opened->vault->variant(), "api_key"};
    const std::string secret = "sk-round-trip";
    auto env = seal_envelope(*key, ctx, std::span<const std::uint8_t>(
                                            reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    ASSERT_TRUE(env.has_value());
    // The pool has one connection, so this test keeps using the acquired one and does not ask for
    // another while holding it.
    auto conn = opened->metadata->pool().acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO credential_envelopes VALUES (?, ?, 1, 'xchacha20poly1305', ?, ?, 'now')",
                             env->handle, env->revision,
                             std::vector<std::uint8_t>(env->nonce.begin(), env->nonce.end()), env->ciphertext)
                    .has_value());
    auto st = conn->get().prepare(
        "SELECT version, algorithm, nonce, ciphertext FROM credential_envelopes WHERE handle = ? AND revision = ?");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, ctx.handle).has_value());
    ASSERT_TRUE(st->bind(2, ctx.revision).has_value());
    ASSERT_TRUE(st->step_row().has_value());
    // Raw columns pass through check_envelope_row first; open_envelope takes the checked envelope
    // it returns.
    auto row = check_envelope_row(ctx.handle, ctx.revision, st->column_int64(0), st->column_text(1),
                                  st->column_blob(2), st->column_blob(3));
    ASSERT_TRUE(row.has_value());
    auto plain = open_envelope(*key, ctx, *row);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->bytes().data()), plain->size()), secret);
}

// Four refusals in a row, each undone before the next, so that an error can only come from the
// case at hand. The last check shows that none of them moved the folder aside.
TEST_F(CredentialStoreTest, LinksAndWrongKindsRefusedNothingMoved) {
    // A store file that is a link.
    const fs::path elsewhere = home.path() / "elsewhere.sqlite";
    qm::testing::write_file(elsewhere, "");
    fs::create_symlink(elsewhere, paths.credential_store_path);
    auto linked = open();
    ASSERT_FALSE(linked.has_value());
    EXPECT_TRUE(linked.error().text().starts_with("凭据路径不允许符号链接：")) << linked.error().text();
    fs::remove(paths.credential_store_path);

    // A folder in place of the store file.
    fs::create_directory(paths.credential_store_path);
    auto folder = open();
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().text(), "凭据存储失败：凭据桥要求普通文件: " + paths.credential_store_path.string());
    fs::remove(paths.credential_store_path);

    // A link among the folder's entries.
    fs::create_symlink(elsewhere, paths.credentials_dir / "extra");
    auto entry = open();
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().text(), "凭据路径不允许符号链接：" + (paths.credentials_dir / "extra").string());
    fs::remove(paths.credentials_dir / "extra");

    // The credentials folder itself a link.
    const fs::path real = home.path() / "real-credentials";
    // The real folder is moved away and a link put in its place. The refusal must leave that link
    // standing as it is.
    fs::rename(paths.credentials_dir, real);
    fs::create_directory_symlink(real, paths.credentials_dir);
    auto dir_link = open();
    ASSERT_FALSE(dir_link.has_value());
    EXPECT_TRUE(dir_link.error().text().starts_with("凭据路径不允许符号链接：")) << dir_link.error().text();
    EXPECT_TRUE(fs::is_symlink(paths.credentials_dir));
    EXPECT_TRUE(preserved_folders().empty());
}

// Opening does not make the credentials folder itself; that is up to whoever prepares the layout,
// here SetUp.
TEST_F(CredentialStoreTest, MissingCredentialsFolderRefused) {
    fs::remove(paths.credentials_dir);
    auto r = open();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("凭据存储失败：凭据桥 I/O 失败（inspect ACL recovery target, "))
        << r.error().text();
}

// The subfolder's own mode is repaired, while its content is not looked at. Under root the inner
// file belongs to someone else, which would move the whole folder aside if the sweep went down to
// it.
TEST_F(CredentialStoreTest, SubfoldersCheckedButNotDescended) {
    const fs::path sub = paths.credentials_dir / "sub";
    fs::create_directory(sub);
    ::chmod(sub.c_str(), 0755);
    qm::testing::write_file(sub / "inner", "x");
    if (qm::testing::running_as_root()) {
        ASSERT_EQ(::chown((sub / "inner").c_str(), qm::testing::kNobody, 0), 0);
    }
    // An empty optional inside a successful result means that the folder stayed where it was.
    auto swept = sweep_credentials_folder({paths, paths.variant, &clock});
    ASSERT_TRUE(swept.has_value()) << swept.error().text();
    EXPECT_FALSE(swept->has_value());
    EXPECT_EQ(qm::testing::mode_of(sub), 0700u);
}

// The old folder keeps its owner and content under the new name, and a fresh owner-only folder
// with a new store takes its place.
TEST_F(CredentialStoreTest, ForeignOwnedFolderMovedAsideAndFreshStoreMade) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to give the folder away";
    qm::testing::write_file(paths.credentials_dir / "old-note", "keep me");
    ASSERT_EQ(::chown(paths.credentials_dir.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    auto opened = open();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The name is made of the clock's milliseconds, the process id and a counter that starts at 0,
    // so the test can rebuild it exactly.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    const std::string name = fmt::format("credentials-preserved-{}-{}-0", millis, ::getpid());
    EXPECT_EQ(preserved_folders(), std::vector<fs::path>{paths.v5_dir / name});
    EXPECT_EQ(qm::testing::owner_of(paths.v5_dir / name), qm::testing::kNobody);
    EXPECT_TRUE(fs::exists(paths.v5_dir / name / "old-note"));
    EXPECT_EQ(qm::testing::owner_of(paths.credentials_dir), ::geteuid());
    EXPECT_EQ(qm::testing::mode_of(paths.credentials_dir), 0700u);
    EXPECT_TRUE(fs::exists(paths.credential_store_path));
    EXPECT_TRUE(logged(std::string(kPreservedBundleLogPrefix) + name));
}

// One entry with a foreign owner is enough to move the whole folder, the store file included.
TEST_F(CredentialStoreTest, ForeignEntryMovesWholeFolderToNextFreeName) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to give the file away";
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(ensure_master_key(paths.master_key_path).has_value());
    ASSERT_EQ(::chown(paths.master_key_path.c_str(), qm::testing::kNobody, 0), 0);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    // Occupies the name with counter 0 in advance, so the sweep has to go on to counter 1.
    const fs::path taken = paths.v5_dir / fmt::format("credentials-preserved-{}-{}-0", millis, ::getpid());
    fs::create_directory(taken);
    auto moved = sweep_credentials_folder({paths, paths.variant, &clock});
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ(**moved, paths.v5_dir / fmt::format("credentials-preserved-{}-{}-1", millis, ::getpid()));
    EXPECT_TRUE(fs::exists(**moved / "credential-store.sqlite"));
    EXPECT_TRUE(fs::exists(**moved / "master-key.v1"));
    // The sweep alone leaves an empty folder; creating the store file is the work of the opening.
    EXPECT_TRUE(fs::is_empty(paths.credentials_dir));
}

// The layout is built for Dev while the context asks for Stable. The mismatch alone is refused,
// before any such folder has been made.
TEST_F(CredentialStoreTest, OtherVariantLayoutRefused) {
    auto dev = base::build_v5_paths(paths.app_root, base::AppVariant::Dev);
    auto r = sweep_credentials_folder({dev, base::AppVariant::Stable, &clock});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("凭据 variant/path provenance 校验失败：")) << r.error().text();
}

// Four threads open the same fresh store. All must succeed and leave a single schema row, so only
// the first one may initialise it.
TEST_F(CredentialStoreTest, ConcurrentOpeningsRunOneAfterTheOther) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // The opened store is a temporary of the condition, so it is closed before the counter
            // goes up.
            if (open_credential_store(paths, &clock)) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    auto c = raw();
    EXPECT_EQ(one_text(c, "SELECT count(*) FROM credential_store_schema"), "1");
}

// The overload without arguments finds its root through the redirected environment. The test
// expects Stable, so it passes only in a build of that variant.
TEST_F(CredentialStoreTest, BuildDefaultOpeningUsesTheBuildsDataRoot) {
    auto opened = open_credential_store();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->metadata->database_path(), paths.credential_store_path);
    EXPECT_EQ(opened->vault->variant(), base::AppVariant::Stable);
}

}  // namespace
}  // namespace qm::credentials
