/*
 * Opens the credential database and returns the metadata store and the vault built on it. The
 * folder is swept first: if the folder or a direct entry has the wrong owner or mode, the whole
 * folder is renamed aside and an empty one takes its place, so the opening continues with a new
 * store. After that the database file is created if absent, the schema is applied and stamped with
 * the app variant over the pool's single connection, and the vault comes last. Both public
 * openings hold one process-wide lock from start to end, while the sweep and preserve functions
 * take no lock themselves.
 */
#include "foundation/credentials/credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/core/cancel.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::credentials {

namespace fs = std::filesystem;

namespace {

// Only the text survives this conversion, not the error's kind, so check_item picks out symlinks
// before it falls back on this.
CredentialError owner_only_storage(const base::OwnerOnlyError& e) {
    return CredentialError::storage(CredentialBridgeError::from_owner_only(e).text());
}

// A symlink keeps its own error with the path; other layout faults become provenance errors. The
// check is repeated before the sweep, the rename, the creation of files and the building of the
// vault, because the folder can change between those steps.
CredentialResult<> check_credential_store_layout(const base::V5Paths& paths, base::AppVariant variant) {
    auto r = base::verify_credential_paths_layout(paths, variant);
    if (r) return {};
    if (r.error().kind == base::V5PathError::Kind::SymlinkNotAllowed)
        return std::unexpected(CredentialError::symlink(r.error().path));
    return std::unexpected(CredentialError::provenance(r.error().text()));
}

// The outcome of checking one item of the folder: on; moved aside; error.
enum class ItemVerdict { Pass, Unsafe };

// Sorts a failed inspection into two groups: Unsafe makes the caller move the whole folder aside
// and go on, while an error ends the opening and leaves the folder where it is. A symlink belongs
// to the second group.
CredentialResult<ItemVerdict> check_item(const fs::path& path) {
    auto r = base::inspect_acl_recovery_target(path);
    if (r) return ItemVerdict::Pass;
    using K = base::OwnerOnlyError::Kind;
    switch (r.error().kind) {
        case K::Symlink: return std::unexpected(CredentialError::symlink(path));
        // Someone else's file, or a mode we could not repair: the bundle
        // cannot be trusted, so it is set aside rather than used.
        case K::OwnerMismatch:
        case K::UnsafeMode: return ItemVerdict::Unsafe;
        // Other failures do not show that the item is unsafe, so they must not cause stored
        // secrets to be set aside.
        default: return std::unexpected(owner_only_storage(r.error()));
    }
}

// Leaving the mutex undestroyed means that a thread still opening a store during process exit
// never meets a destroyed lock.
core::FifoMutex& credential_store_open_lock() {
    static auto* lock = new core::FifoMutex();  // never destroyed
    return *lock;
}

CredentialResult<> ensure_credential_database_file(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symlink, even a dangling one, counts as present and goes
    // on to the inspection below. Only ENOENT leads to creation.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(CredentialError::io_error(path, core::IoError::last_os_error()));
        auto fd = base::create_owner_only_file(path);
        if (!fd) return std::unexpected(owner_only_storage(fd.error()));
        if (::fsync(fd->get()) != 0)
            return std::unexpected(CredentialError::io_error(path, core::IoError::last_os_error()));
        // Closed before the database opens the file: on POSIX systems, closing any descriptor of a
        // file drops the record locks the process holds on it, SQLite's included.
        fd->reset();
    }
    // Runs for a file made just now as well as for one found, so both meet the same condition
    // before the database is opened.
    if (auto r = base::inspect_owner_only_file(path); !r) return std::unexpected(owner_only_storage(r.error()));
    return {};
}

