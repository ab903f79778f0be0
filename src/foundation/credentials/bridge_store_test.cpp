/*
 * Checks the bridge store against real files in a temporary folder: its layout, owner and mode
 * rules, the manifest contract, the envelope format and the schema row. BridgeStoreTest gives a
 * test its own root and paths; BridgeVaultTest builds on it and creates the store's files first,
 * since sealing needs the master key on disk. The tests work on three levels: the file steps
 * alone, the vault with one key file, and open_bridge_store_at, which goes on to the database.
 * Refusals are compared by error kind or by exact user text, so a changed wording can fail here
 * too.
 */
#include "foundation/credentials/bridge_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "fs_test_support.h"

namespace qm::credentials {
namespace {

namespace fs = std::filesystem;
using Kind = CredentialBridgeError::Kind;

// Views the characters without copying them, so the text must outlive the span. The callers pass
// string literals, which live as long as the program.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The temporary folder itself is the data root, and nothing of the store exists in it until a test
// creates it.
class BridgeStoreTest : public ::testing::Test {
protected:
    // The mode is set explicitly so that the results do not depend on how the temporary folder was
    // made.
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0700);
        paths = credential_bridge_paths(dir.path());
    }
    // Puts a text in the manifest's place, valid or not. The folder must exist before the write,
    // and mode 0600 afterwards leaves the content as the only thing a check can object to.
    void write_manifest(const std::string& text) {
        fs::create_directories(paths.directory);
        qm::testing::write_file(paths.manifest, text);
        ::chmod(paths.manifest.c_str(), 0600);
    }
    qm::testing::TempDir dir;
    CredentialBridgePaths paths;
};

// Pins the names on disk: an existing store is found only under these, so renaming one would cut
// the program off from stores already written.
TEST_F(BridgeStoreTest, PathsFollowTheLayout) {
    EXPECT_EQ(paths.root, dir.path());
    EXPECT_EQ(paths.directory, dir.path() / "credential-bridge" / "v1");
    EXPECT_EQ(paths.database, paths.directory / "credential-store.sqlite");
    EXPECT_EQ(paths.master_key, paths.directory / "master-key.v1");
    EXPECT_EQ(paths.manifest, paths.directory / "manifest.json");
}

// Runs the file steps twice on an empty root: the first pass has to create, the second has to
// accept what it finds.
TEST_F(BridgeStoreTest, FreshRootGetsThreeOwnerOnlyFilesAndSecondOpeningKeepsThem) {
    ASSERT_TRUE(ensure_bridge_store_files(paths).has_value());
    EXPECT_EQ(qm::testing::mode_of(paths.directory.parent_path()), 0700u);
    EXPECT_EQ(qm::testing::mode_of(paths.directory), 0700u);
    for (const fs::path& f : {paths.master_key, paths.manifest, paths.database}) {
        EXPECT_EQ(qm::testing::mode_of(f), 0600u) << f;
    }
    // The key is 32 bytes, the key size of XChaCha20-Poly1305. The database file is still empty
    // because the file steps stop before SQLite; tables come with open_bridge_store_at.
    EXPECT_EQ(fs::file_size(paths.master_key), 32u);
    EXPECT_EQ(fs::file_size(paths.database), 0u);
    // Compared byte by byte, so member order, the two-space indent and the final line feed are
    // fixed as well. The algorithm's spelling differs from the lower-case one in envelopes, and
    // the two are not interchangeable.
    EXPECT_EQ(*core::read_file(paths.manifest),
              "{\n"
              "  \"schema\": \"quillmark-credential-bridge/v1\",\n"
              "  \"version\": 1,\n"
              "  \"database\": \"credential-store.sqlite\",\n"
              "  \"master_key\": \"master-key.v1\",\n"
              "  \"algorithm\": \"XChaCha20-Poly1305\"\n"
              "}\n");
    // The key's bytes are compared, not just its presence: a second opening that drew a new key
    // would make envelopes sealed under the old one unreadable.
    const std::string key = *core::read_file(paths.master_key);
    ASSERT_TRUE(ensure_bridge_store_files(paths).has_value());
    EXPECT_EQ(*core::read_file(paths.master_key), key);
}

