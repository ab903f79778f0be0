#include "casework/independent_pi/legal_data_gate.h"

#include <map>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "casework/independent_pi/citations.h"

namespace qm::independent_pi {

namespace {

constexpr std::string_view kIndependentLabel = "independent-pi:";

IndependentToolOutcome refused(std::string text) { return {std::move(text), true}; }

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
    return citation_preview::yuandian_tool_of_connector(operation).has_value();
}

IndependentToolOutcome start_independent_yuandian_call(std::string_view operation, const core::Json& args,
                                                       const IndependentToolContext& context,
                                                       const citation_preview::LegalDataRoad& road,
                                                       const SettingsCheck& read_settings) {
    const auto tool = citation_preview::yuandian_tool_of_connector(operation);
    if (!tool) return refused("independent pi yuandian tool is not allowed");
    if (!context.run && !context.run_failure)
        return refused("本轮元典不可用：本轮没有运行身份，Host 不会外调元典。");
    if (read_settings) {
        if (auto read = read_settings(); !read) {
            base::append_diagnostic_log_line("[independent-pi] yuandian_settings_unreadable error=" + read.error());
            return refused("本轮元典不可用：读取软件设置失败，请稍后重试。");
        }
    }
    if (context.run && !context.run->binding_key.starts_with(kIndependentLabel))
        return refused("independent pi yuandian tool requires its own standalone run scope");
    citation_preview::YuandianRunOrFailure binding = std::unexpected(context.run_failure.value_or(std::string()));
    if (context.run) {
        const IndependentRunIdentity& run = *context.run;
        citation_preview::YuandianRunIdentity identity;
        identity.data_space_id = run.data_space_id;
        identity.session_id = run.session_id;
        identity.run_id = run.run_id;
        identity.principal_id = run.principal_id;
        identity.workspace_id = run.binding_key;
        identity.capability_snapshot_id = run.capability_snapshot_id;
        identity.call_lock = run.call_lock;
        // The receipts of a call the turn let go of (a stop) are not kept:
        // its answer never reached the model.
        identity.record_receipt = [citations = run.citations, cancel = context.cancel](
                                      std::string_view connector_tool, std::string_view call_id, std::string_view text) {
            if (citations && !cancel.is_cancelled()) register_cite_receipt(*citations, connector_tool, call_id, text);
        };
        binding = std::move(identity);
    }
    auto result = citation_preview::run_yuandian_tool_call(road, binding, *tool, context.tool_call_id, args,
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
