/*
 * Runs one question through a freshly started runtime process and returns the answer text, with
 * helpers that prepare the settings, folders and wording the run needs. The run settles settings,
 * model and credential first, builds the start message from them, then starts the process, writes
 * the start message and credential line, waits for readiness and reads lines until an ending.
 * Events passed to the emit callback gather in a mutex-guarded Collector, which is read for the
 * answer only after the process has been told to stop. Errors come back as text, and the order of
 * the steps matters because later ones reuse the ids, binding and launch data of earlier ones.
 */
#include "agent/agent_runtime/one_shot.h"

#include <fmt/format.h>

#include <mutex>

#include "models/agent_protocol/provenance.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/native_process.h"
#include "agent/agent_runtime/native_start.h"
#include "agent/agent_runtime/proxy.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_store.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
using Clock = std::chrono::steady_clock;

std::optional<std::string> one_shot_thinking_level(const ap::PiModelSummary& model,
                                                   const std::optional<std::string>& requested) {
    if (!model.reasoning) return std::nullopt;
    return clamp_thinking_level(model, requested.value_or("medium"));
}

// The optional text means different things by stage: the model label at stage 2 and the raw tool
// name at stage 3. Missing text becomes an empty string, so stage 3 without a name still gets the
// general reading label.
std::string one_shot_progress_text(const OneShotProgress& p) {
    switch (p.stage) {
        case 0: return "准备审查进程…";
        case 1: return "审查进程启动较慢（刚安装或更新后第一次会这样），请稍候…";
        case 2: return fmt::format("审查中 · 模型 {}", p.text.value_or(""));
        case 3: {
            const std::string tool = p.text.value_or("");
            std::string_view label = "查阅材料";
            if (tool == "read_case_doc" || tool == "read_document" || tool == "read_case_workspace_doc") label = "阅读材料";
            else if (tool == "find_in_case_doc") label = "在材料里查找";
            else if (tool == "list_case_docs" || tool == "list_case_workspace_docs") label = "翻看材料清单";
            else if (tool == "get_case_brief") label = "查看案件概况";
            return fmt::format("审查中 · 正在{}", label);
        }
        // Stage 4 lands here, and so does any number above it.
        default: return "审查完成，正在整理报告…";
    }
}

// Works on a copy and returns it only when each step succeeds, so a failed profile switch leaves
// the caller's settings untouched.
std::expected<settings::Settings, std::string> settings_for_model_choice(const settings::Settings& settings,
                                                                         std::string_view provider_id,
                                                                         std::string_view model_id,
                                                                         const std::optional<std::string>& profile_id) {
    settings::Settings out = settings;
    if (provider_id != kCustomProviderId) return out;
    // The id is trimmed first, so an id made only of whitespace is refused in the same way as a
    // missing one.
    const std::string profile = profile_id ? std::string(core::trim_unicode_whitespace(*profile_id)) : std::string();
    if (profile.empty()) return std::unexpected(std::string("自定义模型必须指明是哪一条自定义服务商"));
    if (auto r = settings::activate_custom_profile(out, profile); !r) return std::unexpected(r.error());
    // Taken after the profile switch and before the model is pinned. The reconcile step below
    // therefore compares two states of the same profile; a snapshot from before the switch would
    // mix the profile change into that comparison.
    const settings::Settings before = out;
    // The model id is held in three places, and all three must be set to the same value before the
    // capabilities are reconciled.
    out.custom_llm_model = std::string(model_id);
    out.pi_model_id = std::string(model_id);
    out.pi_provider_models[std::string(kCustomProviderId)] = std::string(model_id);
    // The pinned model keeps what was probed for it, and only that.
    settings::reconcile_custom_capabilities(out, before);
    return out;
}

std::vector<std::filesystem::path> variant_data_dirs(const base::V5Paths& paths) {
    // The running variant's folder always comes first. If the other variant's root cannot be
    // resolved, the result is this one entry and no error.
    std::vector<std::filesystem::path> out{paths.v5_dir};
    const auto other = paths.variant == base::AppVariant::Stable ? base::AppVariant::Dev : base::AppVariant::Stable;
    if (auto root = base::resolve_app_data_root(other)) {
        const auto dir = base::build_v5_paths(*root, other).v5_dir;
        // Keeps the list free of duplicates when both variants resolve to the same folder.
        if (dir != paths.v5_dir) out.push_back(dir);
    }
    return out;
}

