/*
 * Registers the credential commands on a CommandTable and turns each service result into a
 * CommandAnswer. A handler takes its broker and other state from the call's managed state, reads
 * its arguments, calls a service function and passes the result through answer or coded_answer.
 * Some handlers insist on a managed broker, while others fall back to opening their own.
 * Cancelling a DingTalk sign-in goes through one process-wide counter: minutes_options hands the
 * sign-in a probe that compares the counter with an earlier reading.
 */
#include "foundation/credentials/service_commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "foundation/commands/feature_usage.h"
#include "foundation/core/error.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/capability_activation_json.h"
#include "foundation/credentials/courier_keys.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/dingtalk_auth.h"
#include "foundation/credentials/firm_collab_signin.h"
#include "foundation/credentials/model_catalog_refresh.h"
#include "foundation/db/database.h"
#include "foundation/settings/v5_settings.h"

namespace qm::credentials {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

// ---------------------------------------------------------------- DingTalk minutes sign-in

std::uint64_t SignInCancelSignal::ticket() const { return generation_.load(); }
// A plain inequality is enough, so the signal needs no list of waiters. With the counter at 3 a
// sign-in takes ticket 3; cancel_all moves it to 4, and 4 != 3 reports the cancel. A sign-in that
// starts after that takes 4 and is not affected.
bool SignInCancelSignal::cancelled_since(std::uint64_t ticket) const { return generation_.load() != ticket; }
void SignInCancelSignal::cancel_all() { generation_.fetch_add(1); }

SignInCancelSignal& dingtalk_minutes_cancel_signal() {
    // Created once on first use, even when threads race for it, and not destroyed, so a sign-in
    // still running at exit can go on reading the counter.
    static auto* signal = new SignInCancelSignal();
    return *signal;
}

namespace {

namespace cr = qm::credentials;

// For services whose error is a plain string: the text becomes the failure as it is. T has to be
// something a CommandAnswer can be built from.
template <class T>
CommandAnswer answer(std::expected<T, std::string> result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

// Same shape as answer, but for the collaboration results, whose error carries a code as well as a
// text; it is passed on whole so that the caller can still read the code.
CommandAnswer coded_answer(cr::FirmCollabResult result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}

// A broker for the commands that may run before one is managed.
std::expected<cr::CredentialBroker, std::string> broker_for(const CommandCall& call) {
    // Hands out a copy of the managed broker, so callers hold a value in both cases. When none is
    // managed, a new one is opened for this call, and a failure to open is reported with one fixed
    // text in place of the broker's own error.
    if (auto* managed = call.managed_state().get<cr::CredentialBroker>()) return *managed;
    auto opened = cr::open_credential_broker();
    if (!opened) return std::unexpected(std::string("本机凭据库暂时打不开"));
    return std::move(*opened);
}

// Returns a reference, so a service registered as managed state takes precedence over the default
// one and is used in place, not copied.
cr::LawSourceStatusService& law_source_service(const CommandCall& call) {
    if (auto* s = call.managed_state().get<cr::LawSourceStatusService>()) return *s;
    return cr::default_law_source_status_service();
}

cr::FirmCollabServices& firm_collab_services(const CommandCall& call) {
    if (auto* s = call.managed_state().get<cr::FirmCollabServices>()) return *s;
    return cr::default_firm_collab_services();
}

// Gathers what the sign-in needs from the program around it: the service address, a way to open
// the page, a usage counter and a cancel probe.
cr::MinutesAuthOptions minutes_options(const CommandCall& call) {
    cr::MinutesAuthOptions options;
    options.service_base = cr::configured_minutes_service_base();
    // Both the opener and the function inside it may be absent; in either case open_browser keeps
    // its default value.
    if (auto* opener = call.managed_state().get<ExternalUrlOpener>(); opener && opener->open) {
        options.open_browser = opener->open;
    }
    // The managed state outlives every call of the program.
    options.count_feature = [&state = call.managed_state()](std::string_view feature) {
        commands::count_feature_usage(state, feature);
    };
    // The ticket is taken when the sign-in calls watch_cancel, not when these options are built.
    // Cancels from before that moment are therefore ignored, and the returned probe turns true
    // with the first cancel after it.
    options.watch_cancel = [] {
        const std::uint64_t ticket = dingtalk_minutes_cancel_signal().ticket();
        return std::function<bool()>([ticket] { return dingtalk_minutes_cancel_signal().cancelled_since(ticket); });
    };
    return options;
}

// Adds the three commands both couriers share. The prefix goes into the names only: "juhe_express"
// gives load_v5_juhe_express_config, save_v5_juhe_express_key and revoke_v5_juhe_express_key. The
// handlers capture the service by value because they run long after this function has returned.
void register_courier_commands(CommandTable& table, std::string_view prefix, cr::CourierService service) {
    const std::string load = "load_v5_" + std::string(prefix) + "_config";
    const std::string save = "save_v5_" + std::string(prefix) + "_key";
    const std::string revoke = "revoke_v5_" + std::string(prefix) + "_key";
    table.add_async(load, [service](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        // The choice has two branches, so a further CourierService value would be loaded as Juhe
        // until it gets a branch of its own.
        return answer(service == cr::CourierService::Kuaidi100 ? cr::load_kuaidi100_config(*broker)
                                                               : cr::load_juhe_express_config(*broker));
    });
    table.add_async(save, [service](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        // The handle and the expected revision may be left out, as when a first key is saved; the
        // secret itself is required.
        auto handle = QM_TRY(call.opt_arg<std::string>("handle"));
        std::string secret = QM_TRY(call.arg<std::string>("secretInput"));
        auto expected = QM_TRY(call.opt_arg<int64_t>("expectedRevision"));
        return answer(cr::save_courier_key(*broker, service, handle, std::move(secret), expected));
    });
    table.add_async(revoke, [service](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        // Unlike saving, revoking needs both values, which name one key at one revision; a save
        // returns them in its answer.
        const std::string handle = QM_TRY(call.arg<std::string>("handle"));
        const int64_t revision = QM_TRY(call.arg<int64_t>("revision"));
        return answer(cr::revoke_courier_key(*broker, service, handle, revision));
    });
}

}  // namespace

void register_credential_service_commands(CommandTable& table) {
    // ------------------------------------------------ couriers and the law service
    register_courier_commands(table, "kuaidi100", cr::CourierService::Kuaidi100);
    register_courier_commands(table, "juhe_express", cr::CourierService::JuheExpress);
    // Registered outside the shared helper because the customer setting exists for Kuaidi100
    // alone.
    table.add_async("save_v5_kuaidi100_customer", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        auto customer = QM_TRY(call.opt_arg<std::string>("customer"));
        return answer(cr::save_kuaidi100_customer_config(*broker, customer));
    });
    table.add_async("save_v5_law_nas_token", [](CommandCall& call) -> CommandAnswer {
        std::string token = QM_TRY(call.arg<std::string>("token"));
        // The result is checked by hand and not with QM_TRY, because an early return at this point
        // would skip wiping the token already read into memory.
        auto broker = broker_for(call);
        if (!broker) {
            cr::wipe_secret_string(token);
            return CommandAnswer::failure(std::move(broker.error()));
        }
        // The token is moved, so this handler keeps no second copy of it once the service has it.
        return answer(cr::save_law_nas_token(*broker, std::move(token), law_source_service(call)));
    });
    table.add_async("clear_v5_law_nas_token", [](CommandCall& call) -> CommandAnswer {
        // No secret is held yet, so QM_TRY can return straight away here.
        auto broker = QM_TRY(broker_for(call));
        return answer(cr::clear_law_nas_token(broker, law_source_service(call)));
    });

