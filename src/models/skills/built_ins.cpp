/*
 * Installs the program's own skill texts into the skill library and keeps their folders in order.
 * seed_built_in_skills runs the whole catalogue through import_built_in_skill, which looks a skill
 * up by name and its text by SHA-256, then leaves the row, repairs a folder, adds a revision or
 * takes over an uninstalled row. A revision's folder is written and renamed into place before the
 * database rows that name it, and it is removed again when those rows do not come about. The seed
 * observer, guarded by a mutex, is the state shared between calls.
 */
#include "models/skills/built_ins.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::skills {
namespace fs = std::filesystem;
namespace {

using Kind = SkillLibraryError::Kind;

// Marks a folder as staging. remove_pending_leftovers deletes whatever starts with it, so no
// revision id may begin this way; a UUID starts with a hex digit and cannot.
constexpr std::string_view kPendingPrefix = ".pending-";
constexpr std::string_view kSkillFile = "SKILL.md";

// The mutex and the function below are allocated on first use and not deleted, so they stay usable
// while other statics are destroyed at exit.
std::mutex& observer_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}
// Read or assign it only with observer_mutex() held. An empty function means that nobody is
// observing.
std::function<void(std::size_t)>& observer() {
    static auto* fn = new std::function<void(std::size_t)>();
    return *fn;
}

// The code's value is passed on as an errno number, which is what std::filesystem reports on POSIX
// and what std::errc::file_exists equals.
SkillLibraryError io_error(const std::error_code& ec) {
    return skill_error(Kind::Io, core::IoError::from_errno(ec.value()).text());
}
SkillLibraryError io_error(const core::IoError& e) { return skill_error(Kind::Io, e.text()); }

// Used mostly on failure paths, so its own error is dropped to let the first one be reported. A
// path that does not exist is no error, and a symlink is removed without touching its target.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Writes SKILL.md into a staging sibling and moves it to `revision_id` when
// whole, so a revision folder never holds a half-written file. A failure
// leaves no staging folder behind.
SkillResult<fs::path> write_revision_folder(const base::V5Paths& paths, const std::string& revision_id,
                                            std::string_view text) {
    std::error_code ec;
    fs::create_directories(paths.skill_revisions_dir, ec);
    if (ec) return std::unexpected(io_error(ec));
    // Staging beside the target keeps both on one file system, which the rename below needs; the
    // UUID keeps two writers out of each other's folder.
    const fs::path pending = paths.skill_revisions_dir / (std::string(kPendingPrefix) + core::new_uuid_v4());
    const fs::path target = paths.skill_revisions_dir / revision_id;
    // create_directory returns false with a clear ec when the folder already exists. That case
    // gets a code of its own here, so that it is not reported as error 0.
    if (!fs::create_directory(pending, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        return std::unexpected(io_error(ec));
    }
    if (auto written = core::write_new_file(pending / kSkillFile, text); !written) {
        remove_quietly(pending);
        return std::unexpected(io_error(written.error()));
    }
    // The folder's entry for SKILL.md is synced before the rename, so the final name is not given
    // to a folder whose listing is not yet on disk.
    if (auto synced = core::fsync_dir(pending); !synced) {
        remove_quietly(pending);
        return std::unexpected(io_error(synced.error()));
    }
    // On POSIX this fails when the target is a folder with files in it, so a finished revision is
    // not overwritten.
    fs::rename(pending, target, ec);
    if (ec) {
        remove_quietly(pending);
        return std::unexpected(io_error(ec));
    }
    (void)core::fsync_dir(paths.skill_revisions_dir);
    return target;
}

// When the revisions folder does not exist yet, the iterator's constructor sets ec and the loop
// does not run. Errors while listing end the sweep quietly, since increment(ec) does not throw.
void remove_pending_leftovers(const base::V5Paths& paths) {
    std::error_code ec;
    for (fs::directory_iterator it(paths.skill_revisions_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(kPendingPrefix)) remove_quietly(it->path());
    }
}

// True when the folder is a plain folder whose SKILL.md is a plain file with
// the given hash; links are looked at, never followed. Files the inventory
// does not list play no part, as in verification.
bool revision_folder_intact(const fs::path& folder, const std::string& content_hash) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const fs::path file = folder / kSkillFile;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file that cannot be hashed counts as damaged, the same as one with another hash.
    auto hash = core::sha256_file_hex(file);
    return hash && *hash == content_hash;
}