// Table of manifest texts with the outcome expected from both readers. Wrong values share one
// contract message, while a missing, repeated or wrongly typed member is named in the text.
TEST_F(BridgeStoreTest, ManifestContractChecks) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // nullopt: accepted
    };
    // The members after schema and version, shared by the cases that alter one of those two.
    const std::string good_members =
        R"("database":"credential-store.sqlite","master_key":"master-key.v1","algorithm":"XChaCha20-Poly1305")";
    const std::vector<Case> cases = {
        {"reordered with an extra member",
         R"({"algorithm":"XChaCha20-Poly1305","extra":[1,2],"master_key":"master-key.v1","version":1,)"
         R"("database":"credential-store.sqlite","schema":"quillmark-credential-bridge/v1"})",
         std::nullopt},
        {"version 2", R"({"schema":"quillmark-credential-bridge/v1","version":2,)" + good_members + "}",
         "凭据桥 manifest 无效: manifest contract mismatch"},
        {"lower-case algorithm",
         R"({"schema":"quillmark-credential-bridge/v1","version":1,"database":"credential-store.sqlite",)"
         R"("master_key":"master-key.v1","algorithm":"xchacha20poly1305"})",
         "凭据桥 manifest 无效: manifest contract mismatch"},
        {"other schema", R"({"schema":"quillmark-credential-bridge/v2","version":1,)" + good_members + "}",
         "凭据桥 manifest 无效: manifest contract mismatch"},
        {"missing master_key",
         R"({"schema":"quillmark-credential-bridge/v1","version":1,"database":"credential-store.sqlite",)"
         R"("algorithm":"XChaCha20-Poly1305"})",
         "凭据桥 manifest 无效: missing field `master_key`"},
        {"member given twice",
         R"({"schema":"quillmark-credential-bridge/v1","schema":"quillmark-credential-bridge/v1","version":1,)" +
             good_members + "}",
         "凭据桥 manifest 无效: duplicate field `schema`"},
        {"negative version", R"({"schema":"quillmark-credential-bridge/v1","version":-1,)" + good_members + "}",
         "凭据桥 manifest 无效: invalid type for field `version`: expected an unsigned integer"},
        {"not an object", "[]", "凭据桥 manifest 无效: invalid type: expected struct CredentialBridgeManifest"},
    };
    for (const Case& c : cases) {
        write_manifest(c.text);
        // Both calls run on the same file, the plain read first. An existing manifest must be
        // judged alike by both, and the comparison after this loop shows that neither changed the
        // text.
        for (auto r : {read_bridge_manifest(paths.manifest), ensure_bridge_manifest(paths.manifest)}) {
            if (!c.error) {
                EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
            } else {
                // ASSERT leaves the test here, because error() must not be read from a result that
                // holds a value.
                ASSERT_FALSE(r.has_value()) << c.name;
                EXPECT_EQ(r.error().kind, Kind::Manifest) << c.name;
                EXPECT_EQ(r.error().text(), *c.error) << c.name;
            }
        }
        // Never repaired or rewritten.
        EXPECT_EQ(*core::read_file(paths.manifest), c.text) << c.name;
    }
}

// The text breaks off where a value is due, so the JSON parser itself fails before the contract is
// compared. Only a fragment is looked for, which leaves the rest of the library's wording free.
TEST_F(BridgeStoreTest, SyntaxErrorCarriesTheParserMessage) {
    write_manifest("{\"schema\":");
    auto r = read_bridge_manifest(paths.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Manifest);
    EXPECT_NE(r.error().text().find("parse error"), std::string::npos) << r.error().text();
}

