/*
 * Turns a consultation with a confirmed engagement into a case: it checks the request, copies the
 * attachments into the chosen folder and then writes the case, its workspace, its material root
 * and the minutes in one transaction. A database rollback cannot undo files, so each path made on
 * disk is noted in a list, and that list is deleted again when a later step fails. Whether the
 * consultation was already converted is asked twice, before the file work and again under the
 * write lock, as another call may finish in between. A repeated conversion is answered as a
 * success that names the existing case.
 */
#include "desks/consultation/conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/materials.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"
#include "models/live_assist/text_rules.h"
#include "case/materials/file_identity.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"

namespace qm::consultation {

namespace fs = std::filesystem;
using Kind = ConsultationError::Kind;

namespace {

// Takes the error number as an argument instead of reading errno, so a caller can save it before a
// close() overwrites it.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::unexpected<ConsultationError> copy_failed(std::string detail) {
    return consultation_failure(Kind::MaterialCopyFailed, std::move(detail));
}

// The place and the database's own message go to the log only; the caller gets the bare error
// kind.
std::unexpected<ConsultationError> persistence_at(std::string_view where, std::string_view error) {
    base::append_diagnostic_log_line("[consultation-convert] 持久化失败 at " + std::string(where) + " error=" +
                                     std::string(error));
    return consultation_failure(Kind::PersistenceFailed);
}

// Changes A to Z only. The bytes of multi-byte UTF-8 characters lie outside that range, so Chinese
// file names pass through unchanged.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The case a consultation was turned into, with what the answer to a repeated call needs.
struct Converted {
    std::string id, title;
};

// Tells three outcomes apart: an error when a read fails, an empty value when the consultation
// counts as not converted, and the case otherwise. It works on the caller's connection, so it can
// run inside the transaction as well as before it. An archived case still counts, since the title
// lookup does not filter on archived_at.
std::expected<std::optional<Converted>, ConsultationError> find_converted_case(db::Connection& c,
                                                                               std::string_view space,
                                                                               std::string_view id) {
    auto st = c.query("SELECT converted_case_id FROM consultation_profile WHERE data_space_id = ?1 AND case_id = ?2 "
                      "AND converted_case_id IS NOT NULL",
                      space, id);
    if (!st) return persistence_at("find_converted_case.profile", st.error().text());
    auto row = st->step();
    if (!row) return persistence_at("find_converted_case.profile", row.error().text());
    if (!*row) return std::optional<Converted>();
    auto case_id = st->get<std::string>(0);
    if (!case_id) return persistence_at("find_converted_case.profile", case_id.error().text());
    auto t = c.query("SELECT title FROM case_files WHERE id = ?1 AND data_space_id = ?2", *case_id, space);
    if (!t) return persistence_at("find_converted_case.case", t.error().text());
    auto trow = t->step();
    if (!trow) return persistence_at("find_converted_case.case", trow.error().text());
    // The link is set but its case row is gone. Reporting this as not converted lets the
    // consultation be converted again; the UPDATE that marks the profile accepts the same
    // situation.
    if (!*trow) {
        base::append_diagnostic_log_line("[consultation-convert] 已转出的新案 " + *case_id +
                                         " 已不存在（被彻底删除），按未转出处理");
        return std::optional<Converted>();
    }
    auto title = t->get<std::string>(0);
    if (!title) return persistence_at("find_converted_case.case", title.error().text());
    return std::optional<Converted>(Converted{*case_id, *title});
}

// Has the same keys as the answer for a new case and differs in status, so a caller can read both
// alike.
Json already(const Converted& c) {
    return Json{{"status", "alreadyConverted"}, {"case_id", c.id}, {"case_title", c.title}};
}

// The filename only names the copy; the bytes are read from canonical_path.
struct Attachment {
    std::string filename, canonical_path;
};
// The written result of one intake round; the round number ends up in the title of the new
// document.
struct Minutes {
    std::string title, body;
    std::int64_t round = 0;
};

}  // namespace