// A built-in revision whose folder was damaged is written again from the
// program's own copy, which the registry's hash vouches for.
void restore_damaged_revision(const SkillSeedContext& ctx, const std::string& revision_id,
                              const BuiltInSkillSource& entry, const std::string& content_hash) {
    auto revision = load_skill_revision(ctx.pool, ctx.data_space_id, revision_id);
    // The folder is deleted further down, so these conditions come first: the record must load, be
    // a built-in, carry this very hash, and keep its files under its own id. A row with any other
    // content_root is left alone.
    if (!revision || revision->source_kind != SkillSourceKind::BuiltIn || revision->content_sha256.hex() != content_hash ||
        revision->content_root != revision->id)
        return;
    const fs::path folder = ctx.paths.skill_revisions_dir / revision->content_root;
    if (revision_folder_intact(folder, content_hash)) return;
    // The copy is staged under a staging name, so a crash before the swap
    // leaves only a leftover that the next seeding removes.
    auto staged = write_revision_folder(ctx.paths, std::string(kPendingPrefix) + core::new_uuid_v4(), entry.skill_md);
    if (!staged) {
        base::append_diagnostic_log_line("[skills] 内置技能修订恢复失败 skill=" + entry.name + " kind=" +
                                         std::string(staged.error().code()));
        return;
    }
    std::error_code ec;
    // The damaged folder has to go first, because rename cannot replace a folder that still holds
    // files. A crash between the two steps leaves no folder at all, which revision_folder_intact
    // reports as damage at the next import of the same text.
    remove_quietly(folder);
    fs::rename(*staged, folder, ec);
    if (ec) {
        remove_quietly(*staged);
        base::append_diagnostic_log_line("[skills] 内置技能修订恢复失败 skill=" + entry.name + " kind=io");
        return;
    }
    base::append_diagnostic_log_line("[skills] 内置技能修订已按程序副本恢复 skill=" + entry.name);
}

// What a revision and its receipt record about the text, gathered once for both
// install_new_revision and take_over.
struct BuiltInScan {
    SkillFileInventory inventory;
    std::vector<SkillCapabilityFinding> findings;
    SkillEffectCeiling ceiling;
};

// The hash is taken as given, so the caller must pass the SHA-256 of this entry's skill_md.
BuiltInScan scan_built_in(const BuiltInSkillSource& entry, const std::string& content_hash) {
    BuiltInScan out;
    out.inventory = {{std::string(kSkillFile), entry.skill_md.size(), content_hash, false}};
    out.findings = scan_skill_files({{std::string(kSkillFile), entry.skill_md}});
    out.ceiling.loadable_as_instruction = true;
    // One code for each finding, repeats included: two network findings and one file write give
    // three codes, so the list is as long as the findings.
    for (const auto& f : out.findings) out.ceiling.capped_reason_codes.push_back(built_in_capped_reason_code(f.kind));
    return out;
}