std::vector<std::string> native_protected_roots(const std::optional<base::V5Paths>& paths) {
    if (!paths) return {};
    std::vector<std::string> out;
    for (const auto& dir : variant_data_dirs(*paths)) {
        const auto text = dir.string();
        // All or nothing: one folder whose text is not valid UTF-8 gives an empty list, the same
        // result as having no paths.
        if (!core::is_valid_utf8(text)) return {};
        out.push_back(text);
    }
    return out;
}

namespace {

// What the emit callback gathers during a run. The mutex guards the other three fields, so take it
// for reads as well as writes.
struct Collector {
    std::mutex mu;
    std::string streamed;
    std::optional<std::string> final_text;
    std::uint32_t tool_starts = 0;
};

// Drops the four-character Windows verbatim prefix when what remains is still absolute:
// \\?\C:\work becomes C:\work. For \\?\UNC\server\share the remainder, UNC\server\share, is
// relative, so the path is returned unchanged.
std::filesystem::path without_verbatim_prefix(const std::filesystem::path& p) {
    const auto text = p.string();
    if (text.starts_with(R"(\\?\)")) {
        std::filesystem::path plain(text.substr(4));
        if (plain.is_absolute()) return plain;
    }
    return p;
}

}  // namespace

std::string one_shot_timeout_text(std::chrono::seconds limit) {
    // Integer division drops the remainder: 900 seconds reads as 15 minutes, 90 as 1, and anything
    // under 60 as 0.
    return fmt::format("审查超过 {} 分钟仍未完成，已停止", limit.count() / 60);
}

