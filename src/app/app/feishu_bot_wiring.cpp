/*
 * Connects a single bot object to the settings file, the credential vault, the database and the
 * run machinery by handing it a set of callbacks. install_feishu_bot fills that set, moves it into
 * the bot and puts the bot in the managed state, so callbacks must be in place before the move. A
 * daily report loop and, where conditions allow, a start-up thread share the same bot. The
 * commands look the bot up in the managed state and turn its results into answers, or fail when it
 * is not there. The App Secret goes through the credential broker, while the settings file keeps
 * the application id and the bound user. A message from the phone becomes a workbench run through
 * the runner made by remote_turn_runner.
 */
#include "app/app/feishu_bot_wiring.h"

#include <thread>

#include "app/app/mcp_wiring.h"
#include "agent/agent_runtime/health.h"
#include "agent/agent_runtime/launcher.h"
#include "models/agent_protocol/provenance.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/daily_loop.h"
#include "foundation/credentials/feishu_webhook.h"
#include "channels/feishu_bot/daily_report.h"
#include "case/material_access/material_access.h"
#include "channels/feishu_bot/mobile_tools.h"
#include "channels/feishu_bot/remote_conversations.h"
#include "foundation/db/host_scope.h"
#include "assembly/run_contract/assembly.h"
#include "agent/run_control/run_control.h"
#include "assembly/run_contract/run_settings.h"
#include "runs/workbench_messages/provider_gate.h"
#include "foundation/settings/settings_store.h"
#include "foundation/workbench_events/change_events.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {

namespace {

using feishu_bot::FeishuBot;
using feishu_bot::FeishuBotEnv;

// Saving and both lookups use this id with the global owner scope. If one of them used another
// value, a saved secret would no longer be found.
constexpr std::string_view kChannelConnectorId = "connector.feishu-channel";
// An array because the lookup takes a list of kinds. save_app_secret stores under the same single
// kind, so the two have to change together.
constexpr credentials::CredentialKind kAppSecretKind[] = {credentials::CredentialKind::feishu_app_secret};

// Wraps a change that cannot fail in the form update_settings_file expects. The inner callback
// reports success in every case, so an error returned from here comes from reading or writing the
// settings and not from the change.
std::expected<void, std::string> change_settings(const std::function<void(settings::Settings&)>& change) {
    return settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
        change(s);
        return {};
    });
}

// Fetches the secret in three steps: find the record's metadata, ask the broker for a lease bound
// to exactly that record, then consume the lease under the same binding. Each step that fails has
// its own message, because the text goes back to the caller as it stands and some failures call
// for a new registration while others call for a retry.
std::expected<std::string, std::string> lease_app_secret(const credentials::CredentialBroker& broker) {
    using namespace credentials;
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether a record exists. A record may also exist with no secret behind it, which is why
    // secret_present is tested together with the missing record.
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kChannelConnectorId, kAppSecretKind);
    if (!found) return std::unexpected(std::string("读取飞书凭据状态失败"));
    if (!*found || !(*found)->secret_present) return std::unexpected(std::string("飞书 App Secret 不在 vault，请重新扫码"));
    const CredentialMetadata& m = **found;
    // The binding names the connector, handle, revision, consumer and deadline. The same object is
    // passed to issue and to consume, so it must not be altered between the two calls.
    SecretLeaseBinding binding;
    binding.provider_or_connector_id = m.provider_or_connector_id;
    // Counted from the steady clock, so setting the computer's wall clock forward or back does not
    // lengthen or shorten the lease.
    binding.deadline = core::system_clock_instance().steady_now() + kDefaultLeaseLifetime;
    binding.handle = m.handle.text();
    binding.revision = m.revision;
    binding.consumer = LeaseConsumer::connector;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected(std::string("无法从 vault 读取飞书凭据，请重新扫码"));
    // The bytes are copied into a string inside the callback, so what leaves this call does not
    // point into the lease's buffer.
    auto text = consume_secret_lease(*lease, binding, [](std::span<const std::uint8_t> b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    });
    if (!text) return std::unexpected(std::string("飞书凭据租约失效，请重试"));
    // The secret is later handled as text, so bytes that are not UTF-8 are refused here with a
    // message of their own. The copy is overwritten with zeros first, since on this path nobody
    // else will receive it.
    if (!core::is_valid_utf8(*text)) {
        std::fill(text->begin(), text->end(), '\0');
        return std::unexpected(std::string("飞书凭据格式损坏，请重新扫码"));
    }
    return std::move(*text);
}