// Two different reactions: a mode that is too wide on the user's own file is tightened and the
// read goes on, while a file of another owner is refused and left as found.
TEST_F(BridgeStoreTest, OwnModeIsRepairedButForeignOwnerRefused) {
    write_manifest(bridge_manifest_text(expected_bridge_manifest()));
    ::chmod(paths.manifest.c_str(), 0644);
    // Mode 0644 goes in and 0600 comes out, although this is the reading call: tightening the mode
    // is a side effect of the read.
    ASSERT_TRUE(read_bridge_manifest(paths.manifest).has_value());
    EXPECT_EQ(qm::testing::mode_of(paths.manifest), 0600u);

    // The skip leaves the test at this point, so without root the mode check above has still run
    // and the owner checks below have not.
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "chown needs root";
    ASSERT_EQ(::chown(paths.manifest.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    auto r = ensure_bridge_manifest(paths.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::OwnerMismatch);
    // The refusal must not take the file over, so the foreign owner is still in place.
    EXPECT_EQ(qm::testing::owner_of(paths.manifest), qm::testing::kNobody);

    fs::create_directories(paths.directory);
    // An empty file is what a fresh store has here, so only the owner can be the reason for the
    // refusal.
    qm::testing::write_file(paths.database, "");
    ASSERT_EQ(::chown(paths.database.c_str(), qm::testing::kNobody, qm::testing::kNobody), 0);
    auto db = ensure_bridge_database_file(paths.database);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, Kind::OwnerMismatch);
}

// The link's target holds a valid manifest with mode 0600, so the link itself is the only reason
// left to refuse it; following it would give a success.
TEST_F(BridgeStoreTest, LinksAndFoldersAreRefused) {
    fs::create_directories(paths.directory);
    const fs::path target = dir.path() / "elsewhere.json";
    qm::testing::write_file(target, bridge_manifest_text(expected_bridge_manifest()));
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, paths.manifest);
    auto r = ensure_bridge_manifest(paths.manifest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Symlink);

    // Something exists at the database path but is no file. It must be reported, not taken for a
    // database created earlier.
    fs::create_directory(paths.database);
    auto db = ensure_bridge_database_file(paths.database);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, Kind::NotRegularFile);
}

// Builds the expected associated data by hand. Strings carry a 4-byte big-endian length; the
// revision is 8 big-endian bytes without one. The order is label, handle, revision, provider,
// kind, owner scope, which is not the order of the struct's members. Here that gives 34 + 5 + 8 +
// 5 + 11 + 10 = 73 bytes. Envelopes are bound to this layout, so changing it makes existing ones
// fail authentication.
TEST(BridgeEnvelopeAad, LayoutOfTheFields) {
    const BridgeCredentialIdentity id{"global", "h", "p", 1, "api_key"};
    std::vector<std::uint8_t> want = {0, 0, 0, 30};
    for (char c : std::string_view("quillmark-credential-bridge/v1")) want.push_back(static_cast<std::uint8_t>(c));
    // Fills only the last of the four length bytes, which is enough for strings up to 255 bytes.
    // The handle here becomes 0 0 0 1 followed by its one letter.
    auto field = [&](std::string_view s) {
        want.insert(want.end(), {0, 0, 0, static_cast<std::uint8_t>(s.size())});
        for (char c : s) want.push_back(static_cast<std::uint8_t>(c));
    };
    field("h");
    want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    field("p");
    field("api_key");
    field("global");
    EXPECT_EQ(bridge_envelope_aad(id), want);
}

// The base SetUp has to run first, because it computes the paths at which the master key and the
// other files are created.
class BridgeVaultTest : public BridgeStoreTest {
protected:
    void SetUp() override {
        BridgeStoreTest::SetUp();
        ASSERT_TRUE(ensure_bridge_store_files(paths).has_value());
    }
    // Revision 3 differs from the envelope's default of 0, so a revision that was not copied from
    // the identity would show.
    BridgeCredentialIdentity identity{"connector:feishu.bot", "11111111-2222-4333-8444-555555555555",
                                      "feishu.bot", 3, "webhook_secret"};
};

