/*
 * Turns a list of picked paths into attachment rows of one workspace. The picks are first expanded
 * into a sorted list of candidate files without repeated paths, plus a list of skipped entries
 * with reasons. Each candidate is then checked, hashed and probed for text, and the rows that
 * result wait in batches that are written together. Derived text reaches the disk before its row,
 * so a failed write has to remove those files again. Folder placement, progress events and
 * recognition workers come last, because they work on rows already committed.
 */
#include "workspace_attachments/intake.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/error.h"
#include "core/ids.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/database.h"
#include "materials/material_classification.h"
#include "materials/material_walk.h"
#include "workbench/folder_tree.h"
#include "workbench/folders.h"
#include "workspace_attachments/derived_text.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

// Counted in decoded characters, not bytes, so the stored message can take more than 2048 bytes.
constexpr std::size_t kMaxLastErrorChars = 2048;
constexpr std::string_view kTooShortText = "内容过短已跳过（不足 10 个字）";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Cuts after at most limit characters and never inside one. With limit 2, "内容过短" moves pos from 0
// to 3 to 6, and the 12 bytes become 6. Each step is at least one byte, so the loop ends even if a
// decode reports length 0.
std::string first_chars(std::string text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < limit; ++count)
        pos += std::max<std::size_t>(core::decode_utf8_at(text, pos).length, 1);
    if (pos < text.size()) text.resize(pos);
    return text;
}

// The walk of one picked folder, as the material observer walks a case
// folder: the files it keeps become candidates, the entries it leaves out
// skipped paths with their reason codes, its errors skipped paths named by
// the folder.
void observe_material_folder(const fs::path& root, ExpandedSelection& out) {
    const materials::MaterialFolderWalk walk = materials::walk_material_folder(root, materials::MaterialWalkOptions{});
    for (const auto& excluded : walk.pre_excluded)
        out.skipped.push_back({excluded.key, skip_reason_text(excluded.reason_code)});
    for (const auto& file : walk.files) {
        // Left out by a rule: reported above, by itself or with its folder.
        if (file.exclusion_reason) continue;
        const std::string& label = file.native_path.display_relative_path;
        // Tested before the skip reason, so a file whose metadata could not be read is reported as
        // source_read_failed whatever other reason it carries.
        if (file.metadata_failed) {
            out.skipped.push_back({label, "source_read_failed"});
            continue;
        }
        const std::string skip = file.skip_reason.value_or("");
        // Audio and files of no known kind are kept: the probe gives their rows.
        if (!skip.empty() && skip != "audio_transcription_pending" && skip != "unsupported_material_format") {
            out.skipped.push_back({label, skip});
            continue;
        }
        // The path is built from the native bytes so that the file can be opened again under its
        // exact name; the display form serves only as label. The flag is true for files found
        // through a folder and false for files picked directly.
        out.candidates.push_back({root / fs::path(file.native_path.native_bytes), true, label});
    }
    for (const auto& issue : walk.issues) out.skipped.push_back({attachment_label_of(root), issue});
}

// Looks only at rows with no removed_at, so a removed attachment can be added again, and the same
// file may be attached in another workspace. Rows still waiting in a batch are not seen here; the
// caller relies on the candidate paths being unique.
std::expected<bool, std::string> active_duplicate(db::Pool& pool, std::string_view data_space_id,
                                                  std::string_view workspace_id, std::string_view canonical_path) {
    constexpr std::string_view prefix = "检查重复附件失败:";
    auto conn = pool.acquire();
    if (!conn) return refuse(std::string(prefix) + conn.error().text());
    auto st = (*conn)->query("SELECT EXISTS (SELECT 1 FROM workspace_attachments WHERE data_space_id = ?1 AND "
                             "workspace_id = ?2 AND canonical_path = ?3 AND removed_at IS NULL)",
                             data_space_id, workspace_id, canonical_path);
    if (!st) return refuse(std::string(prefix) + st.error().text());
    auto row = st->step();
    if (!row) return refuse(std::string(prefix) + row.error().text());
    return *row && st->column_int64(0) != 0;
}

// The text part of a row. derived is set only when the status is "ready". last_error is not always
// an error: it also carries the queued and suspect notes, each opened by its marker.
struct RowText {
    std::string extraction_status;
    std::optional<std::string> last_error;
    std::optional<DerivedText> derived;
};

