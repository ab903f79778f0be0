// Submissions of a Feishu bankruptcy task to the project Base's submissions
// table: the records a submission is made of (the payload the user confirms
// and its digest, the files, the private copy kept on this device, the
// receipt every command answers with), the local journal of submission
// operations with its compare-and-set statements, the process-wide in-flight
// keys, and the scope checks and look-ups that every submission command runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// ---- records -----------------------------------------------------------------------------------

struct PreparedFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const PreparedFile&) const = default;
};

struct SourceVersion {
    std::string project_id, task_revision, base_url, tasks_table_id, submissions_table_id, schema_fingerprint;
    bool operator==(const SourceVersion&) const = default;
};

struct SubmissionPayload {
    unsigned version = 1;
    std::string operation_id, account_fingerprint, actor_id, base_url, base_token, tasks_table_id,
        submissions_table_id, schema_fingerprint, project_id, task_id;
    SourceVersion source_revision;
    std::string note;
    std::string reported_status;  // "未开始", "办理中", "已完成" or "挂起"
    std::vector<PreparedFile> files;
    bool operator==(const SubmissionPayload&) const = default;
};

struct SelectedFile {
    std::string canonical_path;
    PreparedFile file;
    bool operator==(const SelectedFile&) const = default;
};

// What the journal keeps: the payload and the local files behind it.
struct PrivatePayload {
    SubmissionPayload payload;
    std::vector<SelectedFile> selected;
};

struct SubmissionReceipt {
    std::string operation_id, state;
    std::optional<std::string> remote_record_id;
    std::string message, updated_at;
    std::uint64_t verified_files = 0, total_files = 0;
};

struct SubmissionPreview {
    std::string operation_id, payload_digest, project_name, task_name, submitter_name, note, reported_status;
    std::vector<PreparedFile> files;
    std::string state, message;
};

bool is_task_status_text(std::string_view text);

// Compact JSON, members in their fixed order. Text is written as UTF-8 with
// only the quotation mark, the backslash and control characters escaped; a
// text that is not valid UTF-8 cannot be written.
std::expected<std::string, std::string> prepared_files_json(const std::vector<PreparedFile>& files);
std::expected<std::string, std::string> source_version_json(const SourceVersion& version);
std::expected<std::string, std::string> submission_payload_json(const SubmissionPayload& payload);
std::expected<std::string, std::string> private_payload_json(const PrivatePayload& payload);
core::Json submission_receipt_value(const SubmissionReceipt& receipt);
core::Json submission_preview_value(const SubmissionPreview& preview);

// Reading: a JSON object (or the array of the member values in order); a
// closed record refuses keys it does not know, the receipt skips them.
std::expected<PrivatePayload, std::string> parse_private_payload(std::string_view text);
std::expected<SubmissionReceipt, std::string> parse_submission_receipt(std::string_view text);

// SHA-256 of the payload's compact JSON, lower-case hexadecimal.
std::expected<std::string, std::string> submission_payload_digest(const SubmissionPayload& payload);

// ---- time, receipts, keys ----------------------------------------------------------------------

// Now, UTC, three fractional digits and "Z".
std::string operation_timestamp();
SubmissionReceipt new_submission_receipt(std::string operation_id, std::string state,
                                         std::optional<std::string> remote_record_id, std::string message,
                                         std::uint64_t verified_files, std::uint64_t total_files);

// 1 to 256 ASCII letters, digits, '-' or '_'.
bool is_operation_id_text(std::string_view text);

