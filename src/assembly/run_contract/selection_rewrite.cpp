// The selection rewrite: input limits, the prompt, one task model call and
// the judgement of what came back.
#include "assembly/run_contract/selection_rewrite.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract {

namespace gw = llm_gateway;

// The label 「用户划中的部分」 named here is also the heading that `build_rewrite_user_message` writes;
// change both together, or the rule about the highlighted part refers to nothing.
const std::string_view kSelectionRewriteSystemPrompt =
    "你是法律文书改写助手。用户会给你一段选中的 Markdown 正文、一条改写要求，以及这段正文前后的上下文。"
    "你只输出改写后的这一段 Markdown，不要解释、不要前后缀、不要代码围栏、不要输出其它任何内容。"
    "改写后必须保持原有的 Markdown 结构类型：段落仍是段落，列表项仍是列表项，表格仍是表格，标题层级不变。"
    "除非用户的改写要求明确要求，否则不得改动或编造当事人名称、案号、金额、日期、法条编号；"
    "也不得复述或改写上下文——上下文只用来理解语境。"
    "若给出了「用户划中的部分」，只改动这部分及为保持语句通顺所必需的最少相邻文字，段内其余文字逐字保留；"
    "输出仍是完整的这一段。";

namespace {

constexpr std::string_view kTag = "[selection-rewrite]";
constexpr std::string_view kFence = "```";

// ASCII only, so a byte of a multi-byte UTF-8 character is refused and an opening line with
// Chinese text is not taken for a fence.
bool is_info_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The text inside a fence that wraps the whole answer; none when the
// answer is not exactly one fenced block with a plain info text.
std::optional<std::string_view> fenced_body(std::string_view answer) {
    // Expects an answer that is already trimmed, since the fence must be its very first
    // characters. The returned view points into `answer`.
    if (!answer.starts_with(kFence)) return std::nullopt;
    const std::size_t line_break = answer.find('\n');
    if (line_break == std::string_view::npos) return std::nullopt;
    // The info text is whatever follows the backticks, such as "md". With four backticks the
    // fourth lands here and is refused, so that answer is left as it is.
    const std::string_view info = core::trim(answer.substr(kFence.size(), line_break - kFence.size()));
    for (char c : info)
        if (!is_info_char(c)) return std::nullopt;
    const std::string_view rest = answer.substr(line_break + 1);
    // Searching from the end keeps fences inside the passage as part of it. Only blanks may follow
    // the last one: "```md\nA\n```" yields "A", but the same text with a remark after it counts as
    // unfenced.
    const std::size_t closing = rest.rfind(kFence);
    if (closing == std::string_view::npos || !core::is_blank(rest.substr(closing + kFence.size())))
        return std::nullopt;
    return core::trim(rest.substr(0, closing));
}

std::size_t saturating_answer_limit(std::size_t selection_chars) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    // Tests by division before multiplying, because an overflowing product would wrap to a small
    // limit and refuse good answers. A selection of 100 characters allows 2300.
    if (selection_chars > (max - 2000) / 3) return max;
    return selection_chars * 3 + 2000;
}

// Taken once per rewrite, before validation, so that refused input is logged with its sizes too.
struct Counts {
    std::size_t selection_chars = 0, instruction_chars = 0;
};

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// One line of the judged reply: "rejected reason=…" or "ok", then the
// reply's figures; the text itself is never logged.
void log_judged(std::string_view outcome, const TaskModelReply& reply, const Counts& counts,
                std::size_t output_chars, std::chrono::milliseconds elapsed) {
    // A missing finish reason shows as "?" and missing reasoning tokens as 0, so a logged 0 may
    // also mean that no figure was reported.
    log_line(fmt::format("{} outcome={} budget={} finish_reason={} reasoning_tokens={} capability={} "
                         "selection_chars={} instruction_chars={} output_chars={} elapsed_ms={}",
                         kTag, outcome, reply.output_budget, reply.finish_reason.value_or("?"),
                         reply.reasoning_tokens.value_or(0), gw::vendor_family_name(reply.capability),
                         counts.selection_chars, counts.instruction_chars, output_chars, elapsed.count()));
}

// The reply is to be plain Markdown, so no JSON object is asked for. The two message functions are
// handed over as callbacks, which lets the shared task model call word its failures for this
// feature.
TaskModelCaller rewrite_caller() {
    TaskModelCaller caller;
    caller.log_tag = kTag;
    caller.system_prompt = kSelectionRewriteSystemPrompt;
    caller.route_rule = TaskModelRouteRule::Short;
    caller.direct_json_object = false;
    caller.direct_thinking = gw::ThinkingIntent::Low;
    caller.runtime_temperature = 0.0F;
    caller.no_database_message = "选中改写无法使用当前套餐模型，请重启软件后重试。";
    caller.runtime_failure_message = rewrite_error_message;
    caller.unavailable_message = rewrite_unavailable_message;
    return caller;
}

}  // namespace