// Run at each opening; IF NOT EXISTS leaves existing objects alone, so editing a text here does
// not alter a store already created. envelope_revision equals revision while a secret is present
// and is NULL otherwise, and a NULL key is not enforced. Metadata at revision 3 with a secret thus
// needs envelope (handle, 3), and without one needs none. The triggers enforce the same link.
// Writers must therefore insert the new envelope first, then move the metadata to it, and only
// then delete the old envelope.
constexpr const char* kSchemaStatements[] = {
    R"(CREATE TABLE IF NOT EXISTS credential_store_schema (
  version INTEGER PRIMARY KEY CHECK (version = 1),
  migrated_at TEXT NOT NULL,
  variant TEXT CHECK (variant IN ('stable', 'dev'))
) STRICT)",
    R"(CREATE TABLE IF NOT EXISTS credential_envelopes (
  handle TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 1),
  version INTEGER NOT NULL CHECK (version = 1),
  algorithm TEXT NOT NULL CHECK (algorithm = 'xchacha20poly1305'),
  nonce BLOB NOT NULL CHECK (length(nonce) = 24),
  ciphertext BLOB NOT NULL CHECK (length(ciphertext) >= 16),
  created_at TEXT NOT NULL,
  PRIMARY KEY (handle, revision)
) STRICT)",
    R"(CREATE TABLE IF NOT EXISTS credential_metadata (
  handle TEXT PRIMARY KEY,
  owner_scope TEXT NOT NULL,
  provider_or_connector_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  state TEXT NOT NULL CHECK (state IN ('missing', 'unverified', 'valid', 'expired', 'revoked', 'unreadable', 'reconnect_required')),
  secret_present INTEGER NOT NULL CHECK (secret_present IN (0, 1)),
  origin TEXT NOT NULL CHECK (origin IN ('bridge_import', 'user_entered')),
  verified_at TEXT,
  expires_at TEXT,
  updated_at TEXT NOT NULL,
  envelope_revision INTEGER GENERATED ALWAYS AS (CASE WHEN secret_present = 1 THEN revision ELSE NULL END) STORED,
  FOREIGN KEY (handle, envelope_revision) REFERENCES credential_envelopes (handle, revision)
    ON UPDATE RESTRICT ON DELETE RESTRICT
) STRICT)",
    R"(CREATE TABLE IF NOT EXISTS credential_import_receipts (
  source_bridge_id TEXT NOT NULL,
  source_handle TEXT NOT NULL,
  source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
  target_handle TEXT NOT NULL,
  target_revision INTEGER NOT NULL CHECK (target_revision >= 1),
  outcome TEXT NOT NULL CHECK (outcome IN ('imported', 'skipped_user_newer')),
  imported_at TEXT NOT NULL,
  PRIMARY KEY (source_bridge_id, source_handle, source_revision)
) STRICT)",
    R"(CREATE TABLE IF NOT EXISTS credential_deferred_import_receipts (
  migration_run_id TEXT NOT NULL,
  stable_inventory_id TEXT NOT NULL,
  source_snapshot_revision INTEGER NOT NULL CHECK (source_snapshot_revision = 1),
  target_handle TEXT,
  target_revision INTEGER CHECK (target_revision IS NULL OR target_revision >= 1),
  unresolved_case_ref_id TEXT,
  outcome TEXT NOT NULL CHECK (outcome IN ('imported', 'reconnect_required', 'failed')),
  reason_code TEXT,
  imported_at TEXT NOT NULL,
  PRIMARY KEY (migration_run_id, stable_inventory_id, source_snapshot_revision),
  CHECK ((outcome = 'imported' AND target_handle IS NOT NULL AND target_revision IS NOT NULL)
      OR (outcome <> 'imported' AND target_handle IS NULL AND target_revision IS NULL))
) STRICT)",
    R"(CREATE TABLE IF NOT EXISTS credential_deferred_import_runs (
  migration_run_id TEXT PRIMARY KEY,
  completed_at TEXT NOT NULL
) STRICT)",
    R"(CREATE TRIGGER IF NOT EXISTS credential_metadata_requires_envelope_insert
BEFORE INSERT ON credential_metadata
WHEN NEW.secret_present = 1 AND NOT EXISTS (
  SELECT 1 FROM credential_envelopes WHERE handle = NEW.handle AND revision = NEW.revision)
BEGIN
  SELECT RAISE(ABORT, 'secret metadata requires matching envelope');
END)",
    R"(CREATE TRIGGER IF NOT EXISTS credential_metadata_requires_envelope_update
BEFORE UPDATE OF handle, revision, secret_present ON credential_metadata
WHEN NEW.secret_present = 1 AND NOT EXISTS (
  SELECT 1 FROM credential_envelopes WHERE handle = NEW.handle AND revision = NEW.revision)
BEGIN
  SELECT RAISE(ABORT, 'secret metadata requires matching envelope');
END)",
    R"(CREATE TRIGGER IF NOT EXISTS active_credential_envelope_cannot_be_deleted
BEFORE DELETE ON credential_envelopes
WHEN EXISTS (
  SELECT 1 FROM credential_metadata
  WHERE handle = OLD.handle AND revision = OLD.revision AND secret_present = 1)
BEGIN
  SELECT RAISE(ABORT, 'active secret metadata requires matching envelope');
END)",
};

