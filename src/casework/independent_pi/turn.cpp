/*
 * Carries one agent turn from the user's send to its end, and lets a running turn be stopped or
 * given more text. submit_independent_turn checks the request, enters the session's run in the
 * runtime's registry and returns a request id; a shared worker then starts a child process, writes
 * it a start line and a credential, and reads its output lines until the turn ends. What happens
 * after the hand-over reaches the caller as events, not as a return value. The ActiveRun ties the
 * parts together: `stop` asks for the end, `closed` says the run is over, and the slot holds the
 * process behind its own lock. Stop and steer look the run up under runtime.mu and then work on
 * its slot.
 */
#include "casework/independent_pi/turn.h"
#include "models/host_tools/review_bindings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/requests.h"
#include "agent/agent_run/run_loop.h"
#include "agent/agent_runtime/launch.h"
#include "agent/agent_runtime/launcher.h"
#include "agent/agent_runtime/native_process.h"
#include "agent/agent_runtime/native_start.h"
#include "agent/agent_runtime/one_shot.h"
#include "agent/agent_runtime/proxy.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/version.h"
#include "case/case_domain/materials.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "case/global_search/bankruptcy_links.h"
#include "casework/independent_pi/annotations.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/pictures.h"
#include "case/material_access/material_access.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/legal_data_gate.h"
#include "casework/independent_pi/host_tools.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/skills.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/tool_args.h"
#include "foundation/platform/dirs.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;
namespace ap = agent_protocol;
namespace ar = agent_runtime;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The length of 32 MiB in base64: 33,554,432 bytes make 11,184,811 groups of three, the last one
// padded, and four characters each give 44,739,244. The error text in check_message_images names
// 32 MiB, so the two must change together.
constexpr std::size_t kMaxImageBase64 = 44'739'244;
// The same sum for a whole message: 96 MiB is 100,663,296 bytes, and four characters for each
// three bytes give 134,217,728.
constexpr std::size_t kMaxMessageBase64 = 134'217'728;
constexpr auto kReadyLimit = std::chrono::seconds(60);
// Counted from the last line the process wrote, not from the start of the turn. The error text in
// run_native_turn spells out the 6 hours, so it has to change with this value.
constexpr auto kSilenceLimit = std::chrono::hours(6);
// Serves twice: as the least gap between two "elapsed" events and as the longest single wait for a
// line.
constexpr auto kTick = std::chrono::seconds(30);
// How long a stopped turn waits for its pending host tool calls.
constexpr auto kHostToolGrace = std::chrono::milliseconds(1500);

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// Everything the run task carries from the send to the end of the turn.
struct PreparedTurn {
    // Held by value, like the rest of this struct, because the worker uses it after
    // submit_independent_turn has returned.
    TurnServices services;
    // The row as read again after the run was registered. The path to use is session_file below,
    // which for a compaction is the checked and trimmed one.
    IndependentPiSession session;
    std::string data_space_id, cwd, session_file, message;
    std::vector<IndependentPiImageInput> images;
    std::optional<LinkedCaseSummary> linked;
    bool diligence = false;  // a verified diligence session: its project's tools are offered
    SessionScopeKind scope_kind = SessionScopeKind::None;
    // The bound project's state (a diligence ledger, a bankruptcy task's
    // block) for the system prompt.
    std::optional<ScopePromptLayer> scope_layer;
    // A bankruptcy task's output folder, relative to the working directory.
    std::optional<std::string> task_output_folder;
    bool compaction = false;
    // request_id names the turn in events, in the lines written to the process and in stop
    // requests; run_id names it in the credential binding and the citation records.
    std::string request_id, run_id;
    std::shared_ptr<ActiveRun> run;
    // Why `identity` is missing on a turn that wanted one. It is handed to the host tools, so that
    // a tool needing the identity can report it while the turn itself goes on.
    std::optional<std::string> identity_failure;
    // What the user typed, kept so that a message that never reached the transcript can be stored
    // as a failed send. created_at also serves to tell this message from earlier ones in the
    // transcript.
    struct FailedSendDraft {
        std::string content;
        std::int64_t image_count = 0;
        std::string created_at;
    };
    // Empty for a compaction and for a send with neither text nor pictures; then nothing is
    // recorded on failure.
    std::optional<FailedSendDraft> draft;
    // Message turns seal their citations and close their run at the end.
    bool close = false;
    std::optional<IndependentRunIdentity> identity;
};

// A scoped session's events go out under their own name, so that only the
// page of its task or project hears them.
const char* event_name(SessionScopeKind kind) {
    switch (kind) {
        case SessionScopeKind::BankruptcyTask: return "bankruptcy-independent-pi-event";
        case SessionScopeKind::Diligence: return "diligence-independent-pi-event";
        case SessionScopeKind::None: break;
    }
    return "independent-pi-event";
}

// An emitter supplied with the services takes the place of the process-wide event hub; an event
// goes to one of them, not both.
void emit_event(const TurnServices& services, SessionScopeKind kind, const ar::IndependentPiEvent& event) {
    core::Json payload = ar::independent_pi_event_json(event);
    if (services.emit) {
        services.emit(event_name(kind), payload);
    } else {
        commands::event_hub().emit(event_name(kind), std::move(payload));
    }
}

void emit_event(const PreparedTurn& t, const ar::IndependentPiEvent& event) {
    emit_event(t.services, t.scope_kind, event);
}

// For a cancelled turn the error text is dropped and a fixed one is sent, so callers may pass an
// empty error then. The code field is what tells a stop from a failure.
ar::IndependentPiEvent session_error_event(const std::string& session_id, const std::string& request_id,
                                           const std::string& error, bool cancelled) {
    auto e = ar::new_independent_pi_event(session_id, request_id, "error");
    e.content = cancelled ? std::string("已停止") : error;
    e.code = cancelled ? std::string("cancelled") : std::string("session_error");
    return e;
}

// Compares request ids before erasing, so that the late clean-up of one run cannot remove a newer
// run of the same session.
void remove_active_run(IndependentPiRuntime& runtime, const std::string& session_id, const ActiveRun& run) {
    std::lock_guard lock(runtime.mu);
    auto it = runtime.active_runs.find(session_id);
    if (it != runtime.active_runs.end() && it->second && it->second->request_id == run.request_id)
        runtime.active_runs.erase(it);
    // Done even when the registry held no matching entry. Picture preparation, the scope watch and
    // steer calls that still hold the run learn from this that it is over.
    run.closed.cancel();
}

// Two folders are the same working place when either lies inside the other.
bool same_folder(const fs::path& a, const fs::path& b) {
    // Both directions must hold, so a folder and its subfolder do not match: /cases/a lies within
    // /cases, but /cases does not lie within /cases/a, and the result is false.
    return case_domain::path_is_within(a, b) && case_domain::path_is_within(b, a);
}