// Reduces the vault's metadata to what the bot keeps: handle text, revision and, for a verified
// record, the time as RFC 3339 text. An unverified record leaves verified_at empty, and the secret
// itself has no place in the result.
feishu_bot::ChannelCredential channel_credential_of(const credentials::CredentialMetadata& m) {
    feishu_bot::ChannelCredential c{m.handle.text(), m.revision, std::nullopt};
    if (m.verified_at) c.verified_at = core::format_rfc3339(*m.verified_at);
    return c;
}

// A failed lookup and a missing record both give nullopt, so the caller cannot tell them apart.
// Unlike lease_app_secret, this does not test secret_present, so a record without its secret is
// still returned.
std::optional<feishu_bot::ChannelCredential> current_channel_credential(const credentials::CredentialBroker& broker) {
    using namespace credentials;
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kChannelConnectorId, kAppSecretKind);
    if (!found || !*found) return std::nullopt;
    return channel_credential_of(**found);
}

// The App Secret's record marked verified: its envelope opened once more,
// the secret itself left unread.
std::expected<feishu_bot::ChannelCredential, std::string> mark_channel_credential_verified(
    const credentials::CredentialBroker& broker, const feishu_bot::ChannelCredential& credential) {
    // The bot holds the handle as text, so it is parsed back before the broker can use it. The
    // revision travels with it, so the mark is asked for the revision the caller holds and not for
    // whichever is newest.
    auto handle = credentials::CredentialHandle::parse(credential.handle);
    if (!handle) return std::unexpected(std::string("飞书凭据记录无效"));
    auto marked = broker.verify_credential(*handle, credential.revision);
    if (!marked) return std::unexpected(std::string("无法标记飞书凭据已核验"));
    return channel_credential_of(*marked);
}

// Takes the secret by mutable reference because it zeroes the caller's buffer. After the call that
// string keeps its length but holds zero bytes, whether or not the save succeeded, so a caller
// that needs the secret again must lease it.
std::expected<void, std::string> save_app_secret(const credentials::CredentialBroker& broker, std::string& secret) {
    using namespace credentials;
    BrokerSaveRequest request;
    request.owner_scope = CredentialOwnerScope::global();
    request.provider_or_connector_id = std::string(kChannelConnectorId);
    request.kind = CredentialKind::feishu_app_secret;
    request.origin = CredentialOrigin::user_entered;
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), kChannelConnectorId, kAppSecretKind);
    // The condition reads as (found && *found). A record already there lends its handle, so a new
    // secret is saved under the same handle instead of beside the old one; otherwise a fresh
    // handle is generated.
    request.handle = found && *found ? (*found)->handle : CredentialHandle::generate();
    // The request must be given the bytes before the next line clears them; in the other order
    // zeros would be stored. Clearing before the save means that a failing save leaves the secret
    // in the request alone.
    request.secret = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    std::fill(secret.begin(), secret.end(), '\0');
    // Saved as unverified: the mark is a separate step, made through
    // mark_channel_credential_verified.
    auto saved = broker.save_unverified_credential(std::move(request));
    if (!saved) return std::unexpected(std::string("vault_write_failed"));
    return {};
}