// Tables, schema row, version and variant stamp, on the one connection.
CredentialResult<> prepare_schema(db::Connection& conn, base::AppVariant variant, const core::Clock& clock) {
    for (const char* sql : kSchemaStatements) QM_TRY_MAP(conn.exec(sql), CredentialError::database);
    // The version row is inserted without a variant, which is filled in further down. On a
    // conflict the existing row stays as it is, so reopening keeps its first migrated_at and its
    // stamp.
    QM_TRY_MAP(conn.execute("INSERT INTO credential_store_schema (version, migrated_at, variant) "
                            "VALUES (1, ?, NULL) ON CONFLICT(version) DO NOTHING",
                            core::now_rfc3339(clock)),
               CredentialError::database);

    std::vector<int64_t> versions;
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT version FROM credential_store_schema ORDER BY version"),
                               CredentialError::database);
        while (QM_TRY_MAP(stmt.step(), CredentialError::database)) versions.push_back(stmt.column_int64(0));
    }
    // The whole list is compared, so a missing row and an additional version are both refused. The
    // CHECK in the statements above does not rule this out, because a table that already existed
    // keeps its own definition.
    if (versions != std::vector<int64_t>{1})
        return std::unexpected(CredentialError::metadata_corrupt(
            fmt::format("unsupported schema versions: [{}]", fmt::join(versions, ", "))));

    const std::string running(base::app_variant_name(variant));
    std::optional<std::string> stored;
    {
        // The block ends the statement before the UPDATE below, so no read is left open on the
        // connection when it writes.
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT variant FROM credential_store_schema WHERE version = 1"),
                               CredentialError::database);
        QM_TRY_MAP(stmt.step_row(), CredentialError::database);
        stored = stmt.column_optional_text(0);
    }
    // The first opening claims the store for its variant, and later ones must match. A store
    // stamped "stable" is refused to a "dev" build here, before a vault exists for it.
    if (!stored) {
        QM_TRY_MAP(conn.execute("UPDATE credential_store_schema SET variant = ? WHERE version = 1", running),
                   CredentialError::database);
    } else if (*stored != running) {
        return std::unexpected(CredentialError::provenance("store is " + *stored + ", requested " + running));
    }
    return {};
}

// The caller must hold the open lock. The order matters: the sweep may replace the folder, so the
// layout check, the file and the database all come after it.
CredentialResult<OpenedCredentialStore> open_locked(const base::V5Paths& paths, const core::Clock& clock) {
    const base::AppVariant variant = paths.variant;
    CredentialFolderContext context{paths, variant, &clock};
    auto preserved = QM_TRY(sweep_credentials_folder(context));
    if (preserved) {
        // Only the folder's name goes into the log, not its full path.
        std::string id = preserved->filename().string();
        if (id.empty()) id = "credentials-preserved";
        base::append_diagnostic_log_line(std::string(kPreservedBundleLogPrefix) + id);
    }
    // The sweep may just have renamed the folder and made a new one, so its own earlier check no
    // longer covers what is there.
    QM_TRY(check_credential_store_layout(paths, variant));
    if (auto r = base::ensure_owner_only_directory(paths.credentials_dir); !r)
        return std::unexpected(owner_only_storage(r.error()));
    // Never an empty store over a WAL that still holds the saved secrets.
    if (auto kept = db::refuse_wal_without_its_database(paths.credential_store_path); !kept)
        return std::unexpected(CredentialError::storage(kept.error()));
    // Has to follow the WAL check: this call creates a missing database file, and after that a
    // leftover WAL would no longer look orphaned.
    QM_TRY(ensure_credential_database_file(paths.credential_store_path));

    db::ConnectOptions connect;
    connect.path = paths.credential_store_path;
    // The file was created above with owner-only access. If SQLite could create it, a file that
    // vanished in between would come back with SQLite's default mode.
    connect.mode = db::OpenMode{.read_only = false, .create = false};
    connect.busy_timeout = std::chrono::seconds(30);
    // SQLite enforces foreign keys only on connections that ask for it, and the link between
    // metadata and envelopes relies on them. DELETE journalling works without a WAL file, and FULL
    // makes SQLite sync at the critical points of each commit.
    connect.pragmas = {{"foreign_keys", "ON"}, {"journal_mode", "DELETE"}, {"synchronous", "FULL"}};
    db::PoolOptions options;
    options.max_connections = 1;
    auto pool = QM_TRY_MAP(db::Pool::open(std::move(connect), std::move(options)), CredentialError::database);
    auto shared_pool = std::make_shared<db::Pool>(std::move(pool));
    {
        // The pool has a single connection. Leaving this block gives it back; held any longer, it
        // would leave none for a later acquire.
        auto conn = QM_TRY_MAP(shared_pool->acquire(), CredentialError::database);
        QM_TRY(prepare_schema(conn.get(), variant, clock));
    }
    auto metadata = std::make_shared<CredentialMetadataStore>(shared_pool, paths.credential_store_path, variant);
    auto vault = QM_TRY(build_credential_vault(*metadata, paths, variant));
    // Moving the shared_ptr does not move the store it points to, so the object the vault was
    // built from keeps its address.
    return OpenedCredentialStore{std::move(metadata), std::move(vault)};
}

}  // namespace