std::expected<OneShotResult, std::string> run_native_one_shot(const OneShotRequest& request) {
    // Checked before any progress report, settings read or process start, so a refused request has
    // no effects.
    if (request.allowlist.empty()) return std::unexpected(std::string("一次性审查必须指定 Host 工具白名单"));
    // Holds the request by reference, and the emit callback below keeps a copy of this lambda, so
    // that callback must not be used after the request is gone.
    auto progress = [&](std::uint32_t stage, std::optional<std::string> text = std::nullopt) {
        if (request.progress) request.progress(OneShotProgress{stage, std::move(text)});
    };
    progress(0);
    auto loaded = request.load_settings ? request.load_settings() : settings::load_settings();
    if (!loaded) return std::unexpected(loaded.error());
    auto adjusted = QM_TRY(settings_for_model_choice(*loaded, request.provider_id, request.model_id,
                                                     request.custom_profile_id));
    // The same label goes into the stage 2 progress text and the result. For a custom provider the
    // brackets hold the active profile's name, read from the adjusted settings because the profile
    // is switched there and not in the loaded ones.
    const std::string label =
        request.provider_id == kCustomProviderId
            ? fmt::format("{}（{}）", request.model_id, settings::custom_llm_active_name_or_default(adjusted))
            : fmt::format("{}（{}）", request.model_id, request.provider_id);

    // Model and credential, as a turn settles them, for the chosen model.
    PiLaunchInput input;
    input.settings = adjusted;
    input.requested_selection = request.provider_id + "/" + request.model_id;
    input.requested_thinking_level = request.thinking_level;
    if (request.broker) input.broker = *request.broker;
    input.vault_wording = true;
    auto launch = QM_TRY(prepare_pi_run_launch(input));
    ap::PiModelRef model;
    model.provider_id = launch.provider_id;
    model.model_id = launch.model_id;
    model.thinking_level = launch.thinking_level;
    if (!launch.custom_model) {
        // Not the settings' level of the model: a review reasons at the
        // requested level or at medium.
        auto catalog = fetch_pi_provider_catalog();
        if (!catalog) return std::unexpected(catalog.error().text());
        const ap::PiModelSummary* summary = QM_TRY(find_pi_catalog_model(*catalog, launch.provider_id, launch.model_id));
        model.thinking_level = one_shot_thinking_level(*summary, request.thinking_level);
    }
    if (launch.custom_model) {
        auto describer = custom_model_describer_of(launch);
        if (!describer) return std::unexpected(std::string("native_start 的 quillmark-custom model 必须是对象"));
        QM_TRY(describer->describe(model, std::nullopt));
    }
    core::Json provenance_json = ap::exact_runtime_provenance_to_json(launch.runtime_provenance);

    // The ids tie the parts of the run together: the run and session ids go into both the
    // credential binding and the start message, while the request id is shared by the start
    // message, line handling, the readiness wait and the stop call.
    const std::string session_id = "review-" + core::new_uuid_v4();
    const std::string run_id = core::new_uuid_v4();
    const std::string request_id = core::new_uuid_v4();
    // These defaults describe a credential that is not stored: a random handle, the provider id as
    // storage and revision 1. A stored credential replaces all three together, so the binding
    // never mixes the two kinds.
    std::string handle = core::new_uuid_v4(), storage = launch.provider_id;
    std::int64_t revision = 1;
    if (launch.credential.stored) {
        handle = launch.credential.stored->handle.text();
        revision = launch.credential.stored->revision;
        storage = launch.credential.stored->provider_or_connector_id;
    }
    auto binding = QM_TRY(new_provider_credential_binding(run_id, session_id, core::new_uuid_v4(), 1, launch.provider_id,
                                                          storage, handle, revision, std::chrono::seconds(1800)));

    const auto cwd = without_verbatim_prefix(request.cwd);
    NativeStartInput start_in;
    start_in.request_id = request_id;
    start_in.run.run_id = run_id;
    start_in.run.session_id = session_id;
    start_in.run.runtime_provenance = provenance_json;
    start_in.binding = binding.wire();
    start_in.cwd = cwd.string();
    start_in.append_system_prompt = request.system_prompt;
    start_in.user_message = request.user_message;
    start_in.model = model;
    auto start = QM_TRY(build_native_start(start_in));
    // This call and the next two edit the message already built, so they must stay between
    // building it and writing it to the process.
    set_native_start_protected_roots(start, native_protected_roots(request.paths));
    // The same allow-list goes to the runtime here and to the host-side context below; a change to
    // one must be made to the other.
    set_native_start_access(start, true, true, request.allowlist);
    // An empty list leaves whatever definitions the built message already has.
    if (!request.host_tool_definitions.empty()) start.host_tool_definitions = request.host_tool_definitions;

    auto collector = std::make_shared<Collector>();
    NativeHostToolContext context;
    context.session_id = session_id;
    context.request_id = request_id;
    context.cwd = cwd;
    context.one_shot = true;
    context.allowlist = std::set<std::string>(request.allowlist.begin(), request.allowlist.end());
    context.answer_host_tool = request.answer_host_tool;
    // Updates the collector under the lock, but reports progress only after releasing it, so the
    // caller's callback never runs while the mutex is held. The callback shares ownership of the
    // collector.
    context.emit = [collector, label, progress](const IndependentPiEvent& e) {
        std::optional<std::string> tool;
        bool tool_started = false, ready = false;
        {
            std::lock_guard<std::mutex> g(collector->mu);
            if (e.kind == "delta") {
                collector->streamed += e.content.value_or("");
            } else if (e.kind == "done") {
                // Replaces the earlier final text instead of appending as a delta does; a done
                // event without content clears it.
                collector->final_text = e.content;
            } else if (e.kind == "tool_start") {
                // The count stops at its maximum instead of wrapping round to zero. A tool start
                // without a name is still counted, though no progress is reported for it.
                if (collector->tool_starts < UINT32_MAX) ++collector->tool_starts;
                tool_started = true;
                tool = e.tool;
            } else if (e.kind == "ready") {
                ready = true;
            }
        }
        if (ready) progress(2, label);
        if (tool_started && tool) progress(3, tool);
    };

    auto process = QM_TRY(start_native_runtime(request.program.value_or(launch.spec.program), cwd,
                                               native_runtime_env(resolve_runtime_network_proxy())));
    // A plain pointer into the process owned by this function, so the context must not be used
    // after the process is destroyed.
    context.process = process.get();
    // Another clock than the steady one is looked at between short waits; the limit
    // counts from the moment the prompt is sent.
    const core::Clock* limit_clock = request.clock;
    const auto limit_now = [limit_clock] { return limit_clock ? limit_clock->steady_now() : Clock::now(); };
    // Fixed before the start message is written, so startup uses up part of the limit: with 900
    // seconds and 20 spent becoming ready, 880 remain for the reading loop.
    const auto deadline = limit_now() + request.time_limit;
    QM_TRY(process->write_line(ap::write_native_start(start), "独立 Pi stdin 写入失败："));
    {
        auto frame = launch.credential_deliver_line(binding);
        if (!frame) return std::unexpected(frame.error());
        auto sent = process->write_line(*frame, "发送 credential_deliver 失败：");
        // The credential line is overwritten before the send result is looked at, so this happens
        // whether or not the write succeeded.
        std::fill(frame->begin(), frame->end(), '\0');
        if (!sent) return std::unexpected(sent.error());
    }

    NativeLineState state;
    state.binding = binding.wire();
    state.inline_credential = !launch.credential.stored;
    state.credential_source = run_credential_source(launch, binding);
    // The readiness wait and the main loop both use this handler, so the state built up from the
    // first lines carries over to the later ones.
    NativeLineHandler handle_line = [&](const std::string& line) {
        return handle_native_line_checked(context, state, request_id, false, line);
    };
    NativeReadyWait wait;
    wait.limit = request.ready_limit;
    wait.warming_after = request.warming_after;
    wait.warming = [&] { progress(1); };
    wait.cancel = request.cancel;
    // Must come before the loop: it consumes output until the runtime is ready, reports a slow
    // start through the warming callback, and ends the run on failure.
    QM_TRY(await_native_ready(*process, handle_line, wait, request_id));

    std::optional<std::string> failure;
    for (;;) {
        const auto left = deadline - limit_now();
        // Checked before each read, so a runtime that keeps sending lines cannot run past the
        // limit by never letting a read time out.
        if (left <= Clock::duration::zero()) {
            failure = one_shot_timeout_text(request.time_limit);
            break;
        }
        // The read waits on the steady clock even when the caller supplied another one. With 10
        // seconds left on a supplied clock the read waits at most 50 milliseconds, times out, and
        // the loop looks at that clock again; without one it waits for all the time left.
        const auto wait = limit_clock ? std::min<Clock::duration>(left, std::chrono::milliseconds(50)) : left;
        auto line = process->reader().read_line(Clock::now() + wait, request.cancel);
        if (!line) {
            if (line.error().kind == core::IoErrorKind::Interrupted) {
                failure = "用户已停止";
            } else if (line.error().kind == core::IoErrorKind::TimedOut) {
                continue;  // the limit is checked at the top
            } else {
                failure = "读取审查进程输出失败：" + line.error().text();
            }
            break;
        }
        // A successful read with no line means the output has ended. A normal finish leaves the
        // loop earlier, so reaching this point is a failure.
        if (!*line) {
            failure = "审查进程在完成前退出";
            break;
        }
        auto outcome = handle_line(**line);
        if (!outcome) {
            failure = outcome.error();
            break;
        }
        if (outcome->kind == NativeLineKind::Finished) break;
        if (outcome->kind == NativeLineKind::RuntimeError) {
            failure = outcome->message;
            break;
        }
    }
    // Each way out of the loop passes here, success included, so the process is told to stop
    // before a failure is returned or the answer is read.
    process->stop(request_id);
    if (failure) return std::unexpected(*failure);
    progress(4);
    OneShotResult result;
    {
        std::lock_guard<std::mutex> g(collector->mu);
        // Streamed text wins over the final text unless it is blank. Trimming is used only for the
        // test; the answer keeps its original whitespace.
        if (!core::trim_unicode_whitespace(collector->streamed).empty()) {
            result.answer = collector->streamed;
        } else if (collector->final_text) {
            result.answer = *collector->final_text;
        }
        result.tool_starts = collector->tool_starts;
    }
    // Catches both a run with no text from either source and one whose final text is only
    // whitespace.
    if (core::trim_unicode_whitespace(result.answer).empty())
        return std::unexpected(std::string("审查模型没有返回任何文字"));
    result.model_label = label;
    return result;
}

}  // namespace qm::agent_runtime