std::expected<SelectionRewriteInput, std::string> validate_rewrite_input(SelectionRewriteInput input) {
    // A view into `input`, so `input` must not be changed before the last check that uses it.
    // Trimming serves the checks only; the caller gets the instruction back as it was typed.
    const std::string_view instruction = core::trim(input.instruction);
    if (core::is_blank(input.selection_markdown)) return std::unexpected(std::string("没有可改写的内容，请重新选中后再试"));
    // Counts characters rather than bytes: 4000 Chinese characters pass although they take about
    // 12000 bytes in UTF-8. Surrounding blanks count here, unlike for the instruction.
    if (core::count_scalars(input.selection_markdown) > kRewriteSelectionMaxChars)
        return std::unexpected(fmt::format("选段最多 {} 字，请缩短后再试", kRewriteSelectionMaxChars));
    if (instruction.empty()) return std::unexpected(std::string("请输入改写要求"));
    if (core::count_scalars(instruction) > kRewriteInstructionMaxChars)
        return std::unexpected(fmt::format("改写要求最多 {} 字，请缩短后再试", kRewriteInstructionMaxChars));
    // Each side has its own limit, so 1500 characters before and 1500 after are accepted together.
    if (core::count_scalars(input.context_before) > kRewriteContextMaxChars ||
        core::count_scalars(input.context_after) > kRewriteContextMaxChars)
        return std::unexpected(std::string("上下文过长，请重新选中后再试"));
    if (input.focus_text && core::count_scalars(*input.focus_text) > kRewriteFocusMaxChars)
        return std::unexpected(std::string("划中的部分过长，请缩短后再试"));
    return input;
}

std::string build_rewrite_user_message(const SelectionRewriteInput& input) {
    std::string out = "【需要改写的这一段（Markdown）】\n";
    out += core::trim(input.selection_markdown);
    out += "\n\n【改写要求】\n";
    out += core::trim(input.instruction);
    // A blank highlight is dropped with its heading; otherwise the system prompt would confine the
    // changes to an empty part.
    if (input.focus_text && !core::is_blank(*input.focus_text)) {
        out += "\n\n【用户划中的部分】\n";
        out += core::trim(*input.focus_text);
    }
    out += "\n\n【上下文：只读，仅用于理解语境，不得复述或改写】\n【上文】\n";
    // Both contexts go in untrimmed, and their headings stay even when a side is empty, for
    // instance at the start of a document.
    out += input.context_before;
    out += "\n\n【下文】\n";
    out += input.context_after;
    out += "\n\n请只输出改写后的这一段 Markdown。";
    return out;
}

std::expected<std::string, base::CodedError> clean_rewrite_output(std::string_view answer,
                                                                  std::size_t selection_chars) {
    const std::string_view trimmed = core::trim(answer);
    // An answer that is not one fenced block falls back to its trimmed text. A fence around
    // nothing gives an empty passage, which the next check refuses instead of returning the bare
    // fence.
    const std::string_view passage = fenced_body(trimmed).value_or(trimmed);
    if (passage.empty()) return std::unexpected(base::new_coded_error("empty_output", "模型没有返回改写内容，请重试"));
    // Measures the passage without its fence. The limit catches runaway replies while leaving
    // short selections room to grow: 10 characters may become 2030.
    if (core::count_scalars(passage) > saturating_answer_limit(selection_chars))
        return std::unexpected(base::new_coded_error("output_too_long", "模型返回内容异常过长，已丢弃，请重试"));
    // The passage is a view into `answer`, so it is copied before it leaves.
    return std::string(passage);
}

bool is_truncated_finish_reason(const std::optional<std::string>& finish_reason) {
    // A reply that reports no reason is not treated as cut.
    if (!finish_reason) return false;
    const std::string reason = core::ascii_lower(core::trim(*finish_reason));
    return reason == "max_tokens" || reason == "length";
}

std::string rewrite_unavailable_message(const settings::Settings& s) {
    // Has to come first: the dereference of `pi_provider_id` below relies on settings without a
    // provider having returned here.
    if (!has_agent_provider_and_model(s))
        return "还没有可用的模型。请到「设置 → AI」选择并验证一个模型后再试选中改写。";
    if (gw::llm_provider_for_runtime_provider(core::trim(*s.pi_provider_id)))
        return "当前模型还不能用于选中改写。请到「设置 → AI」选择并完成验证后再试（API Key 或扫码登录均可）。";
    return "当前套餐还没完成登录验证，请到「设置 → AI」扫码登录后再试选中改写。";
}

std::string rewrite_error_message(const RuntimeChatFailure& failure) {
    using K = RuntimeChatFailure::Kind;
    switch (failure.kind) {
        case K::runtime_unavailable: return "当前模型通道暂时不可用，请到「设置 → AI」确认模型仍在登录后重试。";
        case K::network_failed: return "连不上模型服务，请检查网络后重试";
        case K::provider_rejected:
            // Only 401 and 403 send the user back to sign in; every other rejection gets the
            // general advice to retry.
            if (failure.http_status == 401 || failure.http_status == 403)
                return "当前套餐鉴权失败，请到「设置 → AI」重新登录后再试。";
            return "改写失败，请稍后重试";
        case K::decode_failed:
        case K::incomplete: return "改写失败，请稍后重试";
        case K::cancelled: return "改写已取消";
    }
    return "改写失败，请稍后重试";
}