// A free session without a case is linked to the one active case whose
// originals folder is its working folder.
void auto_link_case(const db::V5Database& database, IndependentPiSession& session) {
    // A failure here is only logged and leaves the session without a case; the turn itself goes
    // on.
    const auto failed = [&](const std::string& text) {
        log_line("[independent-pi] operation=auto_link_case failed: " + text);
    };
    struct stat st {};
    std::error_code ec;
    // canonical() resolves symbolic links and fails for a path that does not exist, so the
    // comparison below works on the real location.
    const fs::path cwd = fs::canonical(core::trim_copy(session.cwd_path), ec);
    // lstat looks at the path as stored and does not follow a final link, so a working folder that
    // is itself a symbolic link is refused although canonical() could resolve it.
    if (ec || ::lstat(core::trim_copy(session.cwd_path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failed("无法确认工作目录的规范化路径：" + (ec ? ec.message() : std::string("不是文件夹")));
    // The block below gives its connection back before the second one is acquired for the update.
    std::vector<std::string> candidates;
    {
        auto conn = database.acquire();
        if (!conn) return failed("读取案件原件文件夹登记失败：" + conn.error().text());
        auto rows = (*conn)->query(
            "SELECT owner_id, canonical_path FROM material_roots WHERE data_space_id = ?1 AND owner_kind = 'case' "
            "ORDER BY owner_id",
            session.data_space_id);
        if (!rows) return failed("读取案件原件文件夹登记失败：" + rows.error().text());
        // The list is read to its end first; the loop after it then runs one query per matching
        // folder on the same connection.
        std::vector<std::pair<std::string, std::string>> roots;
        for (;;) {
            auto row = rows->step();
            if (!row) return failed("读取案件原件文件夹登记失败：" + row.error().text());
            if (!*row) break;
            if (rows->column_is_null(1)) continue;
            roots.emplace_back(rows->column_text(0), rows->column_text(1));
        }
        for (const auto& [case_id, folder] : roots) {
            if (!same_folder(fs::path(folder), cwd)) continue;
            // An archived case is not counted, so its folder does not make it a candidate. A
            // folder shared by one archived and one active case therefore still gives a single
            // match.
            auto active = (*conn)->query(
                "SELECT COUNT(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL", case_id,
                session.data_space_id);
            if (!active) return failed("读取案件状态失败：" + active.error().text());
            auto row = active->step();
            if (!row) return failed("读取案件状态失败：" + row.error().text());
            if (*row && active->column_int64(0) > 0) candidates.push_back(case_id);
        }
    }
    if (candidates.empty()) return;
    // With several matches there is no ground for choosing one, so the session stays unlinked and
    // the next turn tries again.
    if (candidates.size() > 1) {
        log_line(fmt::format("[independent-pi] auto_link_case skipped session={} reason=multiple_cases matches={}",
                             session.id, candidates.size()));
        return;
    }
    const std::string& case_id = candidates.front();
    auto conn = database.acquire();
    if (!conn) return failed("写入独立 Pi 会话关联案件失败：" + conn.error().text());
    // A case of a bankruptcy project is worked on through its task sessions.
    auto bankruptcy = global_search::linked_case_ids_on(**conn, session.data_space_id, case_id);
    if (!bankruptcy) return failed("读取案件所属项目失败：" + bankruptcy.error().text());
    if (bankruptcy->contains(case_id)) {
        log_line(fmt::format("[independent-pi] auto_link_case skipped session={} case={} reason=bankruptcy_project",
                             session.id, case_id));
        return;
    }
    log_line(fmt::format("[independent-pi] auto_link_case start session={} case={}", session.id, case_id));
    // The "case_id IS NULL" condition keeps a link that was written since the session was loaded:
    // the update then touches no row.
    auto changed = (*conn)->execute(
        "UPDATE independent_pi_sessions SET case_id = ?1 WHERE data_space_id = ?2 AND id = ?3 AND case_id IS NULL",
        case_id, session.data_space_id, session.id);
    if (!changed) return failed("写入独立 Pi 会话关联案件失败：" + changed.error().text());
    log_line(fmt::format("[independent-pi] auto_link_case done session={} case={} linked={}", session.id, case_id,
                         *changed > 0));
    // The copy in memory follows the table only when a row really changed. The caller reads
    // session.case_id right afterwards to build the case summary for the prompt.
    if (*changed > 0) session.case_id = case_id;
}

// The members of the case's "case_elements" section; a failed read or a
// missing section leaves them missing.
void read_case_elements(const TurnServices& services, const IndependentPiSession& session, LinkedCaseSummary& out) {
    // Runs after the title and state were read, and each early return below leaves those as they
    // are.
    const case_reads::ReadContext ctx{services.database, session.data_space_id};
    auto json = case_reads::load_case_elements_json(ctx, out.case_id, services.overview);
    if (!json) {
        log_line("[independent-pi] 读取案件要素失败：" + json.error());
        return;
    }
    if (!*json) return;
    auto elements = core::parse_json(**json);
    if (!elements || !elements->is_object()) return;
    out.cause = trimmed_str_arg(*elements, "cause");
    out.trial_case_number = trimmed_str_arg(*elements, "trial_case_number");
    out.enforcement_case_number = trimmed_str_arg(*elements, "enforcement_case_number");
    out.authority = trimmed_str_arg(*elements, "authority");
}

// The session must have a case_id. How much gets filled in depends on what is found: a failed read
// sets read_failed, an unknown case leaves only its id, an unavailable case adds its title, and an
// available one adds the folder, elements and document count.
LinkedCaseSummary linked_case_summary(const TurnServices& services, const IndependentPiSession& session) {
    const db::V5Database& database = *services.database;
    LinkedCaseSummary out;
    out.case_id = *session.case_id;
    auto found = load_case_title(database, session.data_space_id, out.case_id);
    if (!found) {
        log_line("[independent-pi] 读取关联案件摘要失败：" + found.error());
        out.read_failed = true;
        return out;
    }
    if (!*found) return out;
    out.title = (*found)->title;
    out.active = (*found)->available;
    if (!out.active) return out;
    auto root = case_reads::load_case_material_root(database, session.data_space_id, out.case_id);
    // A folder or document list that cannot be read is left unset without a log line; the rest of
    // the summary is still used.
    if (root) out.material_root = root->canonical_path;
    read_case_elements(services, session, out);
    // The readable registered documents, as the case tools list them.
    auto docs = material_access::list_readable_case_docs(database.pool(), session.data_space_id, out.case_id, std::nullopt);
    if (docs) out.document_count = docs->size();
    return out;
}

// Collects facts for the system prompt. Whatever cannot be found out keeps its default, so this
// step never refuses a turn.
TurnEnvironment turn_environment(const TurnServices& services, const std::string& cwd) {
    TurnEnvironment env;
    env.cwd = cwd;
    if (auto home = platform::home_dir()) {
        env.home = home->string();
        env.agent_dir = (*home / ".pi").string();
    }
    if (services.paths) env.log_path = (services.paths->logs_dir() / "quillmark.log").string();
    env.version = std::string(base::kQuillMarkVersion);
    if (auto s = settings::load_settings(); s && s->local_kb_root) {
        const std::string root = core::trim_copy(*s->local_kb_root);
        if (!root.empty()) {
            // The path is passed on even when no folder is there now; kb_available carries that
            // difference. The error_code form keeps an unreadable path from throwing.
            env.kb_path = root;
            std::error_code ec;
            env.kb_available = fs::is_directory(root, ec);
        }
    }
    return env;
}

// ---------------------------------------------------------------- the native turn

void stop_slot(RuntimeSlot& slot, const std::string& request_id) {
    // The pointer is copied under the lock and stop() is called after it is released, so a slow
    // stop does not hold up others who need the slot. The copy keeps the process object alive even
    // if the worker resets the slot meanwhile.
    std::shared_ptr<ar::NativeRuntimeProcess> process;
    {
        std::lock_guard lock(slot.mu);
        process = slot.process;
    }
    if (process) process->stop(request_id);
}

// Returns an error when the turn could not start or broke off. A stop noticed in the reading loop
// returns without an error, because its event has been sent by then; an earlier stop returns an
// error and run_independent_turn sends the event.
std::expected<void, std::string> run_native_turn(PreparedTurn& t) {
    const TurnServices& s = t.services;
    auto loaded = settings::load_settings();
    if (!loaded) return std::unexpected(loaded.error());
    const std::string provider = core::trim_copy(loaded->pi_provider_id.value_or(""));
    const std::string model_id = core::trim_copy(loaded->pi_model_id.value_or(""));
    // Comes before the general test, which would catch the empty model too, but with a message
    // that does not say where to choose one.
    if (provider == ar::kCustomProviderId && model_id.empty()) {
        log_line("[independent-pi] native_start refused reason_code=custom_model_unselected");
        return std::unexpected(std::string(
            "自定义服务商还没选型号，请到 设置 → AI 的「使用的模型」里选一个型号并验证连接"));
    }
    if (provider.empty() || model_id.empty()) return std::unexpected(std::string("请先在设置里选择 AI 模型"));

    ar::PiLaunchInput input;
    input.settings = *loaded;
    input.requested_selection = provider + "/" + model_id;
    if (s.broker) input.broker = *s.broker;
    input.vault_wording = true;
    auto launch = ar::prepare_pi_run_launch(input);
    if (!launch) return std::unexpected(launch.error());
    // Refused only when the limits are known and exclude pictures. With unknown limits the
    // pictures go through and the model decides.
    if (!t.images.empty() && launch->model_limits && !launch->model_limits->supports_images)
        return std::unexpected(std::string("当前模型不支持图片输入，请换成带视觉能力的模型（或移除图片）"));
    ap::PiModelRef model;
    model.provider_id = launch->provider_id;
    model.model_id = launch->model_id;
    model.thinking_level = launch->thinking_level;
    // The description itself is not kept; asking for it here makes an unusable custom model fail
    // before a process is started.
    if (launch->custom_model) {
        auto describer = ar::custom_model_describer_of(*launch);
        if (!describer) return std::unexpected(std::string("native_start 的 quillmark-custom model 必须是对象"));
        if (auto d = describer->describe(model, std::nullopt); !d) return std::unexpected(d.error());
    }
    if (!core::parse_uuid(t.run_id)) return std::unexpected(std::string("联网工具缺少有效的 Host 运行绑定"));

    if (t.close) {
        // Starts from no picture support and a context window of 0, which stand when the launch
        // has no limits for the model.
        RunModelCapability capability{launch->provider_id, launch->model_id, false, 0};
        if (launch->model_limits) {
            capability.supports_images = launch->model_limits->supports_images;
            capability.context_window = launch->model_limits->context_window;
        }
        // A turn without an identity still runs; only its legal-data
        // tools meet the error.
        auto identity = establish_turn_run_identity(s.database.get(), s.paths ? &*s.paths : nullptr, t.data_space_id,
                                                    t.session.id, t.run_id, capability, t.session_file);
        if (identity)
            t.identity = std::move(*identity);
        else
            t.identity_failure = identity.error();
    }

    // These values serve a credential that is not stored: a fresh handle, revision 1 and the
    // provider's own id. A stored credential replaces all three, so that the binding points at the
    // entry really used.
    std::string handle = core::new_uuid_v4(), storage = launch->provider_id;
    std::int64_t revision = 1;
    if (launch->credential.stored) {
        handle = launch->credential.stored->handle.text();
        revision = launch->credential.stored->revision;
        storage = launch->credential.stored->provider_or_connector_id;
    }
    // Ties the credential to this run and session. Its wire form goes into the start line and into
    // the state that checks the process's lines, and the credential frame is built from it too, so
    // all three must use this one object.
    auto binding = ar::new_provider_credential_binding(t.run_id, t.session.id, core::new_uuid_v4(), 1,
                                                       launch->provider_id, storage, handle, revision,
                                                       std::chrono::seconds(1800));
    if (!binding) return std::unexpected(binding.error());

    ar::NativeStartInput start_in;
    start_in.request_id = t.request_id;
    start_in.run.run_id = t.run_id;
    start_in.run.session_id = t.session.id;
    start_in.run.runtime_provenance = ap::exact_runtime_provenance_to_json(launch->runtime_provenance);
    start_in.binding = binding->wire();
    start_in.cwd = t.cwd;
    start_in.session_file = t.session_file;
    // Composed anew for each turn, so changes to the case, the project's state or the settings
    // show from the next turn on.
    start_in.append_system_prompt = compose_system_prompt(turn_environment(s, t.cwd), t.linked, t.scope_layer,
                                                          s.ports.tone_section ? s.ports.tone_section() : std::string());
    start_in.user_message = t.message;
    // The pictures were made fit for the model when the turn was sent.
    for (const auto& image : t.images) start_in.images.push_back({image.data_base64, image.mime_type});
    start_in.model = model;
    start_in.compaction = t.compaction;
    auto start = ar::build_native_start(start_in);
    if (!start) return std::unexpected(start.error());
    ar::set_native_start_protected_roots(*start, ar::native_protected_roots(s.paths));
    start->available_models = ar::native_model_roster(s.broker.get(), *loaded);
    if (t.scope_kind == SessionScopeKind::BankruptcyTask) start->bankruptcy_output_dir = t.task_output_folder;
    // The collaboration tools only for a free session whose case takes part
    // in in-firm collaboration while it is on.
    const bool firm_collab = t.scope_kind == SessionScopeKind::None && t.linked && s.ports.case_in_firm_collab &&
                             s.ports.case_in_firm_collab(t.linked->case_id);
    std::vector<std::string> tools;
    // Chooses the host tools by scope. A bankruptcy task gets only task tools, a diligence session
    // gets the general and the diligence ones, and a free session gets the general ones;
    // collaboration tools need firm_collab on top. The chosen names also steer which skill folders
    // are assembled below.
    if (s.host_tools)
        for (const auto& name : s.host_tools->names) {
            if (is_firm_collab_tool(name) && !firm_collab) continue;
            if (t.scope_kind == SessionScopeKind::BankruptcyTask ? is_task_host_tool(name)
                                                                 : t.diligence || !is_diligence_host_tool(name))
                tools.push_back(name);
        }
    auto skills = assemble_skill_dirs(SkillSources{s.paths, s.resource_dir, tools}, t.scope_kind);
    // Checked here so that too many folders are refused with a clear text before a process exists:
    // 32 pass, 33 do not.
    if (skills.size() > 32) {
        const std::string text = "独立 Agent 技能路径过多（最多 32 个）";
        log_line("[independent-pi] native_start preflight failed: " + text);
        return std::unexpected(text);
    }
    ar::set_native_start_skills_and_tools(*start, std::move(skills), tools);
    if (t.scope_kind == SessionScopeKind::BankruptcyTask) {
        // The runtime offers a task's session only these of the armed tools,
        // and none of its own that write or run commands.
        std::vector<std::string> allowed;
        // Keeps the fixed names that were also armed above, in the order given here. If only
        // "docx_read" and "docx_write" are armed, exactly those two remain.
        for (std::string_view name : {"docx_read", "docx_revise", "read_document", "docx_write"})
            if (std::find(tools.begin(), tools.end(), name) != tools.end()) allowed.emplace_back(name);
        // An empty selection is passed as no value rather than as an empty list. The list is
        // copied here because the next line moves it away.
        start->enabled_host_tools = allowed.empty() ? std::nullopt : std::optional(allowed);
        ar::set_native_start_bankruptcy_scope(*start, std::move(allowed));
    }
    if (s.host_tools && !s.host_tools->definitions.empty()) start->host_tool_definitions = s.host_tools->definitions;
    // The preparation above can take a while; a stop pressed during it ends the turn without
    // starting a process.
    if (t.run->stop.is_cancelled()) return std::unexpected(std::string("用户已停止"));

    auto env = ar::native_runtime_env(ar::resolve_runtime_network_proxy());
    // The runtime keeps its session files in this variant's data folder, not
    // in the one it would guess for itself.
    if (s.paths)
        env.emplace_back("QUILLMARK_RUNTIME_SESSION_DIR",
                         (s.paths->v5_dir / "runtime" / "independent-sessions").string());
    // A program given with the services takes precedence over the one the launch preparation
    // found.
    auto started = ar::start_native_runtime(s.program.value_or(launch->spec.program), t.cwd, env);
    if (!started) return std::unexpected(started.error());
    // Shared between this function and the slot, so a stop or a steer on another thread can use
    // the process while the loop below reads from it.
    std::shared_ptr<ar::NativeRuntimeProcess> process(std::move(*started));
    RuntimeSlot& slot = *t.run->slot;
    {
        // A steer waits for this lock, so it is written after the start and
        // the credential.
        std::lock_guard lock(slot.mu);
        slot.process = process;
        // Closes the gap between starting the process and putting it in the slot.
        // cancel_independent_run sets `stop` first and looks in the slot second, so either it
        // finds the process here or this test sees the stop.
        if (t.run->stop.is_cancelled()) {
            process->stop(t.request_id);
            return std::unexpected(std::string("用户已停止"));
        }
        // The start line has to be the first one written. Each failure from here to the end of the
        // block stops the process before returning, since the run has no further use for it.
        auto sent = process->write_line(ap::write_native_start(*start), "独立 Pi stdin 写入失败：");
        if (!sent) {
            process->stop(t.request_id);
            return std::unexpected(sent.error());
        }
        auto frame = launch->credential_deliver_line(*binding);
        if (!frame) {
            process->stop(t.request_id);
            return std::unexpected(frame.error());
        }
        auto delivered = process->write_line(*frame, "发送 credential_deliver 失败：");
        // Overwrites the frame, which carries the credential, before the result is looked at, so
        // this happens after a failed write as well.
        std::fill(frame->begin(), frame->end(), '\0');
        if (!delivered) {
            process->stop(t.request_id);
            return std::unexpected(delivered.error());
        }
    }
    // Running time is counted from here, after start and credential were written, so the checks
    // and launch preparation are not part of it.
    const auto turn_start = SteadyClock::now();
    {
        auto e = ar::new_independent_pi_event(t.session.id, t.request_id, "started");
        e.model = launch->model_id;
        // The window size is sent only when it is known and above zero; otherwise the field stays
        // unset rather than showing 0.
        if (launch->model_limits && launch->model_limits->context_window > 0)
            e.context_window = launch->model_limits->context_window;
        if (launch->model_limits && launch->model_limits->cost_rates)
            e.cost_rates = ar::cost_rates_json(*launch->model_limits->cost_rates);
        emit_event(t, e);
    }

    ar::NativeHostToolContext context;
    context.session_id = t.session.id;
    context.data_space_id = t.data_space_id;
    context.request_id = t.request_id;
    context.cwd = t.cwd;
    context.database = s.database;
    context.process = process.get();
    // Captures copies of the services and the scope, not the turn, because a host tool call may
    // still use this after the turn is gone.
    context.emit = [services = s, kind = t.scope_kind](const ar::IndependentPiEvent& e) { emit_event(services, kind, e); };
    {
        HostToolTurn turn_tools{s.host_tools, t.run->stop, t.run->closed, t.request_id};
        // Shared and constant, so that tool calls running at the same time, or on past the turn,
        // read one unchanging identity.
        if (t.identity) turn_tools.run.identity = std::make_shared<const IndependentRunIdentity>(*t.identity);
        turn_tools.run.failure = t.identity_failure;
        turn_tools.run.run_id = t.run_id;
        // A call the stop lets go of runs on after the turn, so it answers
        // from a copy of the context.
        context.answer_host_tool = [turn_tools, base = context](const ar::NativeHostToolCall& call) {
            return answer_independent_host_tool(turn_tools, base, call);
        };
    }
    ar::NativeLineState state;
    state.binding = binding->wire();
    state.inline_credential = !launch->credential.stored;
    state.credential_source = ar::run_credential_source(*launch, *binding);
    if (t.identity) state.citation_baseline = citation_baseline_of(*t.identity->citations);
    // Used both while waiting for readiness and in the loop below, so `state` carries over from
    // the first phase to the second. It refers to locals and must not outlive this call.
    ar::NativeLineHandler handle_line = [&](const std::string& line) {
        return ar::handle_native_line_checked(context, state, t.request_id, t.compaction, line);
    };
    ar::NativeReadyWait wait;
    wait.limit = std::chrono::duration_cast<std::chrono::milliseconds>(kReadyLimit);
    wait.warming = [&] { emit_event(t, warming_event(t.session.id, t.request_id)); };
    wait.cancel = t.run->stop;
    if (auto ready = ar::await_native_ready(*process, handle_line, wait, t.request_id); !ready) {
        process->stop(t.request_id);
        // When the wait ended because of a stop, the user is told of the stop and not of whatever
        // error the wait returned.
        if (t.run->stop.is_cancelled()) return std::unexpected(std::string("用户已停止"));
        return std::unexpected(ready.error());
    }

    // The silence limit starts once the process is ready; before that the shorter ready limit
    // applies.
    auto last_output = SteadyClock::now();
    auto last_tick = SteadyClock::now();
    for (;;) {
        const auto now = SteadyClock::now();
        if (now - last_output > kSilenceLimit) {
            process->stop(t.request_id);
            return std::unexpected(std::string("独立 Pi 已超过 6 小时没有新输出，已停止"));
        }
        if (now - last_tick >= kTick) {
            last_tick = now;
            auto e = ar::new_independent_pi_event(t.session.id, t.request_id, "elapsed");
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - turn_start);
            // Whole minutes, rounded down: after 90,000 ms this says 1, and the first event after
            // about 30 seconds says 0. elapsed_ms carries the exact figure.
            e.content = fmt::format("\n已运行 {} 分钟", elapsed.count() / 60'000);
            e.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
            emit_event(t, e);
        }
        // The wait ends at the next tick or at the silence limit, whichever is sooner. If the last
        // line came 5 hours, 59 minutes and 50 seconds ago, this waits 10 seconds and not 30. The
        // top of the loop then does the actual test.
        const auto deadline = std::min(now + kTick, last_output + kSilenceLimit);
        auto line = process->reader().read_line(deadline, t.run->stop);
        if (!line) {
            // An interrupted read is how a stop wakes the loop, so it leaves for the stop path
            // below; a timeout only leads back to the checks at the top.
            if (line.error().kind == core::IoErrorKind::Interrupted || t.run->stop.is_cancelled()) break;
            if (line.error().kind == core::IoErrorKind::TimedOut) continue;
            return std::unexpected("读取独立 Pi 输出失败：" + line.error().text());
        }
        // An empty value means the output has ended. Unless a stop caused that, the process quit
        // before reporting a finish, which counts as a failure.
        if (!*line) {
            if (t.run->stop.is_cancelled()) break;
            return std::unexpected(std::string("独立 Pi 在完成前退出"));
        }
        // A stop wins over whatever the runtime wrote meanwhile.
        if (t.run->stop.is_cancelled()) break;
        // Set for each line received, before it is handled. The "elapsed" events sent above do not
        // count as output and do not put off the silence limit.
        last_output = SteadyClock::now();
        auto outcome = handle_line(**line);
        if (!outcome) return std::unexpected(outcome.error());
        // An error reported by the runtime also returns without an error here, so
        // run_independent_turn sends no second error event and stores no failed send for it.
        if (outcome->kind == ar::NativeLineKind::Finished || outcome->kind == ar::NativeLineKind::RuntimeError) {
            if (t.identity) bind_answer_entries(*t.identity->citations, state.bound_entries);
            return {};
        }
    }
    // Stopped while the loop ran: the process goes while the host tool calls
    // still pending get a short grace to finish; the rest run on by
    // themselves. The front end hears once.
    const auto grace_end = SteadyClock::now() + kHostToolGrace;
    // Stopping runs beside the grace period, so the two waits do not add up. The thread refers to
    // locals of this function, which is why it is joined before returning.
    std::thread stopping([&slot, &t] { stop_slot(slot, t.request_id); });
    state.let_go_of_host_tool_tasks(grace_end);
    stopping.join();
    emit_event(t, session_error_event(t.session.id, t.request_id, "", true));
    return {};
}

// Needs t.draft and a database; the caller checks both. Writes a row only when the transcript does
// not show the message, so that a question is not listed both as sent and as not sent.
void record_failed_send(PreparedTurn& t, const std::string& reason_text) {
    const auto& draft = *t.draft;
    const auto failed = [](const std::string& error) {
        log_line("[independent-pi] operation=record_failed_send failed: 记录没送到的提问失败：" + error);
    };
    // Read afresh instead of using t.session, so that a session_file stored while the turn ran is
    // taken into account.
    auto session = load_independent_pi_session(*t.services.database, t.data_space_id, t.session.id);
    if (!session) return;
    if (!core::trim_copy(session->session_file).empty() &&
        transcript_has_turn_message(core::trim_copy(session->session_file), draft.content, draft.created_at))
        return;
    std::string reason = core::trim_copy(reason_text);
    // Cut by Unicode characters, not bytes, so the limit of 1000 cannot split a Chinese character.
    reason = std::string(core::prefix_scalars(reason, 1000));
    if (reason.empty()) reason = "这一轮没有跑起来";
    auto conn = t.services.database->acquire();
    if (!conn) return failed(conn.error().text());
    auto done = (*conn)->execute(
        "INSERT INTO independent_pi_failed_sends (id, session_id, data_space_id, request_id, content, image_count, "
        "failure_reason, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        core::new_uuid_v4(), t.session.id, t.data_space_id, t.request_id, core::trim_copy(draft.content),
        draft.image_count, reason, draft.created_at);
    if (!done) failed(done.error().text());
}

// Seals the citations of a turn that succeeded, then moves its run out of
// `running` by the outcome.
void close_turn_run(PreparedTurn& t, bool failed) {
    const IndependentRunIdentity& identity = *t.identity;
    const bool cancelled = t.run->stop.is_cancelled();
    // A stop outranks a failure: a turn that was stopped and also returned an error is closed as
    // "cancelled".
    std::string outcome = cancelled ? "cancelled" : failed ? "failed" : "completed";
    std::optional<SealRecord> plan;
    // Sealing is tried only for a completed turn with known data folders. If it fails, the run is
    // closed as "failed" and has no seal.
    if (outcome == "completed" && t.services.paths) {
        auto seal = seal_run_citations(*identity.citations, *t.services.paths, t.session.id, t.data_space_id, t.run_id);
        if (!seal) {
            outcome = "failed";
            log_line("[independent-pi] citation_seal_failed");
        } else {
            plan = std::move(*seal);
        }
    }
    // The seal row and the run's end are one transaction; a run whose seal
    // is refused still ends, as failed and without a seal.
    auto closed = finalize_independent_run_citations(*t.services.database, identity.run_id, outcome, plan);
    if (!closed) {
        log_line("[independent-pi] yuandian_close_run_failed error=" + closed.error());
        (void)finalize_independent_run_citations(*t.services.database, identity.run_id, "failed", std::nullopt);
        return;
    }
    // Sent only after the closing transaction succeeded, so a listener that asks for the citations
    // on this event finds them stored.
    if (plan && outcome == "completed")
        emit_event(t, ar::new_independent_pi_event(t.session.id, t.request_id, "citations_ready"));
}

void run_independent_turn(std::shared_ptr<PreparedTurn> t) {
    std::expected<void, std::string> result;
    // Exceptions become an ordinary error, so that the steps below still run; without them the
    // session would stay marked as busy.
    try {
        result = run_native_turn(*t);
    } catch (...) {
        result = std::unexpected(std::string("这一轮没有跑完"));
    }
    // Read after the turn has returned, so a stop that arrives at the very end still makes the
    // turn count as cancelled.
    const bool cancelled = t->run->stop.is_cancelled();
    // A stopped turn is included even when it returned no error, because the stop may have come
    // before the message reached the transcript. record_failed_send makes that check.
    if ((cancelled || !result) && t->draft && t->services.database) {
        const std::string reason = cancelled ? std::string("已停止") : result.error();
        record_failed_send(*t, reason.empty() ? std::string("这一轮没有跑完") : reason);
    }
    if (!result) emit_event(*t, session_error_event(t->session.id, t->request_id, result.error(), cancelled));
    {
        // A process still there ends with its handle.
        std::lock_guard lock(t->run->slot->mu);
        // From here on a steer finds no process in the slot and is refused, although the run is
        // still registered for a moment.
        t->run->slot->process.reset();
    }
    // The run leaves `running` before the session reads idle, so a turn sent
    // right after never meets its predecessor's run still open.
    if (t->close && t->identity && t->services.database) close_turn_run(*t, !result.has_value());
    // Has to be the last step: once the entry is gone, a new turn for this session may begin.
    if (t->services.runtime) remove_active_run(*t->services.runtime, t->session.id, *t->run);
}

}  // namespace

// ---------------------------------------------------------------- checks of a send

std::expected<void, std::string> check_message_images(const std::vector<IndependentPiImageInput>& images) {
    // Sizes are those of the base64 text as received; nothing is decoded here.
    std::size_t total = 0;
    for (const auto& image : images) {
        if (!image.mime_type.starts_with("image/")) return std::unexpected(std::string("只支持图片附件"));
        if (image.data_base64.empty() || image.data_base64.size() > kMaxImageBase64)
            return std::unexpected(std::string("图片为空或单张原始图片超过 32 MiB，请缩小后再发"));
        // Stops at the largest value instead of wrapping round, because a wrapped total could come
        // out small and pass the limit below.
        total = total > std::numeric_limits<std::size_t>::max() - image.data_base64.size()
                    ? std::numeric_limits<std::size_t>::max()
                    : total + image.data_base64.size();
    }
    // Catches messages whose pictures pass one by one: four of 40,000,000 characters are each
    // allowed, but together they make 160,000,000 and are refused.
    if (total > kMaxMessageBase64) return std::unexpected(std::string("这条消息的原始图片超过 96 MiB，请分几条发送"));
    return {};
}

// Uses the first line that is not blank. For "\n  Hello\r\nmore" the empty line is skipped, the
// carriage return is dropped, and the title is "Hello".
std::string derive_session_title(std::string_view message) {
    std::size_t at = 0;
    // Equality is allowed so that an empty rest after a final newline is still looked at once;
    // `at` then becomes size + 1 and the loop ends.
    while (at <= message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!core::trim_unicode_whitespace(line).empty()) {
            // The cut to 40 characters comes before the trimming, so leading spaces count. A line
            // that starts with 40 or more spaces gives an empty title, and the default is used.
            const std::string title = core::trim_copy(core::prefix_scalars(line, 40));
            return title.empty() ? std::string(kDefaultSessionTitle) : title;
        }
        at = end + 1;
    }
    return std::string(kDefaultSessionTitle);
}

// Returns the trimmed path, which the caller then uses in place of the stored one. It has to be
// absolute, a regular file and not empty; a symbolic link is refused, since lstat does not follow
// it.
std::expected<fs::path, std::string> check_compaction_source(std::string_view session_file) {
    const fs::path path{core::trim_copy(session_file)};
    if (path.empty() || !path.is_absolute()) return std::unexpected(std::string("此会话尚未持久化，暂时无法压缩上下文"));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::string("会话文件不存在或不可读，无法压缩上下文"));
    const auto nothing = [] { return std::unexpected(std::string("此会话还没有可压缩的聊天记录")); };
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return nothing();
    auto records = ap::read_session_file(path);
    if (!records) return nothing();
    // One user or assistant message is enough; a file that holds only other records counts as
    // having nothing to compact.
    for (const auto& r : *records)
        if (r.type == "message" && r.message && (r.message->role == "user" || r.message->role == "assistant"))
            return path;
    return nothing();
}

