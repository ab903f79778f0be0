// The legal-data call memory of a run and the shaping of legal-data
// results: the call key, the repeat suppression before a call, the
// case-library correction of a case-detail call, the skip of citation
// checks with a key known to lack VIP, the counting of unanswered calls,
// the citation receipts of detail answers, the case-library members, and
// the notices the model reads when the service does not answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/connector_road/road.h"

namespace qm::connector_road {

// The tool name, U+001F, and the arguments' canonical compact text.
std::string legal_data_call_key(std::string_view tool_name, const Json& arguments);

std::optional<Json> correct_case_detail_arguments(const ConnectorToolSpec& tool, const Json& arguments);
std::optional<ToolResult<ToolOutput>> suppress_repeated_legal_data_call(const ConnectorToolSpec& tool,
                                                                        const Json& arguments, RunState& state);
std::optional<ToolOutput> skip_verify_without_vip(const ConnectorToolSpec& tool,
                                                  const std::optional<CallCredential>& credential, RunState& state);
// The VIP learning on a success output of a key slot.
void learn_vip_lack(const ConnectorToolSpec& tool, const std::optional<CallCredential>& credential,
                    const ToolOutput& output, RunState& state);
ToolResult<ToolOutput> shape_legal_data_result(const ConnectorToolSpec& tool, const Json& arguments, ToolOutput output,
                                               RunState& state);
// `state` holds the value the shaping read, when it was read from `text`.
std::string mark_case_type_correction(const ConnectorToolSpec& tool, const Json& arguments, bool corrected,
                                      std::string text, RunState& state);
bool is_plain_legal_data_result(const Json& value);

// ---- notices

enum class DegradedKind { state_unknown, same_query, connector_paused };
ToolOutput legal_data_degraded_notice(std::string_view tool_name, DegradedKind kind);
// For verify_legal_citations the citation-unavailable notice with the same reason.
ToolOutput legal_data_key_exhausted_notice(bool key_switch_limit, std::string_view tool_name = {});
ToolOutput citation_verify_unavailable_notice(std::string_view reason, bool state_unknown = false);
ToolOutput citation_verify_vip_notice();

// The generic shaping of an outcome that is not a legal-data success.
ToolResult<ToolOutput> shape_connector_outcome(const PipelineOutcome& outcome, std::optional<std::string> output);

// The case-library memory of the process: where each case id was listed
// ("ptal" by search_cases_normal, "qwal" by search_cases_authority) and how
// its detail calls turned out, at most 2,048 cases (the one touched longest
// ago leaves first).
// A case id: `id` trimmed, or a number's digits; none otherwise.
std::optional<std::string> case_detail_key(const Json& value);
// "ptal" or "qwal" of the arguments' `type` (trimmed); none otherwise.
std::optional<std::string> case_detail_type(const Json& arguments);
void register_case_search_hits(std::string_view tool, const Json& result);
// Marks each hit with a case id with `detail_type`; whether one was marked.
bool annotate_case_search_hits(std::string_view tool, Json& result);
void record_case_detail_outcome(const Json& arguments, const Json& result);
// The arguments with the library to use, or none when they need no change.
std::optional<Json> choose_case_detail_type(const Json& arguments);

}  // namespace qm::connector_road
