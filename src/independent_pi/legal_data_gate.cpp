#include "independent_pi/legal_data_gate.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "base/diagnostic_log.h"
#include "independent_pi/citations.h"

namespace qm::independent_pi {

namespace {

constexpr std::array<std::string_view, 12> kOperations = {
    "enterprise_search",   "enterprise_dataset",     "search_laws",     "get_law_article",
    "search_regulations",  "get_regulation_detail",  "search_cases_normal", "search_cases_authority",
    "get_case_detail",     "law_vector_search",      "case_vector_search",  "verify_legal_citations"};

constexpr std::string_view kIndependentLabel = "independent-pi:";

// A model's tool call id as the ledger may record it.
bool is_valid_call_id(std::string_view id) {
    if (id.empty() || id.size() > 160) return false;
    for (const char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

IndependentToolOutcome refused(std::string text) { return {std::move(text), true}; }

// The agent's name of the tool that calls the operation.
std::string tool_name(std::string_view operation) {
    return "yuandian_" + std::string(operation == "search_cases_normal" ? "search_cases" : operation);
}

struct LookupRegistry {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> running;  // session key -> lookup id
    std::function<void(const std::string&)> cancel;
};

LookupRegistry& lookups() {
    static LookupRegistry registry;
    return registry;
}

}  // namespace

bool is_independent_legal_data_operation(std::string_view operation) {
    return std::find(kOperations.begin(), kOperations.end(), operation) != kOperations.end();
}

IndependentToolOutcome start_independent_yuandian_call(std::string_view operation, const core::Json& args,
                                                       const IndependentToolContext& context,
                                                       const citation_preview::LegalDataRoad& road) {
    if (!is_independent_legal_data_operation(operation)) return refused("independent pi yuandian tool is not allowed");
    if (!context.run && !context.run_failure)
        return refused("本轮元典不可用：本轮没有运行身份，Host 不会外调元典。");
    if (context.run && !context.run->binding_key.starts_with(kIndependentLabel))
        return refused("independent pi yuandian tool requires its own standalone run scope");
    if (!citation_preview::is_yuandian_operation_registered(road, operation))
        return refused("independent pi yuandian tool is not registered");
    if (!context.run) return refused("本轮元典不可用：" + *context.run_failure);
    if (!is_valid_call_id(context.tool_call_id)) {
        base::append_diagnostic_log_line("[independent-pi] yuandian_call_id_rejected tool=" + tool_name(operation));
        return refused("本轮元典不可用：工具调用编号无效。");
    }
    // The calls of one run never overlap: their receipts land in call order.
    std::lock_guard hold(*context.run->call_lock);
    const IndependentRunIdentity& run = *context.run;
    citation_preview::YuandianRunIdentity identity;
    identity.data_space_id = run.data_space_id;
    identity.session_id = run.session_id;
    identity.run_id = run.run_id;
    identity.principal_id = run.principal_id;
    identity.workspace_id = run.binding_key;
    identity.capability_snapshot_id = run.capability_snapshot_id;
    auto result = citation_preview::run_yuandian_tool_call(road, operation, args, identity, context.tool_call_id,
                                                           context.linked_case_id);
    if (!result) return refused(result.error().text());
    return {std::move(result->content), false};
}

void register_active_enforcement_lookup(std::string_view session_key, std::string_view lookup_id) {
    auto& registry = lookups();
    std::lock_guard hold(registry.mu);
    registry.running.insert_or_assign(std::string(session_key), std::string(lookup_id));
}

std::optional<std::string> take_active_enforcement_lookup(std::string_view session_key) {
    auto& registry = lookups();
    std::lock_guard hold(registry.mu);
    const auto it = registry.running.find(session_key);
    if (it == registry.running.end()) return std::nullopt;
    std::string id = std::move(it->second);
    registry.running.erase(it);
    return id;
}

void set_enforcement_lookup_canceller(std::function<void(const std::string& lookup_id)> cancel) {
    auto& registry = lookups();
    std::lock_guard hold(registry.mu);
    registry.cancel = std::move(cancel);
}

void cancel_active_enforcement_lookup(std::string_view session_key) {
    auto id = take_active_enforcement_lookup(session_key);
    if (!id) return;
    std::function<void(const std::string&)> cancel;
    {
        auto& registry = lookups();
        std::lock_guard hold(registry.mu);
        cancel = registry.cancel;
    }
    // The canceller runs outside the registry's lock.
    if (cancel) cancel(*id);
}

}  // namespace qm::independent_pi
