// The output gates: the delivery draft and citation checks, and the quality
// check of a final reply against the turn's tool calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::output_gates {

// What a lawyer must be told about a handed-over document: placeholders,
// headings without text, table totals that do not add up, an empty title.
// Never refuses; the findings go with the tool's output.
std::vector<host_tools::DeliveryGateFinding> check_delivery_draft(std::string_view title, std::string_view body);
// The same, then the [N] marks of the body against its <CITATIONS> block.
std::vector<host_tools::DeliveryGateFinding> check_citations_block(std::string_view title, std::string_view body);

// One tool call of a finished turn, in call order, as the run loop hands it on.
struct TurnToolCall {
    std::string name;
    std::optional<std::string> call_id;
    std::optional<std::string> error_text;
    core::Json arguments;
    std::optional<core::Json> result_preview;
    bool succeeded = false;
};

// The claims of a final reply that the turn's calls and host receipts do not
// back, one Chinese sentence each, in rule order; empty when the reply stands.
std::vector<std::string> check_reply_quality(std::string_view reply, const std::vector<TurnToolCall>& calls);
// The call is evidence: it succeeded and its preview is not flagged
// unavailable, unresolved or waiting for the lawyer's credit confirmation.
bool tool_result_counts_as_verified(const TurnToolCall& call);
bool verify_result_unavailable(const TurnToolCall& call);
bool has_verified_call_named(const std::vector<TurnToolCall>& calls, std::string_view name);
bool turn_has_inspect_court_delivery(const std::vector<TurnToolCall>& calls);
// Some real call wrote host data.
bool turn_has_host_write(const std::vector<TurnToolCall>& calls);
// A phrase occurs in a clause without a negation word right before it.
bool has_unnegated_claim(std::string_view text, const std::vector<std::string_view>& phrases);
// A host receipt holds credentials, raw texts, full numbers, URLs or paths.
bool receipt_leaks_private_data(const core::Json& value);

}  // namespace qm::output_gates
