// The files that purges remove from the data folder: court-delivery
// attachments with their derived texts and contract-review copies. A purge
// resolves each file inside its managed folder without following a link,
// moves it aside under a staging name in its own folder while its write
// transaction is open, puts it back when the purge does not commit and
// deletes it after the commit. Every staging is written to a journal under
// the data root first, so that files moved aside by a process that died are
// put back (their row still exists) or deleted (it does not) on the next
// start and before the next purge.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::recycle_bin {

inline constexpr std::string_view kStagingPrefix = ".quillmark-purge-";
inline constexpr std::string_view kCourtDeliveryFolder = "court-delivery-inbox";
inline constexpr std::string_view kSourceViewsFolder = "source-views";
inline constexpr std::string_view kContractReviewFolder = "contract-review-records";
// The journal of staged files, in the data root.
inline constexpr std::string_view kStagingJournalName = "purge-staging.journal";

// The folder that holds the business database file (the v5 folder), read
// from the database itself; nothing when it cannot be told.
std::optional<std::filesystem::path> purge_data_root(db::Connection& conn);
std::optional<std::filesystem::path> purge_data_root(db::Pool& pool);
std::expected<std::filesystem::path, std::string> require_appdata_root(
    const std::optional<std::filesystem::path>& root);

// The managed folder `relative` under `root`, which must exist; no link on
// the way from "/" down to it.
std::expected<std::filesystem::path, std::string> resolve_managed_folder(const std::filesystem::path& root,
                                                                         std::string_view relative);
// `file` when it is an existing regular file inside the managed folder
// `folder` under `root`, reached without a link; else why not.
std::expected<std::filesystem::path, std::string> resolve_managed_file(const std::filesystem::path& root,
                                                                       std::string_view folder,
                                                                       const std::filesystem::path& file);
// Nothing when the file is not there; its path when it lies inside the
// folder; otherwise "法院受管附件路径越出 AppData，拒绝彻底删除".
std::expected<std::optional<std::filesystem::path>, std::string> resolve_court_managed_file(
    const std::filesystem::path& file, const std::filesystem::path& root, std::string_view folder);

// The operating system's text of an errno: "No such file or directory (os
// error 2)".
std::string os_error_text(int error_number);
// "（该文件可能正被其他程序打开，请关闭 Word / PDF 阅读器等后重试）" for EACCES,
// EPERM and EBUSY; else empty.
std::string file_in_use_hint(int error_number);
// Whether anything, a symbolic link included, stands at the path (lstat).
bool exists_no_follow(const std::filesystem::path& path);
// By path order, component by component; stable.
void sort_paths(std::vector<std::filesystem::path>& paths);

// The row a staged file belongs to; the journal's replay keeps the file
// exactly when this row still exists.
enum class StagedRowTable { WorkspaceAttachment, ContractReviewRecord };
struct StagingRequest {
    std::filesystem::path own_path;
    StagedRowTable table = StagedRowTable::WorkspaceAttachment;
    std::string row_id;
};

// A staging refusal: the failing file's own path and the errno of the
// move (0 when the file has no parent folder).
struct StagingFailure {
    std::filesystem::path path;
    int error_number = 0;
};

class StagedFiles;
std::expected<StagedFiles, StagingFailure> stage_managed_files(const std::filesystem::path& root,
                                                                const std::vector<StagingRequest>& files);

// Files moved aside by one purge. Until commit() dropping it renames every
// file back (last first) when its own name is still free, and clears its
// journal lines. Holds the process's staging lock from the first move until
// it is dropped, so no replay runs beside it.
class StagedFiles {
public:
    StagedFiles();
    StagedFiles(StagedFiles&&) noexcept;
    StagedFiles& operator=(StagedFiles&&) = delete;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    ~StagedFiles();

    struct Pair {
        std::filesystem::path own_path, staging_path;
        StagedRowTable table;
        std::string row_id;
    };
    const std::vector<Pair>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }

    // Deletes the staged files; nothing, or "：".join of each failure's text
    // with its hint. Files that stay keep their staging names and journal
    // lines.
    std::optional<std::string> commit();
    // Keeps the staged files under their staging names (their journal lines
    // too) and restores nothing.
    void release();

private:
    friend std::expected<StagedFiles, StagingFailure> stage_managed_files(const std::filesystem::path& root,
                                                                           const std::vector<StagingRequest>& files);
    void restore();
    std::vector<Pair> pairs_;
    std::filesystem::path journal_;
    bool armed_ = false;
    struct Lock;
    std::unique_ptr<Lock> lock_;
};

// Journals the files under `root`, fsynced, then moves each aside in its own
// folder and fsyncs that folder. A failure puts back what was moved.
std::expected<StagedFiles, StagingFailure> stage_managed_files(const std::filesystem::path& root,
                                                                const std::vector<StagingRequest>& files);

// The journal's replay: a staged file whose row still exists is renamed back
// (when its own name is free), any other is deleted; lines whose file stays
// are kept. Runs at start-up and inside each purge's transaction. Answers
// how many files it put back or deleted.
std::expected<int, std::string> replay_purge_staging_journal(db::Connection& conn,
                                                             const std::filesystem::path& root);
std::expected<int, std::string> replay_purge_staging_journal(db::Pool& pool, const std::filesystem::path& root);

}  // namespace qm::recycle_bin