// An unreadable transcript answers false, which makes record_failed_send store the message instead
// of losing it.
bool transcript_has_turn_message(const fs::path& session_file, std::string_view content, std::string_view started_at) {
    auto records = ap::read_session_file(session_file);
    if (!records) return false;
    const auto start = core::parse_rfc3339(started_at);
    for (const auto& r : *records) {
        if (r.type != "message" || !r.message || r.message->role != "user") continue;
        const auto at = core::parse_rfc3339(r.timestamp);
        // When both times can be read, they alone decide. With a start of 10:00:00, a user message
        // from 09:59:00 is passed over even if its text is the same, and one from 10:00:02 counts.
        // This keeps a repeated question from matching its earlier copy.
        if (start && at) {
            if (*at >= *start) return true;
            continue;
        }
        // Used only when one of the times cannot be read. Empty content is excluded because it
        // would be found in any text.
        if (!content.empty() && r.message->text.find(content) != std::string::npos) return true;
    }
    return false;
}

ar::IndependentPiEvent warming_event(const std::string& session_id, const std::string& request_id) {
    auto event = ar::new_independent_pi_event(session_id, request_id, "warming");
    event.content = "正在启动内置引擎（刚安装或更新后第一次会慢一些）…";
    return event;
}

std::string stopped_turn_text(bool closed) {
    return closed ? "本轮已结束，本次追加消息未发送，请重新发送" : "用户已停止，本次图片消息未发送";
}