// Accepts a folder that holds nothing, or nothing but the three system files named below, compared
// in lower case so that "Thumbs.db" passes too. A folder that cannot be read is InvalidTargetRoot,
// not TargetNotEmpty.
std::expected<void, ConsultationError> ensure_target_folder_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const auto unreadable = [&](const std::error_code& e) {
        return consultation_failure(Kind::InvalidTargetRoot,
                                    "读取目标文件夹 " + folder.string() + " 失败：" + e.message());
    };
    if (ec) return unreadable(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return unreadable(ec);
        // Looks at the entry itself without following a link. A link or a folder counts as content
        // even if it bears one of the tolerated names.
        const auto status = it->symlink_status(ec);
        if (ec) return unreadable(ec);
        if (fs::is_symlink(status) || fs::is_directory(status)) return consultation_failure(Kind::TargetNotEmpty);
        const std::string name = lower_ascii(it->path().filename().string());
        if (name != ".ds_store" && name != "thumbs.db" && name != "desktop.ini")
            return consultation_failure(Kind::TargetNotEmpty);
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops;
    // without this check a half-read folder would pass as empty.
    if (ec) return unreadable(ec);
    return {};
}

// Reads the source completely before it touches the target, then makes the subfolder if needed and
// writes under the first free name. What it makes is added to created at once, also when a later
// step fails, so the caller can remove it; the function itself cleans up nothing. Returns the path
// of the copy.
std::expected<fs::path, ConsultationError> copy_attachment_into_case_folder(const fs::path& target,
                                                                            const fs::path& source,
                                                                            std::string_view file_name,
                                                                            std::vector<fs::path>& created) {
    // lstat describes a link rather than its target, so the regular-file test below refuses links
    // as well as folders.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0)
        return copy_failed("读取源材料 " + source.string() + " 失败：" + os_error(errno));
    if (!S_ISREG(st.st_mode))
        return copy_failed("源材料 " + source.string() + " 不是普通文件（可能是符号链接或目录），已拒绝复制");
    // The whole file in one buffer, read without zero-filling it first; one
    // byte of room beyond the size sees a file that grew meanwhile.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::unique_ptr<char[]> content(new char[capacity]);
    std::size_t size = 0;
    {
        // O_NOFOLLOW makes the open fail if the path has become a link since the lstat above.
        const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return copy_failed("读取源材料 " + source.string() + " 失败：" + os_error(errno));
        while (true) {
            // A file of 10 bytes gets a capacity of 11: one read brings 10, the next has room for
            // 1, returns 0 and ends the loop. Had the file grown, size would reach 11 and the
            // buffer doubles to 22. Without this step read() would be asked for 0 bytes, return 0
            // and look like the end of the file, cutting the copy short.
            if (size == capacity) {
                std::unique_ptr<char[]> bigger(new char[capacity * 2]);
                std::memcpy(bigger.get(), content.get(), size);
                content = std::move(bigger);
                capacity *= 2;
            }
            const ssize_t n = ::read(fd, content.get() + size, capacity - size);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved first, because close() may set errno itself.
                const int err = errno;
                ::close(fd);
                return copy_failed("读取源材料 " + source.string() + " 失败：" + os_error(err));
            }
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    std::error_code ec;
    const fs::path canonical_target = fs::canonical(target, ec);
    if (ec) return copy_failed("解析目标文件夹 " + target.string() + " 失败：" + ec.message());
    const fs::path dest = target / std::string(kConsultationMaterialFolder);
    bool existed = false;
    // Again lstat, so a link standing at the subfolder's place is refused instead of written
    // through. Of the failures only ENOENT means the folder may be created.
    if (::lstat(dest.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return copy_failed("目标位置 " + dest.string() + " 已存在且不是普通文件夹（可能是符号链接），已拒绝写入");
        existed = true;
    } else if (errno != ENOENT) {
        return copy_failed("检查新案子目录 " + dest.string() + " 失败：" + os_error(errno));
    }
    if (!existed) {
        fs::create_directories(dest, ec);
        if (ec) return copy_failed("创建新案子目录 " + dest.string() + " 失败：" + ec.message());
        // Noted only when this call made the folder. The next attachment finds it existing and
        // adds nothing, and a folder that was there beforehand is left out of the cleanup.
        if (std::find(created.begin(), created.end(), dest) == created.end()) created.push_back(dest);
    }
    const fs::path canonical_dest = fs::canonical(dest, ec);
    if (ec) return copy_failed("解析新案子目录 " + dest.string() + " 失败：" + ec.message());
    // Compares the resolved paths, after the folder exists, so a link higher up cannot lead the
    // copies out of the target.
    if (!case_domain::path_is_within(canonical_dest, canonical_target))
        return copy_failed("新案子目录 " + dest.string() + " 的真实位置逃逸出目标文件夹，已拒绝写入");

    const std::string name(file_name);
    const auto dot = name.rfind('.');
    // Splits at the last dot, and only if text stands on both sides: "合同.pdf" gives "合同" and
    // "pdf", "a.tar.gz" gives "a.tar" and "gz", while ".gitignore" and "合同." have no extension and
    // are kept whole as the stem.
    const bool has_ext = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot + 1) : std::string();
    const std::string base = export_names::safe_export_file_name(stem.empty() ? name : stem);
    // Two attachments may share a name: the first becomes "合同.pdf", the second "合同 (2).pdf". The
    // number goes before the extension so the file type stays recognisable.
    for (int n = 1;; ++n) {
        std::string candidate = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        if (has_ext) candidate += "." + ext;
        const fs::path path = canonical_dest / candidate;
        // Only the stem went through safe_export_file_name, so the extension can still hold a
        // slash. "a.b/c" splits into "a" and "b/c", and its parent would even lie within the
        // target; the search for '/' is what refuses it.
        if (!case_domain::path_is_within(path.parent_path(), canonical_target) || candidate.find('/') != std::string::npos)
            return copy_failed("目标文件名 " + candidate + " 逃逸出目标文件夹，已拒绝");
        // O_EXCL joins the test for a free name with the creation, so an existing file is not
        // overwritten even if it appears at this very moment; EEXIST just moves on to the next
        // number.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return copy_failed("创建 " + path.string() + " 失败：" + os_error(errno));
        }
        // Noted before the first byte is written, so that a half-written file is removed as well.
        created.push_back(path);
        std::size_t done = 0;
        // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
        while (done < size) {
            const ssize_t w = ::write(fd, content.get() + done, size - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::close(fd);
                return copy_failed("写入 " + path.string() + " 失败：" + os_error(err));
            }
            done += static_cast<std::size_t>(w);
        }
        // Some file systems report a failed write only at close, so the copy counts as done only
        // after this succeeds.
        if (::close(fd) != 0) return copy_failed("写入 " + path.string() + " 失败：" + os_error(errno));
        return path;
    }
}