// The provider, model and agent runtime a write grant is confirmed under:
// each a label and the digest of what identifies it, so a later change of
// any of them is seen.
std::expected<feishu_bot::RemoteProvenance, base::CodedError> current_remote_provenance(
    const db::V5Database& database, const credentials::CredentialBroker* broker, const std::string& data_space_id) {
    // Gives the failures of the readers below one shared code with differing text, so callers can
    // test the code and still show the cause.
    const auto unreadable = [](std::string text) {
        return std::unexpected(base::new_coded_error_owned(feishu_bot::kProvenanceUnreadableCode, std::move(text)));
    };
    // Settings are loaded afresh on each call. The result is compared with what was confirmed
    // earlier, and a cached copy would hide a change made in between.
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return unreadable(typed.error());
    const settings::Settings ai = run_contract::build_ai_run_settings(typed->settings);
    // Tested before the provider is looked at, and answered with its own failure instead of the
    // unreadable code: with this route the engine is unavailable, which is a different matter from
    // provenance that could not be read.
    if (settings::runtime_route_text(ai.agent_runtime) == "fallback_direct")
        return std::unexpected(feishu_bot::engine_unavailable_failure());
    auto verified = workbench_messages::require_verified_turn_provider(database, broker, data_space_id, ai);
    if (!verified) return unreadable(verified.error());
    // A missing endpoint and one of nothing but whitespace both become the empty string, so the
    // single empty test below covers both. It matters for the "custom" provider alone; others pass
    // with no endpoint.
    const std::string endpoint = ai.custom_llm_endpoint ? std::string(core::trim_unicode_whitespace(*ai.custom_llm_endpoint)) : "";
    if (verified->provider_id == "custom" && endpoint.empty())
        return unreadable("remote custom endpoint missing");
    auto exe = agent_runtime::require_pi_runtime_exe();
    if (!exe) return unreadable(exe.error());
    auto runtime = agent_runtime::read_pi_runtime_provenance(*exe);
    if (!runtime) return unreadable(runtime.error());
    // The credential's handle and revision are part of what is digested along with provider and
    // model, so replacing the key under the same provider can be noticed as well.
    feishu_bot::AcceptedRemoteProvider accepted{verified->provider_id, verified->model_id,
                                                verified->credential.handle.text(), verified->credential.revision,
                                                std::nullopt};
    // Set for "custom" alone. An endpoint left over in the settings while another provider is
    // chosen therefore does not enter the provenance, and editing it does not look like a change
    // of provider.
    if (verified->provider_id == "custom") accepted.custom_endpoint = endpoint;
    return feishu_bot::compute_remote_provenance(accepted,
                                                 agent_protocol::exact_runtime_provenance_record_json(*runtime));
}

