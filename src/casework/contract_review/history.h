// The review history: one row of `contract_review_records` per review run
// (completed, failed or cancelled), with a managed copy of the reviewed
// Word file under v5/contract-review-records/<id>/ so that the redline can
// later be made from exactly the file that was reviewed. Also the sweep
// that tidies orphan copy folders and purge residues, the list, the detail
// with the state of the file a redline would use, and the move to and from
// the recycle bin.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/coded_error.h"
#include "foundation/base/paths.h"
#include "casework/contract_review/review_result.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"

namespace qm::contract_review {

inline constexpr std::string_view kManagedCopyFolder = "contract-review-records";
inline constexpr std::uint64_t kMaxManagedCopyBytes = 200ull * 1024 * 1024;

enum class ManagedCopyFailure {
    source_missing,
    source_not_file,
    too_large,
    permission_denied,
    write_failed,
    verify_failed,
    dir_unavailable,
};
std::string_view managed_copy_failure_code(ManagedCopyFailure failure);
// The sentence stored in `managed_copy_error` (never a path).
std::string_view managed_copy_failure_text(ManagedCopyFailure failure);

struct ManagedCopy {
    std::filesystem::path path;
    std::string sha256;
    std::uint64_t byte_size = 0;
};

// The canonical folder of one record's copy, created and restricted to the
// current user; refuses ids that are not 32 to 40 hex digits and "-".
std::expected<std::filesystem::path, std::string> managed_copy_dir_for_record(const base::V5Paths& paths,
                                                                              std::string_view record_id);
std::expected<ManagedCopy, ManagedCopyFailure> create_managed_copy(const base::V5Paths& paths,
                                                                   std::string_view record_id,
                                                                   const std::filesystem::path& source);

// Removes orphan record folders idle for 600 s and the purge residues of
// live records (stale ones only: a purge may be running), putting a
// residue back as the copy when the copy itself is missing.
std::expected<void, std::string> sweep_contract_review_copies(db::Pool& pool, const std::filesystem::path& v5_dir,
                                                              const core::Clock& clock = core::system_clock_instance());
// The ".quillmark-purge-" entries of a folder; none when it cannot be read.
std::vector<std::filesystem::path> list_purge_leftovers(const std::filesystem::path& folder);
// Older than 10 minutes by its file time; false when unreadable or in the future.
bool leftover_is_stale(const std::filesystem::path& path, const core::Clock& clock = core::system_clock_instance());

enum class ReviewOutcomeKind { completed, failed, cancelled };

struct ReviewRecordInput {
    std::string data_space_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> source_attachment_id;
    std::string contract_name;
    std::string contract_type;
    std::string verdict;
    std::string stance;      // party_a, party_b, neutral
    std::string strictness;  // lenient, normal, aggressive
    std::string reviewer_name;
    std::int64_t paragraph_count = 0;
    std::filesystem::path source_path;
    std::optional<std::string> source_sha256;
    std::optional<std::string> source_file_identity;
    std::string result_json;
    std::string opinion_md;
    ReviewOutcomeKind outcome = ReviewOutcomeKind::completed;
    std::optional<std::string> failure_reason;  // failed or cancelled only
};

// Sweeps, copies the reviewed file, then writes the row in one immediate
// transaction. A failed copy or sweep only logs. Answers the new id; a
// failure's code is parse_failed, begin_tx_failed, insert_failed or
// commit_failed.
std::expected<std::string, base::CodedError> insert_contract_review_record_coded(
    db::Pool& pool, const base::V5Paths& paths, const ReviewRecordInput& input,
    const core::Clock& clock = core::system_clock_instance());
// The same with the failure's sentence.
std::expected<std::string, std::string> insert_contract_review_record(db::Pool& pool, const base::V5Paths& paths,
                                                                      const ReviewRecordInput& input,
                                                                      const core::Clock& clock = core::system_clock_instance());

size_t count_risks_with_level(const ContractReviewResult& result, std::string_view label);

struct ReviewRecordRow {
    std::string id, contract_name, stance, strictness, reviewer_name;
    std::int64_t paragraph_count = 0;
    std::string source_path;
    std::optional<std::string> source_sha256, source_file_identity;
    std::string result_json, opinion_md, created_at;
    std::optional<std::string> deleted_at, managed_copy_path, managed_copy_sha256, managed_copy_error;
    std::string status;
    std::optional<std::string> failure_reason;
};

enum class SourceState { available, missing, changed, unavailable };
std::string_view source_state_name(SourceState state);

struct SourceCheck {
    std::string path;
    SourceState state = SourceState::available;
    std::string message;
};
SourceCheck check_review_source(const std::filesystem::path& path, const std::optional<std::string>& digest,
                                const std::optional<std::string>& identity, std::string_view short_label,
                                std::string_view long_label);
SourceCheck record_source_state(const ReviewRecordRow& row);

struct ReviewRecordList {
    core::Json records = core::Json::array();
    bool truncated = false;
};
std::expected<ReviewRecordList, std::string> list_contract_review_records(db::Pool& pool, std::string_view data_space_id,
                                                                          bool include_deleted);
std::expected<core::Json, std::string> get_contract_review_record(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view id);
std::expected<void, std::string> delete_contract_review_record(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view id,
                                                               const core::Clock& clock = core::system_clock_instance());
std::expected<void, std::string> restore_contract_review_record(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view id);

// The review as the page shows it: contract_name, paragraph_count,
// reviewer_name, result, opinion_md.
core::Json contract_review_response_json(std::string_view contract_name, std::uint64_t paragraph_count,
                                         std::string_view reviewer_name, const ContractReviewResult& result,
                                         std::string_view opinion_md);

}  // namespace qm::contract_review