    // ------------------------------------------------ capability activations
    table.add_async("load_v5_capability_activation", [](CommandCall& call) -> CommandAnswer {
        // State comes before arguments, so a missing database or broker is reported ahead of a bad
        // argument. modelId is the one argument that may be absent.
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        cr::LoadActivationArgs args;
        args.capability = QM_TRY(call.arg<cr::CapabilityKind>("capability"));
        args.provider_id = QM_TRY(call.arg<std::string>("providerId"));
        args.model_id = QM_TRY(call.opt_arg<std::string>("modelId"));
        args.credential_handle = QM_TRY(call.arg<std::string>("credentialHandle"));
        args.credential_revision = QM_TRY(call.arg<int64_t>("credentialRevision"));
        return answer(cr::load_v5_capability_activation(*database, *broker, args));
    });

    // ------------------------------------------------ the agent model directory
    table.add_async("refresh_agent_model_directory", [](CommandCall& call) -> CommandAnswer {
        // Both optionals start from the managed objects where there are any. Otherwise they stay
        // empty and are filled by the first lease that needs them.
        std::optional<cr::CredentialBroker> broker;
        if (auto* managed = call.managed_state().get<cr::CredentialBroker>()) broker = *managed;
        std::optional<db::V5Database> database;
        if (auto* managed = call.managed_state().get<db::V5Database>()) database = *managed;
        // Without the managed ones (before start-up has finished), the refresh
        // opens its own broker and a read-only view of the business database.
        cr::CustomModelSecretLease lease = [&](std::string_view profile_id) -> std::expected<std::string, std::string> {
            // Opened at most once per refresh: a later profile in the same run finds the broker
            // already set. A refresh that leases no secret opens nothing.
            if (!broker) {
                auto opened = cr::open_credential_broker();
                if (!opened) return std::unexpected(opened.error().text());
                broker = std::move(*opened);
            }
            // The same rule for the database, with the settings layout resolved first because it
            // supplies the paths. An error at either step is returned for this lease, and the
            // optional stays empty, so the next lease tries again.
            if (!database) {
                auto layout = settings::resolve_typed_v5_layout();
                if (!layout) return std::unexpected(std::move(layout.error()));
                auto pool = db::open_business_database_read_only(layout->paths);
                if (!pool) return std::unexpected(pool.error().text());
                database.emplace(std::move(*pool));
            }
            return cr::lease_custom_model_secret(*broker, *database, profile_id);
        };
        // The lease refers to the locals above, so it must not be kept or called after this
        // handler returns.
        return answer(cr::refresh_agent_model_directory(lease));
    });