// Builds the callbacks through which the bot reaches the rest of the program. They hold the
// database, the paths and the broker's shared pointer by value, so they stay usable after this
// function returns and on other threads. Those concerned with settings reload the file when
// called, so an edit takes effect without building the bot again.
FeishuBotEnv bot_env(const db::V5Database& database, std::shared_ptr<credentials::CredentialBroker> broker,
                     const base::V5Paths& paths) {
    FeishuBotEnv env;
    // The source takes a raw pointer; the captured shared_ptr is what keeps the broker alive while
    // the message is sent.
    env.send_webhook = [broker](std::string_view text) {
        return credentials::send_webhook(text, credentials::FeishuWebhookSource{broker.get(), std::nullopt});
    };
    env.read_recognised_text = [paths](std::string_view markdown_ref) {
        return material_access::read_source_view_text(paths, markdown_ref);
    };
    env.current_provenance = [database, broker](const std::string& data_space_id) {
        return current_remote_provenance(database, broker.get(), data_space_id);
    };
    env.runtime_exe = [] { return agent_runtime::require_pi_runtime_exe(); };
    // Yields an empty map when the settings cannot be loaded or no base address is set. The
    // variable is left out in those cases and not passed as an empty string.
    env.runtime_env = [] {
        std::map<std::string, std::string> vars;
        if (auto typed = settings::load_typed_v5_settings()) {
            const std::string base =
                settings::endpoint_or(typed->settings, &settings::V5ServiceEndpoints::feishu_open_base_url, "");
            if (!base.empty()) vars["QUILLMARK_FEISHU_OPEN_BASE_URL"] = base;
        }
        return vars;
    };
    // Keeps two cases apart: settings that cannot be read are an error, while readable settings
    // without an application id are a success holding nullopt.
    env.read_app_id = []() -> std::expected<std::optional<std::string>, std::string> {
        auto s = settings::load_settings();
        if (!s) return std::unexpected(s.error());
        return s->feishu_app_id;
    };
    env.set_auto_start = [](bool on) { return change_settings([on](settings::Settings& s) { s.feishu_bot_auto_start = on; }); };
    // Here unreadable settings count the same as no stored identity. The four stored fields are
    // passed on as they are, and stored_identity_from decides whether they make up an identity.
    env.stored_identity = []() -> std::optional<feishu_bot::FeishuIdentity> {
        auto s = settings::load_settings();
        if (!s) return std::nullopt;
        std::optional<std::int64_t> version;
        if (s->feishu_bot_binding_version) version = *s->feishu_bot_binding_version;
        return feishu_bot::stored_identity_from(version, s->feishu_bot_user_chat_type, s->feishu_bot_user_receive_id,
                                                s->feishu_bot_user_tenant_key);
    };
    env.lease_app_secret = [broker] { return lease_app_secret(*broker); };
    env.save_app_secret = [broker](std::string& secret) { return save_app_secret(*broker, secret); };
    env.channel_credential = [broker] { return current_channel_credential(*broker); };
    env.mark_credential_verified = [broker](const feishu_bot::ChannelCredential& credential) {
        return mark_channel_credential_verified(*broker, credential);
    };
    // The id and the auto-start flag are set in one update, so a recorded application is also one
    // that the stable variant tries to start at the next launch.
    env.record_app_id = [](const std::string& id) {
        return change_settings([&id](settings::Settings& s) {
            s.feishu_app_id = id;
            s.feishu_bot_auto_start = true;
        });
    };
    // Clears the same four fields that save_stored_identity writes, in one update. A field added
    // to one of the two must be added to the other, or part of an old binding would outlive a
    // reset.
    env.clear_stored_binding = [] {
        return change_settings([](settings::Settings& s) {
            s.feishu_bot_user_chat_type.reset();
            s.feishu_bot_user_receive_id.reset();
            s.feishu_bot_user_tenant_key.reset();
            s.feishu_bot_binding_version.reset();
        });
    };
    env.purge_remote_state = [database] { return feishu_bot::purge_remote_bridge_state(database); };
    env.save_stored_identity = [](const feishu_bot::FeishuIdentity& who) {
        return change_settings([&who](settings::Settings& s) {
            s.feishu_bot_user_chat_type = "p2p";
            s.feishu_bot_user_receive_id = who.open_id;
            s.feishu_bot_user_tenant_key = who.tenant_key;
            // A fixed version written with the identity and handed back to stored_identity_from on
            // reading. Changing it affects how bindings already in users' settings files are
            // taken.
            s.feishu_bot_binding_version = 1;
        });
    };
    env.database = database;
    // Read once, when the environment is built. If the settings cannot be loaded the field keeps
    // its initial value and the bot is still created.
    if (auto typed = settings::load_typed_v5_settings()) env.installation_id = typed->settings.installation_id;
    env.log = [](const std::string& line) { base::append_diagnostic_log_line(line); };
    return env;
}

