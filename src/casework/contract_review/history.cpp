/*
 * Keeps the history of contract reviews as rows in contract_review_records, together with a
 * managed copy of each contract in a folder named after the record id. An insert sweeps old
 * residues, parses the result, copies the source and writes the row last, so a folder can exist
 * for a while without a row. The sweep allows for that by leaving recently changed folders alone.
 * Reading one record hashes the managed copy, or the original file if no copy was recorded, and
 * reports whether it still matches. Deleting and restoring change only the row, not the files.
 */
#include "casework/contract_review/history.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/file_identity.h"

namespace qm::contract_review {
namespace fs = std::filesystem;
namespace {

// The order is a contract with decode_review_record_row, which reads by position. A column added
// in the middle shifts every index after it, so both must change together.
constexpr std::string_view kRecordColumns =
    "id, contract_name, stance, strictness, reviewer_name, paragraph_count, source_path, source_sha256, "
    "source_file_identity, result_json, opinion_md, created_at, deleted_at, managed_copy_path, managed_copy_sha256, "
    "managed_copy_error, status, failure_reason";
constexpr std::string_view kPurgePrefix = ".quillmark-purge-";
// Minimum age of a folder without a row before the sweep removes it. It has to outlast the gap
// between creating the folder and committing the row in insert_contract_review_record_coded.
constexpr auto kOrphanIdle = std::chrono::seconds(600);
constexpr auto kLeftoverIdle = std::chrono::seconds(600);

// The id becomes a folder name, so only hex digits and hyphens pass; a slash or a dot would let it
// point elsewhere. The length range admits a UUID with hyphens (36 characters) or without (32),
// but the position of the hyphens is not checked.
bool is_record_id(std::string_view id) {
    if (id.size() < 32 || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Accepts an existing directory or creates one, and refuses a symbolic link even if it leads to a
// directory, because symlink_status does not follow links. Only the last path component is
// created, so the parent has to exist already.
std::expected<void, std::string> ensure_real_directory(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (!ec && st.type() == fs::file_type::symlink) return std::unexpected(fmt::format("{} 是符号链接", path.string()));
    if (!ec && st.type() == fs::file_type::directory) return {};
    if (!ec && st.type() != fs::file_type::not_found) return std::unexpected(fmt::format("{} 不是目录", path.string()));
    // A missing path may show up as the not_found type or as this error code, depending on the
    // library; both fall through to creation.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    // create_directory returns false without an error when the directory already exists, for
    // instance because another process just made it, so false alone is not a failure.
    if (!fs::create_directory(path, ec) && ec) return std::unexpected(ec.message());
    return {};
}

// Uses lstat, so for a link this is the time of the link itself. An empty result means the age is
// unknown, and both callers then leave the entry in place.
std::optional<core::SystemTime> modified_time(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return core::SystemTime{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
}

bool is_regular_file_entry(const fs::path& path) {
    std::error_code ec;
    // A failed lookup yields a type other than regular, so a missing path, an unreadable one and a
    // symbolic link all give false.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The residues of a record folder that no running purge can still own.
std::vector<fs::path> stale_residues(const fs::path& folder, const core::Clock& clock) {
    std::vector<fs::path> out;
    for (const auto& path : list_purge_leftovers(folder))
        if (is_regular_file_entry(path) && core::is_valid_utf8(path.filename().string()) && leftover_is_stale(path, clock))
            out.push_back(path);
    // Directory order is unspecified; sorting makes the sweep try the residues in the same order
    // on each run when it looks for one to restore.
    std::sort(out.begin(), out.end());
    return out;
}

ReviewRecordRow decode_review_record_row(db::Statement& st) {
    ReviewRecordRow row;
    row.id = st.column_text(0);
    row.contract_name = st.column_text(1);
    row.stance = st.column_text(2);
    row.strictness = st.column_text(3);
    row.reviewer_name = st.column_text(4);
    row.paragraph_count = st.column_int64(5);
    row.source_path = st.column_text(6);
    row.source_sha256 = st.column_optional_text(7);
    row.source_file_identity = st.column_optional_text(8);
    row.result_json = st.column_text(9);
    row.opinion_md = st.column_text(10);
    row.created_at = st.column_text(11);
    row.deleted_at = st.column_optional_text(12);
    row.managed_copy_path = st.column_optional_text(13);
    row.managed_copy_sha256 = st.column_optional_text(14);
    row.managed_copy_error = st.column_optional_text(15);
    row.status = st.column_text(16);
    row.failure_reason = st.column_optional_text(17);
    return row;
}

core::Json optional_json(const std::optional<std::string>& value) {
    // An absent value becomes JSON null, so the key is still present in the output.
    return value ? core::Json(*value) : core::Json(nullptr);
}

// Rejects an empty id or one with surrounding whitespace before the database is touched. It is
// looser than is_record_id: the id is only bound as a query parameter here and never used as a
// path.
std::expected<void, std::string> check_record_id_argument(std::string_view id) {
    if (id.empty() || core::trim_unicode_whitespace(id) != id) return std::unexpected("合同审查记录标识无效");
    return {};
}

}  // namespace

// Short code for the diagnostic log. The reader's wording comes from managed_copy_failure_text, so
// a new enum value needs an entry in both. The return after the switch covers a value outside the
// enum.
std::string_view managed_copy_failure_code(ManagedCopyFailure failure) {
    switch (failure) {
        case ManagedCopyFailure::source_missing: return "source_missing";
        case ManagedCopyFailure::source_not_file: return "source_not_file";
        case ManagedCopyFailure::too_large: return "too_large";
        case ManagedCopyFailure::permission_denied: return "permission_denied";
        case ManagedCopyFailure::write_failed: return "write_failed";
        case ManagedCopyFailure::verify_failed: return "verify_failed";
        case ManagedCopyFailure::dir_unavailable: return "dir_unavailable";
    }
    return "write_failed";
}

// This text is stored in managed_copy_error, and record_source_state later appends another
// sentence to it, so each entry has to end as a full sentence.
std::string_view managed_copy_failure_text(ManagedCopyFailure failure) {
    switch (failure) {
        case ManagedCopyFailure::source_missing: return "审查用的合同工作副本已不存在，未能保存受管副本。";
        case ManagedCopyFailure::source_not_file: return "审查用的合同工作副本不是文件，未能保存受管副本。";
        case ManagedCopyFailure::too_large: return "合同文件超过受管副本上限（200 MB），未能保存受管副本。";
        case ManagedCopyFailure::permission_denied: return "没有权限写入受管副本目录，未能保存受管副本。";
        case ManagedCopyFailure::write_failed: return "写入受管副本失败，未能保存受管副本。";
        case ManagedCopyFailure::verify_failed: return "校验受管副本失败，未能保存受管副本。";
        case ManagedCopyFailure::dir_unavailable: return "受管副本目录不可用，未能保存受管副本。";
    }
    return "写入受管副本失败，未能保存受管副本。";
}

// Creates the root and then the record's folder, since ensure_real_directory makes one level at a
// time, and returns the folder's canonical path. The id is checked first because it is joined into
// the path. Failing to narrow the permissions is only logged; the folder is still used.
std::expected<fs::path, std::string> managed_copy_dir_for_record(const base::V5Paths& paths, std::string_view record_id) {
    if (!is_record_id(record_id)) return std::unexpected("contract review record id is not a uuid");
    const fs::path root = paths.v5_dir / kManagedCopyFolder;
    if (auto made = ensure_real_directory(root); !made) return std::unexpected(made.error());
    if (!base::restrict_dir_to_current_user(root))
        base::append_diagnostic_log_line("[contract-review] 受管副本根目录权限加固失败,继续使用但未收紧到仅当前用户");
    const fs::path folder = root / std::string(record_id);
    if (auto made = ensure_real_directory(folder); !made) return std::unexpected(made.error());
    if (!base::restrict_dir_to_current_user(folder))
        base::append_diagnostic_log_line("[contract-review] 受管副本目录权限加固失败,继续使用但未收紧到仅当前用户");
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path canonical_folder = fs::canonical(folder, ec);
    if (ec) return std::unexpected(ec.message());
    // With links resolved, the folder must still be a direct child of the root. This catches a
    // path that was swapped for a link after the checks above.
    if (canonical_folder.parent_path() != canonical_root) return std::unexpected("contract review copy dir escaped v5 root");
    return canonical_folder;
}

// Copies the source into the record's folder and returns the path, digest and size of the copy.
// The source is checked before the folder is made, so a missing, irregular or oversized source
// leaves nothing on disk.
std::expected<ManagedCopy, ManagedCopyFailure> create_managed_copy(const base::V5Paths& paths, std::string_view record_id,
                                                                   const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(ManagedCopyFailure::source_missing);
    struct stat lst {};
    // stat follows links and would report the file behind one, so lstat is asked separately to
    // refuse a source that is itself a symbolic link.
    if (!S_ISREG(st.st_mode) || (::lstat(source.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
        return std::unexpected(ManagedCopyFailure::source_not_file);
    // A file of exactly kMaxManagedCopyBytes is still accepted; one byte more is refused.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxManagedCopyBytes) return std::unexpected(ManagedCopyFailure::too_large);
    auto folder = managed_copy_dir_for_record(paths, record_id);
    if (!folder) return std::unexpected(ManagedCopyFailure::dir_unavailable);

    std::string name = source.filename().string();
    // The name is later stored as text, so one that is not valid UTF-8 is replaced, as are blank
    // names and the two dot entries, which cannot name a file.
    if (!core::is_valid_utf8(name) || core::is_blank(name) || name == "." || name == "..") name = "合同.docx";
    const fs::path target = *folder / name;
    // Undoes a partial copy. The file goes first because fs::remove deletes a directory only when
    // it is empty; a folder that holds anything else therefore survives. Cleanup errors are
    // ignored so that the caller sees the original failure.
    auto abandon = [&](ManagedCopyFailure failure) -> std::expected<ManagedCopy, ManagedCopyFailure> {
        std::error_code ignored;
        fs::remove(target, ignored);
        fs::remove(*folder, ignored);
        return std::unexpected(failure);
    };
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return abandon(ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted
                           ? ManagedCopyFailure::permission_denied
                           : ManagedCopyFailure::write_failed);
    // Hashes the copy and not the source, so the stored digest describes the bytes that
    // check_review_source will read back later.
    auto hashed = materials::hash_file_stable(target, 2);
    if (!hashed) return abandon(ManagedCopyFailure::verify_failed);
    return ManagedCopy{target, hashed->source_sha256, hashed->byte_size};
}

// Finds entries by name prefix alone, without looking at type or age; stale_residues adds those
// checks. A folder that cannot be opened gives an empty list, and an error halfway through gives
// what was found so far.
std::vector<fs::path> list_purge_leftovers(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(kPurgePrefix)) out.push_back(it->path());
    }
    return out;
}

// An entry is stale only when strictly more than 600 seconds old: at exactly 600 it is kept, at
// 601 it is stale. An unknown time, or one in the future after a clock change, counts as not
// stale, so doubt never leads to removal.
bool leftover_is_stale(const fs::path& path, const core::Clock& clock) {
    auto modified = modified_time(path);
    if (!modified) return false;
    const auto now = clock.now();
    if (*modified > now) return false;
    return now - *modified > kLeftoverIdle;
}

// Brings the copy folders in line with the table in two ways: old folders without a row are
// removed, and stale purge residues are either deleted or renamed back into place. Failures on
// single files are counted and the sweep goes on, while a failed query ends it at once.
std::expected<void, std::string> sweep_contract_review_copies(db::Pool& pool, const fs::path& v5_dir,
                                                              const core::Clock& clock) {
    fs::path root = v5_dir / kManagedCopyFolder;
    std::error_code ec;
    // A root that does not exist yet means there is nothing to sweep and counts as success. A root
    // that is a symbolic link is skipped the same way, because its target is not followed.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
    if (auto canonical = fs::canonical(root, ec); !ec) root = canonical;
    fs::directory_iterator it(root, ec);
    if (ec) return std::unexpected(fmt::format("读取受管副本根目录失败:{}", ec.message()));
    // The folders are gathered before anything is removed, so the directory is not changed while
    // it is being iterated.
    std::vector<fs::path> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (fs::symlink_status(it->path(), entry_ec).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("清扫时查询记录失败:{}", conn.error().text()));
    size_t failures = 0;
    for (const auto& folder : folders) {
        const std::string id = core::to_valid_utf8_lossy(folder.filename().string());
        auto exists = [&]() -> db::DbResult<bool> {
            auto st = QM_TRY(conn->get().query("SELECT 1 FROM contract_review_records WHERE id = ?", id));
            return QM_TRY(st.step());
        }();
        // A failed query must not be taken for a missing row, since a missing row leads to
        // deletion of the whole folder.
        if (!exists) return std::unexpected(fmt::format("清扫时查询记录失败:{}", exists.error().text()));
        if (!*exists) {
            auto modified = modified_time(folder);
            const auto now = clock.now();
            // A folder without a row may belong to an insert that has made its copy but not
            // committed yet, so it has to be idle for at least 600 seconds. Unknown and future
            // times keep it.
            if (modified && *modified <= now && now - *modified >= kOrphanIdle) {
                std::error_code remove_ec;
                fs::remove_all(folder, remove_ec);
                // A folder that something else has already removed is the desired outcome, not a
                // failure.
                if (remove_ec && remove_ec != std::errc::no_such_file_or_directory) ++failures;
            }
            continue;
        }
        auto copy_path = [&]() -> db::DbResult<std::optional<std::string>> {
            auto st = QM_TRY(conn->get().query("SELECT managed_copy_path FROM contract_review_records WHERE id = ?", id));
            // If the row disappeared since the first query, the result is the same as for a row
            // with no recorded copy.
            if (!QM_TRY(st.step())) return std::optional<std::string>{};
            return st.column_optional_text(0);
        }();
        if (!copy_path) return std::unexpected(fmt::format("清扫时读取受管副本路径失败:{}", copy_path.error().text()));
        auto residues = stale_residues(folder, clock);
        if (residues.empty()) continue;
        auto remove_each = [&](auto begin, auto end) {
            for (auto p = begin; p != end; ++p) {
                std::error_code remove_ec;
                // fs::remove returns false when the file is already gone, so that case is counted
                // as a failure too, unlike for the folders above.
                if (!fs::remove(*p, remove_ec) || remove_ec) ++failures;
            }
        };
        // The residues are expendable when the row records no copy or when the recorded copy is
        // present. Otherwise one of them may be the only remaining copy of the contract, so the
        // code below tries to put it back.
        if (!*copy_path || is_regular_file_entry(**copy_path)) {
            remove_each(residues.begin(), residues.end());
            continue;
        }
        // Only the last component of the stored path is used, which keeps the restored file in
        // this folder even if the stored path points somewhere else.
        const fs::path file_name = fs::path(**copy_path).filename();
        if (file_name.empty()) continue;
        const fs::path target = folder / file_name;
        auto restored = residues.end();
        // Takes the first residue that can be renamed. With residues a, b and c, if a fails and b
        // succeeds, then b becomes the copy, c is deleted, and a stays for the next sweep with one
        // failure counted.
        for (auto p = residues.begin(); p != residues.end(); ++p) {
            std::error_code rename_ec;
            fs::rename(*p, target, rename_ec);
            if (!rename_ec) {
                restored = p;
                break;
            }
            ++failures;
        }
        // Without a successful rename nothing is deleted, so every candidate is still there for a
        // later attempt.
        if (restored != residues.end()) remove_each(restored + 1, residues.end());
    }
    // Reported only after all folders were visited, so an error here does not mean that the sweep
    // stopped early.
    if (failures > 0) return std::unexpected(fmt::format("{} 个受管副本残留未能清理,下次再试", failures));
    return {};
}

// Compares display labels, so the label must match risk_level_label exactly. Risks labelled P0,
// P1, P1 give 1 for "P0", 2 for "P1" and 0 for "P2"; the insert stores these counts so that
// listing need not parse the result.
size_t count_risks_with_level(const ContractReviewResult& result, std::string_view label) {
    return std::count_if(result.risks.begin(), result.risks.end(),
                         [&](const ReviewRisk& r) { return risk_level_label(r) == label; });
}

// Saves one finished, cancelled or failed review and returns its new id. Errors carry a code
// naming the step that failed. If a step after the copy fails, the folder is left without a row,
// and a later sweep removes it once it has been idle long enough.
std::expected<std::string, base::CodedError> insert_contract_review_record_coded(db::Pool& pool,
                                                                                const base::V5Paths& paths,
                                                                                const ReviewRecordInput& input,
                                                                                const core::Clock& clock) {
    const auto failed = [](std::string_view code, std::string message) {
        return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
    };
    // Housekeeping must not block saving a review, so a failed sweep is only logged.
    if (auto swept = sweep_contract_review_copies(pool, paths.v5_dir, clock); !swept)
        base::append_diagnostic_log_line("[contract-review] copy_residue_sweep_failed detail=" + swept.error());
    const std::string id = core::new_uuid_v4();
    const std::string created_at = core::now_rfc3339(clock);
    // Parsed before the copy is made, so an unreadable result leaves no folder behind. The parsed
    // form is needed only for the risk counts; the row stores the original text.
    auto result = review_result_from_text(input.result_json);
    if (!result) return failed("parse_failed", "审查记录结果解析失败:" + result.error());

    std::optional<std::string> copy_path, copy_sha, copy_error;
    std::optional<std::int64_t> copy_size;
    // Runs before the transaction opens, so copying and hashing a large file do not prolong it. A
    // failed copy does not stop the insert: the row then has an error text and no path, and
    // otherwise a path and no error.
    auto copy = create_managed_copy(paths, id, input.source_path);
    if (copy) {
        copy_path = copy->path.string();
        copy_sha = copy->sha256;
        // The size is unsigned but the column is a signed 64-bit integer, so it is capped instead
        // of wrapping to a negative number.
        copy_size = static_cast<std::int64_t>(std::min<std::uint64_t>(copy->byte_size, INT64_MAX));
    } else {
        base::append_diagnostic_log_line(fmt::format("[contract-review] managed_copy_failed record_id={} code={}", id,
                                                     managed_copy_failure_code(copy.error())));
        copy_error = std::string(managed_copy_failure_text(copy.error()));
    }

    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return failed("begin_tx_failed", "开始合同审查记录事务失败:" + txn.error().text());
    const std::string_view status = input.outcome == ReviewOutcomeKind::completed   ? "completed"
                                    : input.outcome == ReviewOutcomeKind::cancelled ? "cancelled"
                                                                                    : "failed";
    // A completed review never stores a reason, even if the input carries one.
    const std::optional<std::string> failure_reason =
        input.outcome == ReviewOutcomeKind::completed ? std::nullopt : input.failure_reason;
    // deleted_at and revision are literals in the statement, so the numbered parameters skip them:
    // ?20 is created_at and ?21 is the copy path. The arguments below have to keep the order of
    // the numbers.
    auto inserted = txn->conn().execute(
        "INSERT INTO contract_review_records (id, data_space_id, workspace_id, source_attachment_id, contract_name, "
        "contract_type, verdict, stance, strictness, reviewer_name, p0_count, p1_count, p2_count, paragraph_count, "
        "source_path, source_sha256, source_file_identity, result_json, opinion_md, created_at, deleted_at, revision, "
        "managed_copy_path, managed_copy_sha256, managed_copy_byte_size, managed_copy_error, status, failure_reason) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, NULL, 1, "
        "?21, ?22, ?23, ?24, ?25, ?26)",
        id, input.data_space_id, input.workspace_id, input.source_attachment_id, input.contract_name, input.contract_type,
        input.verdict, input.stance, input.strictness, input.reviewer_name,
        static_cast<std::int64_t>(count_risks_with_level(*result, "P0")),
        static_cast<std::int64_t>(count_risks_with_level(*result, "P1")),
        static_cast<std::int64_t>(count_risks_with_level(*result, "P2")), input.paragraph_count,
        input.source_path.string(), input.source_sha256, input.source_file_identity, input.result_json, input.opinion_md,
        created_at, copy_path, copy_sha, copy_size, copy_error, std::string(status), failure_reason);
    if (!inserted) return failed("insert_failed", "保存合同审查记录失败:" + inserted.error().text());
    if (auto committed = txn->commit(); !committed)
        return failed("commit_failed", "提交合同审查记录失败:" + committed.error().text());
    return id;
}

// Same insert for callers that need only the message; the error code is dropped.
std::expected<std::string, std::string> insert_contract_review_record(db::Pool& pool, const base::V5Paths& paths,
                                                                      const ReviewRecordInput& input,
                                                                      const core::Clock& clock) {
    auto id = insert_contract_review_record_coded(pool, paths, input, clock);
    if (!id) return std::unexpected(std::move(id.error().message));
    return std::move(*id);
}

std::string_view source_state_name(SourceState state) {
    switch (state) {
        case SourceState::available: return "available";
        case SourceState::missing: return "missing";
        case SourceState::changed: return "changed";
        case SourceState::unavailable: return "unavailable";
    }
    return "unavailable";
}

// Hashes the file and compares it with what was recorded. A digest, if present, decides alone: the
// same content under a different file identity still counts as available. The identity is
// consulted only without a digest, and with neither, a readable file is enough.
SourceCheck check_review_source(const fs::path& path, const std::optional<std::string>& digest,
                                const std::optional<std::string>& identity, std::string_view short_label,
                                std::string_view long_label) {
    SourceCheck out{path.string(), SourceState::available, ""};
    auto hashed = materials::hash_file_stable(path, 1);
    if (!hashed) {
        // A file that is gone calls for a new review, while any other read failure may pass, so
        // the two get different states and messages.
        if (hashed.error().kind == materials::StableHashFailureKind::Missing) {
            out.state = SourceState::missing;
            out.message = fmt::format(
                "{}已不在原路径(可能被移动、改名或删除)。审查意见书仍可导出；修订批注版需要这份文件，请重新审查原合同。",
                long_label);
        } else {
            out.state = SourceState::unavailable;
            out.message = fmt::format("暂时无法读取{}({})。审查意见书仍可导出；修订批注版需要能读到{}。", short_label,
                                      materials::source_file_error_message(hashed.error().kind), short_label);
        }
        return out;
    }
    if (digest) {
        if (*digest != hashed->source_sha256) {
            out.state = SourceState::changed;
            out.message = fmt::format("{}内容与审查时已不一致(可能被编辑或替换)。修订批注版无法保证落痕位置，请重新审查原合同。",
                                      short_label);
        }
    } else if (identity && *identity != hashed->file_identity) {
        out.state = SourceState::changed;
        out.message =
            fmt::format("{}与审查时已不是同一份(可能被替换)。修订批注版无法保证落痕位置，请重新审查原合同。", short_label);
    }
    return out;
}

// Picks which file stands for the record. A recorded copy error wins and is reported without
// looking at the original, even if that still exists. A row with neither error nor copy falls back
// to the original path with its own digest and identity.
SourceCheck record_source_state(const ReviewRecordRow& row) {
    if (row.managed_copy_error)
        return SourceCheck{row.managed_copy_path.value_or(""), SourceState::unavailable,
                           *row.managed_copy_error +
                               "审查意见书仍可导出；修订批注版需要受管合同副本，请重新审查原合同。"};
    if (!row.managed_copy_path)
        return check_review_source(row.source_path, row.source_sha256, row.source_file_identity, "原合同文件", "原合同文件");
    // No identity is passed because the recorded one belongs to the original file and would never
    // describe the copy.
    return check_review_source(*row.managed_copy_path, row.managed_copy_sha256, std::nullopt, "受管合同副本",
                               "本次审查保存的受管合同副本");
}

// The result is written out again from its parsed form, not passed through as stored text. Keys
// here use underscores, while the record objects around it use camel case.
core::Json contract_review_response_json(std::string_view contract_name, std::uint64_t paragraph_count,
                                         std::string_view reviewer_name, const ContractReviewResult& result,
                                         std::string_view opinion_md) {
    core::Json out = core::Json::object();
    out["contract_name"] = contract_name;
    out["paragraph_count"] = paragraph_count;
    out["reviewer_name"] = reviewer_name;
    out["result"] = review_result_to_json(result);
    out["opinion_md"] = opinion_md;
    return out;
}

// Lists up to 200 records of one data space, newest first. Despite its name, include_deleted
// switches to the deleted records alone, ordered by deletion time, and does not mix them with live
// ones. The id breaks ties so that equal times keep a fixed order.
std::expected<ReviewRecordList, std::string> list_contract_review_records(db::Pool& pool, std::string_view data_space_id,
                                                                          bool include_deleted) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取合同审查历史失败:" + conn.error().text());
    const std::string sql = std::string(
        "SELECT id, contract_name, contract_type, verdict, stance, strictness, reviewer_name, p0_count, p1_count, "
        "p2_count, paragraph_count, source_path, created_at, deleted_at, managed_copy_path, managed_copy_error, status, "
        "failure_reason FROM contract_review_records WHERE data_space_id = ?1 AND ") +
                            (include_deleted ? "deleted_at IS NOT NULL ORDER BY deleted_at DESC, id LIMIT 201"
                                             : "deleted_at IS NULL ORDER BY created_at DESC, id LIMIT 201");
    auto st = conn->get().query(sql, data_space_id);
    if (!st) return std::unexpected("读取合同审查历史失败:" + st.error().text());
    ReviewRecordList out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected("读取合同审查历史失败:" + row.error().text());
        if (!*row) break;
        // The query asks for 201 rows: reaching this point with 200 already stored proves that
        // more exist, so the extra row sets the flag and is not returned.
        if (out.records.size() == 200) {
            out.truncated = true;
            break;
        }
        // The indexes follow the SELECT above, not kRecordColumns, whose order differs. A recorded
        // copy error makes the source unavailable; otherwise the managed copy is looked up, or the
        // original path in column 11 if there is none.
        const auto copy_path = st->column_optional_text(14);
        const auto copy_error = st->column_optional_text(15);
        std::error_code ec;
        // A cheap look, without hashing: the detail tells the exact state.
        const bool available = !copy_error && fs::is_regular_file(copy_path ? fs::path(*copy_path)
                                                                             : fs::path(st->column_text(11)), ec);
        core::Json item = core::Json::object();
        item["id"] = st->column_text(0);
        item["contractName"] = st->column_text(1);
        item["contractType"] = st->column_text(2);
        item["verdict"] = st->column_text(3);
        item["stance"] = st->column_text(4);
        item["strictness"] = st->column_text(5);
        item["reviewerName"] = st->column_text(6);
        item["p0Count"] = st->column_int64(7);
        item["p1Count"] = st->column_int64(8);
        item["p2Count"] = st->column_int64(9);
        item["paragraphCount"] = st->column_int64(10);
        item["createdAt"] = st->column_text(12);
        item["deletedAt"] = optional_json(st->column_optional_text(13));
        item["sourceAvailable"] = available;
        item["status"] = st->column_text(16);
        item["failureReason"] = optional_json(st->column_optional_text(17));
        out.records.push_back(std::move(item));
    }
    return out;
}

// Returns one record in full, including deleted ones, which carry a deletedAt value. An id from
// another data space gets the same answer as an unknown id.
std::expected<core::Json, std::string> get_contract_review_record(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view id) {
    std::optional<ReviewRecordRow> row;
    {
        // The connection lives only in this block, so it is given up before the result is parsed
        // and the contract file hashed.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("读取合同审查记录失败:" + conn.error().text());
        auto st = conn->get().query(
            fmt::format("SELECT {} FROM contract_review_records WHERE id = ? AND data_space_id = ?", kRecordColumns), id,
            data_space_id);
        if (!st) return std::unexpected("读取合同审查记录失败:" + st.error().text());
        auto found = st->step();
        if (!found) return std::unexpected("读取合同审查记录失败:" + found.error().text());
        if (!*found) return std::unexpected("合同审查记录不存在");
        row = decode_review_record_row(*st);
    }
    auto result = review_result_from_text(row->result_json);
    if (!result) return std::unexpected("审查记录结果解析失败:" + result.error());
    const SourceCheck source = record_source_state(*row);
    std::string original_name = fs::path(row->source_path).filename().string();
    // Path names may hold arbitrary bytes, but JSON text has to be UTF-8, so such a name is
    // returned empty.
    if (!core::is_valid_utf8(original_name)) original_name.clear();

    core::Json out = core::Json::object();
    out["id"] = row->id;
    out["stance"] = row->stance;
    out["strictness"] = row->strictness;
    out["createdAt"] = row->created_at;
    out["deletedAt"] = optional_json(row->deleted_at);
    // The stored count is signed: without the clamp, -1 would turn into a huge unsigned number;
    // with it, 0 is returned.
    out["response"] = contract_review_response_json(row->contract_name,
                                                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, row->paragraph_count)),
                                                    row->reviewer_name, *result, row->opinion_md);
    // The path that was actually checked, which is usually the managed copy; originalPath below is
    // where the contract was at review time.
    out["sourcePath"] = source.path;
    out["sourceState"] = source_state_name(source.state);
    out["sourceMessage"] = source.message;
    out["originalFileName"] = original_name;
    out["originalPath"] = row->source_path;
    out["status"] = row->status;
    out["failureReason"] = optional_json(row->failure_reason);
    return out;
}

// Marks the record as deleted without removing the row or its copy. Because the row remains, the
// sweep does not treat the folder as abandoned, and the record can be restored together with its
// file.
std::expected<void, std::string> delete_contract_review_record(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view id, const core::Clock& clock) {
    if (auto checked = check_record_id_argument(id); !checked) return checked;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("删除合同审查记录失败:" + conn.error().text());
    // COALESCE keeps the first deletion time, so deleting twice succeeds and does not move the
    // record in the deleted list, though revision still goes up each time.
    auto changed = conn->get().execute(
        "UPDATE contract_review_records SET deleted_at = COALESCE(deleted_at, ?), revision = revision + 1 "
        "WHERE id = ? AND data_space_id = ?",
        core::now_rfc3339(clock), id, data_space_id);
    if (!changed) return std::unexpected("删除合同审查记录失败:" + changed.error().text());
    if (*changed == 0) return std::unexpected("合同审查记录不存在");
    return {};
}

// Clears the deletion mark and raises revision. Unlike deletion it cannot be repeated: the
// condition on deleted_at makes a live record match no row, which is reported with the same error
// as an unknown id.
std::expected<void, std::string> restore_contract_review_record(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view id) {
    if (auto checked = check_record_id_argument(id); !checked) return checked;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("恢复合同审查记录失败:" + conn.error().text());
    auto changed = conn->get().execute(
        "UPDATE contract_review_records SET deleted_at = NULL, revision = revision + 1 "
        "WHERE id = ? AND data_space_id = ? AND deleted_at IS NOT NULL",
        id, data_space_id);
    if (!changed) return std::unexpected("恢复合同审查记录失败:" + changed.error().text());
    if (*changed == 0) return std::unexpected("合同审查记录不存在或不在回收站");
    return {};
}

}  // namespace qm::contract_review
