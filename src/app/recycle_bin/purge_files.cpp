/*
 * Moves managed files aside before a purge, then deletes them or puts them back, with a journal on
 * disk to finish the work after a crash. Paths are first resolved inside a managed folder with
 * links refused; stage_managed_files then writes the journal, renames each file within its folder
 * and returns a StagedFiles that owns the outcome. Its destructor restores, commit() deletes and
 * release() leaves the files for a later replay. Replay asks the database whether each file's row
 * still exists and restores or deletes accordingly. One process-wide mutex covers a live staging
 * and a replay, so a purge must replay before it stages, not while it holds staged files.
 */
#include "app/recycle_bin/purge_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/base/managed_paths.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"

namespace qm::recycle_bin {

namespace fs = std::filesystem;

namespace {

// One purge's files at a time, and no replay beside them.
std::mutex& staging_mutex() {
    // Not recursive: a thread that holds a non-empty StagedFiles must neither replay nor stage
    // again, or it blocks on itself. The lock must also be given up on the thread that took it, so
    // do not hand a live StagedFiles to another thread.
    static std::mutex m;
    return m;
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no
// descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // Closes the descriptor held so far; open_below relies on this to let go of each
            // parent as it steps down.
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// "/" down to `path`, each existing component looked at as itself: a
// symbolic link anywhere on the way refuses.
bool has_link_on_the_way(const fs::path& path) {
    // For /a/b this looks at "/", "/a" and "/a/b" in turn. False also covers a path that stops
    // existing part way, so it is no proof that the path is there; the callers find that out when
    // they open it.
    fs::path walked;
    for (const fs::path& part : path) {
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return false;  // the rest does not exist
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// The folder `components` below the opened `dir`, each step opened without
// following a link.
Fd open_below(Fd dir, const std::vector<std::string>& components) {
    for (const std::string& name : components) {
        // O_NOFOLLOW guards only the last component of a path, which is why the folders are opened
        // one name at a time, each relative to its parent's descriptor.
        Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) return Fd();
        dir = std::move(next);
    }
    return dir;
}

// The look at the links comes first, but the walk refuses them too, so a link put in between the
// two steps still fails to open. Answers an Fd that is not ok() for a relative path, a link or a
// missing folder.
Fd open_folder(const fs::path& folder) {
    if (!folder.is_absolute() || has_link_on_the_way(folder)) return Fd();
    std::vector<std::string> parts;
    for (const fs::path& p : folder.relative_path()) {
        // A trailing slash gives an empty last component, and openat with an empty name would
        // fail.
        if (!p.empty()) parts.push_back(p.string());
    }
    return open_below(Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), parts);
}

std::optional<fs::path> real_path_of(const fs::path& path) {
    // With a null buffer realpath allocates the result, which has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}


// These names are stored in the journal, and read_journal compares against them; a changed name
// would make lines already on disk read differently.
std::string table_text(StagedRowTable t) {
    return t == StagedRowTable::ContractReviewRecord ? "contract_review_records" : "workspace_attachments";
}

fs::path journal_path(const fs::path& root) { return root / std::string(kStagingJournalName); }

struct JournalLine {
    StagedFiles::Pair pair;
    std::string text;  // as stored
};

// An unreadable or missing journal gives an empty list, and lines that are not complete records
// are left out. A rewrite from this list therefore drops those lines for good.
std::vector<JournalLine> read_journal(const fs::path& journal) {
    std::vector<JournalLine> out;
    auto bytes = core::read_file(journal);
    if (!bytes) return out;
    std::size_t start = 0;
    while (start < bytes->size()) {
        std::size_t end = bytes->find('\n', start);
        // A last line without its line break is still read; the step to end + 1 then ends the
        // loop.
        if (end == std::string::npos) end = bytes->size();
        const std::string line = bytes->substr(start, end - start);
        start = end + 1;
        auto json = core::parse_json(line);
        if (!json || !json->is_object()) continue;  // a torn last line: nothing was moved for it
        const core::Json& j = *json;
        if (!j.contains("own") || !j.contains("staged") || !j.contains("table") || !j.contains("rowId")) continue;
        if (!j["own"].is_string() || !j["staged"].is_string() || !j["table"].is_string() || !j["rowId"].is_string())
            continue;
        JournalLine l;
        l.pair.own_path = j["own"].get<std::string>();
        l.pair.staging_path = j["staged"].get<std::string>();
        // Any name but contract_review_records reads as a workspace attachment, so a further table
        // needs a change here, in table_text and in row_exists.
        l.pair.table = j["table"].get<std::string>() == "contract_review_records" ? StagedRowTable::ContractReviewRecord
                                                                                    : StagedRowTable::WorkspaceAttachment;
        l.pair.row_id = j["rowId"].get<std::string>();
        l.text = line;
        out.push_back(std::move(l));
    }
    return out;
}

std::string journal_text(const StagedFiles::Pair& p) {
    // The compact dump escapes line breaks inside strings, so a record takes exactly one line, as
    // read_journal expects.
    return core::Json{{"table", table_text(p.table)},
                      {"rowId", p.row_id},
                      {"own", p.own_path.string()},
                      {"staged", p.staging_path.string()}}
        .dump();
}

// Rewrites the journal with the lines `keep` answers true for; removes it
// when none is left.
core::IoResult<void> rewrite_journal(const fs::path& journal, const std::vector<JournalLine>& lines) {
    std::string text;
    // Uses the text as it was stored, so lines of other stagings pass through unchanged.
    for (const auto& l : lines) text += l.text + "\n";
    if (text.empty()) {
        std::error_code ec;
        // Removing a journal that is not there is no error, so an empty list is fine either way.
        // The folder is then flushed so that the removal itself lasts.
        fs::remove(journal, ec);
        if (ec) return std::unexpected(core::IoError{core::IoErrorKind::Other, ec.value(), ec.message(), {}});
        return core::fsync_dir(journal.parent_path());
    }
    return core::atomic_replace_file(journal, text);
}

// Matches by staging path, which is unique through its uuid; the own path could appear in lines of
// two different stagings. An empty journal path means nothing was ever staged.
void drop_journal_lines(const fs::path& journal, const std::vector<StagedFiles::Pair>& gone) {
    if (journal.empty()) return;
    std::set<std::string> staged;
    for (const auto& p : gone) staged.insert(p.staging_path.string());
    std::vector<JournalLine> lines = read_journal(journal);
    std::erase_if(lines, [&](const JournalLine& l) { return staged.contains(l.pair.staging_path.string()); });
    (void)rewrite_journal(journal, lines);
}

// Renames `from` to `to` inside their one folder, opened without links,
// then flushes that folder. 0 or the errno.
int rename_in_folder(const fs::path& from, const fs::path& to) {
    Fd dir = open_folder(from.parent_path());
    // 0 means success to the callers, so a folder that did not open must give a nonzero number
    // even when errno is 0.
    if (!dir.ok()) return errno != 0 ? errno : ENOENT;
    // Only the file name of `to` is used, so both paths must have the same parent. renameat
    // replaces an existing target without asking; put_back therefore checks the target name first.
    if (::renameat(dir.get(), from.filename().c_str(), dir.get(), to.filename().c_str()) != 0) return errno;
    ::fsync(dir.get());
    return 0;
}

// Puts one staged file back when its own name is free; a failure is left.
bool put_back(const StagedFiles::Pair& p) {
    // False for a file that was never moved as well as for one whose own name is taken again, so
    // the newer file is not overwritten. restore() tells the two apart by looking at the staging
    // name.
    if (!exists_no_follow(p.staging_path) || exists_no_follow(p.own_path)) return false;
    return rename_in_folder(p.staging_path, p.own_path) == 0;
}

int unlink_in_folder(const fs::path& file) {
    Fd dir = open_folder(file.parent_path());
    if (!dir.ok()) return errno != 0 ? errno : ENOENT;
    // Flag 0 removes a file or the link itself, and refuses a folder.
    if (::unlinkat(dir.get(), file.filename().c_str(), 0) != 0) return errno;
    ::fsync(dir.get());
    return 0;
}

}  // namespace

// Creating one takes the mutex and destroying it gives the mutex back, so resetting lock_ is what
// ends a staging's exclusive time.
struct StagedFiles::Lock {
    std::unique_lock<std::mutex> held{staging_mutex()};
};

std::optional<fs::path> purge_data_root(db::Connection& conn) {
    // SQLite reports an empty file name for an in-memory database, which ends as nothing below. A
    // database at /d/x.db gives /d.
    auto st = conn.query("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || st->column_is_null(0)) return std::nullopt;
    const fs::path file(st->column_text(0));
    if (file.empty() || !file.has_parent_path()) return std::nullopt;
    return file.parent_path();
}

std::optional<fs::path> purge_data_root(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    return purge_data_root(**conn);
}

std::expected<fs::path, std::string> require_appdata_root(const std::optional<fs::path>& root) {
    if (!root) return std::unexpected(std::string("无法解析 v5 AppData 根，拒绝彻底删除"));
    return *root;
}

std::expected<fs::path, std::string> resolve_managed_folder(const fs::path& root, std::string_view relative) {
    // The root is checked before it is resolved, since a resolved path would no longer show that a
    // link led there.
    if (has_link_on_the_way(root)) return std::unexpected(std::string("managed AppData root is a link"));
    auto folder = base::resolve_managed_appdata_path(root, fs::path(std::string(relative)), false);
    if (!folder) return std::unexpected(folder.error());
    // The folder exists and is one, reached through plain folders only.
    const fs::path joined = root / fs::path(std::string(relative));
    if (!open_folder(fs::path(joined).lexically_normal()).ok())
        return std::unexpected(std::string("managed AppData folder is missing or a link"));
    return *folder;
}

std::expected<fs::path, std::string> resolve_managed_file(const fs::path& root, std::string_view folder,
                                                          const fs::path& file) {
    const auto managed = QM_TRY(resolve_managed_folder(root, folder));
    const auto real_root = real_path_of(root);
    if (!real_root) return std::unexpected(std::string("managed AppData root unavailable"));
    const fs::path normal = file.lexically_normal();
    if (!normal.is_absolute()) return std::unexpected(std::string("managed AppData file escaped its root"));
    // Below the folder as spelled from the root or from its real path.
    std::optional<fs::path> relative;
    // The caller's path may be spelled through the root, its real path or the resolved folder, so
    // each is tried. With /d/box as the base, /d/box/a/b.pdf gives a/b.pdf and passes;
    // /d/other/b.pdf gives ../other/b.pdf and the folder itself gives ".", and both are passed
    // over.
    for (const fs::path& base : {(root / std::string(folder)).lexically_normal(),
                                 (*real_root / std::string(folder)).lexically_normal(), managed}) {
        const fs::path rel = normal.lexically_relative(base);
        if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") {
            // Rebuilt on the resolved folder, so the answer has one spelling whichever base
            // matched.
            relative = (managed / rel).lexically_normal();
            break;
        }
    }
    if (!relative) return std::unexpected(std::string("managed AppData file escaped its root"));
    Fd dir = open_folder(relative->parent_path());
    struct stat st {};
    // Looked at through the opened parent without following a link, so a link, a folder or a
    // missing file is refused even when its path lies inside.
    if (!dir.ok() || ::fstatat(dir.get(), relative->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::unexpected(std::string("managed AppData file escaped its root"));
    return *relative;
}

std::expected<std::optional<fs::path>, std::string> resolve_court_managed_file(const fs::path& file,
                                                                               const fs::path& root,
                                                                               std::string_view folder) {
    struct stat st {};
    // lstat sees a dangling link as present, so such a link goes on to the check below and is
    // refused, not taken for a missing file.
    if (::lstat(file.c_str(), &st) != 0) return std::optional<fs::path>{};
    auto resolved = resolve_managed_file(root, folder, file);
    if (!resolved) return std::unexpected(std::string("法院受管附件路径越出 AppData，拒绝彻底删除"));
    return std::optional<fs::path>(*resolved);
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string file_in_use_hint(int error_number) {
    if (error_number == EACCES || error_number == EPERM || error_number == EBUSY)
        return "（该文件可能正被其他程序打开，请关闭 Word / PDF 阅读器等后重试）";
    return {};
}

// Component order differs from plain text order: /a/b comes before /a-b, because "a" sorts before
// "a-b", though "-" comes before "/" as a character.
void sort_paths(std::vector<fs::path>& paths) { std::stable_sort(paths.begin(), paths.end()); }

// Defined here and not in the header because Lock is complete only in this file, and the
// unique_ptr to it needs the full type to destroy it.
StagedFiles::StagedFiles() = default;
StagedFiles::StagedFiles(StagedFiles&& o) noexcept
    : pairs_(std::move(o.pairs_)), journal_(std::move(o.journal_)), armed_(o.armed_), lock_(std::move(o.lock_)) {
    // Disarmed so that the emptied source does not act on files that now belong to the new object.
    o.armed_ = false;
    o.pairs_.clear();
}
StagedFiles::~StagedFiles() {
    if (armed_) restore();
}

void StagedFiles::restore() {
    armed_ = false;
    std::vector<Pair> handled;
    // Last moved, first put back. A planned pair that was never moved has no staging file, so it
    // counts as handled and its line goes too.
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
        // A file that cannot go back keeps its staging name and its line.
        if (put_back(*it) || !exists_no_follow(it->staging_path)) handled.push_back(*it);
    }
    // The journal is rewritten before the lock is released, so no other staging or replay writes
    // it in between.
    drop_journal_lines(journal_, handled);
    lock_.reset();
}

std::optional<std::string> StagedFiles::commit() {
    // Disarmed first: from here on the destructor must not bring files back, even when some
    // deletions fail. Call this only after the database transaction is committed.
    armed_ = false;
    std::vector<std::string> failures;
    std::vector<Pair> gone;
    for (const Pair& p : pairs_) {
        // A staging file that is already gone counts as deleted, so its line does not linger.
        if (!exists_no_follow(p.staging_path)) {
            gone.push_back(p);
            continue;
        }
        if (const int e = unlink_in_folder(p.staging_path); e != 0) {
            failures.push_back(os_error_text(e) + file_in_use_hint(e));
        } else {
            gone.push_back(p);
        }
    }
    drop_journal_lines(journal_, gone);
    lock_.reset();
    if (failures.empty()) return std::nullopt;
    std::string text = "案件已删除，但法院受管附件暂存文件清理失败：";
    // Failures are joined with "；" after the fixed opening, none before the first. One failure
    // does not stop the others, and its line stays for a later replay.
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "；" : "") + failures[i];
    return text;
}

// Touches neither files nor journal. The next replay decides by the rows, which suits a commit
// whose outcome is not known.
void StagedFiles::release() {
    armed_ = false;
    lock_.reset();
}

std::expected<StagedFiles, StagingFailure> stage_managed_files(const fs::path& root,
                                                                const std::vector<StagingRequest>& files) {
    StagedFiles staged;
    // An empty request takes no lock and writes no journal; commit() and the destructor then have
    // nothing to do.
    if (files.empty()) return staged;
    staged.lock_ = std::make_unique<StagedFiles::Lock>();
    std::vector<StagedFiles::Pair> planned;
    for (const StagingRequest& f : files) {
        // Checked for the whole list before anything is written or moved, so a bad path refuses
        // with the disk unchanged. The second test catches "/", which is its own parent.
        if (!f.own_path.has_parent_path() || f.own_path.parent_path() == f.own_path)
            return std::unexpected(StagingFailure{f.own_path, 0});
        std::string uuid = core::new_uuid_v4();
        // Takes the four dashes out of the 36 characters, so the name is the prefix and 32 hex
        // digits. A new uuid for each file keeps renameat from replacing an existing one.
        std::erase(uuid, '-');
        planned.push_back({f.own_path, f.own_path.parent_path() / (std::string(kStagingPrefix) + uuid), f.table,
                           f.row_id});
    }
    // The journal is on disk before the first move.
    staged.journal_ = journal_path(root);
    // Starts from the lines already there, so files left over from earlier stagings stay on
    // record.
    std::vector<JournalLine> lines = read_journal(staged.journal_);
    for (const auto& p : planned) lines.push_back({p, journal_text(p)});
    // Number 0 already means a file without a parent folder, so a write error without its own code
    // is reported as EIO.
    if (auto written = rewrite_journal(staged.journal_, lines); !written)
        return std::unexpected(StagingFailure{staged.journal_, written.error().os_code ? written.error().os_code : EIO});
    // Every planned pair is listed: one not moved yet is passed over when
    // the rest is put back, and its journal line goes with theirs.
    staged.pairs_ = planned;
    // Armed before the first move: when a rename fails below, leaving the function destroys
    // `staged`, which puts back what was moved and clears the lines.
    staged.armed_ = true;
    for (const auto& p : planned) {
        if (const int e = rename_in_folder(p.own_path, p.staging_path); e != 0)
            return std::unexpected(StagingFailure{p.own_path, e});
    }
    return staged;
}

namespace {

std::expected<bool, std::string> row_exists(db::Connection& conn, const StagedFiles::Pair& p) {
    const std::string sql = p.table == StagedRowTable::ContractReviewRecord
                                ? "SELECT count(*) FROM contract_review_records WHERE id = ?1"
                                : "SELECT count(*) FROM workspace_attachments WHERE id = ?1";
    // A failed query must stay an error and not read as "no row", because the replay deletes the
    // file when the row is missing.
    auto st = conn.query(sql, p.row_id);
    if (!st) return std::unexpected(st.error().text());
    if (auto r = st->step_row(); !r) return std::unexpected(r.error().text());
    return st->column_int64(0) > 0;
}

}  // namespace

std::expected<int, std::string> replay_purge_staging_journal(db::Connection& conn, const fs::path& root) {
    const std::lock_guard<std::mutex> held(staging_mutex());
    const fs::path journal = journal_path(root);
    if (!exists_no_follow(journal)) return 0;
    std::vector<JournalLine> lines = read_journal(journal);
    std::vector<JournalLine> kept;
    int handled = 0;
    for (const JournalLine& l : lines) {
        // Not there under its staging name: it was never moved, or was put back or deleted
        // already. The line is dropped without being counted.
        if (!exists_no_follow(l.pair.staging_path)) continue;
        // Only staging names are ever touched.
        if (!l.pair.staging_path.filename().string().starts_with(kStagingPrefix) ||
            l.pair.staging_path.parent_path() != l.pair.own_path.parent_path())
            continue;
        auto exists = row_exists(conn, l.pair);
        // Returns before the journal is rewritten, so its lines all survive. Files handled so far
        // have left their staging names and are passed over next time.
        if (!exists) return std::unexpected(exists.error());
        // A row that exists means the purge did not commit, so the file goes back; no row means it
        // did, so the file goes. When either fails, for example because the own name is taken, the
        // line is kept for another try.
        if (*exists ? put_back(l.pair) : unlink_in_folder(l.pair.staging_path) == 0) {
            ++handled;
        } else {
            kept.push_back(l);
        }
    }
    // Written once at the end. A crash before this point is harmless to the result, as a second
    // replay finds the handled files gone from their staging names.
    if (auto written = rewrite_journal(journal, kept); !written) return std::unexpected(written.error().text());
    return handled;
}

std::expected<int, std::string> replay_purge_staging_journal(db::Pool& pool, const fs::path& root) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    return replay_purge_staging_journal(**conn, root);
}

}  // namespace qm::recycle_bin