// The phone's turns: the workbench run contract under the task's frozen
// skill set (and its granted skill), with the mobile tools in a conversation without a
// case, waited for to the run's end.
feishu_bot::RemoteTurnRunner remote_turn_runner(std::shared_ptr<run_contract::AssemblyContext> turns,
                                                const db::V5Database& database,
                                                std::shared_ptr<const std::atomic<bool>> upload_permission_missing) {
    // With no assembly context in the managed state there is nothing to run turns with, so the
    // runner handed back is an empty one.
    if (!turns) return {};
    return [turns, database, upload_permission_missing](const workbench_messages::WorkbenchTurnRequest& turn,
                             const feishu_bot::RemoteTurnPlan& plan) -> std::expected<void, std::string> {
        // A copy for this turn. The next line replaces its skill-set hook, and doing that on the
        // shared context would change the skill set of the desktop's runs too.
        run_contract::AssemblyContext context = *turns;
        // Ignores its arguments and returns the snapshot id fixed in the plan, so the run uses the
        // set frozen with the task and not the one current when the turn starts.
        context.freeze_skill_set = [id = plan.skill_set_snapshot_id](const db::V5Database&, std::string_view)
            -> std::expected<std::string, std::string> { return id; };
        run_contract::AssemblyOptions options;
        // The completion test at the end depends on this: the call returns after the run has
        // ended, and the receipt can then carry its final state.
        options.wait_for_completion = true;
        options.skill_id = plan.skill_name;
        // The mobile tools are attached when the plan asks for them. They are built under an
        // authority made of the plan's binding, its revision and its scope snapshot, so they act
        // for the binding the task belongs to.
        if (plan.navigation_surface) {
            const feishu_bot::RemoteAuthority authority{plan.identity.binding_id, plan.identity.binding_revision,
                                                        plan.identity.scope_snapshot_id};
            feishu_bot::MobileToolPorts ports;
            ports.paths = turns->paths;
            ports.read_recognised_text = [paths = turns->paths](std::string_view markdown_ref) {
                return material_access::read_source_view_text(paths, markdown_ref);
            };
            ports.documents = read_only_case_document_tools();
            ports.request_id = plan.identity.task_id;
            ports.upload_permission_missing = upload_permission_missing;
            // A factory and not a finished tool set: it holds copies of database, authority and
            // ports, so it can be called after this block's locals are gone.
            options.remote_navigation = run_contract::RemoteNavigationSurface{[database, authority, ports] {
                return feishu_bot::build_mobile_navigation_tools(database, authority, ports);
            }};
        }
        auto receipt = run_contract::assemble_workbench_run_contract(context, turn, options);
        if (!receipt) return std::unexpected(receipt.error());
        // A receipt by itself is not success. A run that was cancelled, failed or left no
        // completion is reported as "remote_run_failed", while an error before the run passes on
        // its own text.
        if (!receipt->completion || receipt->completion->state != workbench_events::WorkbenchRunState::succeeded)
            return std::unexpected(std::string("remote_run_failed"));
        return {};
    };
}

// Null until install_feishu_bot has put the bot in the managed state. The commands that use it
// test for that first and answer with a failure.
FeishuBot* bot_of(commands::CommandCall& call) { return call.managed_state().get<FeishuBot>(); }

commands::CommandAnswer status_answer(FeishuBot& bot) { return feishu_bot::feishu_bot_status_json(bot.status()); }

}  // namespace

