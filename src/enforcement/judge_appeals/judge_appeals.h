// The judge appeal tracing tool `trace_judge_appeals` (承办法官裁判参考): its
// arguments and their checks, the civil-commercial gate, the tracing job
// with its credit ledger, the budgeted legal-data calls (a call is refused
// before it would take the spent credits past the budget; the charge is
// what the service reported), the credit estimate, and the tool set of a
// case run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/connector_road/assembly.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::judge_appeals {

using core::Json;
using CivilDate = std::chrono::year_month_day;

// ---------------------------------------------------------------- arguments

struct JudgeTraceArgs {
    std::string judge_name, trial_court, cause;
    std::optional<std::string> appellate_court;
    std::optional<std::uint32_t> budget;  // run mode only
    std::uint32_t years = 5;
    bool is_run = false;
    bool role_appellate = false;
    bool focus_full = false;
    bool same_court_peers = true;
};

// Decoded and checked; the failure is the message of an invalid-arguments error.
std::expected<JudgeTraceArgs, std::string> check_judge_trace_arguments(const Json& arguments);

// ---------------------------------------------------------------- the job and its calls

// One legal-data capability of the run: the tool's output text and credits,
// or its error.
using Capability =
    std::function<host_tools::ToolResult<host_tools::ToolOutput>(const Json&, const host_tools::ToolCallContext&)>;
struct JudgeReferenceGateway {
    Capability search;  // search_cases_normal (rh_ptal_search)
    Capability detail;  // get_case_detail (rh_case_details)
};

struct CapabilityAnswer {
    Json value;
    std::uint32_t credits = 0;
};
std::expected<CapabilityAnswer, std::string> call_judge_reference_capability(const Capability& capability,
                                                                             const Json& arguments,
                                                                             const host_tools::ToolCallContext& context);

struct JudgeTraceJob {
    JudgeTraceArgs args;
    JudgeReferenceGateway gateway;
    CivilDate start{}, today{};
    std::uint32_t budget = 60, spent = 0, search_price = 5, detail_price = 10;
    std::uint32_t list_searches = 0, detail_calls = 0;
    std::vector<std::string> notes;
};
inline constexpr std::uint32_t kEstimateFuseCredits = 60;

CivilDate trace_years_ago(CivilDate date, std::uint32_t years);
JudgeTraceJob new_judge_trace_job(JudgeTraceArgs args, CivilDate today, JudgeReferenceGateway gateway);

// A stop: for budget (no message, no call made) or with a failure message.
struct CallStop {
    bool budget = false;
    std::string message;
};
std::expected<Json, CallStop> budgeted_list_search(JudgeTraceJob& job, const Json& arguments,
                                                   const host_tools::ToolCallContext& context);
// The detail record, or none when the response holds none (charged and counted).
std::expected<std::optional<Json>, CallStop> budgeted_case_detail(JudgeTraceJob& job, const Json& arguments,
                                                                  const host_tools::ToolCallContext& context);

// ---------------------------------------------------------------- responses

// The rows of a list response: `data` when it is an array, else `data.lst`
// when that is one; null when there are none.
const Json* judgment_list_rows(const Json& response);
// `total`, else "/data/total" (a non-negative integer or a text of decimal
// digits with an optional "+"), else the number of rows; a count above the
// 32-bit range reads as its maximum.
std::uint32_t judgment_list_total(const Json& response);
std::optional<Json> case_detail_record(const Json& response);

// ---------------------------------------------------------------- the estimate

struct CallRange {
    std::uint32_t low = 0, high = 0;
    bool operator==(const CallRange&) const = default;
};
CallRange list_search_call_range(std::uint32_t count, std::uint32_t years);

struct EstimateFigures {
    std::uint32_t first = 0, second = 0, remand = 0, reversal = 0, codes = 1, candidates = 0;
};
struct EstimateNumbers {
    std::uint32_t search_low = 0, search_high = 0;
    std::uint32_t detail_low = 0, detail_typical = 0, detail_high = 0;
    std::uint32_t credits_low = 0, credits_typical = 0, credits_high = 0;
    std::uint32_t reverse_low = 0, reverse_typical = 0, reverse_high = 0;
    bool needs_slicing = false;
};
EstimateNumbers trial_judge_call_estimate(const JudgeTraceJob& job, const EstimateFigures& f);
EstimateNumbers appellate_judge_call_estimate(const JudgeTraceJob& job, const EstimateFigures& f);

std::expected<Json, CallStop> estimate_judge_appeal_credits(JudgeTraceJob& job,
                                                            const host_tools::ToolCallContext& context);

// ---------------------------------------------------------------- the runs

// A run (trial judge or appellate judge by the arguments) ending in the
// report JSON (within 20,000 characters), or a stop with a message when it
// failed before any legal-data call succeeded.
std::expected<Json, std::string> run_judge_trace_report(JudgeTraceJob& job, const host_tools::ToolCallContext& context);

// ---------------------------------------------------------------- the tool

struct JudgeReferenceBinding {
    std::string data_space_id, case_file_id;
};
// Yields the gateway at call time; its failure text fails the call.
using GatewayLookup = std::function<std::expected<JudgeReferenceGateway, std::string>()>;
// The run's two legal-data capabilities on the road, looked up when a call
// needs them; the road's per-run state is shared by every lookup of the one
// returned. Without a case scope or a registered connector the lookup fails
// with the capabilities' own texts.
GatewayLookup judge_reference_gateway(std::shared_ptr<const connector_road::ConnectorRoadHost> road,
                                      std::optional<connector_road::RunBinding> run);
// Today's local calendar date; tests fix it.
using Today = std::function<CivilDate()>;

std::unique_ptr<host_tools::HostTool> trace_judge_appeals_tool(std::optional<JudgeReferenceBinding> binding,
                                                               GatewayLookup lookup, Today today = {});

// The run's tool set: without a run one unbound tool (every call refused);
// a case run one tool bound to its case over the run's two legal-data
// capabilities on the road; a run without a case none.
host_tools::ToolSet judge_reference_tool_set(const std::optional<connector_road::RunBinding>& run,
                                             std::shared_ptr<const connector_road::ConnectorRoadHost> road);

}  // namespace qm::judge_appeals