// Adds a revision to the skill with this id, which may be a fresh id or that of an existing row;
// the caller decides the enabled state. The folder comes before the database record, so a failed
// write leaves the database untouched.
SkillResult<SkillRecord> install_new_revision(const SkillSeedContext& ctx, const BuiltInSkillSource& entry,
                                              const std::string& content_hash, const std::string& skill_id,
                                              bool enabled) {
    const std::string revision_id = core::new_uuid_v4();
    const fs::path folder = QM_TRY(write_revision_folder(ctx.paths, revision_id, entry.skill_md));
    BuiltInScan scan = scan_built_in(entry, content_hash);
    SkillInstallInput in;
    in.data_space_id = ctx.data_space_id;
    in.skill_id = skill_id;
    in.name = entry.name;
    in.source_kind = SkillSourceKind::BuiltIn;
    in.removable = false;
    in.enabled = enabled;
    in.revision_id = revision_id;
    // With a single file there is no separate archive, so one hash serves as revision name,
    // content hash and archive hash. find_skill_revision_id later looks the text up by this value.
    in.immutable_revision = content_hash;
    in.content_kind = SkillContentKind::Instruction;
    in.content_sha256 = content_hash;
    in.file_inventory = std::move(scan.inventory);
    in.archive_sha256 = content_hash;
    in.capability_findings = std::move(scan.findings);
    in.effect_ceiling = std::move(scan.ceiling);
    in.confirmed_by_principal_id = ctx.principal_id;
    auto installed = install_skill_revision(ctx.pool, in, ctx.clock);
    // A folder that no committed revision names is of no use to anyone; one
    // whose install committed before the read-back failed stays.
    if (!installed) {
        // Only a definite NotFound removes the folder. After any other read error the revision may
        // be committed and still need its files.
        auto committed = load_skill_revision(ctx.pool, ctx.data_space_id, revision_id);
        if (!committed && committed.error().kind == Kind::NotFound) remove_quietly(folder);
    }
    return installed;
}

// The takeover's work; any error is the caller's to log.
SkillResult<SkillRecord> take_over(const SkillSeedContext& ctx, const SkillRecord& loaded,
                                   const BuiltInSkillSource& entry, const std::string& content_hash,
                                   std::optional<fs::path>& staged) {
    // This first lookup only decides whether a folder is needed. The question is asked again
    // inside the transaction, because another writer may add the revision in between.
    const auto existing = QM_TRY(find_skill_revision_id(ctx.pool, loaded.id, content_hash));
    const std::string revision_id = core::new_uuid_v4();
    // The files are written before the transaction starts, so the database write lock is not held
    // during disk work. The path goes to the caller's variable, which lets the caller clean up
    // after any early return below.
    if (!existing) staged = QM_TRY(write_revision_folder(ctx.paths, revision_id, entry.skill_md));
    if (core::is_blank(content_hash)) return std::unexpected(skill_error(Kind::UnresolvedRevision));
    BuiltInScan scan = scan_built_in(entry, content_hash);
    const std::string now = core::now_rfc3339(ctx.clock);
    const std::string inventory = skill_inventory_json(scan.inventory);
    const std::string findings = capability_findings_json(scan.findings);
    const std::string signals = publisher_signals_json({});
    const std::string ceiling = QM_TRY(effect_ceiling_json(scan.ceiling));

    // An immediate transaction takes SQLite's write lock at once, so no other writer can get
    // between the lookup, the inserts and the update.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(ctx.pool), skill_database_error);
    // Becomes the revision the skill row will point at: one found by hash, or the new one. The
    // inner block ends the SELECT statement before the writes begin.
    std::optional<std::string> current;
    {
        auto st = QM_TRY_MAP(txn->query("SELECT id FROM skill_revisions WHERE skill_id = ? AND immutable_revision = ?",
                                        loaded.id, content_hash),
                             skill_database_error);
        if (QM_TRY_MAP(st.step(), skill_database_error)) current = st.column_text(0);
    }
    if (!current) {
        // content_root is the revision id itself, the form restore_damaged_revision insists on
        // before it repairs a folder.
        QM_TRY_MAP(txn->execute("INSERT INTO skill_revisions(id, skill_id, data_space_id, source_kind, canonical_url, "
                                "immutable_revision, version, content_kind, content_sha256, file_inventory_json, "
                                "content_root, installed_at) "
                                "VALUES(?, ?, ?, 'built_in', NULL, ?, NULL, 'instruction', ?, ?, ?, ?)",
                                revision_id, loaded.id, ctx.data_space_id, content_hash, content_hash, inventory,
                                revision_id, now),
                   skill_database_error);
        // The receipt shares the transaction with its revision, so neither is stored without the
        // other. It counts one file, with the size of the text as the total.
        QM_TRY_MAP(txn->execute("INSERT INTO skill_receipts(revision_id, skill_id, data_space_id, source_kind, "
                                "canonical_url, immutable_revision, archive_sha256, content_sha256, file_count, "
                                "total_bytes, capability_findings_json, publisher_signals_json, effect_ceiling_json, "
                                "confirmed_by_principal_id, confirmed_at) "
                                "VALUES(?, ?, ?, 'built_in', NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                revision_id, loaded.id, ctx.data_space_id, content_hash, content_hash, content_hash,
                                std::int64_t{1}, static_cast<std::int64_t>(entry.skill_md.size()), findings, signals,
                                ceiling, ctx.principal_id, now),
                   skill_database_error);
        current = revision_id;
    }
    // The WHERE clause repeats the takeover's conditions against the row as it is now, not as the
    // caller loaded it. A row that was reinstalled in the meantime matches nothing and gives 0.
    const auto changed = QM_TRY_MAP(
        txn->execute("UPDATE skills SET source_kind = 'built_in', removable = 0, current_revision_id = ?, "
                     "lifecycle_state = 'installed', enabled = 1, incompatible_reason = NULL, "
                     "available_update_revision = NULL, updated_at = ? "
                     "WHERE id = ? AND data_space_id = ? AND lifecycle_state = 'uninstalled' "
                     "AND source_kind <> 'built_in'",
                     *current, now, loaded.id, ctx.data_space_id),
        skill_database_error);
    // Not an error: the row moved on, so the takeover gives way. The rollback undoes the inserts,
    // but the folder lies outside the transaction and is removed by hand. The caller gets back the
    // record it passed in, not a fresh read.
    if (changed != 1) {
        // Dropping the transaction rolls it back.
        if (staged) remove_quietly(*staged);
        staged.reset();
        return loaded;
    }
    QM_TRY_MAP(txn.commit(), skill_database_error);
    SkillRecord reloaded = QM_TRY(load_skill(ctx.pool, ctx.data_space_id, loaded.id));
    // When the lookup inside the transaction found a revision that the first one had missed, the
    // row points at that one and the folder staged here is surplus.
    if (staged && reloaded.current_revision_id != revision_id) remove_quietly(*staged);
    staged.reset();
    return reloaded;
}

}  // namespace