// Looks up the assembly context and the run-control services once, at this point, so both must be
// in the managed state before this is called. If they come later, the bot keeps an empty turn
// runner or no remote control.
void install_feishu_bot(commands::ManagedState& state, const db::V5Database& database,
                        std::shared_ptr<credentials::CredentialBroker> broker, const base::V5Paths& paths) {
    const base::AppVariant variant = paths.variant;
    auto env = bot_env(database, std::move(broker), paths);
    // The upload-permission flag is taken out of the environment before it is moved into the bot,
    // so the bot and the mobile tools of a turn look at the same flag.
    env.run_remote_turn =
        remote_turn_runner(state.shared<run_contract::AssemblyContext>(), database, env.upload_permission_missing);
    // Set when both the services and their port exist. The shared pointer is captured, which keeps
    // the port and the context valid for as long as the bot holds the callback.
    if (auto controls = state.shared<run_control::RunControlServices>(); controls && controls->port)
        env.run_remote_control = [controls, database](const run_control::WorkbenchControlInput& input,
                                                      std::string_view data_space_id) {
            return run_control::run_workbench_control(input, database, data_space_id, *controls->port,
                                                       &controls->context);
        };
    env.case_documents_changed = [hub = workbench_events::application_event_hub(&state)](
                                     const std::optional<std::string>& case_id, const std::string& workspace_id) {
        workbench_events::emit_workbench_event(hub, case_id, workspace_id, "artifacts");
    };
    env.case_todos_changed = [hub = workbench_events::application_event_hub(&state)](const std::string& case_id) {
        workbench_events::emit_workbench_event(hub, case_id, std::nullopt, "todos");
    };
    // Ownership is shared between the managed state, the report loop and the start-up thread
    // below. The environment is moved from here on, so nothing may be added to it after this line.
    auto bot = std::make_shared<FeishuBot>(std::move(env));
    state.manage(bot);
    // The time of day is read from settings whenever the loop asks, so a changed time needs no
    // restart; unreadable settings give no time. The sleep is passed in as a function as well, so
    // the loop does not depend on a real wait.
    feishu_bot::DailyReportLoopEnv loop{bot, database,
                                        []() -> std::optional<std::string> {
                                            auto s = settings::load_settings();
                                            if (!s) return std::nullopt;
                                            return s->feishu_daily_report_time;
                                        },
                                        [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
                                        [](const std::string& line) { base::append_diagnostic_log_line(line); }};
    feishu_bot::spawn_feishu_daily_report_loop(std::move(loop));
    // The loop above is spawned in every variant; starting the bot again is for the stable one.
    // Moving this test up would silence the daily report elsewhere.
    if (variant != base::AppVariant::Stable) return;
    auto s = settings::load_settings();
    // An application id of blanks, such as "  ", trims to empty and counts as not set. Together
    // with the flag this skips a start that has no application to connect to.
    if (!s || s->feishu_bot_auto_start != true || !s->feishu_app_id ||
        core::trim_unicode_whitespace(*s->feishu_app_id).empty())
        return;
    // Runs on its own thread so that program start-up does not wait for the connection. The
    // captured shared pointer keeps the bot alive after this function returns, and since nobody
    // receives the result, a failure goes to the diagnostic log.
    std::thread([bot] {
        if (auto started = bot->start(); !started)
            base::append_diagnostic_log_line("[feishu-bot] 启动时自动恢复连接失败: " + started.error());
    }).detach();
}

namespace {

using commands::CommandAnswer;
using commands::CommandCall;

CommandAnswer start_feishu_bot_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    if (auto started = bot->start(); !started) return CommandAnswer::failure(started.error());
    return status_answer(*bot);
}

// Answers null and not the status the start command gives, so a page that wants the state after
// stopping has to ask for it.
CommandAnswer stop_feishu_bot_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    if (auto stopped = bot->stop(); !stopped) return CommandAnswer::failure(stopped.error());
    return CommandAnswer::null();
}

CommandAnswer feishu_bot_status_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    return status_answer(*bot);
}