// Gives the path of the folder that was set aside, or no value when all items passed. The folder
// itself is checked before it is listed. The first unsafe entry ends the loop, since the whole
// folder moves and the remaining entries go with it.
CredentialResult<std::optional<fs::path>> sweep_credentials_folder(const CredentialFolderContext& context) {
    QM_TRY(check_credential_store_layout(context.paths, context.variant));
    const fs::path& folder = context.paths.credentials_dir;
    if (QM_TRY(check_item(folder)) == ItemVerdict::Unsafe) return QM_TRY(preserve_credentials_folder(context));

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(CredentialError::io_error(folder, core::IoError::from_errno(ec.value())));
    // Direct entries only: a subfolder is checked, not descended into.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (QM_TRY(check_item(it->path())) == ItemVerdict::Unsafe)
            return QM_TRY(preserve_credentials_folder(context));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // finished. Without this second look at `ec`, a listing cut short would count as a complete
    // check.
    if (ec) return std::unexpected(CredentialError::io_error(folder, core::IoError::from_errno(ec.value())));
    return std::optional<fs::path>{};
}

// Renames the credentials folder to a free name in the v5 folder, puts an empty one in its place
// and returns the new name. Nothing is copied or deleted, so the old contents stay together.
CredentialResult<fs::path> preserve_credentials_folder(const CredentialFolderContext& context) {
    QM_TRY(check_credential_store_layout(context.paths, context.variant));
    const core::Clock& clock = context.clock ? *context.clock : core::system_clock_instance();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    const long pid = static_cast<long>(::getpid());
    std::optional<fs::path> free;
    for (unsigned n = 0; n <= 65535; ++n) {
        // At 1500 ms since the epoch with process id 42, the first candidate is
        // credentials-preserved-1500-42-0, and if that is taken, credentials-preserved-1500-42-1.
        // The counter gives up after 65,536 names.
        fs::path candidate = context.paths.v5_dir / fmt::format("credentials-preserved-{}-{}-{}", millis, pid, n);
        struct stat st {};
        // lstat counts a dangling symlink as taken as well. Any error except ENOENT leaves open
        // whether the name is free, so it ends the search.
        if (::lstat(candidate.c_str(), &st) == 0) continue;
        if (errno != ENOENT)
            return std::unexpected(CredentialError::io_error(candidate, core::IoError::last_os_error()));
        free = std::move(candidate);
        break;
    }
    if (!free) return std::unexpected(CredentialError::storage("无法分配唯一的凭据保留目录"));
    const fs::path& folder = context.paths.credentials_dir;
    if (::rename(folder.c_str(), free->c_str()) != 0)
        return std::unexpected(CredentialError::io_error(folder, core::IoError::last_os_error()));
    // The opening that follows expects a folder at the usual path. If it cannot be made, the error
    // is returned and the old folder stays under its new name.
    if (auto r = base::ensure_owner_only_directory(folder); !r) return std::unexpected(owner_only_storage(r.error()));
    return *free;
}

CredentialResult<std::shared_ptr<CredentialVault>> build_credential_vault(const CredentialMetadataStore& store,
                                                                          const base::V5Paths& paths,
                                                                          base::AppVariant variant) {
    QM_TRY(check_credential_store_layout(paths, variant));
    // The vault takes its key path from `paths` and its records from `store`, so both must belong
    // to the same layout; otherwise one store's envelopes would meet another's key. Paths are
    // compared as written, so a/./b does not equal a/b.
    if (store.variant() != variant || store.database_path() != paths.credential_store_path)
        return std::unexpected(
            CredentialError::provenance("credential store handle does not match the v5 credential layout"));
    return std::shared_ptr<CredentialVault>(new CredentialVault(store, paths.master_key_path, variant));
}

CredentialResult<OpenedCredentialStore> open_credential_store(const base::V5Paths& paths, const core::Clock* clock) {
    // One opening at a time in the process: sweep, creation and schema
    // never run twice at once.
    auto guard = credential_store_open_lock().lock(core::CancelToken::never());
    if (!guard) return std::unexpected(CredentialError::storage("credential store open lock unavailable"));
    // A null clock means the system clock. The lock guard lives until open_locked returns, so it
    // covers the building of the vault too.
    return open_locked(paths, clock ? *clock : core::system_clock_instance());
}

// Works out the variant and the data root itself, under the lock. It calls open_locked and not the
// other overload, which would ask for the lock already held here.
CredentialResult<OpenedCredentialStore> open_credential_store() {
    auto guard = credential_store_open_lock().lock(core::CancelToken::never());
    if (!guard) return std::unexpected(CredentialError::storage("credential store open lock unavailable"));
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected(CredentialError::storage(variant.error().text()));
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected(CredentialError::storage(root.error().text()));
    return open_locked(base::build_v5_paths(*root, *variant), core::system_clock_instance());
}

}  // namespace qm::credentials
