// The one argument `input` of the execution commands that change a case's
// enforcement records: records that refuse keys not their own and leave
// every content rule to the command that receives them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"

namespace qm::execution_ledgers {

// A key that must be present while its value may be null.
struct NullableText {
    std::optional<std::string> value;
};

struct ExecutionRepaymentEvidenceInput {
    std::string document_link_id, source_view_id;
    int64_t source_view_revision = 0;
};

struct ExecutionRepaymentAllocationInput {
    std::optional<std::string> obligation_id;
    std::string bucket_kind;
    int64_t amount_minor = 0;
};

struct CreateExecutionRepaymentInput {
    std::string case_file_id;
    NullableText procedure_id;
    std::string paid_on;
    int64_t amount_minor = 0;
    std::optional<std::string> payer_party_id, payee_party_id;
    std::string channel, performance_kind;
    std::optional<std::string> note;
    std::vector<ExecutionRepaymentEvidenceInput> evidence;
    std::vector<ExecutionRepaymentAllocationInput> allocations;
};

struct SupplementExecutionRepaymentInput {
    std::string case_file_id, repayment_id;
    int64_t expected_revision = 0;
    std::vector<ExecutionRepaymentEvidenceInput> evidence;
    std::vector<ExecutionRepaymentAllocationInput> allocations;
};

struct ReviewLegacyExecutionRepaymentInput {
    std::string case_file_id, repayment_id;
    int64_t expected_revision = 0;
    std::string procedure_id;
    std::optional<std::string> payer_party_id, payee_party_id;
    std::string channel, performance_kind;
    std::vector<ExecutionRepaymentEvidenceInput> evidence;
    std::vector<ExecutionRepaymentAllocationInput> allocations;
};

struct DeleteExecutionRepaymentInput {
    std::string case_file_id, repayment_id;
    int64_t expected_revision = 0;
};

struct CreateExecutionProgressInput {
    std::string case_file_id;
    std::optional<std::string> procedure_id, occurred_on;
    std::string label, summary;
    std::optional<std::string> next_action, due_on;
    std::string source_kind;
    std::optional<std::string> source_reference, supersedes_event_id;
};

struct CreateExecutionWorkRecordInput {
    std::string case_file_id, occurred_at, content;
};

// The decoded record, or the decoder's message (the shell wraps it with the
// argument and command names).
template <class T>
std::expected<T, std::string> decode_execution_input(const core::Json& value);

}  // namespace qm::execution_ledgers