// Goes backwards because the folder was noted before its files and rmdir removes only an empty
// one. If something else has been put into the folder meanwhile, the folder stays. Paths already
// gone are skipped and failed removals are ignored, so the error that led here remains the one
// reported.
void remove_created_paths(const std::vector<fs::path>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) ::rmdir(it->c_str());
        else ::unlink(it->c_str());
    }
}

namespace {

// Does the conversion in an order that puts the cheap refusals first, then the copies, then the
// transaction. The connections for the early reads live in blocks of their own, so none of them is
// held while files are copied.
std::expected<Json, ConsultationError> convert(db::Pool& pool, std::string_view space, std::string_view principal,
                                               const ConvertConsultationToCaseInput& in, const ConversionHooks& hooks) {
    if (!live_assist::is_uuid_text(in.consultation_id)) return consultation_failure(Kind::InvalidInput);
    // The cleaned title names the new case and its workspace and is returned in the answer.
    const std::string title = QM_TRY(clean_consultation_text(in.title));
    auto classification = case_domain::parse_case_classification(core::trim_unicode_whitespace(in.primary_classification));
    if (!classification) return consultation_failure(Kind::InvalidClassification);
    const auto detail = QM_TRY(load_consultation_detail(pool, space, in.consultation_id));
    // An archived consultation is answered like a missing one.
    if (detail.summary.archived_at) return consultation_failure(Kind::NotFound);
    std::vector<Attachment> attachments;
    std::vector<Minutes> minutes;
    {
        auto conn = pool.acquire();
        if (!conn) return persistence_at("engagement", conn.error().text());
        db::Connection& c = conn->get();
        {
            // No row stands for an engagement time that is not set, and also for a missing
            // profile; both stop the conversion here, before any file is touched.
            auto st = c.query("SELECT engagement_confirmed_at FROM consultation_profile WHERE case_id = ?1 AND "
                              "engagement_confirmed_at IS NOT NULL",
                              in.consultation_id);
            if (!st) return consultation_failure(Kind::PersistenceFailed);
            auto row = st->step();
            if (!row) return consultation_failure(Kind::PersistenceFailed);
            if (!*row) return consultation_failure(Kind::EngagementNotConfirmed);
        }
    }
    // The resolved path and file identity serve twice, for the conflict scan below and for the
    // material root. As this comes before the check for an earlier conversion, a repeated call
    // also needs a folder that can be resolved.
    auto identity = materials::file_identity_and_path(fs::path(in.target_material_root));
    if (!identity) return consultation_failure(Kind::InvalidTargetRoot, identity.error().text());
    {
        auto conn = pool.acquire();
        if (!conn) return persistence_at("attachments", conn.error().text());
        db::Connection& c = conn->get();
        // Removed attachments are left out. The id as second sort key fixes the order of equal
        // times, and with it which of two files of the same name gets the " (2)".
        auto st = c.query("SELECT filename, canonical_path FROM workspace_attachments WHERE data_space_id = ?1 AND "
                          "workspace_id = ?2 AND removed_at IS NULL ORDER BY created_at, id",
                          space, detail.summary.workspace_id);
        if (!st) return persistence_at("attachments", st.error().text());
        while (true) {
            auto row = st->step();
            if (!row) return persistence_at("attachments", row.error().text());
            if (!*row) break;
            auto f = st->get<std::string>(0);
            auto p = st->get<std::string>(1);
            if (!f || !p) return persistence_at("attachments", "unreadable row");
            attachments.push_back({*f, *p});
        }
        // Joins each round to the document named as its summary. Rounds without one, archived
        // documents and empty bodies fall out of the result, so a consultation without minutes
        // gives an empty list and still converts.
        auto ms = c.query("SELECT document.id, document.title, document.current_body AS body, session.round_seq FROM "
                          "workbench_documents AS document JOIN consultation_sessions AS session ON "
                          "session.summary_artifact_id = document.id AND session.case_id = ?1 AND "
                          "session.data_space_id = ?2 WHERE document.data_space_id = ?3 AND document.workspace_id = ?4 "
                          "AND document.archived_at IS NULL AND document.current_body != '' ORDER BY session.round_seq",
                          in.consultation_id, space, space, detail.summary.workspace_id);
        if (!ms) return persistence_at("minutes", ms.error().text());
        while (true) {
            auto row = ms->step();
            if (!row) return persistence_at("minutes", row.error().text());
            if (!*row) break;
            auto t = ms->get<std::string>(1);
            auto b = ms->get<std::string>(2);
            auto r = ms->get<std::int64_t>(3);
            if (!t || !b || !r) return persistence_at("minutes", "unreadable row");
            minutes.push_back({*t, *b, *r});
        }
    }
    if (!core::is_uuid(space) || !core::is_uuid(principal)) return persistence_at("ids", "not a UUID");
    const std::string case_id = core::new_uuid_v4();
    {
        auto conn = pool.acquire();
        if (!conn) return persistence_at("find_converted_case", conn.error().text());
        // Has to come before the test for an empty folder: after a first conversion the folder
        // holds the copied attachments, and a repeat with the same folder would get TargetNotEmpty
        // instead of the existing case.
        if (auto done = QM_TRY(find_converted_case(conn->get(), space, in.consultation_id))) return already(*done);
    }
    QM_TRY(ensure_target_folder_empty(fs::path(in.target_material_root)));
    {
        auto conn = pool.acquire();
        if (!conn) return persistence_at("roots", conn.error().text());
        // Collects the roots that block the folder: those of a case series, those of live cases,
        // and those for which the join finds no case row. A root whose case is archived does not
        // block. There is no filter on the data space, so roots of other spaces count too.
        auto st = conn->get().query(
            "SELECT root.canonical_path, root.file_identity FROM material_roots AS root LEFT JOIN case_files AS "
            "case_file ON root.owner_kind = 'case' AND case_file.id = root.owner_id AND case_file.data_space_id = "
            "root.data_space_id WHERE root.owner_kind = 'case_series' OR case_file.id IS NULL OR "
            "case_file.archived_at IS NULL");
        if (!st) return persistence_at("roots", st.error().text());
        while (true) {
            auto row = st->step();
            if (!row) return persistence_at("roots", row.error().text());
            if (!*row) break;
            const std::string other = st->column_text(0), other_identity = st->column_text(1);
            // The identity catches the same folder reached by a different path, the path
            // comparison one that overlaps an existing root without being the same folder.
            if (other_identity == identity->resolved.file_identity ||
                case_domain::paths_overlap(fs::path(other), identity->resolved.canonical_path))
                return consultation_failure(Kind::InvalidTargetRoot, "与既有案件材料根冲突：" + other);
        }
    }
    // Goes through all sources before the first copy, so a missing third attachment is reported
    // while the target is still untouched. Opening and closing each file tests the read
    // permission, which lstat does not show.
    for (const auto& a : attachments) {
        struct stat st {};
        const std::string head = "接谈附件「" + a.filename + "」的源文件";
        if (::lstat(a.canonical_path.c_str(), &st) != 0)
            return copy_failed(head + "不存在或无法读取（" + a.canonical_path + "）：" + os_error(errno));
        if (!S_ISREG(st.st_mode)) return copy_failed(head + "不是普通文件（可能是符号链接或目录）：" + a.canonical_path);
        const int fd = ::open(a.canonical_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return copy_failed(head + "无法打开读取（" + a.canonical_path + "）：" + os_error(errno));
        ::close(fd);
    }
    // Shared by all copies, so one list covers the subfolder and each file in it.
    std::vector<fs::path> created;
    for (const auto& a : attachments) {
        auto copied = copy_attachment_into_case_folder(fs::path(in.target_material_root), fs::path(a.canonical_path),
                                                       a.filename, created);
        if (!copied) {
            // One failed copy takes back the earlier ones too; the new folder is not left with a
            // part of the attachments.
            remove_created_paths(created);
            return std::unexpected(copied.error());
        }
    }
    // Stands in the gap between the copies and the write lock, where another call can still
    // convert the same consultation; a hook can act at just this point.
    if (hooks.after_copies) hooks.after_copies();
    // Holds all database writes of the conversion. An early return leaves without a commit, and
    // the cleanup after the call then removes the copied files.
    auto in_txn = [&]() -> std::expected<Json, ConsultationError> {
        // An immediate transaction takes the write lock at its start, so what the checks below
        // read cannot be changed by another writer before the commit.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return persistence_at("begin", txn.error().text());
        db::Connection& c = txn->conn();
        // Another call may have converted the consultation since the first look. The copies made
        // here then belong to no case; they are removed on the spot because this is returned as a
        // success, and the cleanup after the lambda runs only on errors.
        if (auto done = QM_TRY(find_converted_case(c, space, in.consultation_id))) {
            if (!txn->commit()) return persistence_at("commit", "commit failed");
            remove_created_paths(created);
            return already(*done);
        }
        {
            // Repeats under the lock that the consultation exists and is not archived, as either
            // may have changed while the files were copied.
            auto st = c.query("SELECT matter_kind, archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND "
                              "scenario = 'consultation' AND primary_classification IS NULL",
                              in.consultation_id, space);
            if (!st) return persistence_at("consultation_row", st.error().text());
            auto row = st->step();
            if (!row) return persistence_at("consultation_row", row.error().text());
            if (!*row || st->column_text(0) != "consultation" || !st->column_is_null(1))
                return consultation_failure(Kind::NotFound);
        }
        // Goes first because the workspace and the material root below refer to this case by its
        // id.
        auto made = case_domain::create_case_file(c, case_id, space, principal, title, *classification);
        if (!made) return persistence_at("create_case_file", made.error().text());
        auto workspace = workbench::create_workbench_workspace(c, title, space, principal,
                                                               workbench::WorkspaceScope::for_case(case_id));
        if (!workspace) return persistence_at("create_workbench_workspace", workspace.error().text());
        case_domain::MaterialRootCandidate candidate{fs::path(in.target_material_root),
                                                     identity->resolved.canonical_path,
                                                     identity->resolved.file_identity};
        auto root = case_domain::reserve_material_root(c, case_id, core::new_uuid_v4(), candidate);
        if (!root) {
            // The reservation can still find a conflict that the earlier scan did not; it gets the
            // same wording as there. Any other refusal is also reported as a problem of the target
            // folder.
            if (root.error().kind == case_domain::MaterialRootError::Kind::Conflict)
                return consultation_failure(Kind::InvalidTargetRoot, "与既有案件材料根冲突：" + root.error().detail);
            return consultation_failure(Kind::InvalidTargetRoot, root.error().text());
        }
        // Puts each round's minutes into a new document of the new workspace and leaves the
        // original where it is. Minutes titled "纪要" from round 2 become "纪要（来自接谈第 2 轮）".
        for (const auto& m : minutes) {
            const std::string doc_id = core::new_uuid_v4();
            workbench::CreateWorkbenchDocumentInput doc{std::string(space), workspace->id,
                                                        m.title + "（来自接谈第 " + std::to_string(m.round) + " 轮）",
                                                        std::string(principal)};
            auto d = workbench::create_workbench_document_with_id(c, doc_id, doc);
            if (!d) return persistence_at("create_workbench_document", d.error().text());
            workbench::SaveWorkbenchDocumentVersionInput v;
            v.data_space_id = space;
            v.document_id = doc_id;
            // The document was created a few lines above in this same transaction, so it is still
            // at its first revision when the body is saved.
            v.expected_revision = 1;
            v.body = m.body;
            v.author_principal_id = principal;
            auto saved = workbench::save_workbench_document_version(c, v);
            if (!saved) return persistence_at("save_workbench_document_version", saved.error().text());
        }
        const std::string now = core::now_rfc3339();
        // Sets the link only where there is none or where the linked case no longer exists, the
        // same rule find_converted_case follows. A link to an existing case is not overwritten.
        auto marked = c.execute("UPDATE consultation_profile SET converted_case_id = ?1, converted_at = ?2, updated_at "
                                "= ?2 WHERE data_space_id = ?3 AND case_id = ?4 AND (converted_case_id IS NULL OR NOT "
                                "EXISTS (SELECT 1 FROM case_files WHERE id = consultation_profile.converted_case_id AND "
                                "data_space_id = consultation_profile.data_space_id))",
                                case_id, now, space, in.consultation_id);
        if (!marked) return persistence_at("mark", marked.error().text());
        // No changed row means the profile is missing or already linked to an existing case;
        // leaving here drops the case, workspace and documents written above.
        if (*marked != 1) return consultation_failure(Kind::StaleRevision);
        // A hook that returns false is handled like a database failure at the last moment: nothing
        // is committed and the copies are removed.
        if (hooks.before_commit && !hooks.before_commit()) return persistence_at("before_commit", "injected failure");
        if (auto done = txn->commit(); !done) return persistence_at("commit", done.error().text());
        return Json{{"status", "created"}, {"case_id", case_id}, {"case_title", title}};
    };
    auto result = in_txn();
    // The one cleanup for all failures of the transaction, a failed commit included, so a new
    // early return in the lambda needs none of its own.
    if (!result) remove_created_paths(created);
    return result;
}

}  // namespace

// Wraps convert so that each failure, whichever exit it took, leaves one log line with its code
// and message. An already converted consultation is not a failure and is not logged here.
std::expected<Json, ConsultationError> convert_consultation_to_case(db::Pool& pool, std::string_view space,
                                                                    std::string_view principal,
                                                                    const ConvertConsultationToCaseInput& input,
                                                                    const ConversionHooks& hooks) {
    auto result = convert(pool, space, principal, input, hooks);
    if (!result)
        base::append_diagnostic_log_line("[consultation-convert] 转案件失败 code=" + std::string(result.error().code()) +
                                         " detail=" + result.error().message());
    return result;
}

}  // namespace qm::consultation