TEST_F(BridgeVaultTest, SealThenOpenRoundTrips) {
    BridgeVault vault(paths.master_key);
    auto env = vault.seal_bridge_secret(identity, bytes_of("https://hook.example/abc"));
    ASSERT_TRUE(env.has_value()) << env.error().text();
    EXPECT_EQ(env->handle, identity.handle);
    EXPECT_EQ(env->revision, 3);
    EXPECT_EQ(env->version, 1);
    EXPECT_EQ(env->algorithm, "xchacha20poly1305");
    // The cipher adds only its 16-byte tag: 24 characters of text give 40 bytes. The nonce is kept
    // in its own member.
    EXPECT_EQ(env->ciphertext.size(), std::string_view("https://hook.example/abc").size() + 16);
    auto opened = vault.open_bridge_envelope(identity, *env);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->bytes().data()), opened->size()),
              "https://hook.example/abc");
    // A second seal draws a new nonce.
    auto again = vault.seal_bridge_secret(identity, bytes_of("https://hook.example/abc"));
    ASSERT_TRUE(again.has_value());
    // Two messages under one key must not share a nonce, since reuse would reveal how their plain
    // texts relate.
    EXPECT_NE(again->nonce, env->nonce);
}

// Separates the two stages of opening: the comparison of fields and the key read after it.
// Removing the key file makes their order visible.
TEST_F(BridgeVaultTest, MismatchesFailAsAuthenticatedDecrypt) {
    BridgeVault vault(paths.master_key);
    const BridgeEnvelope env = *vault.seal_bridge_secret(identity, bytes_of("secret"));
    const std::string expected_text = "凭据认证解密失败（handle " + identity.handle + ", revision 4）";

    // Another revision fails before the key is read: the key file is gone.
    fs::remove(paths.master_key);
    BridgeCredentialIdentity other_rev = identity;
    other_rev.revision = 4;
    auto early = vault.open_bridge_envelope(other_rev, env);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, Kind::AuthenticatedDecrypt);
    // The envelope holds revision 3; the error reports the 4 that the caller asked for.
    EXPECT_EQ(early.error().revision, 4);
    BridgeEnvelope bad_format = env;
    // This is the manifest's spelling of the algorithm, which an envelope must not carry.
    bad_format.algorithm = "XChaCha20-Poly1305";
    EXPECT_EQ(vault.open_bridge_envelope(identity, bad_format).error().kind, Kind::AuthenticatedDecrypt);
    // With the key missing, a well-formed envelope reaches the key read.
    EXPECT_NE(vault.open_bridge_envelope(identity, env).error().kind, Kind::AuthenticatedDecrypt);
}

// Owner scope, provider and kind are not stored in the envelope, so a wrong one shows only through
// the associated data, even if just one letter changes case. A flipped bit fails the tag, and 10
// bytes cannot even hold the 16-byte tag. The six cases end in the same error, so a caller cannot
// tell the causes apart.
TEST_F(BridgeVaultTest, AlteredContextOrBytesFailAtDecryption) {
    BridgeVault vault(paths.master_key);
    const BridgeEnvelope env = *vault.seal_bridge_secret(identity, bytes_of("secret"));
    std::vector<std::pair<const char*, std::function<void(BridgeCredentialIdentity&, BridgeEnvelope&)>>> changes = {
        {"owner scope text", [](auto& id, auto&) { id.owner_scope = "connector:feishu.Bot"; }},
        {"provider", [](auto& id, auto&) { id.provider_or_connector_id = "feishu.bot2"; }},
        {"kind", [](auto& id, auto&) { id.kind = "app_token"; }},
        {"ciphertext bit", [](auto&, auto& e) { e.ciphertext[0] ^= 1; }},
        {"nonce bit", [](auto&, auto& e) { e.nonce[5] ^= 1; }},
        {"truncated", [](auto&, auto& e) { e.ciphertext.resize(10); }},
    };
    for (auto& [name, change] : changes) {
        // Copies keep one case's change from carrying over into the next.
        BridgeCredentialIdentity id = identity;
        BridgeEnvelope e = env;
        change(id, e);
        auto r = vault.open_bridge_envelope(id, e);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().kind, Kind::AuthenticatedDecrypt) << name;
        EXPECT_EQ(r.error().text(), "凭据认证解密失败（handle " + identity.handle + ", revision 3）") << name;
    }
}

