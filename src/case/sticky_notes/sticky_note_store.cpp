/*
 * Keeps sticky notes as Markdown files, one per scope, each with an optional undo file beside it.
 * A pair of optional ids is resolved to a scope, the scope to a file name, and each write replaces
 * the file through a temporary one and returns the new hash and time. The SHA-256 of the content
 * serves as the version: a caller hands back the hash it last saw, and a mismatch is a conflict.
 * Reading, comparing and writing are separate steps, and the note functions do not take the write
 * lock themselves, so callers must run them inside the locked write helper. Errors are strings
 * whose leading code tells the cases apart.
 */
#include "case/sticky_notes/sticky_note_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/pool.h"

namespace qm::sticky_notes {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> io_fail(const core::IoError& e) { return fail("sticky_note_io: " + e.text()); }

bool is_blank(std::string_view s) { return core::trim(s).empty(); }

// An absent value becomes an explicit null, so the key is still present in the JSON.
Json opt_json(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

// Lets an absent or blank id count as not given.
OptText given(const OptText& id) {
    // Returns the trimmed id, so " a1 " and "a1" lead to the same file.
    if (!id) return std::nullopt;
    const std::string_view t = core::trim(*id);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The prefixes keep a case and a workspace with the same id apart: id "7" gives case-7.md and
// workspace-7.md. The id goes in unchecked here, so it must have passed the id rule first.
std::string file_name_of(const StickyNoteScope& scope) {
    switch (scope.kind) {
        case StickyNoteScope::Kind::General: return "general.md";
        case StickyNoteScope::Kind::Case: return "case-" + scope.id + ".md";
        case StickyNoteScope::Kind::Workspace: return "workspace-" + scope.id + ".md";
    }
    return "general.md";
}

// The modification time in UTC, whole seconds; none when it cannot be read.
OptText modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const core::SystemTime t = core::from_unix_seconds(static_cast<std::int64_t>(st.st_mtim.tv_sec));
    return core::format_rfc3339(t, core::Rfc3339Digits::Seconds, /*use_z=*/true);
}

struct NoteFile {
    std::string content;
    OptText updated_at;
};

// A missing file is an empty note without a time; anything else that
// fails, invalid UTF-8 included, is an error.
std::expected<NoteFile, std::string> read_sticky_note_file(const fs::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes) {
        // Lets a note that was never saved behave like an empty one, so the first save needs no
        // separate creation step.
        if (bytes.error().is(core::IoErrorKind::NotFound)) return NoteFile{};
        return io_fail(bytes.error());
    }
    // The content later goes into JSON, which requires valid UTF-8, so bad bytes are stopped at
    // the read.
    if (!core::is_valid_utf8(*bytes)) return fail("sticky_note_io: stream did not contain valid UTF-8");
    NoteFile out;
    out.content = std::move(*bytes);
    out.updated_at = modified_at(path);
    return out;
}

std::expected<std::string, std::string> read_content(const fs::path& path) {
    auto file = QM_TRY(read_sticky_note_file(path));
    return std::move(file.content);
}

std::expected<void, std::string> ensure_sticky_note_dir(const fs::path& dir) {
    std::error_code ec;
    // An error from the existence check also reads as false, and creation is then tried and
    // reports the real cause.
    if (fs::exists(dir, ec)) return {};
    fs::create_directories(dir, ec);
    if (ec) return io_fail(core::IoError::from_errno(ec.value() != 0 ? ec.value() : EIO));
    return {};
}

// Writes through "<name>.tmp" beside the target and renames it over the
// target, so a reader sees the old note or the new one. The rename replaces
// the target in one step; removing the target first would leave a moment
// in which a crash loses the note.
std::expected<void, std::string> write_sticky_note_file(const fs::path& path, std::string_view text) {
    const fs::path name = path.filename();
    // Names that mean a directory are refused, since the temporary name is formed from this one
    // and the rename needs a file as its target.
    if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name.string())) {
        return fail("sticky_note_io: invalid file name");
    }
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail("sticky_note_io: missing parent");
    // The temporary file must lie in the same directory, because a rename is atomic only within
    // one file system. Its name is fixed per note, so two writers of one note at the same time
    // would share it; the write lock prevents that.
    const fs::path tmp = parent / (name.string() + ".tmp");

    // Truncation lets a file left by an interrupted write be reused. O_NOFOLLOW makes the open
    // fail if the temporary name is a symbolic link, and a newly created file is readable and
    // writable by its owner only.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return io_fail(core::IoError::last_os_error());
    auto written = core::write_all_fd(fd, text);
    // The data must reach the disk before the rename; otherwise a power loss could leave the
    // note's name pointing at an incomplete file.
    if (written && ::fsync(fd) != 0) written = std::unexpected(core::IoError::last_os_error());
    // An earlier error is kept rather than replaced by the one from close. EINTR is accepted
    // because the data has already been synced by then.
    if (::close(fd) != 0 && written && errno != EINTR) written = std::unexpected(core::IoError::last_os_error());
    if (!written) {
        ::unlink(tmp.c_str());
        return io_fail(written.error());
    }
    // From here on the new text is the note. The directory sync that follows makes the rename
    // itself durable, but its result is ignored because the replacement has already taken place.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Captured before the unlink, which could overwrite errno.
        const auto e = core::IoError::last_os_error();
        ::unlink(tmp.c_str());
        return io_fail(e);
    }
    (void)core::fsync_dir(parent);
    return {};
}

