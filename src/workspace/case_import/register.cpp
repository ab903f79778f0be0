// The import of a case folder: validate the folder, answer a folder that a
// case already owns from that case, otherwise register the case, its root,
// workspace, stance, first scan and first outbox event in one transaction,
// then run the first events at once so the answer can tell how far it got.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "workspace/case_import/relocation.h"
#include "case/case_domain/materials.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_seams.h"
#include "case/case_reads/lawyer_stance.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "foundation/platform/files.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::case_import {

namespace {

using Kind = CaseImportError::Kind;
namespace fs = std::filesystem;

// Gives an errno a fixed name for the log line. Codes without a name of their own become
// Uncategorized; directory_invalid logs the number beside it, so they can still be told apart.
std::string_view io_kind_name(int os) {
    switch (os) {
        case 0: return "none";
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ENOTDIR: return "NotADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENAMETOOLONG: return "InvalidFilename";
        case EIO: return "Other";
        default: return "Uncategorized";
    }
}

// A refusal together with the log line it deserves. Building one writes nothing:
// register_case_import writes the line, while check_case_import_folder drops it.
struct FolderRefusal {
    CaseImportError error;
    std::string log_line;  // empty: the refusal writes no line
};

// The message becomes the error's detail, which case_import_error_code passes on as the user's
// message; stage, kind and errno go into the log line alone. A folder that opendir may not open
// gives "stage=read_dir kind=read_dir io=PermissionDenied" with the errno behind it. An os of 0
// means that no system call failed, and both fields then read none.
FolderRefusal directory_invalid(std::string_view stage, std::string_view kind, int os, std::string message = {}) {
    CaseImportError e = CaseImportError::of(Kind::directory_invalid);
    e.detail = std::move(message);
    return {std::move(e), fmt::format("[case-import] operation=validate_folder status=failed reason_code=directory_invalid "
                                      "stage={} kind={} io={} os={}",
                                      stage, kind, io_kind_name(os), os == 0 ? std::string("none") : std::to_string(os))};
}

FolderRefusal not_directory() { return {CaseImportError::of(Kind::not_directory), {}}; }

// The match is exact and case-sensitive once the surrounding whitespace is gone: " criminal " is
// accepted, "Criminal" is not.
std::optional<std::string> parse_classification(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    for (std::string_view c : {"civil_commercial", "criminal", "administrative", "enforcement"})
        if (t == c) return std::string(c);
    return std::nullopt;
}

// The last component of the path as supplied, trimmed; none for a root.
std::optional<std::string> folder_title(std::string_view path) {
    // Works on the path as the user gave it, not on the canonical one, so the case gets the name
    // the user saw. A path ending in ".." names no folder by itself and gives no title.
    const auto pieces = case_domain::path_pieces(path);
    if (pieces.empty() || pieces.back() == "..") return std::nullopt;
    // Bytes that are not UTF-8 are replaced here for the title alone; the exact path is kept
    // elsewhere. The trimmed view below points into this string, which is why the return makes a
    // copy.
    const std::string display = core::to_valid_utf8_lossy(pieces.back());
    const std::string_view trimmed = core::trim_unicode_whitespace(display);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The system's own folders: its settings, programs, libraries, devices and
// running state. A folder at or below one of them is no case folder.
constexpr std::string_view kSystemFolders[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64",
                                               "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
// Below a system folder, these hold the user's own files: removable drives
// (mounted under /run/media on some systems), homes kept under /var.
constexpr std::string_view kUserFoldersInSystemFolders[] = {"/run/media", "/var/home", "/var/tmp"};

bool at_or_below(std::string_view path, std::string_view folder) {
    // The character after the prefix has to be a slash. "/usr/local" lies below "/usr", while
    // "/usrdata" does not, although it starts with the same four characters.
    return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

// Returns the system folder that holds the path, or nothing when the path may be imported. It
// compares text alone, so the caller must pass a canonical path: a link or a ".." would not be
// seen through.
std::optional<std::string> system_folder_of(std::string_view canonical_path) {
    // The root is refused as itself; folders directly below it, such as "/home", are judged by the
    // lists.
    if (canonical_path == "/") return std::string("/");
    // The exceptions have to come first, as each of them lies below a listed system folder.
    // "/var/home/a" is let through here, while "/var/log" goes on to the next loop and gives
    // "/var".
    for (std::string_view user : kUserFoldersInSystemFolders)
        if (at_or_below(canonical_path, user)) return std::nullopt;
    for (std::string_view system : kSystemFolders)
        if (at_or_below(canonical_path, system)) return std::string(system);
    return std::nullopt;
}

namespace {

// The system's own state and settings are no case: walking /proc would
// register every process's files as materials, /etc the machine's settings.
std::optional<FolderRefusal> system_folder_refusal(const fs::path& folder) {
    // A folder that cannot be asked is left to the listing below, which reports what fails.
    if (auto name = materials::pseudo_file_system_of(folder))
        return directory_invalid("path_identity", "pseudo_file_system", 0, pseudo_file_system_folder_text(*name));
    if (auto system = system_folder_of(folder.string()))
        return directory_invalid("path_identity", "system_folder", 0, system_folder_text(*system));
    return std::nullopt;
}

// display_path is the path as supplied and canonical_path the resolved one that lookups compare.
// file_identity lets a folder be found again after it has moved. The title comes from the supplied
// path.
struct ValidFolder {
    fs::path display_path, canonical_path;
    std::string file_identity, title;
};

// Checks run from the path's form through its identity and place to its listing, title and overlap
// with the data home, and the first failure decides the refusal. Nothing is written to the
// database or the log. Later steps rely on the canonical path set in the middle, so the system
// folder and data home checks cannot move ahead of it.
std::expected<ValidFolder, FolderRefusal> validate_folder(const std::string& path,
                                                            const CaseImportRegistrationOptions& options) {
    // The empty test guards front(). A relative path would depend on the process's working
    // directory, so it is refused rather than resolved.
    if (path.empty() || path.front() != '/')
        return std::unexpected(directory_invalid("path_identity", "relative_path", 0, std::string(kRelativeFolderText)));
    // "link/" would have lstat look through the link.
    struct stat link {};
    // A link as the last component is refused as not being a directory. A failing lstat is passed
    // over on purpose: the identity lookup below meets the same path and gives the refusal with
    // its reason.
    if (::lstat(platform::without_trailing_separators(path).c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return std::unexpected(not_directory());
    auto identity = materials::file_identity_and_path(fs::path(path));
    if (!identity) {
        using K = materials::SourceFileIdentityError::Kind;
        const auto& e = identity.error();
        // Each kind gets its own word in the log line. ENOTDIR while resolving means that some
        // component of the path is a file, so the user gets the same answer as for a file given as
        // the folder.
        switch (e.kind) {
            case K::NotDirectory: return std::unexpected(not_directory());
            case K::CanonicalizeFailed:
                if (e.os_code == ENOTDIR) return std::unexpected(not_directory());
                return std::unexpected(directory_invalid("path_identity", "canonicalize", e.os_code));
            case K::MetadataFailed: return std::unexpected(directory_invalid("path_identity", "metadata", e.os_code));
            case K::MissingStableId:
                return std::unexpected(directory_invalid("path_identity", "missing_file_identity", e.os_code));
            case K::OpenFailed: return std::unexpected(directory_invalid("path_identity", "open", e.os_code));
            case K::IdentityReadFailed:
                return std::unexpected(directory_invalid("path_identity", "file_information", e.os_code));
        }
        return std::unexpected(directory_invalid("path_identity", "canonicalize", e.os_code));
    }
    ValidFolder folder;
    folder.display_path = fs::path(path);
    folder.canonical_path = identity->resolved.canonical_path;
    folder.file_identity = identity->resolved.file_identity;

    // Judged by the canonical path, so that a link among the parent folders that leads into a
    // system folder is refused as well.
    if (auto refusal = system_folder_refusal(folder.canonical_path)) return std::unexpected(std::move(*refusal));

    DIR* dir = ::opendir(folder.canonical_path.c_str());
    if (!dir) return std::unexpected(directory_invalid("read_dir", "read_dir", errno));
    // readdir returns null both at the end and on an error. Only errno tells the two apart, so it
    // is cleared before the loop.
    errno = 0;
    // The entries are thrown away. The loop merely proves that the folder can be listed to its
    // end, and an empty folder passes.
    while (::readdir(dir) != nullptr) {
    }
    // Saved at once because closedir may change errno.
    const int listing_error = errno;
    ::closedir(dir);
    if (listing_error != 0) return std::unexpected(directory_invalid("read_dir", "read_dir", listing_error));

    auto title = folder_title(path);
    if (!title) return std::unexpected(directory_invalid("folder_title", "no_file_name", 0));
    folder.title = std::move(*title);
    if (options.data_home) {
        std::error_code ec;
        // weakly_canonical also takes a path whose last parts do not exist yet. Should it fail,
        // the data home is tidied as text, so the overlap check still runs.
        fs::path home = fs::weakly_canonical(*options.data_home, ec);
        if (ec) home = options.data_home->lexically_normal();
        if (case_domain::paths_overlap(folder.canonical_path, home))
            return std::unexpected(
                directory_invalid("path_identity", "data_home", 0, std::string(kDataHomeFolderText)));
    }

    return folder;
}

// legacy_bootstrap goes out under another word than its enum name. A value outside the enum counts
// as failed, so it cannot pass for a complete scan.
std::string completeness_text(materials::InventoryCompleteness c) {
    switch (c) {
        case materials::InventoryCompleteness::complete: return "complete";
        case materials::InventoryCompleteness::partial: return "partial";
        case materials::InventoryCompleteness::failed: return "failed";
        case materials::InventoryCompleteness::legacy_bootstrap: return "legacy_unknown";
    }
    return "failed";
}

// Overwrites the scan id and the whole list of warnings. Callers therefore add their own warnings,
// or another scan id, after this call. Negative counts become 0.
void fill_from_scan(CaseImportResult& r, const materials::InventoryRevision& scan) {
    r.inventory_scan_id = scan.revision_id;
    r.scan_completeness = completeness_text(scan.completeness);
    r.observed_count = std::max<int64_t>(scan.observed_count, 0);
    r.processable_count = std::max<int64_t>(scan.processable_count, 0);
    r.excluded_count = std::max<int64_t>(scan.excluded_count, 0);
    r.unsupported_count = std::max<int64_t>(scan.unsupported_count, 0);
    r.failed_count = std::max<int64_t>(scan.failed_count, 0);
    r.warning_codes = scan.warning_codes;
}

void sort_warnings(CaseImportResult& r) {
    // Sorting brings equal codes together, which unique needs in order to drop them.
    std::sort(r.warning_codes.begin(), r.warning_codes.end());
    r.warning_codes.erase(std::unique(r.warning_codes.begin(), r.warning_codes.end()), r.warning_codes.end());
}

// An empty answer means either that nothing is sealed or that reading failed; the optional flag
// tells which. The flag is set on failure but not cleared on success, so the caller starts it at
// false.
std::optional<materials::LoadedInventory> latest_sealed(db::V5Database& database, std::string_view space,
                                                        std::string_view case_id, bool* failed = nullptr) {
    auto conn = database.pool().acquire();
    if (!conn) {
        if (failed) *failed = true;
        return std::nullopt;
    }
    auto loaded = materials::load_latest_sealed_inventory_scan(conn->get(), space, case_id);
    if (!loaded) {
        if (failed) *failed = true;
        return std::nullopt;
    }
    return std::move(*loaded);
}

// The same scan's row alone: the answer of a new import needs only its
// state, counts and warnings, not its items read back.
std::optional<materials::InventoryRevision> latest_sealed_summary(db::V5Database& database, std::string_view space,
                                                                  std::string_view case_id) {
    // Failure and "nothing sealed" both come back empty here. Callers treat the two alike, as a
    // scan whose outcome cannot be told yet.
    auto conn = database.pool().acquire();
    if (!conn) return std::nullopt;
    auto loaded = materials::load_latest_sealed_inventory_scan_summary(conn->get(), space, case_id);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

// The scan's seal when the program's own outbox worker took the event
// before this import could: it comes while that worker holds the event,
// within its lease. Any other state of the event ends the wait.
std::optional<materials::InventoryRevision> sealed_by_either_worker(db::V5Database& database, std::string_view space,
                                                                    std::string_view case_id, std::string_view event_id,
                                                                    std::chrono::milliseconds lease_ttl);

// The inline dispatcher: a one-off worker over this command's authority.
analysis_jobs::CaseWorkflowOutboxWorker inline_worker(const std::shared_ptr<db::V5Database>& database,
                                                      CaseImportDispatchContext context,
                                                      const CaseImportRegistrationOptions& options) {
    // Used for events this command has just stored, or stored again, so that it can answer with
    // their outcome. The lease and heartbeat periods come from the caller's options.
    auto worker = analysis_jobs::make_case_import_outbox_worker(database->pool());
    worker.lease_ttl = options.lease_ttl;
    worker.heartbeat_period = options.heartbeat_period;
    // The context is moved into the closure, so the worker owns what it dispatches with and does
    // not depend on this function's parameters.
    worker.dispatch = [context = std::move(context)](const analysis_jobs::CaseWorkflowEvent& event)
        -> std::expected<void, std::string> {
        auto r = dispatch_case_import_outbox_event(context, event);
        // The worker takes a plain string as the reason for a failure, so the code and the detail
        // are joined as "code: detail".
        if (!r) return std::unexpected(std::string(r.error().code()) + ": " + r.error().detail);
        return {};
    };
    return worker;
}

// Reads the first column of the first row. No row and a null column both give an empty result with
// failed untouched; a database error sets failed to true. As failed is not reset here, each caller
// passes a flag that starts at false.
std::optional<std::string> read_text(db::V5Database& database, std::string_view sql,
                                     std::initializer_list<std::string_view> params, bool* failed) {
    auto conn = database.pool().acquire();
    if (!conn) {
        *failed = true;
        return std::nullopt;
    }
    auto stmt = conn->get().prepare(sql);
    if (!stmt) {
        *failed = true;
        return std::nullopt;
    }
    // SQL parameters are numbered from 1. They are all bound as text, so callers turn numbers into
    // strings first.
    int i = 1;
    for (auto p : params) stmt->bind(i++, p);
    auto step = stmt->step();
    if (!step) {
        *failed = true;
        return std::nullopt;
    }
    std::optional<std::string> out;
    // The text is copied out before the statement is reset, as the reset ends the current row.
    if (*step && !stmt->column_is_null(0)) out = stmt->column_text(0);
    stmt->reset();
    return out;
}

std::optional<materials::InventoryRevision> sealed_by_either_worker(db::V5Database& database, std::string_view space,
                                                                    std::string_view case_id, std::string_view event_id,
                                                                    std::chrono::milliseconds lease_ttl) {
    // A steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto until = std::chrono::steady_clock::now() + lease_ttl;
    for (;;) {
        if (auto sealed = latest_sealed_summary(database, space, case_id)) return sealed;
        bool failed = false;
        const auto state = read_text(database, "SELECT state FROM case_workflow_outbox WHERE id = ?1", {event_id}, &failed);
        // The seal is read once more before giving up. The other worker may have sealed the scan
        // and released the event between the first read and the read of the state, and returning
        // empty at once would miss that.
        if (failed || !state || *state != "claimed" || std::chrono::steady_clock::now() >= until)
            return latest_sealed_summary(database, space, case_id);
        // Both reads above have given back their connection by now, so the pause does not hold one
        // from the pool.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// --- a folder registered before --------------------------------------------------------

struct ExistingRoot {
    std::string case_id, root_id;
};

// Has three outcomes: an error when the database fails, an empty optional when no case owns the
// folder, and otherwise the owning case and root. Archived cases and other matter kinds do not
// count as owners.
std::expected<std::optional<ExistingRoot>, CaseImportError> find_existing_root(db::V5Database& database,
                                                                               std::string_view space,
                                                                               const ValidFolder& folder) {
    auto conn = database.pool().acquire();
    if (!conn) return std::unexpected(report_case_import_persistence_failure("load_existing_root", conn.error()));
    // Paths are matched as text and then as bytes. The native column is filled when a folder name
    // is not UTF-8; otherwise it is null, and the text cast to a blob stands in for it. Two such
    // names that look alike as text thus remain two folders.
    auto stmt = conn->get().prepare(
        "SELECT root.owner_id, root.id FROM material_roots root JOIN case_files c ON c.id = root.owner_id AND "
        "c.data_space_id = root.data_space_id WHERE c.archived_at IS NULL AND c.matter_kind = 'litigation' AND "
        "root.data_space_id = ? AND root.owner_kind = 'case' AND root.canonical_path = ? AND "
        "coalesce(root.canonical_path_native, CAST(root.canonical_path AS BLOB)) = ? LIMIT 1");
    if (!stmt) return std::unexpected(report_case_import_persistence_failure("load_existing_root", stmt.error()));
    stmt->bind(1, space);
    stmt->bind(2, case_domain::path_text(folder.canonical_path));
    // Bound as a blob because SQLite does not treat a text value and a blob as equal, even when
    // their bytes are the same.
    stmt->bind_blob(3, std::string_view(folder.canonical_path.native()));
    auto step = stmt->step();
    if (!step) return std::unexpected(report_case_import_persistence_failure("load_existing_root", step.error()));
    if (!*step) return std::optional<ExistingRoot>();
    ExistingRoot root{stmt->column_text(0), stmt->column_text(1)};
    stmt->reset();
    return std::optional<ExistingRoot>(std::move(root));
}

// Builds the answer for a known case from its sealed scan and its newest analysis job. The job is
// not matched to the scan's generation, so it may belong to another scan than the one reported.
// load_failed tells that an earlier read of the inventory had failed.
CaseImportResult answer_from_sealed(db::V5Database& database, std::string_view space, const ExistingRoot& root,
                                    const materials::InventoryRevision& scan, bool load_failed) {
    CaseImportResult r;
    r.case_id = root.case_id;
    r.material_root_id = root.root_id;
    r.existing = true;
    fill_from_scan(r, scan);
    bool failed = false;
    const auto state = read_text(database,
                                 "SELECT state FROM analysis_jobs WHERE data_space_id = ? AND owner_kind = 'case_file' "
                                 "AND owner_id = ? ORDER BY created_at DESC LIMIT 1",
                                 {space, root.case_id}, &failed);
    // An empty state equals none of the words compared below, so a case without a job ends in the
    // last branch with unavailable, as does a state that is not listed, such as paused.
    if (failed) {
        r.analysis_handoff_status = "unavailable";
    } else if (state == "queued" || state == "running") {
        r.analysis_handoff_status = "queued";
    } else if (state == "awaiting_provider") {
        r.analysis_handoff_status = "awaiting_provider";
    } else if (state == "failed" || state == "partial" || state == "cancelled") {
        r.analysis_handoff_status = "failed";
    } else {
        r.analysis_handoff_status = "unavailable";
    }
    // Added after fill_from_scan, which replaces the list of warnings.
    if (load_failed) r.warning_codes.push_back("inventory_status_recovered_after_load_failure");
    if (failed) r.warning_codes.push_back("analysis_status_unavailable");
    return r;
}

// The answer when the case exists but no scan can be reported. It is still a result, not an error:
// the case and root ids are valid, the counts keep their defaults, and the one warning says why.
CaseImportResult answer_without_sealed(const ExistingRoot& root, std::string scan_id, std::string warning) {
    CaseImportResult r;
    r.case_id = root.case_id;
    r.material_root_id = root.root_id;
    r.existing = true;
    r.inventory_scan_id = std::move(scan_id);
    r.scan_completeness = "failed";
    r.analysis_handoff_status = "unavailable";
    r.warning_codes = {std::move(warning)};
    return r;
}

// Answers from the sealed scan if there is one. Otherwise it takes up or registers a scan together
// with its event, commits, dispatches the event here and looks for the seal again. It returns no
// error: whatever fails along the way is logged and becomes a warning, because the case itself is
// already registered.
CaseImportResult reuse_registered_case(const std::shared_ptr<db::V5Database>& database, std::string_view space,
                                       const ExistingRoot& root, const CaseImportRegistrationOptions& options) {
    auto& db = *database;
    // The scan a repeat would take up, for the answer when nothing is sealed.
    std::string candidate;
    {
        bool failed = false;
        auto queued = read_text(db,
                                "SELECT id FROM material_inventory_scans WHERE data_space_id = ? AND case_file_id = ? "
                                "AND material_root_id = ? AND state IN ('queued', 'scanning') "
                                "ORDER BY scan_generation DESC LIMIT 1",
                                {space, root.case_id, root.root_id}, &failed);
        // A scan still queued or running is the one to name. Failing that, the id is worked out
        // for the next generation, and recovery_scan_id gives the same id again when the
        // registration below inserts it.
        if (queued && !failed) {
            candidate = *queued;
        } else {
            bool gen_failed = false;
            auto next = read_text(db,
                                  "SELECT COALESCE(MAX(scan_generation), 0) + 1 FROM material_inventory_scans WHERE "
                                  "data_space_id = ? AND material_root_id = ?",
                                  {space, root.root_id}, &gen_failed);
            // With no scans yet, MAX is null and the query gives 1. The same 1 is used when the
            // query fails, so the answer can name an id in that case too.
            candidate = recovery_scan_id(space, root.root_id, gen_failed || !next ? 1 : std::stoll(*next));
        }
    }

    // Remembered past this point: if the scan can be read at the end after all, the answer carries
    // a warning about the earlier failure.
    bool load_failed = false;
    if (auto sealed = latest_sealed(db, space, root.case_id, &load_failed))
        return answer_from_sealed(db, space, root, sealed->revision, false);

    // Recovery registration: one scan and its event, or nothing.
    std::string scan_id;
    // Stays empty when the newest scan is in a state other than queued or scanning; there is then
    // nothing to dispatch.
    std::optional<std::string> event_id;
    {
        // Logs the failure and turns it into the pending answer, naming the scan worked out above.
        // Each use returns before the commit, so the scan and its event are not stored.
        auto fail = [&](std::string_view operation, std::string_view text) {
            report_case_import_persistence_failure(operation, text);
            return answer_without_sealed(root, candidate, "inventory_recovery_registration_pending");
        };
        // An immediate transaction takes SQLite's write lock at its start. No other writer can add
        // a scan between reading the newest generation and inserting the next one.
        auto txn = db::begin_immediate_transaction(db);
        if (!txn) return fail("load_existing_recovery_begin", txn.error().text());
        auto& conn = txn->conn();
        auto newest = conn.prepare(
            "SELECT id, scan_generation, state FROM material_inventory_scans WHERE data_space_id = ? AND "
            "case_file_id = ? AND material_root_id = ? ORDER BY scan_generation DESC LIMIT 1");
        if (!newest) return fail("load_existing_recovery_scan", newest.error().text());
        newest->bind(1, space);
        newest->bind(2, root.case_id);
        newest->bind(3, root.root_id);
        auto step = newest->step();
        if (!step) return fail("load_existing_recovery_scan", step.error().text());
        int64_t generation = 1;
        bool needs_event = false;
        if (*step) {
            scan_id = newest->column_text(0);
            generation = newest->column_int64(1);
            const std::string state = newest->column_text(2);
            // An unfinished scan keeps its row and id, and just its event is requested again,
            // under the key derived from that id.
            needs_event = state == "queued" || state == "scanning";
            newest->reset();
        } else {
            newest->reset();
            // Counted over the root alone, without the case, which is how the idempotency key
            // below is built too.
            auto gen = conn.prepare(
                "SELECT COALESCE(MAX(scan_generation), 0) + 1 FROM material_inventory_scans WHERE data_space_id = ? "
                "AND material_root_id = ?");
            if (!gen) return fail("load_existing_recovery_generation", gen.error().text());
            gen->bind(1, space);
            gen->bind(2, root.root_id);
            auto g = gen->step();
            if (!g) return fail("load_existing_recovery_generation", g.error().text());
            generation = gen->column_int64(0);
            gen->reset();
            scan_id = recovery_scan_id(space, root.root_id, generation);
            const std::string now = core::now_rfc3339();
            // The key has the same form as the one register_case_import writes for generation 1,
            // so one generation of a root has one row whichever path registers it. A conflict
            // inserts nothing and raises no error, which is why the row is read back below.
            auto w = conn.execute(
                "INSERT INTO material_inventory_scans (id, data_space_id, case_file_id, material_root_id, "
                "scan_generation, baseline_generation, state, idempotency_key, observed_count, processable_count, "
                "excluded_count, unsupported_count, failed_count, warning_codes_json, manifest_sha256, revision, "
                "started_at, completed_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, 'queued', ?6, "
                "0, 0, 0, 0, 0, '[]', NULL, 0, NULL, NULL, ?7, ?7) ON CONFLICT(data_space_id, idempotency_key) DO NOTHING",
                scan_id, std::string(space), root.case_id, root.root_id, generation,
                fmt::format("inventory-seal:{}:{}:{}", space, root.root_id, generation), now);
            if (!w) return fail("load_existing_recovery_register", w.error().text());
            needs_event = true;
        }
        auto check = conn.prepare(
            "SELECT id, case_file_id, material_root_id, scan_generation FROM material_inventory_scans WHERE "
            "data_space_id = ? AND idempotency_key = ?");
        if (!check) return fail("load_existing_recovery_verify", check.error().text());
        check->bind(1, space);
        check->bind(2, fmt::format("inventory-seal:{}:{}:{}", space, root.root_id, generation));
        auto found = check->step();
        if (!found) return fail("load_existing_recovery_verify", found.error().text());
        // Whatever row holds the key must be this very scan. After a skipped insert it could be
        // another scan, and an event for scan_id would then point at a row that does not exist. A
        // mismatch ends without a commit.
        if (!*found || check->column_text(0) != scan_id || check->column_text(1) != root.case_id ||
            check->column_text(2) != root.root_id || check->column_int64(3) != generation) {
            check->reset();
            return fail("load_existing_recovery_verify", "durable recovery scan identity mismatch");
        }
        check->reset();
        if (needs_event) {
            // Subject, key and correlation are derived from the scan and case ids in the same way
            // as in register_case_import, so a repeated request for one scan carries the same
            // idempotency key.
            analysis_jobs::NewCaseWorkflowEvent e;
            e.event_kind = analysis_jobs::CaseWorkflowEventKind::material_inventory_scan_requested;
            e.data_space_id = std::string(space);
            e.case_file_id = root.case_id;
            e.subject_ref = "inventory-scan:" + scan_id;
            e.input_revision = "case-registration:" + root.case_id;
            e.idempotency_key = "workflow-event:" + scan_id;
            e.correlation_id = "workflow-correlation:" + root.case_id;
            auto stored = analysis_jobs::enqueue_case_workflow_event(conn, e);
            if (!stored) return fail("load_existing_recovery_event", stored.error().text());
            // The event above is passed in without an id, so the one to dispatch is taken from
            // what was stored.
            event_id = stored->id;
        }
        // The commit has to come before the dispatch, since the worker uses its own connections
        // from the pool and could not see uncommitted rows.
        if (auto c = txn->commit(); !c) return fail("load_existing_recovery_commit", c.error().text());
    }

    if (event_id) {
        // A repeat passes no authority, broker or wakeup of its own, unlike a new import; the
        // worker gets just the database and the handoff function. The result of the dispatch is
        // dropped because the seal read afterwards shows how far it got.
        CaseImportDispatchContext context;
        context.database = database;
        context.initial_analysis_handoff = hand_off_initial_analysis;
        (void)analysis_jobs::claim_and_dispatch_outbox_event(inline_worker(database, std::move(context), options),
                                                             space, *event_id);
    }
    if (auto sealed = latest_sealed(db, space, root.case_id))
        return answer_from_sealed(db, space, root, sealed->revision, load_failed);
    // Names the scan actually registered or taken up in the transaction, not the candidate worked
    // out before it.
    return answer_without_sealed(root, scan_id, "inventory_scan_pending_recovery");
}

}  // namespace

std::string pseudo_file_system_folder_text(std::string_view name) {
    return fmt::format("这个文件夹位于系统的虚拟文件系统（{}）上，里面是系统运行状态而不是文件，不能作为案件导入", name);
}

std::string system_folder_text(std::string_view folder) {
    // The root gets its own sentence, since the general one speaks of a folder that lies inside a
    // system folder.
    if (folder == "/") return "这是整个系统的根文件夹，里面是系统和所有用户的文件，不能作为案件导入";
    return fmt::format("这个文件夹是系统自己的文件夹（{}）或位于其中，里面是系统的设置和程序而不是案件材料，不能作为案件导入",
                       folder);
}

// Runs the import's folder checks ahead of time. It registers nothing, drops the log line and does
// not ask whether a case already owns the folder, so an import may still end otherwise.
std::expected<void, CaseImportError> check_case_import_folder(std::string_view path,
                                                              const CaseImportRegistrationOptions& options) {
    auto folder = validate_folder(std::string(path), options);
    if (!folder) return std::unexpected(folder.error().error);
    return {};
}

// The same three inputs give the same id, which lets an answer name a scan before its row exists.
// The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would be
// hashed as the same text.
std::string recovery_scan_id(std::string_view data_space_id, std::string_view material_root_id, int64_t generation) {
    std::string material(data_space_id);
    material.push_back('\0');
    material += material_root_id;
    material.push_back('\0');
    material += std::to_string(generation);
    return "case-import-recovery-scan-" + core::sha256_hex(material);
}

// Checks scope, classification and folder, then looks for a case that owns the folder by path and
// next by identity. Otherwise it registers a new case in one transaction and dispatches the first
// events. Errors are returned up to the commit. From then on the case exists, so later trouble is
// reported through statuses and warning codes in a successful result.
std::expected<CaseImportResult, CaseImportError> register_case_import(
    const std::shared_ptr<db::V5Database>& database, const AnalysisPipelineHandles& handles,
    std::string_view data_space_id, std::string_view principal_id, const StableCaseImportInput& input,
    const std::optional<std::string>& our_side, std::shared_ptr<const AnalysisAuthority> authority,
    const CaseImportRegistrationOptions& options) {
    auto& db = *database;
    const std::string space(data_space_id);
    const std::string principal(principal_id);

    {
        auto conn = db.pool().acquire();
        if (!conn) return std::unexpected(report_case_import_persistence_failure("verify_scope", conn.error()));
        auto stmt = conn->get().prepare("SELECT count(*) FROM execution_principals WHERE id = ? AND data_space_id = ?");
        if (!stmt) return std::unexpected(report_case_import_persistence_failure("verify_scope", stmt.error()));
        stmt->bind(1, principal);
        stmt->bind(2, space);
        auto step = stmt->step();
        if (!step) return std::unexpected(report_case_import_persistence_failure("verify_scope", step.error()));
        const int64_t n = stmt->column_int64(0);
        stmt->reset();
        // The principal has to belong to this data space. This is settled before the folder is
        // touched.
        if (n != 1) return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    }
    const auto classification_text = parse_classification(input.primary_classification);
    if (!classification_text) return std::unexpected(CaseImportError::of(Kind::classification_invalid));
    auto folder = validate_folder(input.path, options);
    if (!folder) {
        // A refusal as not being a directory has no log line, and an empty one must not be
        // written.
        if (!folder.error().log_line.empty()) base::append_diagnostic_log_line(folder.error().log_line);
        return std::unexpected(folder.error().error);
    }

    auto existing = find_existing_root(db, space, *folder);
    if (!existing) return std::unexpected(existing.error());
    // The path decides first. The search by file identity below runs just for a path that no case
    // owns.
    if (*existing) return reuse_registered_case(database, space, **existing, options);
    // The same folder moved elsewhere: its case is reused, its root moved when the checks pass.
    {
        const RelocationFolder moved{folder->display_path.native(), folder->canonical_path.native(),
                                     folder->file_identity};
        auto candidates = find_roots_by_identity(db, space, moved);
        if (!candidates) return std::unexpected(report_case_import_persistence_failure("load_existing_root", candidates.error()));
        // With several roots of the same identity there is no telling which case is meant. None is
        // touched, and the import goes on below to register a new case.
        if (candidates->size() > 1) {
            base::append_diagnostic_log_line(
                "[case-import] operation=relocate_material_root status=declined reason_code=identity_ambiguous");
        } else if (candidates->size() == 1) {
            const auto& candidate = candidates->front();
            // The returned string joins the warning codes, and the case is reused whatever it
            // says. It is added after reuse_registered_case, which builds the list anew.
            const std::string outcome = relocate_material_root(db, space, principal, candidate, moved);
            auto reused = reuse_registered_case(database, space, {candidate.case_id, candidate.root_id}, options);
            reused.warning_codes.push_back(outcome);
            return reused;
        }
    }

    const std::string case_id = core::new_uuid_v4();
    const std::string root_id = core::new_uuid_v4();
    // A first scan gets a random id; ids derived by recovery_scan_id are for scans registered on a
    // repeat.
    const std::string scan_id = core::new_uuid_v4();
    const std::string correlation = "workflow-correlation:" + case_id;
    const std::string now = core::now_rfc3339();
    std::string event_id;
    {
        // Each return before the commit gives up the whole registration, so there is no case
        // without its root, workspace, scan and event.
        auto txn = db::begin_immediate_transaction(db);
        if (!txn) return std::unexpected(report_case_import_persistence_failure("import_registration_begin", txn.error()));
        auto& conn = txn->conn();
        const auto classification = case_domain::parse_case_classification(*classification_text);
        auto created = case_domain::create_case_file(conn, case_id, space, principal, folder->title,
                                                     classification.value_or(case_domain::CaseClassification{}));
        if (!created)
            return std::unexpected(report_case_import_persistence_failure("import_create_case", created.error().text()));
        QM_IMPORT_SEAM("after_create_case");
        auto reserved = case_domain::reserve_material_root(
            conn, case_id, root_id, {folder->display_path, folder->canonical_path, folder->file_identity});
        if (!reserved) {
            // A conflict is an answer for the user, not a database failure, so it is not logged as
            // one. The lookup by path ran before this transaction and passes over archived cases
            // and other matter kinds, so its empty answer does not rule a conflict out.
            if (reserved.error().kind == case_domain::MaterialRootError::Kind::Conflict)
                return std::unexpected(CaseImportError::of(Kind::material_root_conflict));
            return std::unexpected(
                report_case_import_persistence_failure("import_reserve_material_root", reserved.error().text()));
        }
        // A folder name that is not UTF-8 keeps its exact bytes for the walk.
        if (!core::is_valid_utf8(folder->canonical_path.native())) {
            // Bound as bytes so that nothing is converted. find_existing_root compares this column
            // on the next import, and without it such a folder would be compared by its text form.
            const std::string& bytes = folder->canonical_path.native();
            auto updated = conn.execute("UPDATE material_roots SET canonical_path_native = ?1 WHERE id = ?2",
                                        std::vector<std::uint8_t>(bytes.begin(), bytes.end()), root_id);
            if (!updated)
                return std::unexpected(
                    report_case_import_persistence_failure("import_reserve_material_root", updated.error()));
        }
        // The checks run inside the transaction, so a malformed id also takes back the case and
        // root written above.
        if (!core::is_uuid(space))
            return std::unexpected(report_case_import_persistence_failure("import_parse_data_space_id", "invalid UUID"));
        if (!core::is_uuid(principal))
            return std::unexpected(report_case_import_persistence_failure("import_parse_principal_id", "invalid UUID"));
        if (!core::is_uuid(case_id))
            return std::unexpected(report_case_import_persistence_failure("import_parse_case_id", "invalid UUID"));
        auto workspace = workbench::create_workbench_workspace(conn, folder->title, space, principal,
                                                               workbench::WorkspaceScope::for_case(case_id));
        if (!workspace)
            return std::unexpected(
                report_case_import_persistence_failure("import_create_workspace", workspace.error().text()));
        // Without a side given, no stance is recorded and the case starts without one.
        if (our_side) {
            auto stance = case_reads::record_lawyer_stance(conn, space, case_id, *our_side, case_reads::StanceSource::import);
            if (!stance)
                return std::unexpected(report_case_import_persistence_failure("import_record_lawyer_stance", stance.error()));
        }
        // The first generation for this root. The key ends in ":1" and has the form the recovery
        // path uses, so a repeat that checks generation 1 finds this row.
        auto scan = conn.execute(
            "INSERT INTO material_inventory_scans (id, data_space_id, case_file_id, material_root_id, scan_generation, "
            "baseline_generation, state, idempotency_key, observed_count, processable_count, excluded_count, "
            "unsupported_count, failed_count, warning_codes_json, manifest_sha256, revision, started_at, completed_at, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, NULL, 'queued', ?5, 0, 0, 0, 0, 0, '[]', NULL, 0, "
            "NULL, NULL, ?6, ?6)",
            scan_id, space, case_id, root_id, "inventory-seal:" + space + ":" + root_id + ":1", now);
        if (!scan) return std::unexpected(report_case_import_persistence_failure("import_register_inventory_scan", scan.error()));
        analysis_jobs::NewCaseWorkflowEvent e;
        e.event_kind = analysis_jobs::CaseWorkflowEventKind::material_inventory_scan_requested;
        e.data_space_id = space;
        e.case_file_id = case_id;
        e.subject_ref = "inventory-scan:" + scan_id;
        e.input_revision = "case-registration:" + case_id;
        // Derived from the scan id, as on the recovery path, so that a later request for this scan
        // carries the same key.
        e.idempotency_key = "workflow-event:" + scan_id;
        e.correlation_id = correlation;
        auto stored = analysis_jobs::enqueue_case_workflow_event(conn, e);
        if (!stored) return std::unexpected(report_case_import_persistence_failure("import_register_scan_event", stored.error()));
        event_id = stored->id;
        QM_IMPORT_SEAM("before_commit");
        // The rows have to be visible to other connections before the worker below can claim the
        // event.
        if (auto c = txn->commit(); !c)
            return std::unexpected(report_case_import_persistence_failure("import_registration_commit", c.error()));
    }
    QM_IMPORT_SEAM("after_commit");

    // The pointer may be null. The flag is used at the end to tell a failed handoff from one that
    // had no authority to work with.
    const bool authority_available = authority && authority->available();
    CaseImportDispatchContext context;
    context.database = database;
    context.inline_authority = authority;
    context.inline_broker = handles.broker;
    context.analysis_wakeup = handles.analysis_wakeup;
    context.initial_analysis_handoff = hand_off_initial_analysis;
    // One worker serves both events of this import: the scan request first, then the request for
    // the first analysis.
    const auto worker = inline_worker(database, context, options);
    // Success does not prove that this call did the scan, as another worker may hold the event;
    // the wait for the seal below covers that. A failure does not prove that there is no seal
    // either, so the scan is looked up in both cases.
    const bool first_failed = !analysis_jobs::claim_and_dispatch_outbox_event(worker, space, event_id);
    QM_IMPORT_SEAM("after_first_dispatch");

    CaseImportResult r;
    r.case_id = case_id;
    r.material_root_id = root_id;
    r.existing = false;
    r.inventory_scan_id = scan_id;
    // After a failed dispatch there is one look and no wait. Otherwise the wait lasts at most
    // about the lease time given in the options.
    const auto sealed = first_failed ? latest_sealed_summary(db, space, case_id)
                                     : sealed_by_either_worker(db, space, case_id, event_id, options.lease_ttl);
    // The case is committed, so this is still a result. The warning tells a dispatch that failed
    // from one that went through without a seal being found.
    if (!sealed) {
        r.scan_completeness = "failed";
        r.analysis_handoff_status = "unavailable";
        r.warning_codes = {first_failed ? "inventory_scan_pending_recovery" : "inventory_scan_not_sealed"};
        return r;
    }
    const auto& scan = *sealed;
    fill_from_scan(r, scan);
    // fill_from_scan has put in the id of the sealed revision; the answer names the scan that this
    // import registered.
    r.inventory_scan_id = scan_id;
    // The scan was sealed although its dispatch reported a failure, so the counts hold and just
    // the event is still open.
    if (first_failed) r.warning_codes.push_back("inventory_outbox_ack_pending_recovery");
    const bool complete = scan.completeness == materials::InventoryCompleteness::complete;
    const bool projection_failed =
        std::find(r.warning_codes.begin(), r.warning_codes.end(), "legacy_projection_failed") != r.warning_codes.end();
    bool handoff_failed = false;
    // An incomplete scan is not handed over for analysis, and the warning says what it waits for.
    // After a failed projection no handoff is tried either; that warning is already in the list.
    if (!complete) {
        r.warning_codes.push_back("analysis_waiting_for_complete_inventory");
    } else if (!projection_failed) {
        bool failed = false;
        // The request is found by the sealed revision it names, so one for another scan of the
        // case is not taken. A missing request counts as a failed handoff, the same as a failed
        // read.
        const auto analysis_event =
            read_text(db,
                      "SELECT id FROM case_workflow_outbox WHERE data_space_id = ? AND case_file_id = ? AND "
                      "event_kind = 'initial_analysis_requested' AND subject_ref = ? ORDER BY created_at DESC LIMIT 1",
                      {space, case_id, "inventory-revision:" + scan.revision_id}, &failed);
        if (failed || !analysis_event) {
            handoff_failed = true;
        } else {
            handoff_failed = !analysis_jobs::claim_and_dispatch_outbox_event(worker, space, *analysis_event);
        }
        QM_IMPORT_SEAM("after_handoff");
    }

    bool job_failed = false;
    // Limited to this scan's generation, unlike the lookup for a known case. The number is passed
    // as text because read_text binds text alone.
    const auto state = read_text(db,
                                 "SELECT state FROM analysis_jobs WHERE data_space_id = ? AND owner_kind = 'case_file' "
                                 "AND owner_id = ? AND scan_generation = ? ORDER BY created_at DESC LIMIT 1",
                                 {space, case_id, std::to_string(scan.scan_generation)}, &job_failed);
    // The order of the branches matters. A failed handoff counts as failed only if an authority
    // was there to use; without one the code goes on to the job lookup, and a missing job then
    // reads as unavailable.
    if (handoff_failed && authority_available) {
        r.analysis_handoff_status = "failed";
        r.warning_codes.push_back("analysis_handoff_failed");
    } else if (job_failed || !state) {
        r.analysis_handoff_status = "unavailable";
        // Blames the authority only when the scan was complete and projected. In the other cases
        // the list already names the reason why no analysis started.
        if (complete && !projection_failed) r.warning_codes.push_back("analysis_authority_unavailable");
    } else if (*state == "queued" || *state == "running" || *state == "succeeded") {
        // A small folder's analysis can finish before this answer is read: it
        // was handed over and has done its work, which is not a failure.
        r.analysis_handoff_status = "queued";
    } else if (*state == "awaiting_provider") {
        r.analysis_handoff_status = "awaiting_provider";
    } else {
        // Takes the remaining states, such as failed, partial or cancelled.
        r.analysis_handoff_status = "failed";
    }
    // Comes after the last warning is added, so the list goes out in order and without repeats.
    sort_warnings(r);
    return r;
}

}  // namespace qm::case_import