// Feishu publishes no QR registration; the page hands over an existing
// application's id and secret instead, which are stored as a completed
// registration is. Without them the channel is asked (and says no).
CommandAnswer begin_feishu_registration_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    auto app_id = QM_TRY(call.opt_arg<std::string>("appId"));
    auto app_secret = QM_TRY(call.opt_arg<std::string>("appSecret"));
    // Either argument selects the path of an existing application. A secret without an id is
    // refused at once, before any process is started; an id without a secret goes on, with an
    // empty string as the secret.
    if (app_id || app_secret) {
        if (!app_id || core::trim_unicode_whitespace(*app_id).empty())
            return CommandAnswer::failure("请填写飞书应用的 App ID");
        // The channel process has to be running before the id and secret are handed over. If it
        // cannot be brought up, the command ends here and nothing is registered.
        if (auto ensured = bot->ensure_channel_process(); !ensured) return CommandAnswer::failure(ensured.error());
        std::string secret = app_secret.value_or("");
        bot->complete_registration(std::string(core::trim_unicode_whitespace(*app_id)), secret);
        // Zeroes the argument's own buffer once registration has taken its copy. Moving this above
        // the copy would hand over zeros.
        if (app_secret) std::fill(app_secret->begin(), app_secret->end(), '\0');
        return status_answer(*bot);
    }
    if (auto begun = bot->begin_registration(); !begun) return CommandAnswer::failure(begun.error());
    return status_answer(*bot);
}

CommandAnswer cancel_feishu_registration_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    if (auto cancelled = bot->cancel_registration(); !cancelled) return CommandAnswer::failure(cancelled.error());
    return status_answer(*bot);
}

CommandAnswer confirm_feishu_bot_binding_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    if (auto confirmed = bot->confirm_binding(); !confirmed) return CommandAnswer::failure(confirmed.error());
    return status_answer(*bot);
}

CommandAnswer reset_feishu_bot_binding_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    if (auto reset = bot->reset_binding(); !reset) return CommandAnswer::failure(reset.error());
    return status_answer(*bot);
}

CommandAnswer get_feishu_write_grant_setup_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    auto setup = bot->write_grant_setup();
    if (!setup) return CommandAnswer::failure(setup.error());
    return std::move(*setup);
}

CommandAnswer confirm_feishu_selected_write_grant_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    auto input = QM_TRY(call.arg<core::Json>("input"));
    auto decoded = feishu_bot::decode_write_grant_selection(input);
    // The decoder's own error is replaced by the bridge's general invalid-input text, so the page
    // shows the wording used for other malformed remote input.
    if (!decoded)
        return CommandAnswer::failure(feishu_bot::RemoteBridgeError{feishu_bot::RemoteBridgeError::Kind::InvalidInput, {}}.text());
    // Checked before the bot is called, so a selection that is well formed but lacks the explicit
    // confirmation grants nothing.
    if (!decoded->confirm_all) return CommandAnswer::failure("请在桌面明确确认全部受控写能力");
    auto status = bot->confirm_write_grant(std::move(decoded->selection));
    if (!status) return CommandAnswer::failure(status.error());
    return std::move(*status);
}

CommandAnswer revoke_feishu_selected_write_grant_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    auto status = bot->revoke_write_grant();
    if (!status) return CommandAnswer::failure(status.error());
    return std::move(*status);
}

// Needs the database and not the bot, so a report can be previewed while the bot is stopped or
// absent. The text comes from the same builder that send_daily_report_command uses.
CommandAnswer preview_daily_report_command(CommandCall& call) {
    auto* database = call.managed_state().get<db::V5Database>();
    if (!database) return CommandAnswer::failure("数据库尚未就绪");
    auto text = feishu_bot::build_daily_report(*database);
    if (!text) return CommandAnswer::failure(text.error().text());
    return core::Json(std::move(*text));
}

CommandAnswer send_daily_report_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    auto* database = call.managed_state().get<db::V5Database>();
    if (!bot || !database) return CommandAnswer::failure("飞书机器人尚未初始化");
    // A missing channel process is tested before the report is built, so a stopped bot is answered
    // with the hint to start it and no database work is done.
    if (!bot->channel_pid()) return CommandAnswer::failure("机器人未启动，请在内测功能→手机联动（飞书）中启动机器人。");
    auto text = feishu_bot::build_daily_report(*database);
    if (!text) return CommandAnswer::failure(text.error().text());
    // The first argument marks this as a report sent by hand, apart from those of the daily loop.
    auto sent = bot->send_daily_report("manual", *text);
    if (!sent) return CommandAnswer::failure(sent.error());
    return std::move(*sent);
}