// The hash is computed from the text passed in, not from a second read, and the time is read after
// the rename, so it belongs to the new file. If the time can't be read the write still succeeds,
// without one.
std::expected<StickyNoteWriteResult, std::string> write_sticky_note_and_stamp(const fs::path& path,
                                                                              std::string_view text) {
    QM_TRY(write_sticky_note_file(path, text));
    StickyNoteWriteResult out;
    out.content_hash = core::sha256_hex(text);
    out.updated_at = modified_at(path);
    return out;
}

// Runs a query with exactly two placeholders, the id first and the data space second, and returns
// the first column of the first row. No row gives the caller's own error code, while database
// failures share the general I/O prefix.
std::expected<std::string, std::string> db_text(db::Pool& pool, std::string_view sql, std::string_view id,
                                                std::string_view space, std::string_view not_found) {
    auto conn = pool.acquire();
    if (!conn) return fail("sticky_note_io: " + conn.error().text());
    auto stmt = conn->get().prepare(sql);
    if (!stmt) return fail("sticky_note_io: " + stmt.error().text());
    if (auto b = stmt->bind(1, std::string(id)); !b) return fail("sticky_note_io: " + b.error().text());
    if (auto b = stmt->bind(2, std::string(space)); !b) return fail("sticky_note_io: " + b.error().text());
    auto row = stmt->step();
    if (!row) return fail("sticky_note_io: " + row.error().text());
    if (!*row) return fail(std::string(not_found));
    return stmt->column_text(0);
}

}  // namespace

std::string_view StickyNoteScope::kind_label() const {
    switch (kind) {
        case Kind::General: return kGeneralNoteLabel;
        case Kind::Case: return kCaseNoteLabel;
        case Kind::Workspace: return kWorkspaceNoteLabel;
    }
    return kGeneralNoteLabel;
}

Json sticky_note_state_json(const StickyNoteState& s) {
    Json j = Json::object();
    j["content"] = s.content;
    j["updatedAt"] = opt_json(s.updated_at);
    j["contentHash"] = s.content_hash;
    j["title"] = s.title;
    j["caseId"] = opt_json(s.case_id);
    j["workspaceId"] = opt_json(s.workspace_id);
    j["hasUndo"] = s.has_undo;
    return j;
}

// Carries the new hash, which the caller needs as the base for its next save.
Json sticky_note_write_result_json(const StickyNoteWriteResult& r) {
    Json j = Json::object();
    j["contentHash"] = r.content_hash;
    j["updatedAt"] = opt_json(r.updated_at);
    return j;
}

