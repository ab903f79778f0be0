#include "workspace/workspace_attachments/intake.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/material_classification.h"
#include "case/materials/material_walk.h"
#include "workspace/workbench/folder_tree.h"
#include "workspace/workbench/folders.h"
#include "workspace/workspace_attachments/derived_text.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLastErrorChars = 2048;
constexpr std::string_view kTooShortText = "内容过短已跳过（不足 10 个字）";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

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
        out.candidates.push_back({root / fs::path(file.native_path.native_bytes), true, label});
    }
    for (const auto& issue : walk.issues) out.skipped.push_back({attachment_label_of(root), issue});
}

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
    const AttachmentTextLock lock = lock_attachment_derived_text(attachment_id);
    auto written = write_attachment_derived_text(*intake.paths, workspace_id, attachment_id, probe.text, lock);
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

// What the file work of one candidate found: a skipped entry's reason, the
// text that ends the intake here (a failed duplicate query, a size the
// database cannot hold), or a row to insert.
struct FileOutcome {
    std::optional<std::string> skip;
    std::optional<std::string> failure;
    std::string id;
    materials::StableFileHash hashed;
    RowText text;
};

// The duplicate check, hashing, the native-text probe and the derived text
// of one candidate.
FileOutcome work_on_file(const AttachmentIntake& intake, const AttachmentCandidate& candidate,
                         std::string_view file_name, std::string_view data_space_id, std::string_view workspace_id) {
    FileOutcome out;
    auto duplicate = active_duplicate(*intake.pool, data_space_id, workspace_id, candidate.path.native());
    if (!duplicate) {
        out.failure = std::move(duplicate.error());
        return out;
    }
    if (*duplicate) {
        out.skip = "该材料已经在当前工作区";
        return out;
    }
    // The hashing opens without blocking and only ever reads a regular
    // file: a named pipe or a device node under the name is refused.
    auto hashed = materials::hash_file_stable(candidate.path, 2, intake.hash_probe);
    if (!hashed) {
        out.skip = std::string(materials::source_file_error_message(hashed.error().kind));
        return out;
    }
    if (hashed->byte_size > static_cast<uint64_t>(INT64_MAX)) {
        out.failure = "附件过大";
        return out;
    }
    out.id = core::new_uuid_v4();
    std::optional<RowText> text = text_state_of(intake, candidate, file_name, workspace_id, out.id);
    if (!text) {
        out.skip = std::string(kTooShortText);
        return out;
    }
    if (text->last_error) text->last_error = first_chars(std::move(*text->last_error), kMaxLastErrorChars);
    out.hashed = std::move(*hashed);
    out.text = std::move(*text);
    return out;
}

// Runs the file work of the candidates on a few threads of its own, the
// files being independent of one another, and hands the outcomes over in
// the candidates' order. The threads work at most a few files ahead of the
// one taken last, so an intake that ends early (or is killed) leaves little
// worked for nothing. Without threads (a test's hash probe, which sees the
// reads one after another) each file is worked when it is taken. Stopping
// the crew lets no thread start another file and waits for those in hand.
class FileCrew {
public:
    using Work = std::function<FileOutcome(std::size_t)>;

    FileCrew(std::size_t files, std::size_t threads, Work work)
        : work_(std::move(work)), ahead_(2 * threads), outcomes_(files), failures_(files), done_(files, false) {
        threads = std::min(threads, files);
        for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
    }
    ~FileCrew() { stop(); }
    FileCrew(const FileCrew&) = delete;
    FileCrew& operator=(const FileCrew&) = delete;

    // The outcome of file `index`, once it is worked; each is taken once,
    // in order.
    FileOutcome take(std::size_t index) {
        if (threads_.empty()) return work_(index);
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_[index]; });
        taken_ = index + 1;
        cv_.notify_all();
        // What a file's work threw is thrown here, as it would have been
        // without the crew.
        if (failures_[index]) std::rethrow_exception(failures_[index]);
        return std::move(outcomes_[index]);
    }

    // Stops the crew and gives the outcomes of the files from `from` on
    // that were worked and not taken.
    std::vector<FileOutcome> stop_and_collect(std::size_t from) {
        stop();
        std::vector<FileOutcome> left;
        for (std::size_t i = from; i < outcomes_.size(); ++i)
            if (done_[i] && !failures_[i]) left.push_back(std::move(outcomes_[i]));
        return left;
    }

private:
    void run() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mu_);
                if (next_ >= outcomes_.size() || stopping_) return;
                index = next_++;
                cv_.wait(lock, [&] { return stopping_ || index < taken_ + ahead_; });
                if (stopping_) return;
            }
            FileOutcome outcome;
            std::exception_ptr failure;
            try {
                outcome = work_(index);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(mu_);
            outcomes_[index] = std::move(outcome);
            failures_[index] = std::move(failure);
            done_[index] = true;
            cv_.notify_all();
        }
    }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    Work work_;
    std::size_t ahead_;
    std::vector<FileOutcome> outcomes_;
    std::vector<std::exception_ptr> failures_;
    std::vector<bool> done_;
    std::size_t next_ = 0, taken_ = 0;
    bool stopping_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
};