// Shared by a new send and a steer. Waits for the result, but gives up as soon as the run is
// stopped or closed, and then returns the text for that case.
std::expected<std::vector<IndependentPiImageInput>, std::string> prepare_run_pictures(
    std::vector<IndependentPiImageInput> images, const ActiveRun& run) {
    using Prepared = std::expected<std::vector<IndependentPiImageInput>, std::string>;
    const auto stopped = [&]() -> std::optional<std::string> {
        // Tested before `closed`, because a stopped run is closed soon afterwards and the user
        // should still read that it was stopped.
        if (run.stop.is_cancelled()) return stopped_turn_text(false);
        if (run.closed.is_cancelled()) return stopped_turn_text(true);
        return std::nullopt;
    };
    // Comes before the test for no pictures, so a message with text alone also meets a stop here.
    if (auto text = stopped()) return std::unexpected(*text);
    if (images.empty()) return std::vector<IndependentPiImageInput>{};
    // The work goes on its own thread; a stop answers at once and leaves the
    // work to end by itself.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Prepared> result;
    };
    // Owned jointly by the worker and the waiting side, so the worker can still store its result
    // after the waiter has gone.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, images = std::move(images)] {
        // A worker that ends abnormally leaves this answer.
        Prepared prepared = std::unexpected(std::string("本机图片处理未完成，请重试"));
        try {
            prepared = prepare_image_inputs(images);
        } catch (...) {
        }
        std::lock_guard lock(shared->mu);
        shared->result = std::move(prepared);
        shared->cv.notify_all();
    }).detach();
    // The wait below watches only `stop`, so this wakes it when the run closes. Taking the lock
    // keeps the signal from falling between the test of the condition and the start of the wait,
    // where it would be lost.
    const auto wake = [shared] {
        std::lock_guard lock(shared->mu);
        shared->cv.notify_all();
    };
    // Registered before the lock is taken, because wake locks the same mutex.
    auto on_closed = run.closed.on_cancel(wake);
    std::unique_lock lock(shared->mu);
    (void)run.stop.wait(lock, shared->cv, [&] { return shared->result.has_value() || run.closed.is_cancelled(); });
    // Asked again after the wait: pictures that were finished in time are still dropped if the run
    // was stopped or closed meanwhile.
    if (auto text = stopped()) return std::unexpected(*text);
    // Neither token is cancelled at this point, so the wait can only have ended because the result
    // is there.
    return std::move(*shared->result);
}

