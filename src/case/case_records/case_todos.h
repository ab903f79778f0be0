// The lawyer's own to-dos of a case. A to-do is a native row of the shared
// work-item table; every write (create, update, cancel) is a governed write
// of its case: one immediate transaction, the host data space and its local
// principal, a compare-and-set advance of the case domain revision by one, a
// domain operation with its audit event, and a receipt in the request ledger
// `case_todo_operations`, so that a request sent again answers its first
// receipt and changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::case_records {

struct CaseTodoError {
    enum class Kind { invalid_input, scope_not_found, todo_not_found, stale_revision, request_conflict, persistence_failed };
    Kind kind = Kind::persistence_failed;

    std::string_view code() const;     // "invalid_input", …
    std::string_view message() const;  // "待办输入无效", …
};

template <class T>
using CaseTodoResult = std::expected<T, CaseTodoError>;

// "case_todo_<code>: <message>"; the bare "case_todo_persistence_failed".
std::string case_todo_error_text(CaseTodoError::Kind kind);
inline constexpr std::string_view kCaseTodoHostUnavailable = "case_todo_host_unavailable";

struct CaseTodoView {
    std::string id;
    std::string case_file_id;
    std::string title;
    std::string status;
    std::optional<std::string> due_date;
    std::optional<std::string> note;
    std::optional<std::string> completed_at;
    int64_t source_revision = 0;
    std::string created_at;
    std::string updated_at;
};

struct CaseTodoMutationReceipt {
    std::string request_id;
    std::string case_file_id;
    CaseTodoView todo;
    int64_t base_revision = 0;
    int64_t result_revision = 0;
    std::string committed_at;
};

struct CaseTodoList {
    std::string case_file_id;
    int64_t domain_revision = 0;
    std::vector<CaseTodoView> todos;
};

struct OpenCaseTodoGroup {
    std::string case_file_id;
    std::string case_title;
    int64_t domain_revision = 0;
    std::vector<CaseTodoView> todos;
};

struct CreateCaseTodoRequest {
    std::string request_id;
    std::string case_file_id;
    int64_t expected_domain_revision = 0;
    std::string title;
    std::optional<std::string> due_date;
    std::optional<std::string> note;
};

struct UpdateCaseTodoRequest {
    std::string request_id;
    std::string case_file_id;
    std::string todo_id;
    int64_t expected_domain_revision = 0;
    std::string title;
    std::optional<std::string> due_date;
    std::optional<std::string> note;
    std::string status;
};

struct CancelCaseTodoRequest {
    std::string request_id;
    std::string case_file_id;
    std::string todo_id;
    int64_t expected_domain_revision = 0;
};

// The JSON forms of these records are in case_todo_json.h.

// Trimmed; none when nothing is left.
std::optional<std::string> normalize_optional_todo_text(const std::optional<std::string>& text);
// A whole "YYYY-MM-DD" of a real calendar date.
bool is_calendar_date_text(std::string_view text);
// The condition that a `work_items` row under `alias` is a native to-do.
std::string native_case_todo_predicate(std::string_view alias);

// SHA-256 hex of the compact, key-sorted {"operationKind","payload"}.
std::string case_todo_request_fingerprint(std::string_view operation_kind, const core::Json& payload);

CaseTodoResult<void> validate_create_case_todo_request(CreateCaseTodoRequest& r);
CaseTodoResult<void> validate_update_case_todo_request(UpdateCaseTodoRequest& r);
CaseTodoResult<void> validate_cancel_case_todo_request(const CancelCaseTodoRequest& r);

// Seams of a write, for the tests that end the process inside one; none in
// the program.
struct CaseTodoWriteHooks {
    std::function<void()> after_row_written;  // after the to-do row, before the ledger row
    std::function<void()> after_commit;       // before the receipt is answered
};

// The host scope a write runs under.
struct CaseTodoScope {
    std::string data_space_id;
    std::string principal_id;
};

// The writes without the command's host scope, TickTick pass and error text:
// also what the TickTick two-way sync calls.
CaseTodoResult<CaseTodoMutationReceipt> create_case_todo(db::Pool& pool, const CaseTodoScope& scope,
                                                         CreateCaseTodoRequest request,
                                                         const CaseTodoWriteHooks& hooks = {});
CaseTodoResult<CaseTodoMutationReceipt> update_case_todo(db::Pool& pool, const CaseTodoScope& scope,
                                                         UpdateCaseTodoRequest request,
                                                         const CaseTodoWriteHooks& hooks = {});
CaseTodoResult<CaseTodoMutationReceipt> cancel_case_todo(db::Pool& pool, const CaseTodoScope& scope,
                                                         CancelCaseTodoRequest request,
                                                         const CaseTodoWriteHooks& hooks = {});

// The to-dos of one active case but the cancelled ones, with its revision.
CaseTodoResult<CaseTodoList> list_case_todos(db::Pool& pool, std::string_view data_space_id,
                                             std::string_view case_file_id);
// The open to-dos of every active case, grouped by case. Also read by the
// TickTick client.
CaseTodoResult<std::vector<OpenCaseTodoGroup>> list_open_case_todos(db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::case_records