// The phone's "远程对话" of a workspace (without one, of the mobile
// assistant workspace) with their tasks and runs; null when there is no
// such workspace.
CommandAnswer list_remote_conversations_v5(CommandCall& call) {
    auto* database = call.managed_state().get<db::V5Database>();
    if (!database) return CommandAnswer::failure("数据库尚未就绪");
    const auto workspace_id = QM_TRY(call.opt_arg<std::string>("workspaceId"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return CommandAnswer::failure("读取远程对话失败：" + space.error());
    auto view = feishu_bot::list_remote_conversations(*database, *space, workspace_id);
    if (!view) return CommandAnswer::failure("读取远程对话失败：" + view.error().text());
    // The view has two layers: an error is a failed read, an empty optional means there is no such
    // workspace. The latter is a normal answer for a page that has nothing to show yet.
    if (!*view) return CommandAnswer::null();
    return feishu_bot::remote_conversations_json(**view);
}

// The messages of one "远程对话" of a workspace, to read at the desk
// (the desk answers the question a run asked there, but writes nothing
// else into it).
CommandAnswer read_remote_conversation_v5(CommandCall& call) {
    auto* database = call.managed_state().get<db::V5Database>();
    if (!database) return CommandAnswer::failure("数据库尚未就绪");
    const auto workspace_id = QM_TRY(call.arg<std::string>("workspaceId"));
    const auto conversation_id = QM_TRY(call.arg<std::string>("conversationId"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return CommandAnswer::failure("读取远程对话失败：" + space.error());
    auto read = feishu_bot::read_remote_conversation(*database, *space, workspace_id, conversation_id);
    if (!read) return CommandAnswer::failure("读取远程对话失败：" + read.error().text());
    // Here an empty result is a failure, unlike in the list: the caller named a conversation, so
    // its absence is worth telling and a refresh is suggested.
    if (!*read) return CommandAnswer::failure("找不到这个远程对话，可能已归档，请刷新后再试");
    return feishu_bot::remote_conversation_transcript_json(**read);
}

CommandAnswer renew_feishu_bot_pairing_command(CommandCall& call) {
    FeishuBot* bot = bot_of(call);
    if (!bot) return CommandAnswer::failure("飞书机器人尚未初始化");
    if (auto renewed = bot->renew_pairing(); !renewed) return CommandAnswer::failure(renewed.error());
    return status_answer(*bot);
}

}  // namespace


// The names on the left are what callers send, so renaming one breaks them even though the program
// still builds. They are registered as asynchronous because the handlers may touch files, the
// database or the channel process.
void register_feishu_bot_commands(commands::CommandTable& table) {
    table.add_all(commands::CommandMode::Async,
                  {
                      {"start_feishu_bot", start_feishu_bot_command},
                      {"stop_feishu_bot", stop_feishu_bot_command},
                      {"feishu_bot_status", feishu_bot_status_command},
                      {"begin_feishu_registration", begin_feishu_registration_command},
                      {"cancel_feishu_registration", cancel_feishu_registration_command},
                      {"confirm_feishu_bot_binding", confirm_feishu_bot_binding_command},
                      {"reset_feishu_bot_binding", reset_feishu_bot_binding_command},
                      {"get_feishu_write_grant_setup", get_feishu_write_grant_setup_command},
                      {"confirm_feishu_selected_write_grant", confirm_feishu_selected_write_grant_command},
                      {"revoke_feishu_selected_write_grant", revoke_feishu_selected_write_grant_command},
                      {"preview_daily_report", preview_daily_report_command},
                      {"send_daily_report", send_daily_report_command},
                      {"list_remote_conversations_v5", list_remote_conversations_v5},
                      {"read_remote_conversation_v5", read_remote_conversation_v5},
                      {"renew_feishu_bot_pairing", renew_feishu_bot_pairing_command},
                  });
}

}  // namespace qm::app
