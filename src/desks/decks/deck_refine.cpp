/*
 * Turns a markdown document into an HTML slide deck in which a language model picks the pages from
 * numbered source units, with a purely mechanical split as the fallback. The export command checks
 * the path grant, refines the deck, renders it and writes the file. A model attempt ends as an AI
 * deck, a mechanical deck or a parse failure; only the last is retried, once, with the parse error
 * in the new prompt. Cancellation is checked after the deck is chosen and before rendering, so a
 * stopped export returns an error instead of a fallback deck.
 */
#include "desks/decks/deck_refine.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/agent_run/tool_arguments.h"
#include "foundation/base/diagnostic_log.h"
#include "law/citation_authorization/citation_links.h"
#include "foundation/core/utf8.h"
#include "documents/export/export.h"
#include "desks/decks/lecture_script.h"
#include "assembly/run_contract/selection_rewrite.h"
#include "foundation/settings/v5_settings.h"

namespace qm::decks {

using run_contract::probe_task_model_route;
using run_contract::TaskModelCaller;
using run_contract::TaskModelRoute;
using run_contract::TaskModelRouteRule;
using run_contract::is_truncated_finish_reason;
using run_contract::run_task_model_call_coded;
namespace {

namespace gw = llm_gateway;
namespace ed = export_design;

// This reason and the four after it already end with the remark about the mechanical split, so
// they are used as they are and not passed through mechanical_fallback_notice, which would add it
// again.
constexpr std::string_view kNoChannel = "没有可用的 AI 模型，已按机械切页导出";
constexpr std::string_view kTooLong = "文稿太长，已按机械切页导出";
constexpr std::string_view kTruncated = "模型输出被截断，已按机械切页导出";
constexpr std::string_view kReasoningOnly = "模型只返回了思考、没有返回讲稿，已按机械切页导出";
constexpr std::string_view kRepaired = "讲稿 JSON 经过修补，内容可能被截断，已按机械切页导出";
constexpr std::string_view kLanHint = "若是局域网盒子，请检查本机防火墙是否放行这个地址和端口，或改用 Tailscale 地址";

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

std::string flag(bool b) { return b ? "true" : "false"; }

// Settings for the model call: the deck's system prompt, the full route rule, and for direct calls
// a JSON object as reply with thinking switched off.
TaskModelCaller deck_caller() {
    TaskModelCaller caller;
    caller.log_tag = kDeckRefineTag;
    caller.system_prompt = kDeckScriptSystemPrompt;
    caller.route_rule = TaskModelRouteRule::Full;
    caller.direct_json_object = true;
    caller.direct_thinking = gw::ThinkingIntent::Off;
    // Direct calls get three times the given seconds, held between 1 and 300: 0 gives 1, 60 gives
    // 180, and 120 gives 300 instead of 360.
    caller.direct_timeout = [](std::uint64_t secs) { return std::clamp<std::uint64_t>(secs * 3, 1, 300); };
    caller.no_database_message = "讲稿提炼无法使用当前套餐模型，请重启软件后重试。";
    // Shares the wording used for failures here, so a runtime failure reaches the user in the deck
    // export's own terms.
    caller.runtime_failure_message = deck_error_message;
    caller.unavailable_message = [](const settings::Settings&) { return std::string(kNoChannel); };
    return caller;
}

// Builds the fallback deck straight from the markdown, without a model. The reason is shown to the
// user, so callers pass a finished notice.
DeckRefineOutcome mechanical(std::string_view markdown, const ed::IdentityContext& context, std::string reason) {
    DeckRefineOutcome out;
    out.kind = DeckRefineOutcome::Kind::mechanical;
    out.deck = ed::build_slide_deck(markdown, context);
    out.pages = static_cast<std::uint32_t>(out.deck.slides.size());
    out.reason = std::move(reason);
    return out;
}

// Only the text is lowered, so the piece must be given in lower case: "deepseek" is found in
// "DeepSeek-Chat", while "DeepSeek" would never match.
bool mentions_ci(std::string_view text, std::string_view piece) {
    return core::ascii_lower(text).find(piece) != std::string::npos;
}

}  // namespace

// The model may choose units only by number, and the program copies their text, so body text
// cannot be reworded; titles and notes are the exception. The reply goes to parse_lecture_script,
// so the field names and page kinds given here have to agree with what that accepts.
const std::string_view kDeckScriptSystemPrompt =
    "你是法律人的内部汇报讲稿助手。你会收到一份**带编号的原文单元清单**（标题 / 段落 / 列表 / "
    "表格），以及文书的整体标题。你的任务是决定：这份汇报分几页、每页用哪些单元、每页的标题怎么写、备注怎么写。\n"
    "\n"
    "铁律：\n"
    "- 你**只能通过编号选择单元**，不能改写、缩写、合并、翻译任何单元里的文字。页面上的正文、要点、表格由程序按你选的编号逐字复制。\n"
    "- 不得新增原文没有的事实、数字、日期、案号、金额、当事人。\n"
    "- 标题与备注是唯一允许你用自己的话写的地方，但仍不得出现原文没有的事实。\n"
    "\n"
    "页数：默认 6–10 页；原文很短时按内容量决定。最少 3 页，最多 14 页。\n"
    "\n"
    "每页字段：\n"
    "- kind：cover / section / content / table / bignumber / matrix 之一\n"
    "- title：一句话观点句（不是名词短语），不超过 40 字\n"
    "- units：本页使用的**单元编号数组**（整数）。cover 页可为空；content 至少 1 个；\n"
    "  table / matrix 必须含 1 个表格单元；bignumber 必须含 1 个数字单元\n"
    "- note：演讲备注，含 purpose（本页目的）、points（要讲的 2–3 条，可以是自己的话）、transition（转到下一页的一句话）、"
    "seconds（本页计划时长，整数秒，5–600）\n"
    "\n"
    "编排建议：\n"
    "- content 页把 1 个列表单元（整条列表）或 1–3 个段落单元放进来；正文与要点会被逐字复制。\n"
    "- table 页选 1 个表格单元；matrix 页选 1 个含「影响」「可能性」两列的表格单元。\n"
    "- bignumber 页选 1 个短数字单元（金额 / 比例 / 数量）。\n"
    "- 可以先用 section 页做章节过渡。\n"
    "\n"
    "只输出一个 JSON 对象，不要解释、不要 Markdown 围栏外的说明。\n"
    "\n"
    "JSON 形状：\n"
    "{\"title\":\"...\",\"subtitle\":\"...\",\"slides\":[{\"kind\":\"content\",\"title\":\"...\",\"units\":[3,4],"
    "\"note\":{\"purpose\":\"...\",\"points\":[\"...\"],\"transition\":\"...\",\"seconds\":60}}]}\n";

// The largest input, in characters, that is sent to the model. The DeepSeek test comes first, so
// such a model on a loopback address gets 650000 and not 90000.
std::uint64_t deck_input_budget(const gw::LlmProviderProfile& profile) {
    // A profile may have no credential; the provider is then empty and the model name alone
    // decides.
    const std::string provider = profile.credential ? profile.credential->runtime_provider_id : std::string();
    if (mentions_ci(provider, "deepseek") || mentions_ci(profile.model, "deepseek")) return 650000;
    if (gw::is_loopback_http_url(profile.endpoint)) return 90000;
    return 220000;
}

// Asks which route a call would take without making the call. The rule is the same as in
// deck_caller, so the answer fits the later call.
DeckChannel probe_deck_channel(const TaskModelContext& context, const base::V5Paths& paths, base::AppVariant variant) {
    auto probe = probe_task_model_route(TaskModelRouteRule::Full, context, paths, variant);
    // The budget in this result has no effect, since callers test for the channel first.
    if (!probe) return DeckChannel{false, 90000};
    return DeckChannel{probe->route != TaskModelRoute::Unavailable, deck_input_budget(probe->profile)};
}

// The text stays unchanged when no hint is wanted or when it already speaks of the local network
// permission. A blank text becomes the hint alone; otherwise the two are joined by a full stop.
std::string append_lan_hint(std::string_view text, bool add) {
    if (!add || text.find("本地网络权限") != std::string_view::npos) return std::string(text);
    if (core::is_blank(text)) return std::string(kLanHint);
    return std::string(text) + "。" + std::string(kLanHint);
}

// Gives each kind of failure its user text. Some of these texts are later wrapped into a fallback
// notice, so they carry no closing full stop.
std::string deck_error_message(const RuntimeChatFailure& failure) {
    using K = RuntimeChatFailure::Kind;
    switch (failure.kind) {
        case K::runtime_unavailable: return "当前模型通道暂时不可用，请到「设置 → AI」确认模型仍在登录后重试";
        case K::network_failed: return append_lan_hint("连不上模型服务，请检查网络后重试", true);
        case K::provider_rejected:
            // Only these two statuses point to the login; another status, or none, gets the
            // general text.
            if (failure.http_status == 401 || failure.http_status == 403)
                return "当前套餐鉴权失败，请到「设置 → AI」重新登录后再试";
            return "讲稿提炼失败";
        case K::decode_failed:
        case K::incomplete: return "讲稿提炼失败";
        case K::cancelled: return "讲稿提炼已取消";
    }
    // Covers a value outside the listed kinds, which the switch would let through.
    return "讲稿提炼失败";
}

// Meant for bare reasons, such as an upstream error or a parse failure, that do not mention the
// mechanical split yet.
std::string mechanical_fallback_notice(std::string_view reason) { return std::string(reason) + "，已按机械切页导出"; }

// One model attempt. Unusable replies come back as a finished mechanical deck, but a script that
// cannot be parsed comes back without a deck, and the caller has to retry or replace it. The
// checks run from the cheapest to the parse, so a truncated reply is not parsed at all.
DeckRefineOutcome refine_deck_with_model(const DeckRefineInput& input, const ed::IdentityContext& deck_context,
                                         const TaskModelContext& context, const base::V5Paths& paths,
                                         base::AppVariant variant) {
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    // Counts Unicode characters, not bytes: 合同 counts as 2, although it takes 6 bytes in UTF-8.
    const std::size_t input_chars = core::count_scalars(input.markdown);
    auto reply = run_task_model_call_coded(deck_caller(), context, paths, variant, input.user_message);
    if (!reply) {
        log_line(fmt::format("{} outcome=fallback reason=upstream_error retry={} input_chars={} elapsed_ms={}",
                             kDeckRefineTag, flag(input.retry), input_chars, elapsed()));
        std::string text = std::move(reply.error().message);
        // An unreachable service may be a machine on the local network, so the firewall hint is
        // added.
        if (reply.error().unreachable) text = append_lan_hint(text, true);
        // With no road open the caller's own notice says it all.
        if (reply.error().no_road) return mechanical(input.markdown, deck_context, std::move(text));
        return mechanical(input.markdown, deck_context, mechanical_fallback_notice(text));
    }
    const std::size_t output_chars = core::count_scalars(reply->content);
    // The question mark is for the log alone; the truncation test reads the original value, which
    // may be absent.
    const std::string finish = reply->finish_reason.value_or("?");
    auto fallback_line = [&](std::string_view reason) {
        log_line(fmt::format("{} outcome=fallback reason={} retry={} budget={} finish_reason={} output_chars={} "
                             "elapsed_ms={}",
                             kDeckRefineTag, reason, flag(input.retry), reply->output_budget, finish, output_chars,
                             elapsed()));
    };
    // Tested before parsing, because a cut-off script could be repaired into valid JSON and pass
    // for a complete one with pages missing.
    if (is_truncated_finish_reason(reply->finish_reason)) {
        fallback_line("truncated");
        return mechanical(input.markdown, deck_context, std::string(kTruncated));
    }
    // The reply held thinking but no script, so there is nothing to parse.
    if (reply->reasoning_only) {
        fallback_line("reasoning_only");
        return mechanical(input.markdown, deck_context, std::string(kReasoningOnly));
    }
    auto parsed = parse_lecture_script(reply->content, input.markdown, deck_context);
    if (!parsed) {
        log_line(fmt::format("{} outcome=parse_error retry={} finish_reason={} output_chars={} elapsed_ms={}",
                             kDeckRefineTag, flag(input.retry), finish, output_chars, elapsed()));
        DeckRefineOutcome out;
        out.kind = DeckRefineOutcome::Kind::parse_failed;
        // The parser's message is kept because the retry prompt tells the model what was wrong.
        out.reason = std::move(parsed.error());
        return out;
    }
    // Stage 0 means that the JSON needed no repair. A repaired script is turned down only if it
    // came through the runtime; from a direct call it is accepted.
    if (parsed->repair_stage != 0 && reply->via_runtime) {
        log_line(fmt::format("{} outcome=fallback reason=repaired_json via_pi={} stage={} retry={} output_chars={} "
                             "elapsed_ms={}",
                             kDeckRefineTag, flag(reply->via_runtime),
                             agent_run::json_repair_stage_name(static_cast<agent_run::JsonRepairStage>(parsed->repair_stage)), flag(input.retry), output_chars, elapsed()));
        return mechanical(input.markdown, deck_context, std::string(kRepaired));
    }
    // The document's own title steps in when the script gave none. If both are blank the deck
    // keeps what the parser set.
    if (parsed->script_title_blank && !core::is_blank(input.title))
        parsed->deck.title = std::string(core::trim_unicode_whitespace(input.title));
    log_line(fmt::format("{} outcome=ok retry={} pages={} paraphrase={} finish_reason={} output_chars={} elapsed_ms={}",
                         kDeckRefineTag, flag(input.retry), parsed->pages, parsed->paraphrase_pages, finish,
                         output_chars, elapsed()));
    DeckRefineOutcome out;
    out.kind = DeckRefineOutcome::Kind::ai;
    out.deck = std::move(parsed->deck);
    out.pages = parsed->pages;
    out.paraphrase_pages = parsed->paraphrase_pages;
    return out;
}

// The fallback reason is left out of the object when there is none, rather than sent as null.
core::Json deck_export_result_json(const DeckExportResult& r) {
    core::Json out = core::Json::object();
    out["path"] = r.path;
    out["mode"] = r.mode;
    if (r.fallback_reason) out["fallbackReason"] = *r.fallback_reason;
    out["pages"] = r.pages;
    out["paraphrasePages"] = r.paraphrase_pages;
    return out;
}

// Chooses between the model and the mechanical split, renders the result and reports which one it
// was. Nothing is written to the output path here; the caller does that.
std::expected<RefinedDeck, std::string> refine_workbench_deck(std::string_view markdown, std::string_view title,
                                                              const TaskModelContext& context,
                                                              const base::V5Paths& paths, base::AppVariant variant) {
    // The document's diagrams drawn first: the mechanical deck shows each on
    // a slide of its own.
    const exports::FiguredMarkdown drawn =
        exports::draw_document_figures(citation_authorization::split_citation_link_definitions(markdown));
    // The same context, with the drawn figures in it, serves the parser, the mechanical split and
    // the renderer.
    const ed::IdentityContext deck_context = exports::with_document_figures(ed::new_export_context(title), drawn);
    // A reference into the drawn document, which therefore has to stay alive to the end of the
    // function.
    const std::string& prepared = drawn.markdown;
    const std::size_t input_chars = core::count_scalars(prepared);
    const DeckChannel channel = probe_deck_channel(context, paths, variant);

    DeckRefineOutcome outcome;
    if (!channel.present) {
        log_line(fmt::format("{} outcome=fallback reason=no_channel input_chars={}", kDeckRefineTag, input_chars));
        outcome = mechanical(prepared, deck_context, std::string(kNoChannel));
    } else if (input_chars > channel.budget) {
        // Reached only above the budget: with a budget of 220000, a text of exactly 220000
        // characters still goes to the model.
        log_line(fmt::format("{} outcome=fallback reason=input_too_long input_chars={} budget={}", kDeckRefineTag,
                             input_chars, channel.budget));
        outcome = mechanical(prepared, deck_context, std::string(kTooLong));
    } else {
        // Built once and used for both prompts, so that the unit numbers mean the same in the
        // first try and in the retry.
        const SourceUnits units = build_source_units(prepared);
        DeckRefineInput input{prepared, std::string(title), build_script_prompt(title, units), false};
        outcome = refine_deck_with_model(input, deck_context, context, paths, variant);
        if (outcome.kind == DeckRefineOutcome::Kind::parse_failed) {
            log_line(fmt::format("{} outcome=retry reason=parse_failed input_chars={}", kDeckRefineTag, input_chars));
            // The second prompt carries the first parse error along with the units. The retry flag
            // set below shows in the log lines.
            input.user_message = build_retry_prompt(title, units, outcome.reason);
            input.retry = true;
            outcome = refine_deck_with_model(input, deck_context, context, paths, variant);
            if (outcome.kind == DeckRefineOutcome::Kind::parse_failed) {
                log_line(fmt::format("{} outcome=fallback reason=parse_failed_retry input_chars={}", kDeckRefineTag,
                                     input_chars));
                // The notice is built from the old outcome before the assignment replaces it. From
                // here on the outcome holds a deck in every case, as the renderer needs.
                outcome = mechanical(prepared, deck_context, mechanical_fallback_notice(outcome.reason));
            }
        }
    }
    // A stopped export writes nothing: a model call cut short is not a
    // reason to hand back the mechanical deck.
    if (context.cancel.is_cancelled()) {
        log_line(fmt::format("{} outcome=cancelled input_chars={}", kDeckRefineTag, input_chars));
        // Borrows the cancelled text from the shared failure messages, so a stop reads the same
        // wherever it is noticed.
        return std::unexpected(deck_error_message(RuntimeChatFailure{RuntimeChatFailure::Kind::cancelled, std::nullopt}));
    }
    auto html = ed::render_report_html(outcome.deck, deck_context);
    if (!html) return std::unexpected(std::move(html.error()));
    RefinedDeck result;
    result.html = std::move(*html);
    const bool ai = outcome.kind == DeckRefineOutcome::Kind::ai;
    result.mode = ai ? "ai" : "mechanical";
    if (!ai) result.fallback_reason = outcome.reason;
    // An AI deck reports the page count from the parser, a mechanical one the number of its
    // slides.
    result.pages = ai ? outcome.pages : static_cast<std::uint32_t>(outcome.deck.slides.size());
    result.paraphrase_pages = ai ? outcome.paraphrase_pages : 0;
    return result;
}

// Checks the path, refines, then writes; an error at any step ends the export.
std::expected<DeckExportResult, std::string> export_workbench_deck_ai(std::string_view markdown, std::string_view title,
                                                                      const std::string& output_path,
                                                                      const TaskModelContext& context,
                                                                      const base::V5Paths& paths,
                                                                      base::AppVariant variant) {
    commands::PathGrants& grants = commands::path_grants();
    // Checked before the model is asked, so a path without a grant costs no model call.
    if (auto refused = exports::check_export_grant(grants, output_path); !refused)
        return std::unexpected(refused.error());
    auto refined = refine_workbench_deck(markdown, title, context, paths, variant);
    if (!refined) return std::unexpected(std::move(refined.error()));
    auto written =
        exports::write_granted_export(grants, output_path, exports::ExportedBytes{std::move(refined->html), "HTML"});
    if (!written) return std::unexpected(std::move(written.error()));
    DeckExportResult result;
    // The path reported is the one the writer returned, not the one passed in.
    result.path = *written;
    result.mode = std::move(refined->mode);
    result.fallback_reason = std::move(refined->fallback_reason);
    result.pages = refined->pages;
    result.paraphrase_pages = refined->paraphrase_pages;
    return result;
}

// Registered as asynchronous, because the model may be called twice and each call can take
// minutes.
void register_deck_refine_command(commands::CommandTable& table) {
    table.add_async("export_workbench_deck_ai_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string markdown = QM_TRY(call.arg<std::string>("markdown"));
        const std::string title = QM_TRY(call.arg<std::string>("title"));
        const std::string output_path = QM_TRY(call.arg<std::string>("outputPath"));
        auto layout = settings::resolve_typed_v5_layout();
        if (!layout) return commands::CommandAnswer::failure(std::move(layout.error()));
        TaskModelContext context;
        context.database = call.managed_state().get<db::V5Database>();
        // The context gets its own copy of the broker. Without a managed broker the pointer stays
        // empty.
        if (auto* broker = call.managed_state().get<credentials::CredentialBroker>())
            context.broker = std::make_shared<credentials::CredentialBroker>(*broker);
        // Hands the command's own stop to the refinement, which turns it into an error before
        // anything is rendered or written.
        context.cancel = call.cancel_token();
        auto result = export_workbench_deck_ai(markdown, title, output_path, context, layout->paths, layout->variant);
        if (!result) return commands::CommandAnswer::failure(std::move(result.error()));
        return commands::CommandAnswer(deck_export_result_json(*result));
    });
}

}  // namespace qm::decks
