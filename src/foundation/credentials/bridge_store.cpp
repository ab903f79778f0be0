/*
 * Sets up the on-disk credential store under an app-data root and encrypts and decrypts the
 * secrets kept in it. Opening runs in a fixed order: directories, master key, manifest, database
 * file, then a pool with one connection and the schema. BridgeVault works apart from the database:
 * it turns an identity and a secret into an envelope and back, reading the master key from its
 * file for each call. Failures travel up as CredentialBridgeError, and open_bridge_store finally
 * turns them into text.
 */
#include "foundation/credentials/bridge_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "foundation/base/owner_only.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/db/pool.h"
#include "foundation/credentials/master_key.h"

namespace qm::credentials {

namespace fs = std::filesystem;

namespace {

// The schema string is the first field of the authenticated data, so changing it would make
// existing envelopes fail to decrypt and existing manifests fail to match. This catches a change
// of length, not an edit that keeps 30 characters.
static_assert(kBridgeManifestSchema.size() == 30);

CredentialBridgeError bridge_error(CredentialBridgeError::Kind kind, std::string text = {}) {
    CredentialBridgeError e;
    e.kind = kind;
    e.text_value = std::move(text);
    return e;
}

CredentialBridgeError manifest_error(std::string text) {
    return bridge_error(CredentialBridgeError::Kind::Manifest, std::move(text));
}

// Carries only the handle and revision. Mismatched headers, short ciphertext and a failed tag give
// the same error, so the caller cannot tell them apart.
CredentialBridgeError decrypt_error(const BridgeCredentialIdentity& identity) {
    CredentialBridgeError e = bridge_error(CredentialBridgeError::Kind::AuthenticatedDecrypt, identity.handle);
    e.revision = identity.revision;
    return e;
}

// Lets the create functions below treat losing a race to another creator as "the file is there"
// instead of as a failure.
bool already_exists(const base::OwnerOnlyError& e) {
    return e.kind == base::OwnerOnlyError::Kind::Io && e.io.is(core::IoErrorKind::AlreadyExists);
}

// lstat: true when present, false when missing, an Io error otherwise.
CredentialBridgeResult<bool> exists_no_follow(const fs::path& path, const char* label) {
    // Because the link itself is examined, a dangling symlink counts as present and the caller
    // goes on to inspect it instead of creating a file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(CredentialBridgeError::io_error(label, path, core::IoError::last_os_error()));
}

CredentialBridgeResult<> inspect_file(const fs::path& path) {
    if (auto r = base::inspect_owner_only_file(path); !r)
        return std::unexpected(CredentialBridgeError::from_owner_only(r.error()));
    return {};
}

// Big-endian, so the bytes do not depend on the machine: 30 is written as 00 00 00 1e.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length prefix keeps neighbouring fields apart. Without it "ab" followed by "c" would give
// the same bytes as "a" followed by "bc", and two identities could share one authenticated text.
void append_aad_field(std::vector<std::uint8_t>& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Holds the key for the length of one vault call. The destructor wipes it on each way out,
// including early error returns; sodium_memzero is used because a plain memset before the end of a
// lifetime may be optimized away.
struct KeyCopy {
    std::array<std::uint8_t, kMasterKeyBytes> bytes;
    explicit KeyCopy(const MasterKey& key) : bytes(key.bytes()) {}
    ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Wall-clock time for the envelope timestamp. The schema setup takes its time from the Clock it is
// given instead.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Only builds paths and touches no disk. The database and key file names are repeated in
// expected_bridge_manifest, so the two must change together.
CredentialBridgePaths credential_bridge_paths(const fs::path& data_root) {
    CredentialBridgePaths p;
    p.root = data_root;
    p.directory = data_root / "credential-bridge" / "v1";
    p.database = p.directory / "credential-store.sqlite";
    p.master_key = p.directory / "master-key.v1";
    p.manifest = p.directory / "manifest.json";
    return p;
}

// The one manifest this code accepts. The algorithm is spelled differently here from the
// xchacha20poly1305 that the envelope table requires; the two strings are not interchangeable.
CredentialBridgeManifest expected_bridge_manifest() {
    return CredentialBridgeManifest{std::string(kBridgeManifestSchema), 1, "credential-store.sqlite", "master-key.v1",
                                    "XChaCha20-Poly1305"};
}

std::string bridge_manifest_text(const CredentialBridgeManifest& m) {
    // ordered_json keeps insertion order, where the default json type would sort the keys.
    nlohmann::ordered_json j;
    j["schema"] = m.schema;
    j["version"] = m.version;
    j["database"] = m.database;
    j["master_key"] = m.master_key;
    j["algorithm"] = m.algorithm;
    return j.dump(2) + "\n";
}

// Checks syntax, duplicates, then each field in turn, and returns the first problem as text. It
// judges shape only; whether the values are the right ones is decided in read_bridge_manifest.
std::expected<CredentialBridgeManifest, std::string> parse_bridge_manifest(std::string_view text) {
    std::set<std::string> seen;
    std::string duplicate;
    core::Json j;
    try {
        // The JSON library would silently let a later duplicate replace an earlier value, so the
        // callback records top-level keys (depth 1) as they are parsed. With
        // {"version":1,"version":2} the second insert fails and "version" is reported. Returning
        // true keeps the parsed values, and the check waits until parsing ends, so a syntax error
        // takes precedence.
        j = core::Json::parse(
            text, [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
                if (event == core::Json::parse_event_t::key && depth == 1 && duplicate.empty()) {
                    const std::string key = parsed.get<std::string>();
                    if (!seen.insert(key).second) duplicate = key;
                }
                return true;
            });
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct CredentialBridgeManifest"));
    CredentialBridgeManifest m;
    auto text_member = [&](const char* name, std::string& out) -> std::expected<void, std::string> {
        const core::Json* v = core::json_member(j, name);
        if (!v) return std::unexpected(std::string("missing field `") + name + "`");
        if (!v->is_string())
            return std::unexpected(std::string("invalid type for field `") + name + "`: expected a string");
        out = v->get<std::string>();
        return {};
    };
    if (auto r = text_member("schema", m.schema); !r) return std::unexpected(r.error());
    {
        auto it = j.find("version");
        if (it == j.end()) return std::unexpected(std::string("missing field `version`"));
        // Refuses -1, 1.0 and "1"; a plain 1 is parsed as unsigned.
        if (!it->is_number_unsigned())
            return std::unexpected(std::string("invalid type for field `version`: expected an unsigned integer"));
        m.version = it->get<std::uint64_t>();
    }
    if (auto r = text_member("database", m.database); !r) return std::unexpected(r.error());
    if (auto r = text_member("master_key", m.master_key); !r) return std::unexpected(r.error());
    if (auto r = text_member("algorithm", m.algorithm); !r) return std::unexpected(r.error());
    return m;
}

// Inspects the file's ownership rules before reading it, then compares parsed values instead of
// bytes, so spacing and field order do not matter but a different value does.
CredentialBridgeResult<> read_bridge_manifest(const fs::path& path) {
    QM_TRY(inspect_file(path));
    auto text = core::read_file(path);
    if (!text)
        return std::unexpected(
            CredentialBridgeError::io_error("read credential bridge manifest", path, std::move(text).error()));
    auto parsed = parse_bridge_manifest(*text);
    if (!parsed) return std::unexpected(manifest_error(std::move(parsed).error()));
    const CredentialBridgeManifest want = expected_bridge_manifest();
    const CredentialBridgeManifest& got = *parsed;
    if (got.version != want.version || got.schema != want.schema || got.database != want.database ||
        got.master_key != want.master_key || got.algorithm != want.algorithm)
        return std::unexpected(manifest_error("manifest contract mismatch"));
    return {};
}

// Creates the manifest if it is missing and otherwise only checks it; an existing file that does
// not match is an error and is left as it is. Each successful path ends in read_bridge_manifest,
// so a new file passes the same test as an old one.
CredentialBridgeResult<> ensure_bridge_manifest(const fs::path& path) {
    if (QM_TRY(exists_no_follow(path, "inspect credential bridge manifest"))) return read_bridge_manifest(path);
    const std::string bytes = bridge_manifest_text(expected_bridge_manifest());
    auto created = base::create_owner_only_file(path);
    if (!created) {
        // Another process created the file after the check above, so its copy is validated
        // instead.
        if (already_exists(created.error())) return read_bridge_manifest(path);
        return std::unexpected(CredentialBridgeError::from_owner_only(created.error()));
    }
    platform::UniqueFd fd = std::move(created).value();
    auto written = core::write_all_fd(fd.get(), bytes);
    // Runs only if the write succeeded, so written keeps the first failure. The error is taken at
    // once, before another call can change errno.
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(core::IoError::last_os_error());
    if (!written) {
        // Remove the incomplete file, or the next start would find it present and fail to parse
        // it.
        fd.reset();
        ::unlink(path.c_str());
        return std::unexpected(
            CredentialBridgeError::io_error("persist credential bridge manifest", path, std::move(written).error()));
    }
    fd.reset();
    return read_bridge_manifest(path);
}

// Creates an empty file with owner-only access; SQLite treats a zero-length file as a new
// database. An existing file is inspected and its contents are left alone.
CredentialBridgeResult<> ensure_bridge_database_file(const fs::path& path) {
    if (QM_TRY(exists_no_follow(path, "inspect credential database"))) return inspect_file(path);
    auto created = base::create_owner_only_file(path);
    if (!created) {
        // An AlreadyExists error falls through to the inspection at the end, which then judges the
        // other creator's file.
        if (!already_exists(created.error()))
            return std::unexpected(CredentialBridgeError::from_owner_only(created.error()));
    } else if (::fsync(created->get()) != 0) {
        // Save the error before the descriptor is closed, since closing may change errno.
        const core::IoError err = core::IoError::last_os_error();
        created->reset();
        return std::unexpected(CredentialBridgeError::io_error("sync credential database file", path, err));
    }
    // Closed before SQLite opens the file: under POSIX, closing any descriptor of a file drops the
    // locks the process holds on it.
    if (created) created->reset();
    return inspect_file(path);
}

namespace {

CredentialBridgeError path_error(CredentialBridgeError::Kind kind, const fs::path& path) {
    CredentialBridgeError e;
    e.kind = kind;
    e.path = path;
    return e;
}

// lstat of the data root: a link or a non-folder is refused.
CredentialBridgeResult<bool> inspect_root(const fs::path& root, const char* label) {
    struct stat st {};
    // False means only that the root is missing, which lets the caller create it; other lstat
    // failures are errors. lstat is needed here because stat would follow a link and hide it.
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(CredentialBridgeError::io_error(label, root, core::IoError::last_os_error()));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(path_error(CredentialBridgeError::Kind::Symlink, root));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(path_error(CredentialBridgeError::Kind::NotDirectory, root));
    return true;
}

// Resolves symlinks and needs the whole path to exist, so callers create directories first.
CredentialBridgeResult<fs::path> canonical(const fs::path& path, const char* label) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::unexpected(CredentialBridgeError::io_error(label, path, core::IoError::from_errno(ec.value())));
    return out;
}

// Component-wise prefix test.
bool inside(const fs::path& root, const fs::path& path) {
    // Comparing components instead of characters means /data does not contain /database, though
    // the string is a prefix. A path equal to the root counts as inside.
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

// Creates the root if needed, then the two namespace directories, and finally confirms that both
// really lie under the root.
CredentialBridgeResult<> ensure_bridge_directories(const CredentialBridgePaths& paths) {
    if (!QM_TRY(inspect_root(paths.root, "inspect app-data root"))) {
        if (auto r = base::create_owner_only_directory(paths.root); !r)
            return std::unexpected(CredentialBridgeError::from_owner_only(r.error()));
        // Look again after creating, so the new root gets the same link and type checks. If it has
        // vanished in between, that is reported as ENOENT.
        if (!QM_TRY(inspect_root(paths.root, "verify created app-data root")))
            return std::unexpected(CredentialBridgeError::io_error(
                "verify created app-data root", paths.root, core::IoError::from_errno(ENOENT)));
    }
    const fs::path root = QM_TRY(canonical(paths.root, "canonicalize app-data root"));
    const fs::path parent = paths.directory.parent_path();
    // A one-part relative path has an empty parent, and "/" is its own parent; neither leaves a
    // separate level to create.
    if (parent.empty() || parent == paths.directory) {
        CredentialBridgeError e;
        e.kind = CredentialBridgeError::Kind::InvalidField;
        e.text_value = "bridge namespace has no parent";
        return std::unexpected(std::move(e));
    }
    // The parent comes first because the versioned directory is created inside it.
    for (const fs::path& dir : {parent, paths.directory}) {
        if (auto r = base::ensure_owner_only_directory(dir); !r)
            return std::unexpected(CredentialBridgeError::from_owner_only(r.error()));
    }
    // A second pass, since canonical needs both directories to exist. If one resolves through a
    // link to a place outside the root, the error names the unresolved path, which is the one to
    // look at.
    for (const fs::path& dir : {parent, paths.directory}) {
        const fs::path real = QM_TRY(canonical(dir, "canonicalize credential bridge directory"));
        if (!inside(root, real)) return std::unexpected(path_error(CredentialBridgeError::Kind::Symlink, dir));
    }
    return {};
}

// The directories must come first because the other three files live in them. The manifest and
// database steps accept files that already pass their checks, so this runs on each open and not
// just the first.
CredentialBridgeResult<> ensure_bridge_store_files(const CredentialBridgePaths& paths) {
    QM_TRY(ensure_bridge_directories(paths));
    QM_TRY(ensure_bridge_master_key(paths.master_key));
    QM_TRY(ensure_bridge_manifest(paths.manifest));
    return ensure_bridge_database_file(paths.database);
}

// Builds the data that is authenticated but not encrypted: schema, handle, revision, provider id,
// kind, owner scope. Sealing and opening must produce identical bytes, so changing the order or
// encoding makes stored envelopes unreadable.
std::vector<std::uint8_t> bridge_envelope_aad(const BridgeCredentialIdentity& identity) {
    std::vector<std::uint8_t> out;
    // The 64 covers the fixed part: five length prefixes (20 bytes), the schema (30) and the
    // revision (8) make 58.
    out.reserve(64 + identity.handle.size() + identity.provider_or_connector_id.size() + identity.kind.size() +
                identity.owner_scope.size());
    append_aad_field(out, kBridgeManifestSchema);
    append_aad_field(out, identity.handle);
    // Eight big-endian bytes, so revision 2 is seven zero bytes and then 02. The width is fixed,
    // so it needs no length prefix.
    const auto rev = static_cast<std::uint64_t>(identity.revision);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(rev >> s));
    append_aad_field(out, identity.provider_or_connector_id);
    append_aad_field(out, identity.kind);
    append_aad_field(out, identity.owner_scope);
    return out;
}

// Encrypts the secret under the master key and binds it to the identity. It returns the envelope
// without storing it; the caller has to do that.
CredentialBridgeResult<BridgeEnvelope> BridgeVault::seal_bridge_secret(const BridgeCredentialIdentity& identity,
                                                                       std::span<const std::uint8_t> secret) const {
    MasterKey key = QM_TRY(read_bridge_master_key(master_key_path_));
    KeyCopy copy(key);
    // From here the key lives only in copy, whose destructor wipes it.
    key.wipe();
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(bridge_error(CredentialBridgeError::Kind::Encrypt));
    BridgeEnvelope env;
    env.handle = identity.handle;
    env.revision = identity.revision;
    // A nonce must not repeat under one key. At 24 bytes it can be drawn at random for each
    // envelope, without a stored counter.
    randombytes_buf(env.nonce.data(), env.nonce.size());
    const std::vector<std::uint8_t> aad = bridge_envelope_aad(identity);
    // Room for the 16-byte tag: a 20-byte secret gives 36 bytes, and an empty one gives 16, the
    // smallest length the envelope table accepts.
    env.ciphertext.resize(secret.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(env.ciphertext.data(), &len, secret.data(), secret.size(),
                                                   aad.data(), aad.size(), nullptr, env.nonce.data(),
                                                   copy.bytes.data()) != 0)
        return std::unexpected(bridge_error(CredentialBridgeError::Kind::Encrypt));
    env.ciphertext.resize(static_cast<std::size_t>(len));
    env.created_at_ms = now_ms();
    return env;
}

// Returns the secret only if the envelope belongs to the given identity and its tag verifies.
// Failure to read the master key keeps its own error; the other failures become decrypt_error.
CredentialBridgeResult<SecretBytes> BridgeVault::open_bridge_envelope(const BridgeCredentialIdentity& identity,
                                                                      const BridgeEnvelope& envelope) const {
    // Cheap header checks come first, so a mismatched envelope is refused without reading the key
    // file.
    if (envelope.version != 1 || envelope.algorithm != kBridgeEnvelopeAlgorithm ||
        envelope.handle != identity.handle || envelope.revision != identity.revision)
        return std::unexpected(decrypt_error(identity));
    MasterKey key = QM_TRY(read_bridge_master_key(master_key_path_));
    KeyCopy copy(key);
    key.wipe();
    // The length check also protects the subtraction below: 10 bytes minus the 16-byte tag would
    // wrap to a huge unsigned size. Exactly 16 bytes is allowed and means an empty secret.
    if (sodium_init() < 0 || envelope.ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::unexpected(decrypt_error(identity));
    // Built from the caller's identity. The provider id, kind and owner scope are not compared
    // above, so a difference in them shows up only as a failed tag.
    const std::vector<std::uint8_t> aad = bridge_envelope_aad(identity);
    std::vector<std::uint8_t> plain(envelope.ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.data(), &len, nullptr, envelope.ciphertext.data(), envelope.ciphertext.size(), aad.data(), aad.size(),
        envelope.nonce.data(), copy.bytes.data());
    if (rc != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(decrypt_error(identity));
    }
    // Must be built before the wipe on the next line, because it takes its contents from plain.
    SecretBytes out(std::span<const std::uint8_t>(plain.data(), static_cast<std::size_t>(len)));
    sodium_memzero(plain.data(), plain.size());
    return out;
}

namespace {

// Shaped as a mapper for QM_TRY_MAP, which uses it to turn a DbError into this module's error
// type.
CredentialBridgeError db_error(db::DbError err) {
    CredentialBridgeError e;
    e.kind = CredentialBridgeError::Kind::Database;
    e.db = std::move(err);
    return e;
}

// IF NOT EXISTS lets these run on each open, but also means that editing a definition here does
// not alter a table that already exists. Envelopes are keyed by handle and revision, while
// metadata has one row per handle pointing at one revision; RESTRICT keeps a referenced envelope
// from being deleted. A journal row may have a NULL revision, and SQLite skips a foreign key with
// a NULL column, so the row can exist before its envelope does.
constexpr const char* kBridgeSchemaSql[] = {
    "CREATE TABLE IF NOT EXISTS credential_store_schema ("
    " version INTEGER PRIMARY KEY CHECK (version = 1),"
    " migrated_at_ms INTEGER NOT NULL) STRICT",
    "CREATE TABLE IF NOT EXISTS credential_envelopes ("
    " handle TEXT NOT NULL,"
    " revision INTEGER NOT NULL CHECK (revision >= 1),"
    " version INTEGER NOT NULL CHECK (version = 1),"
    " algorithm TEXT NOT NULL CHECK (algorithm = 'xchacha20poly1305'),"
    " nonce BLOB NOT NULL CHECK (length(nonce) = 24),"
    " ciphertext BLOB NOT NULL CHECK (length(ciphertext) >= 16),"
    " created_at_ms INTEGER NOT NULL,"
    " PRIMARY KEY (handle, revision)) STRICT",
    "CREATE TABLE IF NOT EXISTS credential_metadata ("
    " handle TEXT PRIMARY KEY,"
    " provider_or_connector_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " owner_scope TEXT NOT NULL,"
    " revision INTEGER NOT NULL CHECK (revision >= 1),"
    " state TEXT NOT NULL,"
    " secret_present INTEGER NOT NULL CHECK (secret_present = 1),"
    " created_at_ms INTEGER NOT NULL,"
    " updated_at_ms INTEGER NOT NULL,"
    " FOREIGN KEY (handle, revision) REFERENCES credential_envelopes(handle, revision)"
    " ON UPDATE RESTRICT ON DELETE RESTRICT) STRICT",
    "CREATE TABLE IF NOT EXISTS pending_migration_journal ("
    " stable_inventory_id TEXT PRIMARY KEY,"
    " handle TEXT NOT NULL UNIQUE,"
    " provider_or_connector_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " owner_scope TEXT NOT NULL,"
    " revision INTEGER CHECK (revision IS NULL OR revision >= 1),"
    " authenticated INTEGER NOT NULL DEFAULT 0 CHECK (authenticated IN (0, 1)),"
    " created_at_ms INTEGER NOT NULL,"
    " updated_at_ms INTEGER NOT NULL,"
    " FOREIGN KEY (handle, revision) REFERENCES credential_envelopes(handle, revision)"
    " ON UPDATE RESTRICT ON DELETE RESTRICT) STRICT",
};

// Creates missing tables, records version 1, then reads the versions back to make sure the store
// has the one layout this code knows.
CredentialBridgeResult<> prepare_bridge_schema(db::Connection& conn, const core::Clock& clock) {
    for (const char* sql : kBridgeSchemaSql) QM_TRY_MAP(conn.exec(sql), db_error);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    // On later opens the conflict clause leaves the row alone, so migrated_at_ms keeps the time of
    // the first one.
    QM_TRY_MAP(conn.execute("INSERT INTO credential_store_schema (version, migrated_at_ms) VALUES (1, ?)"
                            " ON CONFLICT(version) DO NOTHING",
                            now),
               db_error);
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT version FROM credential_store_schema ORDER BY version"), db_error);
    std::vector<int64_t> versions;
    for (;;) {
        const bool row = QM_TRY_MAP(stmt.step(), db_error);
        if (!row) break;
        versions.push_back(QM_TRY_MAP(stmt.get<int64_t>(0), db_error));
    }
    // The CHECK on version guards only a table created with the definition above; one made with
    // another definition survives IF NOT EXISTS and is caught here. Versions 1 and 2 would be
    // reported as "[1, 2]".
    if (versions != std::vector<int64_t>{1}) {
        std::string list = "[";
        for (std::size_t i = 0; i < versions.size(); ++i) list += (i ? ", " : "") + std::to_string(versions[i]);
        list += "]";
        CredentialBridgeError e;
        e.kind = CredentialBridgeError::Kind::MetadataCorrupt;
        e.text_value = "unsupported credential store schema versions: " + list;
        return std::unexpected(std::move(e));
    }
    return {};
}

}  // namespace

// Prepares the files, opens the pool, sets up the schema and returns pool, paths and vault
// together. Failure at any step returns that step's error and no store.
CredentialBridgeResult<OpenBridgeStore> open_bridge_store_at(const fs::path& data_root, const core::Clock& clock) {
    CredentialBridgePaths paths = credential_bridge_paths(data_root);
    QM_TRY(ensure_bridge_store_files(paths));
    db::ConnectOptions connect;
    connect.path = paths.database;
    // The file was created with owner-only access above. With create off, SQLite cannot quietly
    // make a replacement under its own default permissions.
    connect.mode = db::OpenMode{.read_only = false, .create = false};
    connect.busy_timeout = std::chrono::seconds(30);
    connect.pragmas = {{"foreign_keys", "ON"}, {"journal_mode", "DELETE"}, {"synchronous", "FULL"}};
    db::PoolOptions options;
    // A caller that holds this connection must release it before another can be acquired.
    options.max_connections = 1;
    auto pool = std::make_shared<db::Pool>(QM_TRY_MAP(db::Pool::open(std::move(connect), std::move(options)), db_error));
    {
        // The block ends the borrow before the pool is handed out; with only one connection,
        // keeping it would leave none for the caller.
        auto conn = QM_TRY_MAP(pool->acquire(), db_error);
        QM_TRY(prepare_bridge_schema(conn.get(), clock));
    }
    // Inspect again now that SQLite has opened and written the file.
    QM_TRY(inspect_file(paths.database));
    // Must come before paths is moved into the result, because it reads paths.master_key.
    auto vault = std::make_shared<const BridgeVault>(paths.master_key);
    return OpenBridgeStore{std::move(pool), std::move(paths), std::move(vault)};
}

// Finds the data root for the running app variant and opens the store there. Only failures to find
// the variant or root get the credential_bridge_unavailable prefix; errors from the store itself
// pass through as their own text.
std::expected<OpenBridgeStore, std::string> open_bridge_store(const core::Clock& clock) {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("credential_bridge_unavailable: " + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("credential_bridge_unavailable: " + root.error().text());
    auto store = open_bridge_store_at(*root, clock);
    if (!store) return std::unexpected(store.error().text());
    return std::move(*store);
}

}  // namespace qm::credentials
