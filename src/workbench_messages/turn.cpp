// The run contract of a workbench turn in its first form: the admitted turn
// is prepared (session, runtime, model, capabilities) and started through
// the run hub as one durable run of its session.
#include "agent_host/agent_host.h"
#include "agent_protocol/requests.h"
#include "agent_protocol/tools.h"
#include "agent_runtime/direct_turn.h"
#include "core/ids.h"
#include "live_session/hub.h"
#include "live_session/prepare.h"
#include "live_session/run_request.h"
#include "live_session/service.h"
#include "settings/settings_store.h"
#include "workbench_messages/provider_gate.h"
#include "workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {

std::string workbench_system_prompt() {
    return "你是 QuillMark 工作台里的律师助手。回答要准确、克制，只依据律师给出的信息和本轮可用的工具；"
           "信息不足或需要律师拍板时，用 ask_user 提出带选项的问题，而不是自行假设。";
}

// When no title can be derived from the content, the prefix stands alone, without the colon.
std::string workbench_turn_task_title(std::string_view content) {
    const auto title = derive_conversation_title(content);
    return title ? "工作台对话：" + *title : std::string("工作台对话");
}

// Both the names given to the preparation and the definitions set on a built run come from this
// list, so a tool added here reaches both.
std::vector<agent_protocol::PiToolDefinition> workbench_turn_tools() { return {agent_protocol::ask_user_tool_definition()}; }

// The returned closure shares ownership of the service, which therefore lives as long as the
// dispatch does. Checks, preparation, building and start follow in that order, and an error in any
// of them returns its text before a later step begins.
TurnDispatch live_turn_dispatch(std::shared_ptr<WorkbenchTurnService> service) {
    return [service](const WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
        if (!service || !service->hub) return std::unexpected(std::string("工作台运行服务尚未就绪"));
        // Any scope kind other than these two gets the refusal worded for case groups.
        if (turn.scope_kind != "case" && turn.scope_kind != "standalone")
            return std::unexpected(std::string("案件组工作台暂不支持 AI 对话，请进入单个案件工作台后重试"));
        // One reading of the settings serves the gate, the preparation and the run's context, so a
        // change saved halfway through cannot mix two configurations in those steps. Without a
        // settings function the defaults apply.
        const settings::Settings current = service->settings ? service->settings() : settings::Settings{};
        // No turn starts on a provider whose credential and activation have
        // not passed a real verification.
        if (auto ready = require_verified_turn_provider(service->database, service->broker.get(), turn.data_space_id,
                                                        current);
            !ready)
            return std::unexpected(ready.error());
        live_session::LiveSessionPreparationRequest prep{
            std::nullopt,
            {turn.workspace_id, turn.conversation_id, turn.session_id,
             static_cast<std::uint64_t>(turn.workspace_revision)},
            service->database};
        prep.settings = current;
        prep.direct_model = {prep.settings.custom_llm_endpoint.value_or(""), prep.settings.custom_llm_model.value_or("")};
        for (const auto& tool : workbench_turn_tools()) prep.tool_names.push_back(tool.name);
        prep.host = service->host;
        // Each turn is one agent task of the task center.
        prep.task_id = core::new_uuid_v4();
        // Copied before prep is moved away on the next line; both routes below still need these
        // settings.
        const settings::Settings frozen = prep.settings;
        auto prepared = live_session::prepare_live_session(std::move(prep));
        if (!prepared) return std::unexpected(prepared.error().text());
        live_session::LiveRunRequest live;
        // Comes before the choice of route, so that what the branches set on live is not
        // overwritten by it.
        apply_prepared_session(live, *prepared);
        if (const auto* native = std::get_if<case_domain::NativeRuntime>(&prepared->envelope.runtime.value)) {
            // The direct route is one chat with the user's own model, as the
            // settings the turn was prepared with describe it.
            agent_runtime::DirectTurnContext direct;
            direct.settings = frozen;
            direct.broker = service->broker;
            // The model id is the one the preparation settled on, while the endpoint comes from
            // the frozen settings.
            direct.custom_model_id = native->model_id;
            direct.custom_endpoint = frozen.custom_llm_endpoint.value_or("");
            live.direct = std::move(direct);
            const auto limits = live_session::direct_chat_limits(frozen, native->model_id);
            live.direct_max_tokens = limits.max_tokens;
            live.direct_temperature_milli = limits.temperature_milli;
            live.run.system_prompt = workbench_system_prompt();
        } else {
            // Checked on this route only, so a service without build_run can still start turns on
            // the native runtime.
            if (!service->build_run)
                return std::unexpected(std::string("当前 AI 凭据暂时读不出来，请到「设置 → AI」重新验证后再继续"));
            auto run = service->build_run(*prepared);
            if (!run) return std::unexpected(run.error());
            // Prompt and tools are set after build_run has returned, so they replace whatever it
            // put in these two fields.
            run->system_prompt = workbench_system_prompt();
            run->tools = workbench_turn_tools();
            // The run gets its own shared copy of the database handle and does not borrow the one
            // inside the service.
            agent_host::equip_run_host(*run, nullptr, std::make_shared<const db::V5Database>(service->database), frozen);
            live.run = std::move(*run);
        }
        live.user_message = turn.content;
        live.task_title = workbench_turn_task_title(turn.content);
        // A lawyer's turn is followed through its events, not waited for.
        auto started = live_session::start_host_session_request(*service->hub, prepared->envelope, std::move(live));
        // Success means that the start was accepted, not that the turn has finished; the value in
        // started is dropped.
        if (!started) return std::unexpected(started.error().text());
        return {};
    };
}

std::shared_ptr<WorkbenchTurnService> installed_turn_service(db::V5Database database,
                                                             std::shared_ptr<live_session::WorkbenchRunHub> hub,
                                                             std::shared_ptr<credentials::CredentialBroker> broker) {
    // The settings and build_run functions start empty and are assigned below. The broker is
    // copied, not moved, because the build_run closure needs it as well.
    auto service = std::make_shared<WorkbenchTurnService>(WorkbenchTurnService{std::move(database), std::move(hub),
                                                                               live_session::installed_preparation_host(),
                                                                               {}, {}, broker});
    // Called for each turn, so settings are loaded again every time; a failed load falls back to
    // the defaults and does not fail the turn at this point.
    service->settings = [] {
        auto s = settings::load_settings();
        return s ? *s : settings::Settings{};
    };
    // Captures the broker and not the service: a service holding a closure that shares ownership
    // of it would form a cycle and not be freed.
    service->build_run = [broker](const live_session::PreparedLiveSession& prepared) {
        return live_session::launch_prepared_pi_run(broker, prepared);
    };
    return service;
}

}  // namespace qm::workbench_messages
