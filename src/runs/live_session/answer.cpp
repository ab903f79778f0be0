// The end of an answered turn: the final answer as the lawyer may rely on
// it, the outcome of a report correction, the route a run may start on,
// and the installation the run belongs to.
#include <algorithm>

#include "agent/output_gates/output_gates.h"
#include "foundation/base/diagnostic_log.h"
#include "runs/live_session/answer.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/run_request.h"

namespace qm::live_session {
namespace {

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Null when there is no value, it is not an object, or the key is missing, so callers need one
// check. The pointer leads into the given value and is good only as long as that value lives.
const Json* member(const std::optional<Json>& value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    auto it = value->find(std::string(key));
    return it == value->end() ? nullptr : &*it;
}

// Restates a stored record in the form the output gates read. Missing arguments become an empty
// object.
output_gates::TurnToolCall turn_call_of(const run_control::ToolExecutionRecord& r) {
    output_gates::TurnToolCall c;
    c.name = r.tool_name;
    c.call_id = r.tool_call_id;
    c.error_text = r.error;
    c.arguments = r.args.value_or(Json::object());
    c.result_preview = r.result;
    c.succeeded = r.success;
    return c;
}

}  // namespace

// ---------------------------------------------------------------- final answer

std::optional<std::string> verification_claim_warning(std::string_view answer,
                                                      const std::vector<run_control::ToolExecutionRecord>& records) {
    // The warning needs three things: the answer contains one of these phrases, a citation check
    // in this turn reported itself unavailable, and no fallback lookup counts as verified. If one
    // is missing, nullopt is returned.
    static constexpr std::string_view claims[] = {"已核验", "核验通过", "已查证", "已验证", "经核实"};
    if (std::none_of(std::begin(claims), std::end(claims), [&](auto c) { return has(answer, c); })) return std::nullopt;
    const bool unavailable = std::any_of(records.begin(), records.end(), [](const auto& r) {
        // Only a real boolean true counts; the string "true" or the number 1 does not. One such
        // record is enough, even beside a check that worked.
        const Json* flag = member(r.result, "verify_unavailable");
        return r.tool_name == "verify_legal_citations" && flag && flag->is_boolean() && flag->get<bool>();
    });
    if (!unavailable) return std::nullopt;
    static constexpr std::string_view fallbacks[] = {"get_law_article", "get_case_detail", "search_cases_normal",
                                                     "search_laws"};
    // One verified result from a fallback tool supports the claim, so a single success ends the
    // search without a warning.
    for (const auto& r : records) {
        if (std::find(std::begin(fallbacks), std::end(fallbacks), r.tool_name) == std::end(fallbacks)) continue;
        if (output_gates::tool_result_counts_as_verified(turn_call_of(r))) return std::nullopt;
    }
    return std::string(
        "⚠️ 本回复声称已核验，但本轮没有任何核验工具成功返回（核验服务不可用 / 替代路径未成功），请勿当作已核验结论");
}

// Formats findings as a Markdown quote to be put after an answer; it starts with a blank line so
// that the quote stands apart. No findings give an empty string, which can be appended without a
// check.
std::string contract_quality_note(const std::vector<std::string>& findings) {
    if (findings.empty()) return {};
    std::string out = "\n\n> 质量提示: 本轮输出可能不满足任务契约,请复核后再作为正式办案依据。\n";
    for (const auto& f : findings) out += "> - " + f + "\n";
    return out;
}

std::string compose_final_answer(std::string_view final_text,
                                 const std::vector<run_control::ToolExecutionRecord>& records,
                                 const std::optional<std::string>& override_text, std::uint8_t task_kind,
                                 const DiligenceEvaluationGate& diligence_gate) {
    // The order of the steps decides what the lawyer sees. A partly saved correction comes first
    // and replaces even an override text, since otherwise the message could hide that the board or
    // the tables are out of date.
    for (const auto& r : records) {
        const Json* status = member(r.result, "status");
        if (r.tool_name == "save_execution_report_correction" && r.success && status && status->is_string() &&
            status->get<std::string>() == "partial")
            return "报告正文已保存，但执行看板或报告表格未能全部更新。请检查执行工作台，当前投影不能视为完整结果。";
    }
    // An override is returned as it stands, without the quality check, the warning or the note
    // below.
    if (override_text) return *override_text;
    std::vector<output_gates::TurnToolCall> calls;
    for (const auto& r : records) calls.push_back(turn_call_of(r));
    // A finding here drops the model's whole text for a fixed message. The check needs all calls
    // of the turn, because it compares what the reply says with what was done.
    if (!output_gates::check_reply_quality(final_text, calls).empty())
        return "本轮未形成可核验的 Host 回执，不能将模型生成的操作声明作为最终结果。请以界面中的 Host 回执为准。";
    std::string answer(final_text);
    if (auto warning = verification_claim_warning(answer, records)) {
        base::append_diagnostic_log_line("[quality-gate] verification_claimed_without_evidence=true");
        // The warning goes in front, where it is read before the claim it is about.
        answer = *warning + "\n\n" + answer;
    }
    // The gate runs last and is given the answer with its warning, if there is one. It may be
    // unset, hence the test before the call.
    if (task_kind == 10 && diligence_gate)
        if (auto finding = diligence_gate(answer)) answer += contract_quality_note({*finding});
    return answer;
}

// ---------------------------------------------------------------- report correction

std::string report_correction_outcome(const db::V5Database& database, std::string_view data_space_id,
                                      std::string_view run_id, std::string_view session_id, bool stopped) {
    // The text for whatever cannot be decided: no connection, a failed query, or a receipt with a
    // status not handled below. It claims neither saved nor unsaved.
    constexpr std::string_view unknown = "暂时无法确认报告是否保存，请检查执行工作台。";
    auto conn = database.acquire();
    if (!conn) return std::string(unknown);
    // Looks up the receipts of this run and session in this data space and takes the one with the
    // highest id, so after several saves the last one decides. json_type is read beside the value
    // to tell a JSON string from other types.
    auto st = conn->get().prepare(
        "SELECT json_extract(detail_json, '$.correctionProjectionStatus'), "
        "json_type(detail_json, '$.correctionProjectionStatus') FROM workbench_audit_events "
        "WHERE data_space_id = ?1 AND subject_kind = 'document' AND action = 'execution_report_receipt' "
        "AND json_valid(detail_json) AND json_extract(detail_json, '$.schema') = 'execution_report_receipt/v1' "
        "AND json_extract(detail_json, '$.runId') = ?2 AND json_extract(detail_json, '$.sessionId') = ?3 "
        "ORDER BY id DESC LIMIT 1");
    if (!st) return std::string(unknown);
    (void)st->bind(1, data_space_id);
    (void)st->bind(2, run_id);
    (void)st->bind(3, session_id);
    auto row = st->step();
    if (!row) return std::string(unknown);
    // No receipt means that nothing was saved, which differs from the failed read above. The
    // stopped flag changes only the wording, here and below.
    if (!*row) return stopped ? "任务已停止，本次报告修改未保存。" : std::string(kReportCorrectionUnsaved);
    // A status that is missing or not a JSON string becomes empty and ends in the unknown text.
    const std::string status = st->column_type(1) == 0 || st->column_text(1) != "text" ? "" : st->column_text(0);
    if (status == "saved") return stopped ? "报告正文及投影已保存，任务在保存后停止。" : "报告正文及投影已保存。";
    if (status == "partial")
        return stopped ? "报告正文已保存，但部分投影未完成；任务在保存后停止，请检查执行工作台。"
                       : "报告正文已保存，但执行看板或报告表格未能全部更新。请检查执行工作台，当前投影不能视为完整结果。";
    return std::string(unknown);
}

// Sorts an error by phrases inside its text, and the first match wins. The phrases must stay equal
// to the wording of the errors: an error that is reworded falls to other and loses its specific
// advice.
CorrectionFailure correction_failure_of(std::string_view error_text) {
    using F = CorrectionFailure;
    if (has(error_text, "原文未精确匹配")) return F::text_not_found;
    if (has(error_text, "原文匹配多处")) return F::text_ambiguous;
    if (has(error_text, "报告自选择修改模式后已变化") || has(error_text, "执行报告已变化或不再属于本案"))
        return F::report_changed;
    if (has(error_text, "从头连续读完报告")) return F::report_not_read;
    return F::other;
}

std::string add_correction_guidance(std::string_view message, std::string_view final_text,
                                    const std::vector<run_control::ToolExecutionRecord>& records) {
    // Advice is added only to this exact message. A saved, partial or unknown outcome passes
    // through unchanged, as asking the lawyer to try again would be wrong there.
    if (message != kReportCorrectionUnsaved) return std::string(message);
    std::string chosen;
    // Searches from the end, so after several attempts the advice is about the last one that
    // failed.
    auto failed = std::find_if(records.rbegin(), records.rend(), [](const auto& r) {
        return r.tool_name == "save_execution_report_correction" && !r.success;
    });
    // A failed call without an error text is treated like no call at all: the advice then comes
    // from words in the final answer. Amounts are tested before dates, so a reply that mentions
    // both 金额 and 日期 gets the advice on amounts.
    if (failed != records.rend() && failed->error) {
        switch (correction_failure_of(*failed->error)) {
            case CorrectionFailure::text_not_found:
                chosen = "原因：待修改原文与当前报告不完全一致。请再次点击“修改报告”，写明要改的原文和改后的内容，一次写全再试。";
                break;
            case CorrectionFailure::text_ambiguous:
                chosen = "原因：待修改原文在报告中出现多次。请再次点击“修改报告”，写明要改的原文（带上前后几个字，能在报告里唯一找到）和改后的内容，一次写全再试。";
                break;
            case CorrectionFailure::report_changed:
                chosen = "原因：报告已变化或不再属于本案。请查看当前报告，再次点击“修改报告”，写明要改的原文和改后的内容，一次写全再试。";
                break;
            case CorrectionFailure::report_not_read:
                chosen = "原因：助手未完整读取当前报告。请再次点击“修改报告”，写明要改的原文和改后的内容，一次写全再试。";
                break;
            case CorrectionFailure::other:
                chosen = "修改未完成。请再次点击“修改报告”，写明要改的原文和改后的内容，一次写全再试。";
                break;
        }
    } else if (has(final_text, "金额") || has(final_text, "数额") || has(final_text, "价款")) {
        chosen = "请再次点击“修改报告”，写明要改的原文和改后的金额，一次写全后发送。";
    } else if (has(final_text, "日期") || has(final_text, "时间")) {
        chosen = "请再次点击“修改报告”，写明要改的原文和改后的日期或时间，一次写全后发送。";
    } else {
        chosen = "请再次点击“修改报告”，写明要改的原文和改后的内容，一次写全后发送。";
    }
    return std::string(message) + "\n\n" + chosen;
}

// ---------------------------------------------------------------- runtime admission

std::string known_runtime_reason_code(std::string_view reason, std::string_view fallback) {
    // Codes pass only on an exact match. Other text is replaced by the fallback, so raw error text
    // does not reach the message shown to the user.
    static constexpr std::string_view known[] = {"unhealthy",        "unavailable",       "incompatible",
                                                 "runtime_failed",   "missing_binary",    "handshake_failed",
                                                 "protocol_mismatch", "credential_unavailable"};
    for (auto k : known)
        if (reason == k) return std::string(k);
    return std::string(fallback);
}

// No reason at all is handled as an unknown code and reads handshake_failed.
RunRefusal build_pi_unreachable_refusal(const std::optional<std::string>& reason) {
    return RunRefusal{"Ru Zezaduv 连接失败（" + known_runtime_reason_code(reason.value_or(""), "handshake_failed") +
                      "）。本次运行没有切到薄兜底，也没有自动重放。"};
}

RuntimeAdmission admit_runtime_route(std::uint8_t route, const std::optional<std::string>& runtime_reason,
                                     const agent_store::AgentRunEnvelope& envelope) {
    using K = RuntimeAdmission::Kind;
    // The route wanted now must agree with the runtime fixed in the run's envelope: route 2 goes
    // with a non-native runtime, each other value with the native one. On a mismatch the run is
    // refused, and the envelope is left as it is.
    const bool native = std::holds_alternative<case_domain::NativeRuntime>(envelope.runtime.value);
    const bool thin = route == 2;
    if (thin != native)
        return {K::RefuseRouteMismatch,
                RunRefusal{"运行时偏好与本次运行已冻结的 Runtime 不一致；QuillMark 已停止启动，未改写或重放本次运行。"}};
    if (!thin) {
        // For the native route a missing reason means that the runtime can be used; a reason of
        // any content refuses the start. There is no switch to the thin fallback.
        if (!runtime_reason) return {K::StartPi, {}};
        return {K::RefusePiUnreachable, build_pi_unreachable_refusal(runtime_reason)};
    }
    // Names the kinds of invocation that the thin fallback refuses; an empty word means it may
    // start. A kind added to the variant later lands in the else branch and is admitted, so it has
    // to be listed here if it must be refused.
    const std::string_view word = std::visit(
        [](const auto& v) -> std::string_view {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, case_domain::SkillTaskInvocation>) return " SkillTask";
            else if constexpr (std::is_same_v<T, case_domain::DelegatedTaskInvocation>) return " DelegatedTask";
            else if constexpr (std::is_same_v<T, case_domain::ModuleBackgroundInvocation>) return " ModuleBackground";
            else if constexpr (std::is_same_v<T, case_domain::MaterialBackgroundInvocation>) return " MaterialBackground";
            else return "";
        },
        envelope.invocation.value);
    if (word.empty()) return {K::StartThinFallback, {}};
    return {K::RefuseFallbackUnsupported, RunRefusal{"薄兜底不支持" + std::string(word) + "；任务已暂停，请恢复 Pi 后重试。"}};
}

// ---------------------------------------------------------------- installation

std::expected<std::optional<std::string>, std::string> resolve_installation_id(
    const db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& held) {
    // An id already held is returned without touching the database.
    if (held) return held;
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // With several principals the oldest is chosen, and the id breaks a tie between equal times,
    // so repeated calls agree as long as the rows stay the same.
    auto st = conn->get().prepare(
        "SELECT installation_id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id LIMIT 1");
    if (!st) return std::unexpected(st.error().text());
    (void)st->bind(1, data_space_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // A data space without a principal is not an error: the result is a success that holds no id.
    // Callers have to tell it from the error case.
    if (!*row) return std::optional<std::string>{};
    return st->column_optional_text(0);
}

}  // namespace qm::live_session