// ---------------------------------------------------------------- the send

// The scope is checked again while the run goes on; a scope that no longer
// holds stops the run. The watch lives on its own thread so that a long run
// does not hold one of the shared workers.
static void watch_scoped_run(const TurnServices& services, SessionScopeKind kind, const std::string& session_id,
                             const std::shared_ptr<ActiveRun>& run) {
    // Called only for a session that has a scope, so what is not a bankruptcy task here is a
    // diligence session. Without a registered hook there is nothing to watch.
    auto watch = kind == SessionScopeKind::BankruptcyTask ? bankruptcy_scope_hooks().watch : diligence_scope_hooks().watch;
    if (!watch) return;
    std::thread([watch = std::move(watch), database = services.database, runtime = services.runtime, session_id, run] {
        auto reason = watch(*database, session_id, run->closed);
        if (!reason) return;
        log_line("[independent-pi] task_runtime_access_revoked: " + *reason);
        // Names the request, so that a reason arriving late cannot stop the next run of the same
        // session.
        if (runtime) (void)cancel_independent_run(*runtime, CancelIndependentPiRunInput{session_id, run->request_id});
    }).detach();
}

// Checks come first, in an order where the cheap refusals precede the registration of the run. The
// returned request id is the one to pass when stopping this very turn; success here only means
// that the turn was handed over.
std::expected<std::string, std::string> submit_independent_turn(const TurnServices& services,
                                                                const IndependentTurnRequest& request) {
    if (!services.database) return std::unexpected(std::string("会话数据库不可用"));
    const db::V5Database& database = *services.database;
    auto scope = resolve_session_scope(database, request.session_id);
    if (!scope) return std::unexpected(scope.error());
    // The project's current state goes into the prompt of every turn; a
    // project that cannot be loaded refuses the turn before anything else
    // is checked or written.
    std::optional<ScopePromptLayer> scope_layer;
    if (*scope && (*scope)->kind == SessionScopeKind::Diligence && (*scope)->diligence_case_id)
        if (auto build = diligence_scope_hooks().ledger) {
            auto built = build(database, *(*scope)->diligence_case_id);
            if (!built) return std::unexpected(built.error());
            scope_layer = ScopePromptLayer{SessionScopeKind::Diligence, std::move(*built)};
        }
    if (auto ack = require_risk_acknowledgement(); !ack) return std::unexpected(ack.error());
    if (auto images = check_message_images(request.images); !images) return std::unexpected(images.error());
    auto space = resolve_personal_data_space(database);
    if (!space) return std::unexpected(space.error());
    auto session = load_independent_pi_session(database, *space, request.session_id);
    if (!session) return std::unexpected(session.error());
    auto cwd = request.compaction ? validate_agent_working_directory(session->cwd_path)
                                  : check_session_working_directory(session->cwd_path);
    if (!cwd) return std::unexpected(cwd.error());
    // The bindings are only examined here. They are registered further down, once the run holds
    // the session, so a send refused as busy leaves none behind.
    auto bindings = accept_review_bindings(database, request.session_id, request.review_bindings);
    if (!bindings) return std::unexpected(bindings.error());
    if (!request.compaction) {
        // Only a session still carrying the default title is renamed, so a title already set is
        // kept. A failed update is ignored and the turn goes on.
        if (session->title == kDefaultSessionTitle && !request.message.empty()) {
            if (auto conn = database.acquire()) {
                (void)(*conn)->execute(
                    "UPDATE independent_pi_sessions SET title = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = ?4",
                    derive_session_title(request.message), core::now_rfc3339(), *space, session->id);
            }
        }
        // Only for a session with neither scope nor case. A successful link sets session->case_id,
        // which the summary just below depends on.
        if (!*scope && !session->case_id) auto_link_case(database, *session);
    }
    std::optional<LinkedCaseSummary> linked;
    if (session->case_id) linked = linked_case_summary(services, *session);
    if (*scope && (*scope)->kind == SessionScopeKind::BankruptcyTask)
        scope_layer = ScopePromptLayer{SessionScopeKind::BankruptcyTask, (*scope)->task_context.value_or("")};
    std::string session_file = session->session_file;
    if (request.compaction) {
        auto source = check_compaction_source(session->session_file);
        if (!source) return std::unexpected(source.error());
        session_file = source->string();
    }

    if (!services.runtime) return std::unexpected(std::string("会话数据库不可用"));
    IndependentPiRuntime& runtime = *services.runtime;
    const std::string busy = "上一轮还在跑，请先停止或等它结束";
    // A quick refusal before any run object is made; the test under the lock below is the one that
    // decides.
    if (runtime.is_running(request.session_id)) return std::unexpected(busy);
    auto run = std::make_shared<ActiveRun>();
    run->request_id = core::new_uuid_v4();
    run->compaction = request.compaction;
    {
        std::lock_guard lock(runtime.mu);
        // Two sends may both pass the test above, and only one can pass here, since test and
        // insertion share one lock. From the insertion on, each error return has to call
        // remove_active_run, or the session would stay busy.
        if (runtime.active_runs.contains(request.session_id)) return std::unexpected(busy);
        runtime.active_runs.emplace(request.session_id, run);
    }
    // Read again now that the run is registered: a session that can no longer be loaded is noticed
    // before the turn is handed over.
    auto reread = load_independent_pi_session(database, *space, request.session_id);
    if (!reread) {
        remove_active_run(runtime, request.session_id, *run);
        return std::unexpected(reread.error());
    }
    if (!bindings->empty()) {
        if (auto registered = register_review_bindings(database, request.session_id, *space, *bindings); !registered) {
            base::append_diagnostic_log_line("[independent-pi] review binding registration failed");
            remove_active_run(runtime, request.session_id, *run);
            return std::unexpected(registered.error());
        }
    }
    // Pictures are made fit for the model before the turn is handed over; a
    // stop pressed meanwhile wins.
    auto pictures = prepare_run_pictures(request.images, *run);
    if (!pictures) {
        remove_active_run(runtime, request.session_id, *run);
        return std::unexpected(pictures.error());
    }

    auto turn = std::make_shared<PreparedTurn>();
    turn->services = services;
    turn->session = *reread;
    turn->data_space_id = *space;
    turn->cwd = cwd->string();
    turn->session_file = session_file;
    turn->message = request.message;
    turn->images = std::move(*pictures);
    turn->linked = linked;
    turn->diligence = *scope && (*scope)->kind == SessionScopeKind::Diligence;
    turn->scope_kind = *scope ? (*scope)->kind : SessionScopeKind::None;
    turn->scope_layer = std::move(scope_layer);
    if (*scope) turn->task_output_folder = (*scope)->task_output_folder;
    turn->compaction = request.compaction;
    turn->request_id = run->request_id;
    turn->run_id = core::new_uuid_v4();
    turn->run = run;
    // A bankruptcy task's turns have no legal-data run of their own.
    turn->close = !request.compaction && turn->scope_kind != SessionScopeKind::BankruptcyTask;
    // The time keeps its milliseconds because transcript_has_turn_message compares it with the
    // transcript; cut to whole seconds, it could let a message from earlier in the same second
    // count as this one.
    if (!request.compaction && (!request.message.empty() || !turn->images.empty()))
        turn->draft = PreparedTurn::FailedSendDraft{request.message, static_cast<std::int64_t>(turn->images.size()),
                                                    core::now_rfc3339_millis_z()};
    // The lambda shares ownership of the turn, which therefore lives until the worker is done with
    // it.
    core::WorkerPool::shared().spawn([turn] { run_independent_turn(turn); });
    if (*scope) watch_scoped_run(services, (*scope)->kind, request.session_id, run);
    return run->request_id;
}

