/*
 * Answers an enterprise tool call from one of two data services and says in the answer which one
 * spoke. A call is first sorted into a company-data request, a legal-data call or a plain receipt;
 * a request then picks a key, runs one invocation and has its outcome classified as text or as a
 * failure class. Failures that belong to the key lead to another key, other failures end in the
 * legal-data service or a receipt. Calls of one run share what they learnt through the run state,
 * which is read and written under its mutex. The key selection has to succeed before the loop
 * starts, because the loop reuses the same port without testing it again.
 */
#include "tools/company_data/enterprise_route.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"

namespace qm::company_data {
namespace {

using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Used for receipts and company-data answers, so the fields other than the text keep their
// defaults. Legal-data answers do not pass through here and keep what their connector reported,
// such as the credits used.
ToolOutput text_output(std::string text) {
    ToolOutput out;
    out.content = std::move(text);
    return out;
}

void route_log(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// The context's clock is borrowed, not owned, so it has to outlive the route call. A test clock
// set here also decides when a locked key becomes free.
const core::Clock& clock_of(const EnterpriseRouteContext& c) {
    return c.clock ? *c.clock : core::system_clock_instance();
}

// A legal-data answer that waits for the lawyer's confirmation of credits.
bool is_credit_authorization_text(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return false;
    auto status = parsed->find("status");
    auto reason = parsed->find("reason_code");
    // Both fields have to be present and be strings, since the reason is read below by reference
    // as a string. A text that fails any of these tests counts as an ordinary answer and gets the
    // source fields.
    if (status == parsed->end() || !status->is_string() || *status != "authorization_required") return false;
    if (reason == parsed->end() || !reason->is_string()) return false;
    const auto& r = reason->get_ref<const std::string&>();
    return r == "credit_confirmation" || r == "credit_declined" || r == "credit_confirmation_next_turn";
}

// Sets the fields on a JSON object text; any other text as it is.
std::string merge_json_fields(const std::string& text, const Json& fields) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return text;
    // A field the answer already has under the same name is overwritten. The text is then written
    // out anew, so spacing and key order may differ from what the service sent.
    for (const auto& [k, v] : fields.items()) (*parsed)[k] = v;
    return core::to_json_text(*parsed);
}

// Ends a call whose company-data side failed with class `c`. The order of the tests matters: a
// data set only company data offers gets its receipt before the fallback setting is looked at,
// because the other service has nothing to say about it. Next comes the fallback when the setting
// is on and the arguments identify the company well enough. What remains is a receipt whose
// guidance names the reason: no usable anchor, or the setting turned off.
ToolResult<ToolOutput> handle_qcc_unavailable(std::string_view tool, const Json& args,
                                               const EnterpriseRouteContext& context, const QccRequest& request,
                                               QccFailureClass c) {
    const auto name = qcc_error_kind_name(c);
    if (request.qcc_only) {
        route_log(fmt::format("[enterprise-route] tool={} route=unavailable reason={} qcc_only", tool, name));
        return text_output(receipt_text(qcc_failure_receipt(c, kGuidanceQccOnly)));
    }
    if (context.fallback_to_yuandian && request.yuandian_anchor) {
        route_log(fmt::format("[enterprise-route] tool={} route=yuandian reason=fallback:{}", tool, name));
        // The class travels along so that the legal-data answer can name the failure it replaces.
        return run_enterprise_via_yuandian(tool, args, context, c);
    }
    if (context.fallback_to_yuandian) {
        route_log(fmt::format("[enterprise-route] tool={} route=unavailable reason={} fallback=no_yuandian_anchor",
                              tool, name));
        return text_output(receipt_text(qcc_failure_receipt(c, kGuidanceNoYuandianAnchor)));
    }
    route_log(fmt::format("[enterprise-route] tool={} route=unavailable reason={} fallback=off", tool, name));
    return text_output(receipt_text(qcc_failure_receipt(c, kGuidanceFallbackOff)));
}

// Meant for the two kinds that `classify_qcc_outcome` passes in; any other kind would also be
// named "Duplicate".
std::string outcome_name(QccPipelineOutcome::Kind kind) {
    return kind == QccPipelineOutcome::Kind::awaiting_authorization ? "AwaitingAuthorization" : "Duplicate";
}

}  // namespace

// ---------------------------------------------------------------- the decision

EnterpriseRouteDecision decide_enterprise_route(std::string_view tool_name, const Json& args) {
    // The router gives either a mapping or a refusal. A refusal marked unavailable has no second
    // service to turn to and becomes a receipt, while the others still go to the legal-data
    // service with the reason kept for the log.
    auto routed = route_enterprise_tool(tool_name, args);
    if (auto* refusal = std::get_if<EnterpriseRouteRefusal>(&routed)) {
        if (refusal->route == RefusalRoute::unavailable) return QccOnlyUnavailable{refusal->reason};
        return LegalDataRoute{refusal->reason};
    }
    auto& route = std::get<EnterpriseRoute>(routed);
    QccRequest r;
    r.anchor = std::move(route.search_key);
    r.server = std::move(route.server);
    r.tool = std::move(route.tool);
    r.qcc_only = route.qcc_only;
    // A search can go to the legal-data service with just a name, but a data set there needs an id
    // or a credit code. So {"dataset":"punishment","name":"甲公司"} gives false here, and a later
    // failure ends in a receipt instead of a fallback.
    r.yuandian_anchor = tool_name == "enterprise_search" || has_enterprise_anchor(args);
    return r;
}

std::string_view qcc_fallback_notice(QccFailureClass failure) {
    switch (failure) {
        case QccErrorKind::auth_failed: return "企查查 Key 无效或已失效，本次改用元典（按元典积分计费）";
        case QccErrorKind::credits_exhausted: return "企查查今日积分已用完，本次改用元典（按元典积分计费）";
        case QccErrorKind::server_not_enabled: return "企查查未开通这项数据服务，本次改用元典（按元典积分计费）";
        // Covers the classes without wording of their own, such as rate_limited after a 429 or
        // server_error after a 503.
        default: return "企查查本次不可用，本次改用元典（按元典积分计费）";
    }
}

// ---------------------------------------------------------------- the run's state

std::map<std::string, bool> snapshot_unauthorized_qcc_slots(connector_road::RunState& run) {
    // The caller gets a copy, so the mutex is not held while keys are selected and the service is
    // asked. The value true stands for a key refused as unauthorized, the same meaning the route
    // uses when it adds entries itself.
    std::lock_guard lock(run.mu);
    std::map<std::string, bool> tried;
    for (const auto& slot : run.qcc_unauthorized_slots) tried.emplace(slot, true);
    return tried;
}

void remember_unauthorized_qcc_slot(connector_road::RunState& run, std::string_view slot) {
    std::lock_guard lock(run.mu);
    run.qcc_unauthorized_slots.emplace(slot);
}

void remember_qcc_server_not_enabled(connector_road::RunState& run, const QccRequest& request, QccFailureClass failure) {
    // Other failures say nothing lasting about the server and leave the run state untouched, so
    // the caller may pass every failure class without checking it.
    if (failure != QccErrorKind::server_not_enabled) return;
    std::lock_guard lock(run.mu);
    run.qcc_servers_not_enabled.emplace(request.server);
}

std::optional<QccFailureClass> qcc_server_known_not_enabled(connector_road::RunState& run, const QccRequest& request) {
    std::lock_guard lock(run.mu);
    if (run.qcc_servers_not_enabled.contains(request.server)) return QccErrorKind::server_not_enabled;
    return std::nullopt;
}

// ---------------------------------------------------------------- outcomes

std::variant<std::string, QccFailureClass> classify_qcc_outcome(const QccPipelineOutcome& outcome,
                                                                std::optional<std::string> stored_text) {
    using K = QccPipelineOutcome::Kind;
    switch (outcome.kind) {
        case K::executed:
            if (outcome.succeeded) {
                // Success alone is not enough: without a stored receipt there is nothing to hand
                // to the agent, and the outcome counts as invalid_response.
                if (stored_text) return std::move(*stored_text);
                return QccErrorKind::invalid_response;
            }
            // A known code decides the class, for example "qcc_timeout" gives timeout. A missing
            // or unknown code is logged and falls to rejected, which does not cause another key to
            // be tried.
            if (outcome.error_code)
                if (auto c = qcc_failure_class_from_code(*outcome.error_code)) return *c;
            route_log(fmt::format("[enterprise-route] qcc_unclassified_failure code={}",
                                  outcome.error_code.value_or("-")));
            return QccErrorKind::rejected;
        case K::refused:
            route_log(fmt::format("[enterprise-route] qcc_gateway_error code={}", outcome.refusal_code));
            return QccErrorKind::rejected;
        // Nobody knows whether the service carried out the call, so it is treated like a lost
        // connection and not repeated with another key.
        case K::unknown: return QccErrorKind::network;
        case K::awaiting_authorization:
        case K::duplicate:
            route_log(fmt::format("[enterprise-route] qcc_unexpected_outcome outcome={}", outcome_name(outcome.kind)));
            return QccErrorKind::rejected;
    }
    return QccErrorKind::rejected;
}

// ---------------------------------------------------------------- the legal-data path

ToolResult<ToolOutput> run_enterprise_via_yuandian(std::string_view tool, const Json& args,
                                                    const EnterpriseRouteContext& context,
                                                    std::optional<QccFailureClass> failure) {
    // A name is not enough for a data set here. The test stands before the port is used, so such a
    // call reaches no service and costs nothing.
    if (tool == "enterprise_dataset" && !has_enterprise_anchor(args))
        return std::unexpected(HostToolError::invalid_arguments(
            "企业取数需要主体 id 或 18 位统一社会信用代码：请先调用 enterprise_search（mode=candidates）取得候选，"
            "再用其中的 id 或信用代码调用本工具。"));
    if (!context.ports || !context.ports->run_legal_data)
        return std::unexpected(HostToolError::internal("元典 Connector 尚未接入"));
    auto result = context.ports->run_legal_data(tool, args);
    if (!result) {
        HostToolError error = std::move(result.error());
        // Only internal errors get the company-data reason added, so the agent sees that both
        // services failed. Other kinds, such as invalid arguments, keep their message, and without
        // a prior failure nothing is added.
        if (failure && error.kind == HostToolError::Kind::Internal)
            error.message = fmt::format("{}（{}，改用元典也没有成功）", error.message, qcc_error_reason(*failure));
        return std::unexpected(std::move(error));
    }
    // A question about credits is not an answer yet and must reach the caller unchanged, without
    // the source fields.
    if (is_credit_authorization_text(result->content)) return result;
    Json fields = {{"source", "yuandian"}};
    if (failure) {
        fields["fallback_from"] = "qcc";
        fields["fallback_reason"] = std::string(qcc_error_kind_name(*failure));
        fields["fallback_notice"] = std::string(qcc_fallback_notice(*failure));
    }
    // Only the content is replaced, so the credits used and the other output fields stay as the
    // connector set them. A text that is not a JSON object comes through without the fields.
    result->content = merge_json_fields(result->content, fields);
    return result;
}

// ---------------------------------------------------------------- the route

ToolResult<ToolOutput> run_enterprise_route(std::string_view tool, const Json& args,
                                             const EnterpriseRouteContext& context) {
    if (!context.bound_to_host_run)
        return std::unexpected(HostToolError::internal("Connector 工具尚未绑定当前 Host run，拒绝执行"));
    auto decision = decide_enterprise_route(tool, args);
    if (auto* legal = std::get_if<LegalDataRoute>(&decision)) {
        route_log(fmt::format("[enterprise-route] tool={} route=yuandian reason={}", tool, legal->reason));
        return run_enterprise_via_yuandian(tool, args, context, std::nullopt);
    }
    if (auto* only = std::get_if<QccOnlyUnavailable>(&decision)) {
        route_log(fmt::format("[enterprise-route] tool={} route=unavailable reason=qcc_only:{}", tool, only->reason));
        return text_output(receipt_text(qcc_only_unavailable_receipt(only->reason)));
    }
    const QccRequest& request = std::get<QccRequest>(decision);
    // Checked only now because the two earlier branches need no run state or trusted host. From
    // here on ports and run state are dereferenced freely.
    if (!context.trusted_host || !context.ports || !context.run_state)
        return std::unexpected(HostToolError::internal("Connector 工具缺少 Trusted Host"));
    const EnterpriseRoutePorts& ports = *context.ports;
    connector_road::RunState& run = *context.run_state;

    std::map<std::string, bool> tried = snapshot_unauthorized_qcc_slots(run);
    auto selection = ports.select_slot ? ports.select_slot(tried)
                                       : std::expected<credentials::SlotChoice, std::string>(
                                             std::unexpected(std::string("企查查 Key 列表不可用")));
    // No selection means no key could even be looked up. This is treated as a service that is not
    // set up rather than one that failed, so the legal-data service answers without fallback
    // fields and whatever the fallback setting says.
    if (!selection) {
        if (request.qcc_only) {
            route_log(fmt::format("[enterprise-route] tool={} route=unavailable reason=qcc_only:not_configured detail={}",
                                  tool, selection.error()));
            return text_output(receipt_text(qcc_not_configured_receipt()));
        }
        route_log(fmt::format("[enterprise-route] tool={} route=yuandian reason=qcc_not_ready detail={}", tool,
                              selection.error()));
        return run_enterprise_via_yuandian(tool, args, context, std::nullopt);
    }
    // No key was chosen and none is used up or refused, so the user has no working key at all. If
    // some are exhausted or rejected, the call goes on and the loop reports that as a failure,
    // where the fallback setting does count.
    if (!selection->chosen && selection->none.exhausted == 0 && selection->none.rejected == 0) {
        const auto& n = selection->none;
        if (request.qcc_only) {
            route_log(fmt::format(
                "[enterprise-route] tool={} route=unavailable reason=qcc_only:not_configured detail=keys:{}/invalid:{}",
                tool, n.total, n.invalid));
            return text_output(receipt_text(qcc_not_configured_receipt()));
        }
        route_log(fmt::format("[enterprise-route] tool={} route=yuandian reason=qcc_not_ready detail=keys:{}/invalid:{}",
                              tool, n.total, n.invalid));
        return run_enterprise_via_yuandian(tool, args, context, std::nullopt);
    }
    // A data set only the company-data service offers is never the legal-data service's to answer.
    if (!request.qcc_only && ports.legal_data_cache_has_answer && ports.legal_data_cache_has_answer(tool, args)) {
        route_log(fmt::format("[enterprise-route] tool={} route=yuandian reason=local_cache_hit", tool));
        return run_enterprise_via_yuandian(tool, args, context, std::nullopt);
    }
    if (auto known = qcc_server_known_not_enabled(run, request))
        return handle_qcc_unavailable(tool, args, context, request, *known);

    int attempts = 0;
    // Each round asks with one key and either returns or replaces `selection` for the next. At
    // most three invocations are made for one tool call.
    for (;;) {
        if (!selection->chosen) {
            // With both used-up and refused keys present, used-up wins, as those keys work again
            // after the reset.
            const auto c =
                selection->none.exhausted > 0 ? QccErrorKind::credits_exhausted : QccErrorKind::auth_failed;
            return handle_qcc_unavailable(tool, args, context, request, c);
        }
        const auto& slot = *selection->chosen;
        const std::string handle = slot.credential.handle.text();
        const std::int64_t revision = slot.credential.revision;

        // The store lives for one round and the input holds a bare pointer to it, so the pipeline
        // has to be finished with it when the port returns.
        QccResultStore results{std::string(kQccResultStorePoisoned)};
        QccInvocationInput input{std::string(tool), args, handle, revision, &results};
        QccPipelineOutcome outcome;
        if (ports.run_qcc_invocation) {
            outcome = ports.run_qcc_invocation(input);
        } else {
            outcome.kind = QccPipelineOutcome::Kind::refused;
            outcome.refusal_code = "builtin_connector_registration_failed";
        }
        std::optional<std::string> stored;
        if (!outcome.invocation_id.empty()) {
            auto taken = results.take(outcome.invocation_id);
            if (!taken) {
                // If the store cannot be read, even a successful invocation is turned into a
                // refusal, which is classified as rejected.
                outcome = QccPipelineOutcome{QccPipelineOutcome::Kind::refused, false, std::nullopt,
                                             std::string(kQccResultStorePoisoned), outcome.invocation_id};
            } else {
                stored = std::move(*taken);
            }
        }
        auto classified = classify_qcc_outcome(outcome, std::move(stored));
        if (auto* text = std::get_if<std::string>(&classified)) {
            route_log(fmt::format("[enterprise-route] tool={} route=qcc server={} qcc_tool={} slot={}", tool,
                                  request.server, request.tool, slot.ordinal));
            return text_output(std::move(*text));
        }
        const QccFailureClass c = std::get<QccFailureClass>(classified);
        // Has to come before the return below, because server_not_enabled leaves the loop there
        // and would otherwise be forgotten.
        remember_qcc_server_not_enabled(run, request, c);
        // Only these two classes are the key's own fault. A different key would not help against a
        // rate limit, an outage or a missing server.
        if (c != QccErrorKind::auth_failed && c != QccErrorKind::credits_exhausted)
            return handle_qcc_unavailable(tool, args, context, request, c);
        if (c == QccErrorKind::credits_exhausted) {
            const auto until = lock_qcc_slot(handle, revision, clock_of(context));
            route_log(fmt::format("[credential-rotation] provider=qcc slot={} reason=credits_exhausted locked_until={}",
                                  slot.ordinal, core::format_rfc3339(until)));
        } else {
            // Remembered in the run before the credential is marked, so later calls skip the key
            // even when marking fails. A failed mark is only logged and does not stop the
            // rotation.
            remember_unauthorized_qcc_slot(run, handle);
            auto marked = ports.mark_reconnect_required
                              ? ports.mark_reconnect_required(handle, revision)
                              : std::expected<void, std::string>(std::unexpected(std::string("凭据库不可用")));
            if (marked)
                route_log(fmt::format(
                    "[credential-rotation] provider=qcc slot={} reason=unauthorized marked=reconnect_required",
                    slot.ordinal));
            else
                route_log(fmt::format("[credential-rotation] provider=qcc slot={} reason=unauthorized mark_failed={}",
                                      slot.ordinal, marked.error()));
        }
        tried[handle] = c == QccErrorKind::auth_failed;
        // The third failure makes `attempts` 3 and ends the rotation with the class of the last
        // key. With three used-up keys that is three calls, then the fallback.
        if (++attempts > 2) return handle_qcc_unavailable(tool, args, context, request, c);
        // The port is known to be set here, since an unset one gave an error at the first
        // selection and left the function.
        auto again = ports.select_slot(tried);
        if (!again) {
            route_log(fmt::format("[enterprise-route] tool={} qcc_reselect_failed={}", tool, again.error()));
            return handle_qcc_unavailable(tool, args, context, request, c);
        }
        // `slot` refers into the old selection, so it must not be used after this assignment.
        selection = std::move(again);
    }
}

}  // namespace qm::company_data