// A few threads: the probe of one file is mostly computation, and a
// picked folder may hold thousands.
std::size_t crew_size(const AttachmentIntake& intake) {
    if (intake.hash_probe) return 0;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

std::string attachment_label_of(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty()) return core::to_valid_utf8_lossy(path.native());
    return core::to_valid_utf8_lossy(name);
}

std::string skip_reason_text(std::string_view reason_code) {
    if (reason_code == "direct_text_too_short") return std::string(kTooShortText);
    return std::string(reason_code);
}

ExpandedSelection expand_attachment_selection(const std::vector<std::string>& paths_to_add) {
    ExpandedSelection out;
    for (const std::string& raw : paths_to_add) {
        const fs::path given(raw);
        char* resolved = ::realpath(given.c_str(), nullptr);
        if (resolved == nullptr) {
            const int err = errno;
            out.skipped.push_back({attachment_label_of(given), "无法解析材料路径:" + core::IoError::from_errno(err).text()});
            continue;
        }
        const fs::path canonical(resolved);
        std::free(resolved);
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
    std::vector<SkippedAttachment> skipped_files;
    auto skip = [&](const AttachmentCandidate& c, std::string reason) { skipped_files.push_back({c.label, std::move(reason)}); };

    // The checks of the names, which read nothing.
    struct Checked {
        const AttachmentCandidate* candidate;
        std::string file_name;
        std::optional<std::string> skip;
    };
    std::vector<Checked> checked;
    for (const AttachmentCandidate& candidate : selection.candidates) {
        Checked c{&candidate, candidate.path.filename().native(), std::nullopt};
        if (c.file_name.empty() || !core::is_valid_utf8(c.file_name) || core::is_blank(c.file_name))
            c.skip = "材料文件名不是有效 UTF-8";
        else if (!core::is_valid_utf8(candidate.path.native()))
            c.skip = "材料路径不是有效 UTF-8";
        checked.push_back(std::move(c));
    }

    // One statement per row, on the pool, outside any transaction: each row
    // is kept as soon as it is written, its derived text already on disk.
    auto insert_row = [&](const Checked& c, const FileOutcome& file) -> std::expected<void, std::string> {
        constexpr std::string_view prefix = "保存工作区附件失败:";
        std::optional<std::string> ref, sha;
        if (file.text.derived) ref = file.text.derived->derived_text_ref, sha = file.text.derived->derived_text_sha256;
        auto conn = pool.acquire();
        if (!conn) return refuse(std::string(prefix) + conn.error().text());
        auto inserted = (*conn)->execute(
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, "
            "source_path, canonical_path, file_identity, source_sha256, byte_size, modified_at, access_state, "
            "extraction_status, derived_text_ref, derived_text_sha256, last_error, created_at, updated_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, 'accessible', ?11, ?12, ?13, ?14, ?15, ?15)",
            file.id, data_space_id, workspace_id, c.file_name, c.candidate->label, c.candidate->path.native(),
            file.hashed.file_identity, file.hashed.source_sha256, static_cast<int64_t>(file.hashed.byte_size),
            file.hashed.modified_at, file.text.extraction_status, ref, sha, file.text.last_error, core::now_rfc3339());
        if (!inserted) return refuse(std::string(prefix) + inserted.error().text());
        return {};
    };
    auto remove_derived = [&](const FileOutcome& file) {
        std::error_code ignored;
        if (file.text.derived) fs::remove(derived_text_file(*intake.paths, file.text.derived->derived_text_ref), ignored);
    };

    FileCrew crew(checked.size(), crew_size(intake), [&](std::size_t i) {
        if (checked[i].skip) {
            FileOutcome skipped;
            skipped.skip = checked[i].skip;
            return skipped;
        }
        return work_on_file(intake, *checked[i].candidate, checked[i].file_name, data_space_id, workspace_id);
    });
    // Ends the intake at candidate `at`: what the crew worked after it
    // leaves no derived text behind; the rows before it stay.
    auto end_at = [&](std::size_t at, std::string text) -> std::expected<AddAttachmentsResult, std::string> {
        for (const FileOutcome& left : crew.stop_and_collect(at + 1)) remove_derived(left);
        return refuse(std::move(text));
    };
    std::size_t i = 0;
    try {
        for (; i < checked.size(); ++i) {
            FileOutcome file = crew.take(i);
            if (file.skip) {
                skip(*checked[i].candidate, std::move(*file.skip));
                continue;
            }
            if (file.failure) return end_at(i, std::move(*file.failure));
            if (auto inserted = insert_row(checked[i], file); !inserted) {
                remove_derived(file);
                return end_at(i, std::move(inserted.error()));
            }
            const RowText& text = file.text;
            result.added.push_back(AddedAttachment{file.id, checked[i].file_name, checked[i].candidate->label,
                                                   "accessible", text.derived.has_value(),
                                                   attachment_display_status(text.extraction_status, text.last_error),
                                                   attachment_public_error(text.extraction_status, false,
                                                                           text.last_error)});
        }
    } catch (...) {
        // A file whose work threw ends the intake as a failure would: the
        // files worked ahead of it have no row, so their texts go too.
        for (const FileOutcome& left : crew.stop_and_collect(i + 1)) remove_derived(left);
        throw;
    }

    if (folder_id) {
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