// Names the note and its new hash but leaves out the content. For a general note both ids are
// null.
Json sticky_note_updated_payload(const StickyNoteScope& scope, std::string_view content_hash) {
    Json j = Json::object();
    j["caseId"] = opt_json(scope.case_id());
    j["workspaceId"] = opt_json(scope.workspace_id());
    j["contentHash"] = std::string(content_hash);
    return j;
}

// One lock serves all notes, so a write to one waits for a write to another. The object is created
// on first use and never destroyed, so it stays usable by threads still running while the process
// shuts down.
core::FifoMutex& sticky_note_write_lock() {
    static core::FifoMutex* lock = new core::FifoMutex();
    return *lock;
}

// The callback should hold the whole read, compare and write sequence, since the guard lasts until
// it returns. A cancelled wait returns an error without calling it, so nothing has been written in
// that case.
std::expected<StickyNoteWriteResult, std::string> run_locked_sticky_note_write(const core::CancelToken& cancel,
                                                                               const StickyNoteWrite& write) {
    auto guard = sticky_note_write_lock().lock(cancel);
    if (!guard) return fail("sticky_note_io: 等待便签写入锁时已取消");
    return write();
}

// Only ASCII letters, digits, underscore and hyphen pass. With no slash or dot allowed, an id
// can't lead out of the notes directory, and no note can take the name of another's undo file,
// which contains ".undo".
bool is_valid_sticky_note_id(std::string_view id) {
    if (id.empty() || id.size() > kStickyNoteIdMaxBytes) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::expected<StickyNoteScope, std::string> resolve_sticky_note_scope(const OptText& case_id,
                                                                      const OptText& workspace_id) {
    const OptText c = given(case_id);
    const OptText w = given(workspace_id);
    // Checked after blank ids have been dropped, so a case id together with a blank workspace id
    // is not a conflict.
    if (c && w) return fail("sticky_note_scope_conflict");
    if (c) {
        if (!is_valid_sticky_note_id(*c)) return fail("sticky_note_case_id_invalid");
        return StickyNoteScope::for_case(*c);
    }
    if (w) {
        // An invalid workspace id gives the same error code as an invalid case id.
        if (!is_valid_sticky_note_id(*w)) return fail("sticky_note_case_id_invalid");
        return StickyNoteScope::for_workspace(*w);
    }
    return StickyNoteScope::general();
}

// Also serves as the existence check for a scope: a case or workspace that is archived, or lies in
// another data space, is reported as not found. A general note returns before the database is
// touched.
std::expected<ResolvedStickyNote, std::string> resolve_sticky_note_title(db::Pool& pool, const OptText& case_id,
                                                                         const OptText& workspace_id) {
    ResolvedStickyNote out;
    out.scope = QM_TRY(resolve_sticky_note_scope(case_id, workspace_id));
    if (out.scope.kind == StickyNoteScope::Kind::General) {
        out.title = std::string(kGeneralNoteLabel);
        return out;
    }
    const std::string space = QM_TRY(db::resolve_host_data_space(pool));
    if (out.scope.kind == StickyNoteScope::Kind::Case) {
        out.title = QM_TRY(db_text(pool,
                                   "SELECT title FROM case_files\n"
                                   "         WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
                                   out.scope.id, space, "sticky_note_case_not_found"));
    } else {
        out.title = QM_TRY(db_text(pool,
                                   "SELECT title FROM workbench_workspaces\n"
                                   "         WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
                                   out.scope.id, space, "sticky_note_workspace_not_found"));
    }
    return out;
}

std::expected<fs::path, std::string> sticky_note_path(const fs::path& notes_dir, const StickyNoteScope& scope) {
    // The file-name builder repeats the id rule: the id goes into the name.
    if (scope.kind != StickyNoteScope::Kind::General && !is_valid_sticky_note_id(scope.id)) {
        return fail("sticky_note_case_id_invalid");
    }
    return notes_dir / file_name_of(scope);
}

std::expected<fs::path, std::string> sticky_note_undo_path(const fs::path& note_path) {
    // The stem drops only the last extension, so "case-7.md" becomes "case-7.undo.md" in the same
    // directory.
    const std::string stem = note_path.stem().string();
    if (note_path.filename().empty() || stem.empty() || !core::is_valid_utf8(stem)) {
        return fail("sticky_note_io: invalid file name");
    }
    return note_path.parent_path() / (stem + ".undo.md");
}

// The title set here is only the label of the scope's kind, because this function has no database;
// the stored title comes from the title lookup.
std::expected<StickyNoteState, std::string> load_sticky_note_state(const fs::path& notes_dir,
                                                                   const StickyNoteScope& scope) {
    const fs::path path = QM_TRY(sticky_note_path(notes_dir, scope));
    auto file = QM_TRY(read_sticky_note_file(path));
    StickyNoteState out;
    out.content_hash = core::sha256_hex(file.content);
    out.updated_at = std::move(file.updated_at);
    out.title = std::string(scope.kind_label());
    out.case_id = scope.case_id();
    out.workspace_id = scope.workspace_id();
    if (auto undo_path = sticky_note_undo_path(path)) {
        auto undo = core::read_file(*undo_path);
        // Undo is offered only if it would change something. An undo file that is missing,
        // unreadable or not UTF-8 just turns the flag off, so the note itself still loads.
        out.has_undo = undo.has_value() && core::is_valid_utf8(*undo) && *undo != file.content;
    }
    // The content is moved out last, because the hash and the undo comparison above still need it.
    out.content = std::move(file.content);
    return out;
}

std::expected<StickyNoteWriteResult, std::string> save_sticky_note_checked(const fs::path& notes_dir,
                                                                           const StickyNoteScope& scope,
                                                                           std::string_view content,
                                                                           std::string_view base_hash) {
    if (content.size() > kStickyNoteMaxBytes) return fail("sticky_note_too_large");
    const fs::path path = QM_TRY(sticky_note_path(notes_dir, scope));
    QM_TRY(ensure_sticky_note_dir(notes_dir));
    const std::string stored = QM_TRY(read_content(path));
    // The base hash is that of the text the caller started editing. If the caller saw "a" and the
    // file now holds "b", the hashes differ and the newer text is kept. For a note not saved
    // before, the base is the hash of empty text.
    if (core::sha256_hex(stored) != base_hash) return fail("sticky_note_conflict");
    return write_sticky_note_and_stamp(path, content);
}

// Needs no base hash: it adds to whatever is stored now, so earlier edits are kept and there is no
// conflict to report.
std::expected<StickyNoteWriteResult, std::string> append_to_sticky_note(const fs::path& notes_dir,
                                                                        const StickyNoteScope& scope,
                                                                        std::string_view text,
                                                                        std::string_view source_label,
                                                                        const core::Clock& clock) {
    if (text.size() > kStickyNoteAppendMaxBytes) return fail("sticky_note_append_too_large");
    if (is_blank(text)) return fail("sticky_note_append_empty");
    const std::string_view label = core::trim(source_label);
    // The label sits on the one-line quote heading, and a line break inside it would push the rest
    // out of the quote.
    if (label.empty() || label.size() > kStickyNoteSourceLabelMaxBytes ||
        label.find_first_of("\r\n") != std::string_view::npos) {
        return fail("sticky_note_source_label_invalid");
    }
    const fs::path path = QM_TRY(sticky_note_path(notes_dir, scope));
    QM_TRY(ensure_sticky_note_dir(notes_dir));
    const std::string stored = QM_TRY(read_content(path));
    const std::string block = fmt::format("> 摘录 · {} · {}\n{}\n", label, format_sticky_note_time(clock.now()), text);
    std::string next;
    // Leaves exactly one blank line after text that ends with one newline or none: "a" and "a\n"
    // both become "a\n\n" before the block. A block ends with a newline itself, so the next
    // excerpt takes the middle branch.
    if (stored.empty()) {
        next = block;
    } else if (stored.ends_with('\n')) {
        next = stored + "\n" + block;
    } else {
        next = stored + "\n\n" + block;
    }
    // The excerpt has its own limit, but the note as a whole must fit too, and that is known only
    // after joining.
    if (next.size() > kStickyNoteMaxBytes) return fail("sticky_note_too_large");
    return write_sticky_note_and_stamp(path, next);
}

// Swaps the two texts, so a second call brings the first state back: note "new" with undo "old"
// becomes "old" with "new", then returns. The result describes the note, not the undo file.
std::expected<StickyNoteWriteResult, std::string> swap_sticky_note_with_undo(const fs::path& notes_dir,
                                                                             const StickyNoteScope& scope) {
    const fs::path path = QM_TRY(sticky_note_path(notes_dir, scope));
    const fs::path undo_path = QM_TRY(sticky_note_undo_path(path));
    // Both files are read and checked before either is written, so a missing undo, bad UTF-8 or an
    // oversized text leaves both unchanged.
    const std::string note = QM_TRY(read_content(path));
    auto undo_bytes = core::read_file(undo_path);
    if (!undo_bytes) {
        if (undo_bytes.error().is(core::IoErrorKind::NotFound)) return fail("sticky_note_no_undo");
        return io_fail(undo_bytes.error());
    }
    if (!core::is_valid_utf8(*undo_bytes)) return fail("sticky_note_io: stream did not contain valid UTF-8");
    if (note.size() > kStickyNoteMaxBytes || undo_bytes->size() > kStickyNoteMaxBytes) {
        return fail("sticky_note_too_large");
    }
    QM_TRY(ensure_sticky_note_dir(notes_dir));
    auto result = QM_TRY(write_sticky_note_and_stamp(path, *undo_bytes));
    QM_TRY(write_sticky_note_file(undo_path, note));
    return result;
}

// The expected hash is that of the text the model was given. The result is checked before any file
// is touched, and the hash before the undo slot is replaced, so a refused result keeps the earlier
// undo text.
std::expected<StickyNoteWriteResult, std::string> write_organized_sticky_note(const fs::path& notes_dir,
                                                                              const StickyNoteScope& scope,
                                                                              std::string_view expected_hash,
                                                                              std::string_view organized) {
    if (is_blank(organized)) return fail("sticky_note_organize_empty_result");
    if (organized.size() > kStickyNoteMaxBytes) return fail("sticky_note_too_large");
    const fs::path path = QM_TRY(sticky_note_path(notes_dir, scope));
    const fs::path undo_path = QM_TRY(sticky_note_undo_path(path));
    QM_TRY(ensure_sticky_note_dir(notes_dir));
    const std::string stored = QM_TRY(read_content(path));
    if (core::sha256_hex(stored) != expected_hash) return fail("sticky_note_conflict");
    // The old text goes to the undo slot before the note is replaced, so it is on disk at every
    // moment. If the second write fails, note and undo hold the same text, and loading then
    // reports no undo.
    QM_TRY(write_sticky_note_file(undo_path, stored));
    return write_sticky_note_and_stamp(path, organized);
}

// Replaces the note without comparing hashes or filling the undo slot, so the previous text can't
// be recovered through this module. Only the size limit applies.
std::expected<StickyNoteWriteResult, std::string> overwrite_sticky_note(const fs::path& notes_dir,
                                                                        const StickyNoteScope& scope,
                                                                        std::string_view text) {
    if (text.size() > kStickyNoteMaxBytes) return fail("sticky_note_too_large");
    const fs::path path = QM_TRY(sticky_note_path(notes_dir, scope));
    QM_TRY(ensure_sticky_note_dir(notes_dir));
    return write_sticky_note_and_stamp(path, text);
}

// Uses local time, unlike the UTC modification time, because it is printed in the excerpt heading.
// Fields are zero-padded, so seven minutes past nine gives "09:07".
std::string format_sticky_note_time(core::SystemTime t) {
    const core::CivilDateTime c = core::to_local(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace qm::sticky_notes