// ---------------------------------------------------------------- stop and steer

std::expected<void, std::string> cancel_independent_run(IndependentPiRuntime& runtime,
                                                        const CancelIndependentPiRunInput& input) {
    std::shared_ptr<ActiveRun> run;
    {
        std::lock_guard lock(runtime.mu);
        auto it = runtime.active_runs.find(input.session_id);
        if (it == runtime.active_runs.end() || !it->second)
            return std::unexpected(std::string("当前没有正在运行的独立 Pi"));
        // With a request id, only that turn may be stopped, so a stop that arrives late does not
        // hit its successor. Without one, whatever runs in the session is stopped.
        if (input.request_id && *input.request_id != it->second->request_id)
            return std::unexpected(std::string("要停止的这一轮已结束，当前运行未被停止"));
        run = it->second;
    }
    // Must come before stop_slot: a process that is not yet in the slot cannot be stopped there,
    // and the starting worker then relies on this flag. It runs after runtime.mu is released,
    // because stop_slot may have to wait for the slot while the start lines are written.
    run->stop.cancel();
    // A person lookup the session started stops with it.
    cancel_active_enforcement_lookup(input.session_id);
    stop_slot(*run->slot, run->request_id);
    return {};
}

// Only asks the runs to stop and does not wait for them. They leave the registry on their own
// workers, so a session may still read as running when this returns.
void stop_running_task_sessions(IndependentPiRuntime& runtime, const std::vector<std::string>& session_ids) {
    for (const std::string& id : session_ids) {
        bool running = false;
        {
            std::lock_guard lock(runtime.mu);
            running = runtime.active_runs.contains(id);
        }
        // The stop takes the registry's lock itself; a turn that ended in
        // between answers that nothing runs, which is fine here.
        if (running) (void)cancel_independent_run(runtime, CancelIndependentPiRunInput{id, std::nullopt});
    }
}

