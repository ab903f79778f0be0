/*
 * Calls the Exa and Firecrawl web research services with a leased key and turns their answers and
 * failures into what the model reads. Adapter::execute reads the configuration and passes the call
 * to execute_network_research_tool, which uses the key inside the lease callback, stores the
 * answer's text under the invocation id and returns only a data reference. shape_outcome later
 * takes the text from that store and joins it with the recorded outcome. Failure codes pass
 * through two tables: client codes become `network_` codes, and those become `connector_` codes
 * with a sentence for the model.
 */
#include "tools/connector_road/network_research_family.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/web_research/url_guard.h"
#include "foundation/base/diagnostic_log.h"
#include "models/connector_calls/projection.h"
#include "tools/connector_road/legal_data_memory.h"
#include "models/connectors/network_research.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::connector_road {

namespace cc = connector_calls;
namespace wr = web_research;

namespace {

using connectors::AdapterOutcome;

std::string text_arg(const Json& args, std::string_view key, std::string_view fallback) {
    return core::json_text_member_or(args, key, fallback);
}

// A non-negative whole number, else the default.
std::uint32_t count_arg(const Json& args, std::string_view key, std::uint32_t fallback) {
    auto it = args.find(key);
    if (it == args.end()) return fallback;
    // The cap of 1000 is applied before the value is narrowed to 32 bits; otherwise 4294967299
    // would wrap round to 3. Unsigned values are tested first because is_number_integer is true
    // for them too.
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000));
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 1000));
    // Negative numbers, fractions and other types all end here: -3 or 2.5 gives the fallback, not
    // an error.
    return fallback;
}

// A missing or non-array `include_domains` gives an empty list, and entries that are not strings
// are left out one by one.
std::vector<std::string> domains_arg(const Json& args) {
    std::vector<std::string> out;
    auto it = args.find("include_domains");
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& d : *it)
        if (d.is_string()) out.push_back(d.get<std::string>());
    return out;
}

using ProviderAnswer = std::expected<Json, wr::WebResearchError>;

// The provider call with the key; the record's JSON or the client's failure.
ProviderAnswer call_provider(const wr::WebResearchConfig& config, std::string_view tool, const Json& args,
                             const std::string& key, const core::CancelToken& cancel) {
    // The prefix picks both the base address and the provider. Any other name is treated as
    // Firecrawl, so the caller must admit known tools only.
    const bool exa = tool.starts_with("exa_");
    auto client = wr::research_http_client(exa ? config.exa_api_base_url : config.firecrawl_api_base_url,
                                           exa ? wr::ResearchProvider::exa : wr::ResearchProvider::firecrawl,
                                           config.resolve_host);
    if (!client) return std::unexpected(client.error());
    // Gives the record-returning client calls one ending: the failure passes through with its
    // code, a record becomes JSON.
    auto results = [](auto r) -> ProviderAnswer {
        if (!r) return std::unexpected(r.error());
        return wr::web_research_response_json(*r);
    };
    if (tool == "exa_search") {
        return results(wr::exa_search_with_key(*client, key, text_arg(args, "query", ""),
                                               text_arg(args, "search_type", "auto"), count_arg(args, "max_results", 5),
                                               domains_arg(args), cancel));
    }
    if (tool == "exa_contents") {
        return results(wr::exa_contents_with_key(*client, key, {text_arg(args, "url", "")}, cancel));
    }
    if (tool == "exa_find_similar") {
        const std::string url = text_arg(args, "url", "");
        // The request body is built by hand in this branch, so the address is checked here before
        // it is posted, with the same resolver the client uses. The code `invalid_url` later
        // becomes `network_invalid_arguments`.
        if (auto checked = wr::check_public_web_url(url, client->resolve_host); !checked)
            return std::unexpected(wr::WebResearchError{"invalid_url", checked.error().text()});
        Json body = Json::object();
        body["url"] = url;
        // Keeps the number between 1 and 10: 0 becomes 1, 50 becomes 10, and a missing value
        // becomes 5.
        body["numResults"] = std::clamp<std::uint32_t>(count_arg(args, "max_results", 5), 1, 10);
        body["contents"] = Json{{"highlights", Json{{"maxCharacters", 2000}}}};
        auto answer = wr::post_research_json(*client, "/findSimilar", body, key, cancel);
        if (!answer) return std::unexpected(answer.error());
        return results(wr::parse_exa_results(*answer));
    }
    if (tool == "firecrawl_search") {
        return results(wr::firecrawl_search_web(*client, text_arg(args, "query", ""), key,
                                                count_arg(args, "max_results", 5), cancel));
    }
    // Reached only by `firecrawl_scrape`: the caller admits five names and the four others have
    // returned above. A tool added to is_network_tool without its own branch would end up here as
    // a scrape.
    auto scraped = wr::firecrawl_scrape_page(*client, text_arg(args, "url", ""), text_arg(args, "proxy", "auto"), key,
                                             cancel);
    if (!scraped) return std::unexpected(scraped.error());
    return wr::firecrawl_scrape_response_json(*scraped);
}