// An exact, case-sensitive comparison, as in reseed_built_in_skill.
bool is_builtin_skill_name(std::string_view name) {
    for (const auto& e : built_in_skills())
        if (e.name == name) return true;
    return false;
}

// These strings are stored in receipts, so changing one makes new receipts differ from old ones.
// Without a default label, a compiler with switch warnings on can point out a kind that is not
// listed.
std::string built_in_capped_reason_code(SkillCapabilityKind kind) {
    switch (kind) {
        case SkillCapabilityKind::ShellExecution: return "ShellExecution";
        case SkillCapabilityKind::NetworkAccess: return "NetworkAccess";
        case SkillCapabilityKind::FileWrite: return "FileWrite";
        case SkillCapabilityKind::SecretAccess: return "SecretAccess";
        case SkillCapabilityKind::CredentialAccess: return "CredentialAccess";
        case SkillCapabilityKind::ExternalRuntime: return "ExternalRuntime";
        case SkillCapabilityKind::PromptInjection: return "PromptInjection";
    }
    return "";
}

// Replaces the previous observer; an empty function turns observing off. An import loop that has
// already copied the old one still calls it for that entry.
void set_built_in_seed_observer(std::function<void(std::size_t)> fn) {
    std::lock_guard lock(observer_mutex());
    observer() = std::move(fn);
}

SkillRecord take_over_with_built_in(const SkillSeedContext& ctx, const SkillRecord& loaded,
                                    const BuiltInSkillSource& entry, const std::string& content_hash) {
    // Declared out here so that the path of a staged folder survives an early error return from
    // take_over and can be removed below.
    std::optional<fs::path> staged;
    auto taken = take_over(ctx, loaded, entry, content_hash, staged);
    if (taken) return std::move(*taken);
    if (staged) remove_quietly(*staged);
    base::append_diagnostic_log_line("[skills] 内置技能接管失败 kind=" + std::string(taken.error().code()) +
                                     " skill=" + base::short_digest8(loaded.id));
    return loaded;
}

