// The tracing job's credit ledger: every legal-data call is guarded by the
// price and charged what the service reported, one call at a time.
#include <limits>

#include "foundation/core/utf8.h"
#include "enforcement/judge_appeals/judge_appeals.h"
#include "law/yuandian/yuandian.h"

namespace qm::judge_appeals {
namespace {

// The sum is formed in 64 bits and clamped, because a wrapped total would look small and let
// further calls through the budget guard.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t(a) + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(s);
}

// Reads a count from a non-negative integer or a digit string: "+12" gives 12, while "1.5", "-3"
// and an empty text give none. None lets judgment_list_total try its next source, whereas a real 0
// is accepted as the answer.
std::optional<std::uint32_t> usable_count(const Json& v) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(n);
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view t = core::trim_unicode_whitespace(v.get_ref<const std::string&>());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
        // Clamping after every digit keeps n * 10 + 9 well inside 64 bits, however long the string
        // is.
        if (n > std::numeric_limits<std::uint32_t>::max()) n = std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// The pointer refers into response, so the response must outlive every use of the rows. An empty
// array still gives a non-null pointer.
const Json* judgment_list_rows(const Json& response) {
    if (!response.is_object() || !response.contains("data")) return nullptr;
    const Json& data = response["data"];
    if (data.is_array()) return &data;
    if (data.is_object() && data.contains("lst") && data["lst"].is_array()) return &data["lst"];
    return nullptr;
}

// A total that is present but unreadable does not end the search; it falls through to the next
// source. The last resort counts only the rows in this one response.
std::uint32_t judgment_list_total(const Json& response) {
    if (response.is_object()) {
        if (response.contains("total"))
            if (auto n = usable_count(response["total"])) return *n;
        if (response.contains("data") && response["data"].is_object() && response["data"].contains("total"))
            if (auto n = usable_count(response["data"]["total"])) return *n;
    }
    const Json* rows = judgment_list_rows(response);
    return rows ? static_cast<std::uint32_t>(std::min<std::size_t>(rows->size(), std::numeric_limits<std::uint32_t>::max()))
                : 0;
}

// Takes the first row when the response is list-shaped, otherwise data itself when it is an object
// without lst. An empty list gives none instead of passing the wrapper object off as a record.
std::optional<Json> case_detail_record(const Json& response) {
    if (const Json* rows = judgment_list_rows(response); rows && !rows->empty()) return rows->front();
    if (response.is_object() && response.contains("data") && response["data"].is_object() &&
        !response["data"].contains("lst"))
        return response["data"];
    return std::nullopt;
}

// Folds several kinds of failure into one error text: an unregistered capability, a tool error,
// and a successful output whose JSON says the service was unavailable or needs authorization. The
// caller then has a single failure path.
std::expected<CapabilityAnswer, std::string> call_judge_reference_capability(const Capability& capability,
                                                                             const Json& arguments,
                                                                             const host_tools::ToolCallContext& context) {
    if (!capability) return std::unexpected(std::string("judge reference capability is not registered"));
    auto out = capability(arguments, context);
    if (!out) return std::unexpected(out.error().text());
    // Content that does not parse becomes a null value and still counts as an answer, so its
    // credits are charged; the readers of the response then find no rows, total or record in it.
    Json value = core::parse_json(out->content).value_or(Json());
    if (value.is_object()) {
        // The type is tested before the value is read, so a field of another type is passed over.
        if (value.contains("yuandian_unavailable") && value["yuandian_unavailable"].is_boolean() &&
            value["yuandian_unavailable"].get<bool>()) {
            if (value.contains("reason") && value["reason"].is_string())
                return std::unexpected(value["reason"].get<std::string>());
            return std::unexpected(std::string("元典本次没有返回结果"));
        }
        if (value.contains("status") && value["status"].is_string() && value["status"] == "authorization_required") {
            if (value.contains("reason") && value["reason"].is_string())
                return std::unexpected(value["reason"].get<std::string>());
            return std::unexpected(std::string("元典调用需要先获得授权或调整积分阈值"));
        }
    }
    return CapabilityAnswer{std::move(value), out->credits_used};
}

// Only a day missing from the target year needs adjusting: 29 February 2024 less 5 years gives 28
// February 2019. An invalid input date that neither attempt can mend comes back unchanged.
CivilDate trace_years_ago(CivilDate date, std::uint32_t years) {
    using namespace std::chrono;
    const year y = date.year() - std::chrono::years(static_cast<int>(years));
    const year_month_day same{y, date.month(), date.day()};
    if (same.ok()) return same;
    const year_month_day the28th{y, date.month(), day(28)};
    if (the28th.ok()) return the28th;
    return date;
}

// The budget and years must be read before args is moved into the job. Without a budget, as in
// estimate mode, the job gets the fuse of 60 credits.
JudgeTraceJob new_judge_trace_job(JudgeTraceArgs args, CivilDate today, JudgeReferenceGateway gateway) {
    JudgeTraceJob job;
    job.budget = args.budget.value_or(kEstimateFuseCredits);
    job.search_price = yuandian::legal_data_tool_unit_price("rh_ptal_search");
    job.detail_price = yuandian::legal_data_tool_unit_price("rh_case_details");
    job.today = today;
    job.start = trace_years_ago(today, args.years);
    job.args = std::move(args);
    job.gateway = std::move(gateway);
    return job;
}

namespace {

// The guard uses the list price, but the ledger takes what the answer reports. With a budget of 60
// and a price of 5, a call goes ahead at 55 spent and is refused at 56. A refused or failed call
// leaves both spent and counter untouched; an answer reporting 0 credits still raises the counter.
std::expected<Json, CallStop> budgeted_call(JudgeTraceJob& job, const Capability& capability, std::uint32_t price,
                                            std::uint32_t& counter, const Json& arguments,
                                            const host_tools::ToolCallContext& context) {
    if (add_saturating(job.spent, price) > job.budget) return std::unexpected(CallStop{true, {}});
    auto answer = call_judge_reference_capability(capability, arguments, context);
    if (!answer) return std::unexpected(CallStop{false, answer.error()});
    job.spent = add_saturating(job.spent, answer->credits);
    counter = add_saturating(counter, 1);
    return std::move(answer->value);
}

}  // namespace

std::expected<Json, CallStop> budgeted_list_search(JudgeTraceJob& job, const Json& arguments,
                                                   const host_tools::ToolCallContext& context) {
    return budgeted_call(job, job.gateway.search, job.search_price, job.list_searches, arguments, context);
}

std::expected<std::optional<Json>, CallStop> budgeted_case_detail(JudgeTraceJob& job, const Json& arguments,
                                                                  const host_tools::ToolCallContext& context) {
    // A response without a record is not a stop: the outer expected holds a value and the inner
    // optional is empty, so callers must test both.
    auto value = budgeted_call(job, job.gateway.detail, job.detail_price, job.detail_calls, arguments, context);
    if (!value) return std::unexpected(std::move(value.error()));
    return case_detail_record(*value);
}

}  // namespace qm::judge_appeals
