// The repayment ledger of an enforcement case: receipts with their evidence
// (verified source views of the case's documents) and their allocation to
// the confirmed obligations. Every change runs in one immediate write
// transaction and is a compare-and-set on the receipt's revision; the
// tables' own triggers repeat the scope and amount rules.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "enforcement/execution_ledgers/ledger_inputs.h"

namespace qm::execution_ledgers {

struct ExecutionRepaymentEvidence {
    std::string id, document_link_id, source_view_id;
    int64_t source_view_revision = 0;
    std::string created_at;
};

struct ExecutionRepaymentAllocation {
    std::string id;
    std::optional<std::string> obligation_id;
    std::string bucket_kind;
    int64_t amount_minor = 0;
    std::string created_at;
};

struct ExecutionRepayment {
    std::string id, case_file_id;
    std::optional<std::string> procedure_id;
    std::string paid_on;
    int64_t amount_minor = 0;
    std::optional<std::string> payer_party_id, payee_party_id;
    std::string channel, performance_kind, confirmation_state;
    std::optional<std::string> note;
    int64_t revision = 0;
    std::string created_at, updated_at;
    std::optional<std::string> deleted_at;
    std::vector<ExecutionRepaymentEvidence> evidence;
    std::vector<ExecutionRepaymentAllocation> allocations;
};

// Every key present, absent values as null.
core::Json execution_repayment_json(ExecutionRepayment r);

struct ExecutionRepaymentError {
    enum class Kind { InvalidInput, ScopeNotFound, Stale, PersistenceFailed };
    Kind kind = Kind::PersistenceFailed;
    // "execution_repayment_<code>: <message>", the last kind without message.
    std::string text() const;
};
inline constexpr std::string_view kRepaymentHostUnavailable = "execution_repayment_host_unavailable";

bool is_repayment_channel(std::string_view text);
bool is_repayment_performance_kind(std::string_view text);
// Trimmed; blank becomes absent; more than 1000 bytes is invalid input.
std::expected<std::optional<std::string>, ExecutionRepaymentError> normalize_repayment_note(
    const std::optional<std::string>& note);
// Shape of the links without the database: at most 50 evidence items and
// 100 allocations, no repeated source view revision, allocations summing to
// at most `bound`.
bool validate_repayment_link_inputs(int64_t bound, const std::vector<ExecutionRepaymentEvidenceInput>& evidence,
                                    const std::vector<ExecutionRepaymentAllocationInput>& allocations);

// The local user principal of the data space.
db::DbResult<bool> is_local_user_principal(db::Connection& txn, std::string_view principal_id,
                                           std::string_view data_space_id);
// The case's confirmed, not completed enforcement procedure named by its
// newest focus event and active by its newest status event; none otherwise.
db::DbResult<std::optional<std::string>> current_enforcement_procedure(db::Connection& conn,
                                                                       std::string_view data_space_id,
                                                                       std::string_view case_id);

struct RepaymentLinks {
    std::vector<ExecutionRepaymentEvidence> evidence;
    std::vector<ExecutionRepaymentAllocation> allocations;
};
db::DbResult<RepaymentLinks> load_repayment_links(db::Connection& conn, std::string_view data_space_id,
                                                  std::string_view case_id, std::string_view repayment_id);

// The host scope the commands write under, resolved by the caller.
struct LedgerScope {
    std::string data_space_id, principal_id;
};

// Where a test may stop the process: inside the transaction, after every
// write and before the commit.
struct LedgerWriteHooks {
    std::function<void()> before_commit;
};

using RepaymentResult = std::expected<ExecutionRepayment, ExecutionRepaymentError>;

RepaymentResult create_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                           const CreateExecutionRepaymentInput& input,
                                           const LedgerWriteHooks& hooks = {});
RepaymentResult supplement_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                               const SupplementExecutionRepaymentInput& input);
RepaymentResult review_legacy_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                                  const ReviewLegacyExecutionRepaymentInput& input);
// Soft deletion of a confirmed receipt of the current procedure (or of the
// case alone); its evidence and allocations stay.
RepaymentResult delete_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                           const DeleteExecutionRepaymentInput& input);

}  // namespace qm::execution_ledgers