// A held key of the process-wide in-flight set; released when dropped.
class InFlightGuard {
public:
    explicit InFlightGuard(std::string key) : key_(std::move(key)) {}
    InFlightGuard(InFlightGuard&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    InFlightGuard(const InFlightGuard&) = delete;
    ~InFlightGuard();
    const std::string& key() const { return key_; }

private:
    std::string key_;
};
std::expected<InFlightGuard, std::string> claim_in_flight_key(std::string key);
// Whether the key is held in this process now.
std::expected<bool, std::string> in_flight_key_held(const std::string& key);

std::string operation_in_flight_key(std::string_view operation_id);
// "task:" and the installation id, account, Base link, submissions table,
// project and task of the payload, joined by ":".
std::string task_in_flight_key(const std::string& installation_id, const SubmissionPayload& payload);

// ---- the journal -------------------------------------------------------------------------------

struct SubmissionOperationRow {
    std::string operation_id, native_session_id, account_fingerprint, base_url, submissions_table_id, project_id,
        task_id, task_revision, payload_digest, payload_json, state;
    std::optional<std::string> remote_record_id, receipt_json;
    std::string updated_at;
    std::optional<std::string> confirmed_at;
};

struct PreparedOperation {
    std::string operation_id, installation_id, session_id;
    const SubmissionPayload* payload = nullptr;
    std::string digest, payload_json, now;
};
// A new "prepared" row.
std::expected<void, std::string> insert_prepared_operation(db::Pool& pool, const PreparedOperation& row);

// Whether another operation of the payload's task scope is "running",
// "unknown" or "partial".
std::expected<bool, std::string> count_unresolved_submission_operations(db::Pool& pool,
                                                                        const std::string& installation_id,
                                                                        const SubmissionPayload& payload,
                                                                        const std::string& operation_id);

struct RunningMove {
    std::string confirmed_at, now, operation_id, installation_id, submissions_table_id, from_state, digest;
};
// "prepared" or "failed" to "running", only while the row is still in the
// state read and holds the digest.
std::expected<void, std::string> move_operation_to_running(db::Pool& pool, const RunningMove& move);

// Stores a receipt (state, record id unless null, the receipt, its time).
std::expected<void, std::string> save_submission_receipt(db::Pool& pool, const std::string& installation_id,
                                                         const SubmissionReceipt& receipt);

struct ReconciledOperation {
    std::string operation_id, installation_id, session_id;
    const SubmissionPayload* payload = nullptr;
    std::string digest;
    const PrivatePayload* private_payload = nullptr;
    std::optional<std::string> remote_record_id;
    std::string now, confirmed_at;
};
// The row of an operation confirmed elsewhere ("unknown"); an existing row is
// left as it is and must agree with the operation.
std::expected<SubmissionOperationRow, std::string> insert_reconciled_operation(db::Pool& pool,
                                                                               const ReconciledOperation& row);

// "unknown" or "running" to "abandoned" with that receipt.
std::expected<void, std::string> abandon_submission_operation(db::Pool& pool, const std::string& installation_id,
                                                              const SubmissionReceipt& receipt);

std::expected<std::optional<SubmissionOperationRow>, std::string> load_submission_operation(
    db::Pool& pool, const std::string& installation_id, const std::string& operation_id);

// The newest 100 rows of one task scope.
struct TaskOperationScope {
    std::string installation_id, account_fingerprint, base_url, submissions_table_id, project_id, task_id;
};
std::expected<std::vector<SubmissionOperationRow>, std::string> list_task_submission_operations(
    db::Pool& pool, const TaskOperationScope& scope);

// ---- scope checks and look-ups -----------------------------------------------------------------

// The task as the session read it and the context's binding name the same
// account, user, Base, Base token, project table and task table.
std::expected<void, std::string> check_session_matches_context(const SubmissionSession& session,
                                                               const RemoteProjectContext& context);
// The payload's identity, tables, project and task are the context's and the session's.
std::expected<void, std::string> check_submission_identity(const SubmissionPayload& payload,
                                                           const RemoteProjectContext& context,
                                                           const SubmissionSession& session);
// The row belongs to the binding's submissions table, account, Base and the session's task.
std::expected<void, std::string> check_operation_scope(const SubmissionOperationRow& row,
                                                       const SubmissionSession& session,
                                                       const CollaborationBinding& binding);

// The submissions-table records whose "操作标识" is exactly the id.
std::expected<std::vector<core::Json>, std::string> find_submissions_by_operation(const FeishuCliContext& context,
                                                                                  const CollaborationBinding& binding,
                                                                                  const std::string& operation_id);
// The receipt of an operation given up after no shared record was found.
SubmissionReceipt abandoned_receipt(const std::string& operation_id);
// A date-time cell as milliseconds since the epoch: an RFC 3339 text (its
// offset applied) or a whole number of milliseconds within ±8.64e15.
std::optional<std::int64_t> cell_instant_millis(const core::Json& cell);

// One record of the submissions table by its id; none when it is not there.
std::expected<std::optional<core::Json>, std::string> read_submission_record(const FeishuCliContext& context,
                                                                             const CollaborationBinding& binding,
                                                                             const std::string& record_id);

}  // namespace qm::bankruptcy