// The row's text state from the native-text probe; none when the file is
// too short to be kept at all.
std::optional<RowText> text_state_of(const AttachmentIntake& intake, const AttachmentCandidate& candidate,
                                     std::string_view file_name, std::string_view workspace_id,
                                     std::string_view attachment_id) {
    using Kind = materials::DirectExtractionOutcome::Kind;
    // A suspect text layer is kept and marked for the lawyer, not sent to
    // recognition at once.
    const materials::DirectExtractionOutcome probe = intake.extraction->read_material_text_with_options(
        candidate.path, file_name, materials::pack_extraction_options({false, false, 0}));
    RowText row;
    switch (probe.kind) {
        case Kind::TooShort: return std::nullopt;
        case Kind::Error:
            row.extraction_status = "failed";
            row.last_error = "读取“" + candidate.label + "”失败:" + probe.text;
            return row;
        // The stored status is "needs_ocr", not "queued". The marker in front of the message goes
        // to attachment_display_status together with the status, and the display status is what
        // decides later whether a worker is started.
        case Kind::NeedsRecognition:
            row.extraction_status = "needs_ocr";
            row.last_error = std::string(kQueuedMarker) + probe.text;
            return row;
        case Kind::Skipped:
            row.extraction_status = "unsupported";
            row.last_error = probe.text;
            return row;
        case Kind::DirectText: break;
    }
    // The lock is handed to the write as well and is held until this function returns.
    const AttachmentTextLock lock = lock_attachment_derived_text(attachment_id);
    auto written = write_attachment_derived_text(*intake.paths, workspace_id, attachment_id, probe.text, lock);
    // A failed write does not drop the file: the row is still added, as "failed" with the write's
    // message and without a derived text.
    if (!written) {
        row.extraction_status = "failed";
        row.last_error = written.error();
        return row;
    }
    row.extraction_status = "ready";
    row.derived = std::move(*written);
    if (probe.quality_state == "suspect") row.last_error = std::string(kSuspectMarker) + "文字层质量可疑，建议重新识别";
    return row;
}

}  // namespace

// The file name is empty for "/" or for a path ending in a slash, and then the whole path is the
// label. Invalid bytes are replaced, so a label can be shown even for a name that is refused
// later.
std::string attachment_label_of(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty()) return core::to_valid_utf8_lossy(path.native());
    return core::to_valid_utf8_lossy(name);
}

// Only the too-short code has a sentence of its own; other codes pass through unchanged.
std::string skip_reason_text(std::string_view reason_code) {
    if (reason_code == "direct_text_too_short") return std::string(kTooShortText);
    return std::string(reason_code);
}

ExpandedSelection expand_attachment_selection(const std::vector<std::string>& paths_to_add) {
    ExpandedSelection out;
    for (const std::string& raw : paths_to_add) {
        const fs::path given(raw);
        // Resolving links and ".." gives one spelling per file, which both the removal of repeats
        // below and the duplicate check against stored rows compare. With a null buffer realpath
        // allocates the result, so it must be freed.
        char* resolved = ::realpath(given.c_str(), nullptr);
        if (resolved == nullptr) {
            // errno is saved first, because building the label may call functions that overwrite
            // it.
            const int err = errno;
            out.skipped.push_back({attachment_label_of(given), "无法解析材料路径:" + core::IoError::from_errno(err).text()});
            continue;
        }
        const fs::path canonical(resolved);
        std::free(resolved);
        // Dropped without a skipped entry, unlike the other refusals here.
        if (materials::has_system_metadata_segment(canonical.native())) continue;
        struct stat st {};
        if (::stat(canonical.c_str(), &st) != 0) {
            const int err = errno;
            out.skipped.push_back({attachment_label_of(given), "无法解析材料路径:" + core::IoError::from_errno(err).text()});
            continue;
        }
        if (S_ISREG(st.st_mode))
            out.candidates.push_back({canonical, false, attachment_label_of(canonical)});
        else if (S_ISDIR(st.st_mode))
            observe_material_folder(canonical, out);
        else
            out.skipped.push_back({attachment_label_of(canonical), "所选路径不是文件或文件夹"});
    }
    // Sorting brings equal paths together, as std::unique removes only neighbours. Being stable,
    // it keeps the pick order among them: if /a/x.pdf is picked before its folder /a, the entry
    // with the plain file name survives; picked the other way round, the folder walk's label does.
    std::stable_sort(out.candidates.begin(), out.candidates.end(),
                     [](const AttachmentCandidate& a, const AttachmentCandidate& b) { return a.path < b.path; });
    out.candidates.erase(std::unique(out.candidates.begin(), out.candidates.end(),
                                     [](const AttachmentCandidate& a, const AttachmentCandidate& b) {
                                         return a.path == b.path;
                                     }),
                         out.candidates.end());
    return out;
}