// Adds text or pictures to a turn that is already running. Success means that the line was written
// to the process, not that the model has taken it up.
std::expected<void, std::string> steer_independent_run(const TurnServices& services,
                                                       const SteerIndependentPiInput& input) {
    if (!services.database) return std::unexpected(std::string("会话数据库不可用"));
    if (auto scope = resolve_session_scope(*services.database, input.session_id); !scope) {
        log_line("[independent-pi] task_session_access_rejected: " + scope.error());
        return std::unexpected(scope.error());
    }
    if (auto ack = require_risk_acknowledgement(); !ack) return std::unexpected(ack.error());
    const std::string content = core::trim_copy(input.content);
    if (auto images = check_message_images(input.images); !images) return std::unexpected(images.error());
    if (!input.images.empty()) telemetry::count_feature("action:agent_message_image");
    if (content.empty() && input.images.empty()) return std::unexpected(std::string("请输入要追加的内容"));
    std::shared_ptr<ActiveRun> run;
    // Without a runtime, `run` stays empty and the answer is the same as for a session with
    // nothing running.
    if (services.runtime) {
        std::lock_guard lock(services.runtime->mu);
        auto it = services.runtime->active_runs.find(input.session_id);
        if (it != services.runtime->active_runs.end()) run = it->second;
    }
    if (!run) return std::unexpected(std::string("当前没有正在运行的独立 Pi"));
    if (run->compaction) return std::unexpected(std::string("正在压缩上下文，请等待压缩结束后再追加内容"));
    // Prepared before the slot is taken: the work may take a while.
    auto pictures = prepare_run_pictures(input.images, *run);
    if (!pictures) return std::unexpected(pictures.error());
    // The lock keeps this line from mixing with the start lines or another steer. Preparing the
    // pictures took time, so stop and closed are tested again while it is held.
    std::lock_guard lock(run->slot->mu);
    if (run->stop.is_cancelled()) return std::unexpected(stopped_turn_text(false));
    if (run->closed.is_cancelled()) return std::unexpected(stopped_turn_text(true));
    // The slot is empty before the process has been started as well as after it was released, and
    // both cases are refused here.
    if (!run->slot->process) return std::unexpected(std::string("独立 Pi 进程已结束"));
    core::Json line = core::Json::object();
    line["type"] = "steer";
    line["protocol_version"] = 4;
    line["request_id"] = run->request_id;
    line["content"] = content;
    // The member is left out when there are no pictures, so a steer with text alone has no
    // "images" at all.
    if (!pictures->empty()) {
        core::Json images = core::Json::array();
        for (const auto& image : *pictures)
            images.push_back({{"data_base64", image.data_base64}, {"mime_type", image.mime_type}});
        line["images"] = std::move(images);
    }
    // dump() without an indent gives one line and escapes line breaks inside the content, which
    // matters because the process is fed line by line.
    return run->slot->process->write_line(line.dump(), "独立 Pi stdin 写入失败：");
}

}  // namespace qm::independent_pi