// Must match the branches of call_provider. A name missing here never reaches the provider and
// ends as `network_tool_unsupported`.
bool is_network_tool(std::string_view tool) {
    return tool == "exa_search" || tool == "exa_contents" || tool == "exa_find_similar" || tool == "firecrawl_search" ||
           tool == "firecrawl_scrape";
}

}  // namespace

// Translates a client code into the connector's code and says whether a retry makes sense. Only
// service failures and rate limits are retryable; the rate limit also carries its own flag. An
// unknown code becomes `network_provider_rejected` without retry, so a new temporary failure of
// the client needs its own line here.
NetworkFailureCode network_failure_code(std::string_view c) {
    if (c == "auth") return {"network_authentication_failed", false};
    // The client's own transport failures ("transport", "body") are its
    // network and response failures.
    if (c == "client" || c == "network" || c == "upstream" || c == "response" || c == "transport" || c == "body")
        return {"network_service_unavailable", true};
    if (c == "credits") return {"network_quota_exhausted", false};
    if (c == "rate_limited") return {"network_rate_limited", true, true};
    if (c == "invalid_url" || c == "invalid_args" || c == "invalid_query" || c == "sensitive_query")
        return {"network_invalid_arguments", false};
    if (c == "empty_results" || c == "empty_content") return {"network_no_results", false};
    if (c == "invalid_response" || c == "response_too_large") return {"network_response_invalid", false};
    if (c == "exa_unprocessable") return {"network_exa_unprocessable", false};
    if (c == "firecrawl_unprocessable") return {"network_firecrawl_unprocessable", false};
    if (c == "provider_unprocessable") return {"network_provider_unprocessable", false};
    return {"network_provider_rejected", false};
}

// Checks the call, runs it with the leased key and stores the text. Everything that can be refused
// without the key is refused before the lease is consumed, apart from an unsupported tool name,
// which is noticed inside the callback. Broken conditions of the call itself, such as a missing
// lease, are execution errors; bad arguments and provider failures are failed outcomes with a
// retry flag.
AdapterOutcome execute_network_research_tool(NetworkResultStore& results, const wr::WebResearchConfig& config,
                                             const NetworkResearchCall& call, bool write_capability,
                                             credentials::SecretLease* lease,
                                             const std::optional<credentials::SecretLeaseBinding>& binding,
                                             const core::CancelToken& cancel) {
    // 1. Network research never writes local files.
    if (write_capability) return connectors::adapter_execution_error("network_write_capability_forbidden");
    // 2. The argument rules of the connector.
    auto args = connectors::normalize_network_research_arguments(call.tool_id, call.arguments);
    if (!args) return connectors::adapter_failed("network_invalid_arguments", false);
    // 3.-5. The lease and its secret.
    if (!lease || !binding) return connectors::adapter_execution_error("network_secret_lease_required");
    // The callback reports through these two variables. A cleared `utf8` means the key was not
    // text, and an `answer` still empty after a valid key means the tool name was not known.
    bool utf8 = true;
    std::optional<ProviderAnswer> answer;
    // The secret is available only inside the callback, so the whole provider call runs there and
    // not after it.
    auto used = credentials::consume_secret_lease(*lease, *binding, [&](std::span<const std::uint8_t> secret) {
        std::string key(reinterpret_cast<const char*>(secret.data()), secret.size());
        if (!core::is_valid_utf8(key)) {
            utf8 = false;
        } else if (is_network_tool(call.tool_id)) {
            answer = call_provider(config, call.tool_id, *args, key, cancel);
        }
        // 7. The key does not outlive the provider call.
        std::fill(key.begin(), key.end(), '\0');
        key.clear();
        key.shrink_to_fit();
    });
    // Tested first, because the two variables mean something only if the lease was consumed.
    if (!used) return connectors::adapter_execution_error("network_secret_lease_invalid");
    if (!utf8) return connectors::adapter_execution_error("network_secret_utf8_invalid");
    if (!answer) return connectors::adapter_failed("network_tool_unsupported", false);
    // 8. A provider failure: its message stays here, its code is translated.
    if (!*answer) {
        const auto f = network_failure_code(answer->error().code);
        base::append_diagnostic_log_line(fmt::format("[network-research] call_failed tool={} client_code={} code={}",
                                                     call.tool_id, answer->error().code, f.code));
        // A rate limit has its own kind of outcome, so the retry flag of the table is not read for
        // it.
        if (f.rate_limited) return connectors::adapter_rate_limited(std::string(f.code));
        return connectors::adapter_failed(std::string(f.code), f.retryable);
    }
    // 9.-10. The record's compact text under the invocation.
    std::string text;
    try {
        text = core::canonical_json_text(**answer);
    } catch (...) {
        // The provider has already answered at this point; the failure is marked not retryable.
        return connectors::adapter_failed("network_result_serialization_failed", false);
    }
    // 11. The data reference.
    const std::string data_ref = "network." + core::new_uuid_v4();
    // Checked before the text is stored, so a rejected reference leaves nothing behind in the
    // store.
    if (!cc::validate_data_ref(data_ref)) return connectors::adapter_execution_error("network_data_ref_invalid");
    // The key is the invocation id, not the data reference, because shape_outcome looks the text
    // up by that id.
    results.put(call.invocation_id, std::move(text));
    return connectors::AdapterSuccess{data_ref};
}