// Decides by name, then by state, then by text hash. An unknown name is installed enabled; an
// uninstalled row is taken over only if it came from another source; an installed row of another
// source is left alone; a built-in row gets a repair when the text is known and a new revision
// when it is not.
SkillResult<SkillRecord> import_built_in_skill(const SkillSeedContext& ctx, const BuiltInSkillSource& entry) {
    // Checked before anything is hashed, read or written, so a refused entry leaves no trace.
    if (core::is_blank(entry.name) || core::is_blank(entry.skill_md))
        return std::unexpected(skill_error(Kind::InvalidInput, "内置/既有技能必须有名字与正文"));
    const std::string content_hash = core::sha256_hex(entry.skill_md);
    const auto skill_id = QM_TRY(find_skill_id_by_name(ctx.pool, ctx.data_space_id, entry.name));
    if (!skill_id) return install_new_revision(ctx, entry, content_hash, core::new_uuid_v4(), true);
    SkillRecord row = QM_TRY(load_skill(ctx.pool, ctx.data_space_id, *skill_id));
    const bool built_in = row.source_kind == SkillSourceKind::BuiltIn;
    // A built-in row marked uninstalled is returned as it is; seeding does not install it again.
    if (row.lifecycle_state == SkillLifecycleState::Uninstalled)
        return built_in ? row : take_over_with_built_in(ctx, row, entry, content_hash);
    if (!built_in) return row;
    // The hash is sought among all of the skill's revisions, not just the current one, and the
    // current revision does not move. If the text goes from A to B and back to A, the row stays on
    // B.
    if (const auto found = QM_TRY(find_skill_revision_id(ctx.pool, row.id, content_hash))) {
        restore_damaged_revision(ctx, *found, entry, content_hash);
        return row;
    }
    // The row's own enabled flag is carried over, so a skill the user switched off stays off when
    // its text changes.
    return install_new_revision(ctx, entry, content_hash, row.id, row.enabled);
}

SkillResult<std::vector<SkillRecord>> import_built_in_skills(const SkillSeedContext& ctx,
                                                             const std::vector<BuiltInSkillSource>& entries) {
    std::vector<SkillRecord> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An error returns from the whole function here. Entries imported before it stay, since
        // each import commits its own work.
        out.push_back(QM_TRY(import_built_in_skill(ctx, entries[i])));
        std::function<void(std::size_t)> fn;
        {
            // The function is copied under the lock and called after its release, so an observer
            // may itself call set_built_in_seed_observer without a deadlock.
            std::lock_guard lock(observer_mutex());
            fn = observer();
        }
        if (fn) fn(i);
    }
    return out;
}

SkillResult<std::vector<SkillRecord>> seed_built_in_skills(const SkillSeedContext& ctx) {
    // The bootstrap runs before any command, so no live install owns one.
    remove_pending_leftovers(ctx.paths);
    return import_built_in_skills(ctx, built_in_skills());
}

// The outer optional says whether the name is in the catalogue, the inner result how the import
// went; on success it holds one record. Staging folders are not swept here, so a write in progress
// elsewhere keeps its own.
std::optional<SkillResult<std::vector<SkillRecord>>> reseed_built_in_skill(const SkillSeedContext& ctx,
                                                                           std::string_view name) {
    for (const auto& e : built_in_skills())
        if (e.name == name) return import_built_in_skills(ctx, {e});
    return std::nullopt;
}

db::BuiltInSkillsStep built_in_skills_bootstrap_step() {
    return [](db::Pool& pool, const base::V5Paths& paths,
              const db::LocalIdentity& identity) -> std::expected<void, std::string> {
        // The context holds references to pool and paths, so it must not outlive this call; its
        // clock is the default system clock. An error is reduced to its text, the only form the
        // step's return type can carry.
        const SkillSeedContext ctx{pool, paths, identity.data_space.id, identity.principal.id};
        auto seeded = seed_built_in_skills(ctx);
        if (!seeded) return std::unexpected(seeded.error().text());
        return {};
    };
}

}  // namespace qm::skills