std::expected<AddAttachmentsResult, std::string> add_workspace_attachments(
    const AttachmentIntake& intake, std::string_view data_space_id, std::string_view workspace_id,
    const std::vector<std::string>& paths_to_add, const std::optional<std::string>& folder_id) {
    db::Pool& pool = *intake.pool;
    // No path is looked at before the workspace is known to take attachments.
    QM_TRY(verify_user_attachment_workspace(pool, workspace_id, data_space_id));
    ExpandedSelection selection = expand_attachment_selection(paths_to_add);
    AddAttachmentsResult result;
    result.skipped = std::move(selection.skipped);
    // Kept apart from result.skipped and appended at the end, so the entries skipped during
    // expansion are listed first.
    std::vector<SkippedAttachment> skipped_files;
    auto skip = [&](const AttachmentCandidate& c, std::string reason) { skipped_files.push_back({c.label, std::move(reason)}); };

    // Rows wait in small batches, each written in one transaction: one
    // commit per file would flush the database to disk thousands of times.
    // A row's derived text is on disk before its row is committed.
    struct PendingRow {
        // Points into selection.candidates, so that vector must not change while rows are waiting.
        const AttachmentCandidate* candidate;
        std::string id, file_name;
        materials::StableFileHash hashed;
        RowText text;
        std::optional<std::string> ref, sha;
        std::string now;
    };
    std::vector<PendingRow> pending;
    // Removes the derived texts from index from onwards but empties the whole batch. Rows before
    // from must therefore be committed and already copied into the result. Errors of the removal
    // are ignored.
    auto drop_derived = [&](std::size_t from) {
        std::error_code ignored;
        for (std::size_t i = from; i < pending.size(); ++i)
            if (pending[i].ref) fs::remove(derived_text_file(*intake.paths, *pending[i].ref), ignored);
        pending.clear();
    };
    // Writes the waiting rows. On a failure the rows before the failing one
    // stay, and the derived texts of the rows not written are removed.
    auto flush = [&]() -> std::expected<void, std::string> {
        if (pending.empty()) return {};
        constexpr std::string_view prefix = "保存工作区附件失败:";
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) {
            drop_derived(0);
            return refuse(std::string(prefix) + txn.error().text());
        }
        // Counts the rows inserted so far and, after a failure, is the index of the failing row.
        // With five rows waiting and the third refused, written is 2: rows 0 and 1 are committed,
        // the texts of rows 2 to 4 are removed, and the insert error is returned.
        std::size_t written = 0;
        std::optional<std::string> failure;
        for (; written < pending.size(); ++written) {
            const PendingRow& row = pending[written];
            auto inserted = txn->conn().execute(
                "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, "
                "source_path, canonical_path, file_identity, source_sha256, byte_size, modified_at, access_state, "
                "extraction_status, derived_text_ref, derived_text_sha256, last_error, created_at, updated_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, 'accessible', ?11, ?12, ?13, ?14, ?15, ?15)",
                row.id, data_space_id, workspace_id, row.file_name, row.candidate->label, row.candidate->path.native(),
                row.hashed.file_identity, row.hashed.source_sha256, static_cast<int64_t>(row.hashed.byte_size),
                row.hashed.modified_at, row.text.extraction_status, row.ref, row.sha, row.text.last_error, row.now);
            if (!inserted) {
                failure = std::string(prefix) + inserted.error().text();
                break;
            }
        }
        // Reached after a failed insert too, to keep the rows before it. If the commit fails no
        // row was stored, so all derived texts go; an earlier insert error is reported in
        // preference to the commit error.
        if (auto committed = txn->commit(); !committed) {
            drop_derived(0);
            return refuse(failure.value_or(std::string(prefix) + committed.error().text()));
        }
        // Filled only after the commit, so the result does not name a row that was not stored.
        for (std::size_t i = 0; i < written; ++i) {
            const PendingRow& row = pending[i];
            result.added.push_back(AddedAttachment{
                row.id, row.file_name, row.candidate->label, "accessible", row.ref.has_value(),
                attachment_display_status(row.text.extraction_status, row.text.last_error),
                attachment_public_error(row.text.extraction_status, false, row.text.last_error)});
        }
        if (failure) {
            drop_derived(written);
            return refuse(std::move(*failure));
        }
        pending.clear();
        return {};
    };
    constexpr std::size_t kRowsPerCommit = 64;

    for (const AttachmentCandidate& candidate : selection.candidates) {
        const std::string file_name = candidate.path.filename().native();
        if (file_name.empty() || !core::is_valid_utf8(file_name) || core::is_blank(file_name)) {
            skip(candidate, "材料文件名不是有效 UTF-8");
            continue;
        }
        const std::string& path_text = candidate.path.native();
        // Checked besides the file name, since a parent folder can have invalid bytes while the
        // name itself is valid.
        if (!core::is_valid_utf8(path_text)) {
            skip(candidate, "材料路径不是有效 UTF-8");
            continue;
        }
        auto duplicate = active_duplicate(pool, data_space_id, workspace_id, path_text);
        if (!duplicate) {
            // Rows already waiting are written before the error ends the call; otherwise their
            // derived texts would stay on disk without rows. If this write fails, its error is
            // returned instead.
            QM_TRY(flush());
            return refuse(std::move(duplicate.error()));
        }
        if (*duplicate) {
            skip(candidate, "该材料已经在当前工作区");
            continue;
        }
        // The hashing opens without blocking and only ever reads a regular
        // file: a named pipe or a device node under the name is refused.
        auto hashed = materials::hash_file_stable(candidate.path, 2, intake.hash_probe);
        if (!hashed) {
            skip(candidate, std::string(materials::source_file_error_message(hashed.error().kind)));
            continue;
        }
        // The size is stored as a signed 64-bit number, and a larger value would turn negative in
        // the cast. This ends the whole call, not just this file.
        if (hashed->byte_size > static_cast<uint64_t>(INT64_MAX)) {
            QM_TRY(flush());
            return refuse("附件过大");
        }
        // Made before the text is read, because the derived text is written under this id.
        const std::string id = core::new_uuid_v4();
        std::optional<RowText> text = text_state_of(intake, candidate, file_name, workspace_id, id);
        // A too-short file leaves the probe before anything is written, so there is no derived
        // text to remove.
        if (!text) {
            skip(candidate, std::string(kTooShortText));
            continue;
        }
        // The cut comes after the marker was put in front, so it takes from the end of the message
        // and the marker counts towards the limit.
        if (text->last_error) text->last_error = first_chars(std::move(*text->last_error), kMaxLastErrorChars);
        PendingRow row{&candidate, id, file_name, std::move(*hashed), std::move(*text), std::nullopt, std::nullopt,
                       core::now_rfc3339()};
        if (row.text.derived) row.ref = row.text.derived->derived_text_ref, row.sha = row.text.derived->derived_text_sha256;
        pending.push_back(std::move(row));
        // With 150 rows, batches are written at 64 and 128, and the call after the loop writes the
        // last 22.
        if (pending.size() >= kRowsPerCommit) QM_TRY(flush());
    }
    QM_TRY(flush());

    if (folder_id) {
        // This transaction only checks that the workspace and the target folder exist. It is ended
        // before the folders are made, since that step takes the pool and not this connection.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return refuse("验证文件夹目标事务失败:" + txn.error().text());
        QM_TRY(workbench::read_workspace_scope(txn->conn(), data_space_id, workspace_id));
        QM_TRY(workbench::require_optional_folder(txn->conn(), data_space_id, workspace_id, folder_id));
        if (auto committed = txn->commit(); !committed)
            return refuse("提交文件夹目标验证失败:" + committed.error().text());
        for (const AddedAttachment& added : result.added)
            QM_TRY(workbench::materialize_import_folders(pool, folder_id, data_space_id, workspace_id, added.id,
                                                         added.display_name));
    }

    commands::EventHub& hub = intake.events ? *intake.events : commands::event_hub();
    for (const AddedAttachment& added : result.added) {
        // The event goes out before the worker is started, so "queued" is announced first. It is
        // sent even when no worker is set.
        if (added.extraction_status != "queued") continue;
        emit_attachment_progress(hub, workspace_id, added.id, "queued", std::nullopt);
        if (intake.worker)
            intake.worker->spawn_attachment_text_worker(
                AttachmentWorkerRequest{std::string(workspace_id), std::string(data_space_id), added.id, false, {}});
    }
    for (auto& s : skipped_files) result.skipped.push_back(std::move(s));
    return result;
}

}  // namespace qm::workspace_attachments