// ---------------------------------------------------------------- the family

NetworkResearchFamily::NetworkResearchFamily(std::string connector_id,
                                             std::shared_ptr<const connectors::ConnectorRegistry> registry,
                                             NetworkResearchConfigSource config)
    : connector_id_(std::move(connector_id)), registry_(std::move(registry)), adapter_(std::make_shared<Adapter>()) {
    // A callable, not a value: execute asks it anew for each call, so a changed setting applies
    // from the next call on.
    adapter_->config = std::move(config);
}

// One class serves both services, and the connector id decides whose key is requested. An id other
// than these two asks for no credential.
std::optional<std::string> NetworkResearchFamily::credential_provider() const {
    if (connector_id_ == connectors::kExaConnectorId) return std::string("research.exa");
    if (connector_id_ == connectors::kFirecrawlConnectorId) return std::string("research.firecrawl");
    return std::nullopt;
}

ConnectorAdapter& NetworkResearchFamily::adapter(AttemptContext&) { return *adapter_; }

std::expected<connectors::ConnectorAnswer, std::string> NetworkResearchFamily::Adapter::execute(AdapterCall& call) {
    // Without a source the call runs on a default configuration. The copy keeps the settings fixed
    // for the whole call.
    const wr::WebResearchConfig cfg = config ? config() : wr::WebResearchConfig{};
    // The client expects a cancel token in any case, so a call without one gets a token that never
    // fires.
    auto outcome = execute_network_research_tool(
        results, cfg, {call.binding.tool_id, call.arguments, call.binding.invocation_id}, call.derived_write, call.lease,
        call.lease_binding, call.cancel ? *call.cancel : core::CancelToken::never());
    auto r = execution_result_of(call.binding, outcome);
    if (!r) return std::unexpected(r.error());
    return connectors::ConnectorAnswer(std::move(*r));
}

// The common answer when nothing certain can be said about the call. It is also the fallback of
// the failure table below.
HostToolError web_research_state_unknown() {
    return HostToolError::coded("connector_service_state_unknown",
                                "联网服务本轮状态异常，已停止重复调用，可换其他来源或稍后重试。");
}