// Returns the first column of the first row. EXPECT is used because ASSERT works only in functions
// that return void. The pool has one connection, held until this function returns, so a caller
// must not hold it across the call.
int64_t query_int(OpenBridgeStore& store, const std::string& sql) {
    auto conn = store.pool->acquire();
    EXPECT_TRUE(conn.has_value());
    auto stmt = conn->get().prepare_uncached(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
}

TEST_F(BridgeStoreTest, OpeningCreatesSchemaOnceAndKeepsTheFirstRow) {
    core::ManualClock clock;
    const fs::path root = dir.path() / "data";  // missing: created owner-only
    {
        auto store = open_bridge_store_at(root, clock);
        ASSERT_TRUE(store.has_value()) << store.error().text();
        EXPECT_EQ(qm::testing::mode_of(root), 0700u);
        EXPECT_EQ(query_int(*store,
                            "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ("
                            "'credential_store_schema', 'credential_envelopes', 'credential_metadata', "
                            "'pending_migration_journal')"),
                  4);
        EXPECT_EQ(query_int(*store, "SELECT count(*) FROM pending_migration_journal"), 0);
        // The time comes from the manual clock passed in, not from the system, which is why it can
        // be an exact number.
        EXPECT_EQ(query_int(*store, "SELECT migrated_at_ms FROM credential_store_schema WHERE version = 1"),
                  1'700'000'000'000);
        EXPECT_EQ(store->paths.directory, root / "credential-bridge" / "v1");
        EXPECT_EQ(store->vault->master_key_path(), store->paths.master_key);
    }
    // Five hours are 18,000,000 ms, so a row written anew would read 1,700,018,000,000. The old
    // value below shows that the first row was kept.
    clock.advance(std::chrono::hours(5));
    auto again = open_bridge_store_at(root, clock);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(query_int(*again, "SELECT count(*) FROM credential_store_schema"), 1);
    EXPECT_EQ(query_int(*again, "SELECT migrated_at_ms FROM credential_store_schema"), 1'700'000'000'000);
    EXPECT_EQ(qm::testing::mode_of(again->paths.database), 0600u);
}

// Plants a schema table with versions 1 and 2 before the store is opened. Having version 1 is not
// enough: the list must be exactly [1], so a store that also went through another version is
// refused.
TEST_F(BridgeStoreTest, UnsupportedSchemaVersionsAreCorruptMetadata) {
    ASSERT_TRUE(ensure_bridge_store_files(paths).has_value());
    {
        // The block closes this connection before the store opens the same file.
        auto conn = db::Connection::open(paths.database, db::OpenMode{});
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(conn->exec("CREATE TABLE credential_store_schema (version INTEGER PRIMARY KEY, "
                               "migrated_at_ms INTEGER NOT NULL);"
                               "INSERT INTO credential_store_schema VALUES (1, 5), (2, 6);")
                        .has_value());
    }
    auto store = open_bridge_store_at(dir.path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, Kind::MetadataCorrupt);
    EXPECT_EQ(store.error().text(), "凭据 metadata 损坏: unsupported credential store schema versions: [1, 2]");
}

// Three unsuitable folders: a file as root, a link as root, and a link below a proper root.
TEST_F(BridgeStoreTest, UnsafeDataRootOrNamespaceFolderIsRefused) {
    const fs::path file_root = dir.path() / "root-file";
    qm::testing::write_file(file_root, "x");
    auto not_dir = open_bridge_store_at(file_root);
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(not_dir.error().text(), "凭据桥要求目录: " + file_root.string());

    const fs::path real_root = dir.path() / "real";
    fs::create_directory(real_root);
    const fs::path link_root = dir.path() / "link";
    fs::create_directory_symlink(real_root, link_root);
    auto linked = open_bridge_store_at(link_root);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind, Kind::Symlink);
    // The refusal has to come before a folder is made, or the opening would leave something behind
    // the link.
    EXPECT_FALSE(fs::exists(real_root / "credential-bridge"));

    const fs::path outside = dir.path() / "outside";
    fs::create_directory(outside);
    ::chmod(outside.c_str(), 0700);
    // The root is a real folder this time and the link's target has mode 0700, so what remains to
    // be refused is the link in place of the inner folder.
    fs::create_directory_symlink(outside, real_root / "credential-bridge");
    auto escaped = open_bridge_store_at(real_root);
    ASSERT_FALSE(escaped.has_value());
    EXPECT_EQ(escaped.error().kind, Kind::Symlink);
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace qm::credentials
