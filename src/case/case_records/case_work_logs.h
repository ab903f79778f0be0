// The work log of a case: dated entries the lawyer appends. Writing one is a
// governed write of the case whose ledger is the entry row itself (its
// request id and fingerprint); an entry is never changed, and deleting it
// appends a marker that takes it out of the lists while the row stays for
// audit. The list also shows the older work records that sit in the
// work-item table with a legacy occurrence time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "case/case_records/case_todos.h"

namespace qm::case_records {

struct CaseWorkLogError {
    enum class Kind { invalid_input, scope_not_found, stale_revision, request_conflict, persistence_failed };
    Kind kind = Kind::persistence_failed;
    std::string_view code() const;
    std::string_view message() const;
    // "case_work_log_<code>: <message>"; the bare "case_work_log_persistence_failed".
    std::string text() const;
};

template <class T>
using CaseWorkLogResult = std::expected<T, CaseWorkLogError>;

inline constexpr std::string_view kCaseWorkLogHostUnavailable = "case_work_log_host_unavailable";
// The older list's failure prefix, followed directly by the message.
inline constexpr std::string_view kCaseLogsReadFailed = "读取 v5 工作记录失败:";

struct CreateCaseWorkLogRequest {
    std::string request_id;
    std::string case_file_id;
    int64_t expected_domain_revision = 0;
    std::string occurred_at;
    std::string content;
};

struct CaseWorkLogView {
    std::string id;
    std::string case_file_id;
    std::string occurred_at;
    std::string content;
    std::string source;
    std::optional<std::string> source_document_id;
    int64_t source_revision = 0;
    std::string created_at;
};

struct CaseWorkLogMutationReceipt {
    std::string request_id;
    std::string case_file_id;
    CaseWorkLogView log;
    int64_t base_revision = 0;
    int64_t result_revision = 0;
    std::string committed_at;
};

// The older record of `list_case_logs`.
struct CaseLogEntry {
    std::string id;
    std::string case_id;
    std::string occurred_at;
    std::string content;
    std::string source;
    std::optional<std::string> source_document_id;
    std::string created_at;
};

// A whole "YYYY-MM-DDTHH:MM" of a real date and time.
bool is_work_log_time_text(std::string_view text);
// Trims the content, then checks the request.
CaseWorkLogResult<void> validate_case_work_log_request(CreateCaseWorkLogRequest& r);
// SHA-256 hex of the compact {caseFileId, content, expectedDomainRevision, occurredAt}.
std::string case_work_log_fingerprint(const CreateCaseWorkLogRequest& r);

CaseWorkLogResult<CaseWorkLogMutationReceipt> create_case_work_log(db::Pool& pool, const CaseTodoScope& scope,
                                                                  CreateCaseWorkLogRequest request);
// Appends the deletion marker of an entry (or a legacy record) of the case;
// a second delete keeps the first marker.
CaseWorkLogResult<void> delete_case_work_log(db::Pool& pool, const CaseTodoScope& scope, std::string_view case_file_id,
                                             std::string_view work_log_id);
// The visible entries of an active case, newest occurrence first.
CaseWorkLogResult<std::vector<CaseWorkLogView>> list_case_work_logs(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_file_id);
CaseLogEntry case_log_entry(const CaseWorkLogView& v);

}  // namespace qm::case_records