std::expected<SelectionRewriteResult, std::string> rewrite_workbench_selection(const SelectionRewriteInput& input,
                                                                               const TaskModelContext& context,
                                                                               const base::V5Paths& paths,
                                                                               base::AppVariant variant) {
    // Measured the way validation measures them, the selection as it is and the instruction
    // trimmed, so the logged sizes can be compared with the limits.
    const Counts counts{core::count_scalars(input.selection_markdown),
                        core::count_scalars(core::trim(input.instruction))};
    // Validation works on a copy and returns it unchanged, so the code below goes on using
    // `input`.
    if (auto valid = validate_rewrite_input(input); !valid) {
        log_line(fmt::format("{} outcome=invalid reason=invalid_input selection_chars={} instruction_chars={}", kTag,
                             counts.selection_chars, counts.instruction_chars));
        return std::unexpected(std::move(valid.error()));
    }
    const std::string user_message = build_rewrite_user_message(input);

    // A steady clock, so a change of the system time can't distort the duration. It starts after
    // the checks and covers the model call and the judging of its answer.
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    };
    auto reply = run_task_model_call(rewrite_caller(), context, paths, variant, user_message);
    if (!reply) {
        log_line(fmt::format("{} outcome=upstream_error selection_chars={} instruction_chars={} elapsed_ms={}", kTag,
                             counts.selection_chars, counts.instruction_chars, elapsed().count()));
        // The error is already a sentence for the user and is passed on as it is.
        return std::unexpected(std::move(reply.error()));
    }
    // Size of the reply before cleaning, used for refusals; the "ok" line reports the cleaned
    // passage instead.
    const std::size_t raw_chars = core::count_scalars(reply->content);
    // Logs and builds the error in one step, so each refusal below leaves exactly one log line.
    auto reject = [&](std::string_view reason,
                      std::string message) -> std::expected<SelectionRewriteResult, std::string> {
        log_judged(fmt::format("rejected reason={}", reason), *reply, counts, raw_chars, elapsed());
        return std::unexpected(std::move(message));
    };
    // Checked before the text is cleaned, because a reply of thoughts alone would otherwise be
    // reported as merely empty.
    if (reply->reasoning_only) return reject("reasoning_only", "模型只返回了思考、没有返回改写正文，请重试");
    // A cut reply with blank content skips this and is refused as "empty_output" below. A cut
    // reply with text is dropped even if it looks complete, since it would replace the selection
    // with a partial passage.
    if (is_truncated_finish_reason(reply->finish_reason) && !core::is_blank(reply->content))
        return reject("truncated", "改写没写完（输出达到模型上限），已丢弃，请重试");
    auto cleaned = clean_rewrite_output(reply->content, counts.selection_chars);
    if (!cleaned) return reject(cleaned.error().code, std::move(cleaned.error().message));
    log_judged("ok", *reply, counts, core::count_scalars(*cleaned), elapsed());
    return SelectionRewriteResult{std::move(*cleaned)};
}

// Adapts the page's command to the rewrite: reads the arguments, resolves the layout, gathers the
// call's resources and turns the result into JSON.
void register_selection_rewrite_command(commands::CommandTable& table) {
    table.add_async("rewrite_workbench_selection_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        SelectionRewriteInput input;
        input.selection_markdown = QM_TRY(call.arg<std::string>("selectionMarkdown"));
        input.context_before = QM_TRY(call.arg<std::string>("contextBefore"));
        input.context_after = QM_TRY(call.arg<std::string>("contextAfter"));
        input.instruction = QM_TRY(call.arg<std::string>("instruction"));
        input.focus_text = QM_TRY(call.opt_arg<std::string>("focusText"));
        auto layout = settings::resolve_typed_v5_layout();
        if (!layout) return commands::CommandAnswer::failure(std::move(layout.error()));

        TaskModelContext context;
        context.database = call.managed_state().get<db::V5Database>();
        // The broker is optional. When present, the context gets its own copy under shared
        // ownership instead of a pointer into the managed state.
        if (auto* broker = call.managed_state().get<credentials::CredentialBroker>())
            context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
        // Passes the command's cancel token along with the rewrite's context.
        context.cancel = call.cancel_token();
        auto result = rewrite_workbench_selection(input, context, layout->paths, layout->variant);
        if (!result) return commands::CommandAnswer::failure(std::move(result.error()));
        // The page reads the passage under this key, so renaming it breaks the caller.
        return commands::CommandAnswer(core::Json{{"replacementMarkdown", result->replacement_markdown}});
    });
}

}  // namespace qm::run_contract