    // ------------------------------------------------ sign-ins
    table.add_async("firm_collab_login", [](CommandCall& call) -> CommandAnswer {
        // The collaboration sign-in and sign-out require the managed broker and fail without it;
        // the DingTalk commands below use broker_for and can do without.
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const std::string login = QM_TRY(call.arg<std::string>("loginString"));
        return coded_answer(cr::firm_collab_login(*broker, login, firm_collab_services(call)));
    });
    table.add_async("firm_collab_logout", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        return coded_answer(cr::firm_collab_logout(*broker, firm_collab_services(call)));
    });
    table.add_async("dingtalk_minutes_login", [](CommandCall& call) -> CommandAnswer {
        auto broker = QM_TRY(broker_for(call));
        return answer(cr::dingtalk_minutes_login(broker, minutes_options(call)));
    });
    table.add_async("dingtalk_minutes_logout", [](CommandCall& call) -> CommandAnswer {
        auto broker = QM_TRY(broker_for(call));
        return answer(cr::dingtalk_minutes_logout(broker));
    });
    table.add_async("dingtalk_minutes_status", [](CommandCall& call) -> CommandAnswer {
        auto broker = QM_TRY(broker_for(call));
        return answer(cr::load_minutes_status(broker));
    });
}

}  // namespace qm::credentials