// Second step of the translation. For example, the client's `credits` became
// `network_quota_exhausted` and here becomes `connector_quota_exhausted` with advice to use other
// sources. A code without a line, such as `network_tool_unsupported`, ends as the unknown state,
// so the model is told to stop repeating the call.
HostToolError map_web_research_failure(std::string_view c) {
    auto coded = [](std::string code, std::string text) { return HostToolError::coded(std::move(code), std::move(text)); };
    if (c == "network_no_results")
        return coded("connector_no_results", "这次没有搜到可用结果；可以换个关键词再搜，或换别的来源。");
    if (c == "network_rate_limited")
        return coded("connector_rate_limited", "联网服务本次请求过于频繁，可稍后重试一次或换其他来源。");
    if (c == "network_quota_exhausted")
        return coded("connector_quota_exhausted",
                     "联网服务额度不足，已停止重复调用；可改用其他来源或补充服务额度后重试。");
    if (c == "network_service_unavailable")
        return coded("connector_transient_failure", "联网服务本次请求失败（状态异常），可稍后重试一次或换其他来源。");
    if (c == "network_authentication_failed")
        return coded("connector_authentication_failed", "联网服务凭据不可用，已停止重复调用；请检查设置或改用其他来源。");
    if (c == "network_provider_rejected" || c == "network_response_invalid")
        return coded("connector_provider_rejected", "联网服务本轮返回异常，已停止重复调用；可换其他来源或稍后重试。");
    if (c == "network_exa_unprocessable" || c == "network_firecrawl_unprocessable" ||
        c == "network_provider_unprocessable")
        return coded("connector_page_unprocessable", "这个页面打不开或服务商处理不了，可以换一篇或换来源。");
    if (c == "network_credential_metadata_unavailable")
        return coded("connector_host_unavailable", "联网服务本机凭据状态暂时不可用，请稍后重试或改用其他来源。");
    if (c == "network_invalid_arguments")
        return HostToolError::invalid_arguments("联网检索参数不符合工具约束，请修改参数后重试。");
    return web_research_state_unknown();
}

// Only an executed outcome with a recorded result goes on to the status check; the other kinds are
// answered in the switch. `output` must hold the text for a success and is ignored otherwise.
ToolResult<ToolOutput> shape_web_research_outcome(const PipelineOutcome& o, std::optional<std::string> output) {
    using K = PipelineOutcome::Kind;
    switch (o.kind) {
        case K::authorization_required:
            // Returned as a normal output, not an error, so the model reads it as an instruction
            // to ask the user.
            return json_output(Json{{"action", "ask_user"}, {"status", "authorization_required"}});
        case K::duplicate:
            return std::unexpected(HostToolError::coded(
                "connector_duplicate_invocation", "联网服务本轮调用已结束，已停止重复调用；可换其他来源或稍后重试。"));
        case K::state_unknown:
        // The refusal message is not passed on here. Refusals over the input are answered with
        // their message in shape_outcome, before this function is called.
        case K::refused: return std::unexpected(web_research_state_unknown());
        case K::executed: break;
    }
    if (!o.record || !o.record->result) return std::unexpected(web_research_state_unknown());
    const auto& r = *o.record->result;
    if (r.status == cc::ExecutionStatus::succeeded) {
        // Only a missing text is an error; an empty string passes as a valid answer.
        if (!output) return std::unexpected(internal("Connector 成功但缺少结果正文"));
        return ToolOutput{std::move(*output), {}, static_cast<std::uint32_t>(r.actual_units.value_or(0)), false};
    }
    // A result that did not succeed and carries no code counts as a service failure, which tells
    // the model that one retry is reasonable.
    return std::unexpected(map_web_research_failure(r.error_code.value_or("network_service_unavailable")));
}

AttemptResult NetworkResearchFamily::shape_outcome(AttemptContext& a, PipelineOutcome& o) {
    if (o.kind == PipelineOutcome::Kind::refused && o.input_violation)
        return ToolResult<ToolOutput>(std::unexpected(HostToolError::invalid_arguments(o.refusal_message)));
    // Whatever the outcome, nothing of this invocation stays in the store.
    auto taken = adapter_->results.take(a.invocation_id);
    if (!taken) return ToolResult<ToolOutput>(std::unexpected(web_research_state_unknown()));
    std::optional<std::string> text;
    // The text is handed on for a success alone. In other cases it has been removed from the store
    // and is dropped here.
    if (o.kind == PipelineOutcome::Kind::executed && o.record && o.record->result &&
        o.record->result->status == cc::ExecutionStatus::succeeded)
        text = std::move(*taken);
    return shape_web_research_outcome(o, std::move(text));
}

}  // namespace qm::connector_road
