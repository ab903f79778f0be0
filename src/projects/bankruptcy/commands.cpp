/*
 * Binds the command names the front end uses to thin handlers, which decode the arguments, take
 * services from the call's managed state and hand over to the domain functions. A handler decodes
 * before it touches the database, and a failed QM_TRY ends it there with the error. Most handlers
 * then pass a body to with_store or with_store_locked, which supply the pool and the installation
 * id and run it inside run_bankruptcy_command. Small adapters bring the domain results into one
 * form, JSON or a message. The CLI handlers need no store, and the install, setup and push
 * handlers report progress through the event hub while they work.
 */
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/workbench/project_links.h"

#include "foundation/feishu_base/cli_install.h"
#include "foundation/feishu_base/cli_locate.h"
#include "foundation/feishu_base/cli_setup.h"
#include "foundation/feishu_base/cli_status.h"
#include "projects/bankruptcy/collab_commands.h"
#include "projects/bankruptcy/creditors/commands.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/sources/project_base_commands.h"
#include "projects/bankruptcy/sources/base_deletion_run.h"
#include "projects/bankruptcy/core/cached_read.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/team_bases/team_base_recovery.h"
#include "projects/bankruptcy/team_bases/team_base_share.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "foundation/core/json_codec.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/database.h"
#include "foundation/credentials/service_commands.h"

#include <functional>

namespace qm::bankruptcy {
namespace {

// The initialiser is the value used when the caller leaves out the field, or the whole input.
struct StatusInput {
    bool verify = false;
};

// The request id is chosen by the caller and goes along with the step; CancelInput carries an id
// of the same kind to name the setup to stop.
struct SetupInput {
    SetupStep step = SetupStep::Init;
    std::string request_id;
};

struct CancelInput {
    std::string request_id;
};

// Shared by the project Base commands that need nothing but the project: open, disconnect, create
// and status. A field added here changes the accepted input of all four.
struct ProjectBaseInput {
    std::string project_id;
};

// Carries the wanted state and not a toggle, so a repeated request asks for the same result.
struct VisibilityInput {
    std::string project_id;
    bool hidden = false;
};

}  // namespace
}  // namespace qm::bankruptcy

// The specialisations stand outside qm::bankruptcy because C++ wants them in a namespace that
// encloses qm::core. They must also come before the handlers, whose call.arg<...> instantiates
// them; that is why the unnamed namespace is closed above and opened again below.
template <>
struct qm::core::JsonRecord<qm::bankruptcy::StatusInput> {
    static constexpr std::string_view name = "StatusInput";
    // A key that is not listed fails the decoding instead of being dropped, so a misspelt "verfy"
    // gives an error and not a silent verify=false. The other records here keep the same rule.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::StatusInput::verify>("verify", {.use_default = true}),
    };
};

// The texts the front end sends for a step. A new enumerator can't be requested until it has an
// entry here.
template <>
struct qm::core::JsonEnum<qm::bankruptcy::SetupStep> {
    static constexpr JsonVariant variants[] = {
        {qm::bankruptcy::SetupStep::Init, "init"},
        {qm::bankruptcy::SetupStep::Login, "login"},
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::SetupInput> {
    static constexpr std::string_view name = "SetupInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // Maps the C++ member names to the camelCase keys of the front end, so request_id is read from
    // "requestId". Renaming a member is free; renaming a key breaks the callers.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::SetupInput::step>("step"),
        json_field<&qm::bankruptcy::SetupInput::request_id>("requestId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::CancelInput> {
    static constexpr std::string_view name = "CancelInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::CancelInput::request_id>("requestId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ProjectBaseInput> {
    static constexpr std::string_view name = "ProjectBaseInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::ProjectBaseInput::project_id>("projectId"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::VisibilityInput> {
    static constexpr std::string_view name = "VisibilityInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::VisibilityInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::VisibilityInput::hidden>("hidden"),
    };
};

namespace qm::bankruptcy {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using StoreOutcome = std::expected<core::Json, std::string>;
using StoreBody = std::function<StoreOutcome(db::Pool&, const std::string&)>;

// The pages' event hub: the composed one, else the process's own.
commands::EventHub* event_hub_of(commands::CommandCall& call) {
    commands::EventHub* hub = call.managed_state().get<commands::EventHub>();
    // The fallback is the address of a reference, so callers get a hub even when none was composed
    // into the managed state.
    return hub != nullptr ? hub : &commands::event_hub();
}

// The source commands need the business database and this installation;
// the ones that change Base registrations run under the write lock.
CommandAnswer with_store_locked(CommandCall& call, std::string_view operation, bool write_lock,
                                const StoreBody& body) {
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    // Runs the body before returning, which is why the lambdas here and in the handlers may
    // capture locals by reference. `operation` labels the command for the frame and is the
    // registered name without its "bankruptcy_" prefix, in places shortened further, as in
    // "join_source_preview".
    auto result = run_bankruptcy_command(operation, write_lock, [&]() -> StoreOutcome {
        // Checked inside the frame and not before it, so a workbench that isn't ready is reported
        // on the same path as any other failure of the body. Both parts are needed: the pool
        // reaches the data and the id selects this installation's share of it.
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        return body(database->pool(), setup->installation_id);
    });
    // From here on the failure is a CommandError, the error type of the command layer; the bodies
    // themselves deal only in plain message strings.
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return CommandAnswer(std::move(*result));
}

// For commands that don't ask the frame for the write lock. Choose with_store_locked for a new
// command that changes Base registrations.
CommandAnswer with_store(CommandCall& call, std::string_view operation, const StoreBody& body) {
    return with_store_locked(call, operation, false, body);
}

// The desktop's opener, which the program registers at start.
UrlOpener url_opener(CommandCall& call) {
    auto* opener = call.managed_state().get<credentials::ExternalUrlOpener>();
    // Covers both a missing opener and a registered one whose function is empty. The substitute
    // fails with a message when called, so the open commands can call what they get without
    // testing it first, and the user sees a reason.
    return opener && opener->open ? UrlOpener(opener->open)
                                  : UrlOpener([](std::string_view) -> std::expected<void, std::string> {
                                        return std::unexpected(std::string("本机没有可以打开链接的程序"));
                                    });
}

// A rule's outcome as the store's answer: null for a step done, else the
// JSON `encode` makes of the value.
StoreOutcome done_or(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(done.error());
    return core::Json();
}

// `encode` runs only on success, so it may rely on having a value. It can still return null JSON,
// which lets a command tell "nothing found" from a failure.
template <class T, class Encode>
StoreOutcome json_or(std::expected<T, std::string> outcome, Encode&& encode) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return core::Json(encode(*outcome));
}

// A command of one text argument, run over the store.
template <class Rule>
CommandAnswer by_text(CommandCall& call, std::string_view operation, const char* key, Rule rule) {
    // `key` is the argument's name as the front end sends it, such as "baseToken". Decoding comes
    // first, so a call without it fails before the store is used. The value lives in this frame
    // and the rule gets a reference, which is enough because the rule runs before by_text returns.
    const std::string value = QM_TRY(call.arg<std::string>(key));
    return with_store(call, operation, [&](db::Pool& pool, const std::string& installation) -> StoreOutcome {
        return rule(pool, installation, value);
    });
}

// The Feishu CLI.

CommandAnswer cli_install(CommandCall& call) {
    const base::V5Paths* paths = call.managed_state().get<base::V5Paths>();
    // The CLI is installed below the application's root directory, so without the paths there is
    // no place to put it and the command stops before any download.
    if (paths == nullptr) return std::unexpected(commands::CommandError(std::string("无法确定飞书 CLI 的安装目录。")));
    commands::EventHub* hub = event_hub_of(call);
    // The archive digest and the download configuration are taken from the settings on each call,
    // so a changed setting applies to the next install without a restart. The callback turns each
    // step's done and total counts into a progress event named "cliInstall".
    auto answer = install_pinned_cli(paths->app_root, select_build_cli_asset(cli_archive_digest_from_settings()),
                                     cli_download_config_from_settings(),
                                     [hub](const std::string& step, unsigned done, unsigned total) {
                                         emit_bankruptcy_progress(hub, "cliInstall", std::nullopt, step, done, total);
                                     });
    if (!answer) return std::unexpected(commands::CommandError(answer.error()));
    return CommandAnswer(std::move(*answer));
}

CommandAnswer cli_status_command(CommandCall& call) {
    // The input as a whole is optional. No input and an empty object both end as verify=false;
    // only {"verify": true} asks for the verification.
    const std::optional<StatusInput> input = QM_TRY(call.opt_arg<StatusInput>("input"));
    return CommandAnswer::json_of(cli_status(input.value_or(StatusInput{}).verify),
                                  [](const auto& status) { return status.to_json(); });
}

CommandAnswer cli_set_path(CommandCall& call) {
    const std::string path = QM_TRY(call.arg<std::string>("path"));
    // Answers with a status in the same JSON form as the status command, so the page can show the
    // effect of the new path from this one reply.
    return CommandAnswer::json_of(set_configured_cli_path(path), [](const auto& status) { return status.to_json(); });
}

CommandAnswer cli_setup_step(CommandCall& call) {
    const SetupInput input = QM_TRY(call.arg<SetupInput>("input"));
    commands::EventHub* hub = event_hub_of(call);
    // Only `emit` is set; the other parts of the environment, if it has any, keep their defaults.
    CliSetupEnv env;
    env.emit = [hub](const core::Json& payload) {
        if (hub == nullptr) {
            base::append_diagnostic_log_line("[bankruptcy-cli] setup_progress_failed");
            return;
        }
        // The event name is fixed here while the payload comes ready-made from the setup step.
        // Pages listen for this name, so it must change on both sides together.
        hub->emit("bankruptcy-progress", payload);
    };
    return CommandAnswer::done(run_cli_setup_step(input.step, input.request_id, env));
}

CommandAnswer cli_cancel_setup(CommandCall& call) {
    // The id must be the one the page sent with the setup step, since it is all that tells the
    // cancel which setup is meant.
    const CancelInput input = QM_TRY(call.arg<CancelInput>("input"));
    return CommandAnswer::done(cancel_cli_setup(input.request_id));
}

// Project Bases: connecting, opening, hiding and generating them.

CommandAnswer project_base_connect(CommandCall& call) {
    // Decoded before the write lock is requested, so malformed input neither waits for the lock
    // nor holds up others. The other locked handlers with arguments keep this order.
    const ConnectInput input = QM_TRY(call.arg<ConnectInput>("input"));
    return with_store_locked(call, "project_base_connect", true, [&](db::Pool& pool, const std::string& installation) {
        // The function yields no value, only success or a message, so done_or turns success into a
        // null answer.
        return done_or(connect_project_base(pool, default_cli_locator(), installation, input));
    });
}

CommandAnswer project_base_open(CommandCall& call) {
    const ProjectBaseInput input = QM_TRY(call.arg<ProjectBaseInput>("input"));
    // Resolved before the body runs. If the desktop has no opener this is the failing substitute,
    // and the command reports that message once it tries to open the link.
    const UrlOpener open = url_opener(call);
    return with_store(call, "project_base_open", [&](db::Pool& pool, const std::string& installation) {
        return done_or(open_project_base(pool, default_cli_locator(), open, installation, input.project_id));
    });
}

CommandAnswer project_base_disconnect(CommandCall& call) {
    const ProjectBaseInput input = QM_TRY(call.arg<ProjectBaseInput>("input"));
    // Disconnecting takes the write lock just as connecting does, so the two can't change the
    // registrations at the same time.
    return with_store_locked(call, "project_base_disconnect", true, [&](db::Pool& pool, const std::string& installation) {
        return done_or(disconnect_project_base(pool, default_cli_locator(), installation, input.project_id));
    });
}

CommandAnswer project_base_visibility(CommandCall& call) {
    const VisibilityInput input = QM_TRY(call.arg<VisibilityInput>("input"));
    return with_store(call, "project_base_visibility", [&](db::Pool& pool, const std::string& installation) {
        return done_or(
            set_project_base_hidden(pool, default_cli_locator(), installation, input.project_id, input.hidden));
    });
}

// Generating a Base of the standard layout, or continuing one; the
// status commands only read local records.
CommandAnswer team_base_create(CommandCall& call) {
    return with_store_locked(call, "team_base_create", true, [&](db::Pool& pool, const std::string& installation) {
        // No project id means the team's own Base; project_base_create calls the same function
        // with an id. A change to create_standard_base therefore affects both commands.
        return create_standard_base(pool, default_cli_locator(), installation, std::nullopt);
    });
}

CommandAnswer project_base_create(CommandCall& call) {
    const ProjectBaseInput input = QM_TRY(call.arg<ProjectBaseInput>("input"));
    return with_store_locked(call, "project_base_create", true, [&](db::Pool& pool, const std::string& installation) {
        return create_standard_base(pool, default_cli_locator(), installation, input.project_id);
    });
}

CommandAnswer team_base_status_command(CommandCall& call) {
    return with_store(call, "team_base_status", [&](db::Pool& pool, const std::string& installation) {
        // Already returns JSON or a message, so no adapter is needed. It also gets no CLI locator,
        // unlike the project status below.
        return team_base_status(pool, installation);
    });
}

CommandAnswer project_base_status_command(CommandCall& call) {
    const ProjectBaseInput input = QM_TRY(call.arg<ProjectBaseInput>("input"));
    return with_store(call, "project_base_status", [&](db::Pool& pool, const std::string& installation) {
        return project_base_status(pool, default_cli_locator(), installation, input.project_id);
    });
}

// Settling a generation whose Base creation has an unknown outcome.
CommandAnswer team_base_recovery_preview(CommandCall& call) {
    // The project is a separate argument next to "input", not a field in it: {"projectId": "p",
    // "input": {...}}. Left out, it stays nullopt, the same mark that create_standard_base gets
    // for the team Base.
    const std::optional<std::string> project = QM_TRY(call.opt_arg<std::string>("projectId"));
    const RecoveryInput input = QM_TRY(call.arg<RecoveryInput>("input"));
    // Unlike the share preview, this preview runs under the write lock, so it can't overlap with a
    // locked create, connect or push.
    return with_store_locked(call, "team_base_recovery_preview", true,
                             [&](db::Pool& pool, const std::string& installation) {
                                 return preview_base_recovery(pool, default_cli_locator(), installation, project, input);
                             });
}

CommandAnswer team_base_recovery_confirm(CommandCall& call) {
    // Carries only the confirmation id and no project or recovery input. What is confirmed
    // therefore has to be found through that id, and a preview must come first to supply one.
    const RecoveryConfirmInput input = QM_TRY(call.arg<RecoveryConfirmInput>("input"));
    return with_store_locked(call, "team_base_recovery_confirm", true,
                             [&](db::Pool& pool, const std::string& installation) {
                                 return confirm_base_recovery(pool, default_cli_locator(), installation,
                                                              input.confirmation_id);
                             });
}

// Giving colleagues access to a generated Base; only the confirmation
// changes Feishu.
CommandAnswer team_base_share_preview(CommandCall& call) {
    const std::optional<std::string> project = QM_TRY(call.opt_arg<std::string>("projectId"));
    const ShareInput input = QM_TRY(call.arg<ShareInput>("input"));
    // Runs without the write lock, in contrast to the confirmation below.
    return with_store(call, "team_base_share_preview", [&](db::Pool& pool, const std::string& installation) {
        return preview_base_share(pool, default_cli_locator(), installation, project, input);
    });
}

CommandAnswer team_base_share_confirm(CommandCall& call) {
    const ShareConfirmInput input = QM_TRY(call.arg<ShareConfirmInput>("input"));
    return with_store_locked(call, "team_base_share_confirm", true, [&](db::Pool& pool, const std::string& installation) {
        // As with recovery, only the id from the preview is passed on, so the page can't alter the
        // chosen colleagues between the two calls.
        return confirm_base_share(pool, default_cli_locator(), installation, input.confirmation_id);
    });
}

// The local workbench into the team Base, with progress after each item.
CommandAnswer team_base_push(CommandCall& call) {
    const PushInput input = QM_TRY(call.arg<PushInput>("input"));
    commands::EventHub* hub = event_hub_of(call);
    return with_store_locked(call, "team_base_push", true, [&](db::Pool& pool, const std::string& installation) {
        // The write lock is held for the whole push, however many items it has, so other locked
        // commands have to wait until it ends.
        return run_team_base_push(pool, default_cli_locator(), installation, input.retry_failed,
                                  [hub](const core::Json& progress) {
                                      // A failed event must not stop the push. Without the catch,
                                      // an exception from emit would unwind through
                                      // run_team_base_push between two items and leave the rest
                                      // unsent; as it is, the page misses one progress update and
                                      // the log gets a line.
                                      try {
                                          hub->emit("bankruptcy-team-base-push-progress", progress);
                                      } catch (...) {
                                          base::append_diagnostic_log_line("[bankruptcy] team_push_progress_emit_failed");
                                      }
                                  });
    });
}

CommandAnswer project_bases_refresh(CommandCall& call) {
    // Read with arg and not opt_arg, so the caller must always say whether it wants a forced
    // refresh; a missing value is an error and not false.
    const bool force = QM_TRY(call.arg<bool>("forceRefresh"));
    return with_store(call, "project_bases_refresh", [&](db::Pool& pool, const std::string& installation) {
        return refresh_project_bases(pool, default_cli_locator(), installation, force);
    });
}

CommandAnswer cached_read(CommandCall& call) {
    const CachedReadInput input = QM_TRY(call.arg<CachedReadInput>("input"));
    return with_store(call, "cached_read", [&](db::Pool& pool, const std::string& installation) {
        // Three outcomes are possible: an error becomes a message, a found entry becomes its JSON,
        // and a successful lookup without an entry becomes null. The page must read null as
        // "nothing cached", not as a failure.
        return json_or(read_cached_entry(pool, installation, input),
                       [](const auto& found) { return found ? cached_read_result_json(*found) : core::Json(); });
    });
}

// Sources: joining, refreshing, opening, pausing and leaving them.

CommandAnswer join_source_preview(CommandCall& call) {
    // First half of joining: the URL goes in and a preview comes out, which the page shows before
    // anything is confirmed.
    const std::string url = QM_TRY(call.arg<std::string>("url"));
    return with_store(call, "join_source_preview", [&](db::Pool& pool, const std::string& installation) {
        return json_or(preview_join(pool, default_cli_locator(), installation, url),
                       [](const auto& preview) { return core::encode_json(preview); });
    });
}

CommandAnswer join_source_confirm(CommandCall& call) {
    // The page sends back the whole preview and not an id, unlike the recovery and share
    // confirmations. The JSON form of JoinPreview must therefore survive the round trip: what
    // encode_json writes above has to decode here.
    const JoinPreview preview = QM_TRY(call.arg<JoinPreview>("preview"));
    return with_store(call, "join_source_confirm", [&](db::Pool& pool, const std::string& installation) {
        // Answers with the joined source in the same form as an entry of list_sources, so the page
        // can add it to its list without loading the list again.
        return json_or(confirm_join(pool, default_cli_locator(), installation, preview),
                       [](const SourceSummary& joined) { return source_summary_json(joined); });
    });
}

CommandAnswer refresh_source_command(CommandCall& call) {
    const std::string token = QM_TRY(call.arg<std::string>("baseToken"));
    return with_store(call, "refresh_source", [&](db::Pool& pool, const std::string& installation) {
        // The call returns a full snapshot of the source and not just a sign of success, so the
        // page can redraw from this answer.
        return json_or(refresh_source(pool, default_cli_locator(), installation, token),
                       [](const auto& snapshot) { return core::encode_json(snapshot); });
    });
}

CommandAnswer open_source_record_command(CommandCall& call) {
    const std::string token = QM_TRY(call.arg<std::string>("baseToken"));
    const SourceRecord source = QM_TRY(call.arg<SourceRecord>("source"));
    const std::string account = QM_TRY(call.arg<std::string>("accountFingerprint"));
    // Counted after the arguments have decoded but before the link is opened. A malformed call is
    // not counted, while a call that fails to open its record is.
    commands::count_feature_usage(call.managed_state(), "action:bankruptcy_open_source");
    const UrlOpener open = url_opener(call);
    return with_store(call, "open_source_record", [&](db::Pool& pool, const std::string& installation) {
        return done_or(open_source_record(pool, default_cli_locator(), open, installation, token, source, account));
    });
}

CommandAnswer set_source_paused_command(CommandCall& call) {
    const std::string token = QM_TRY(call.arg<std::string>("baseToken"));
    // States the wanted condition: true pauses and false resumes, so one command serves both
    // directions.
    const bool paused = QM_TRY(call.arg<bool>("paused"));
    return with_store(call, "set_source_paused", [&](db::Pool& pool, const std::string& installation) {
        return done_or(set_source_paused(pool, default_cli_locator(), installation, token, paused));
    });
}

CommandAnswer leave_source_command(CommandCall& call) {
    // A lambda adapts the call because by_text passes only pool, installation and text, while
    // leave_source also needs the CLI locator.
    return by_text(call, "leave_source", "baseToken",
                   [](db::Pool& pool, const std::string& installation, const std::string& token) {
                       return done_or(leave_source(pool, default_cli_locator(), installation, token));
                   });
}

CommandAnswer remove_legacy_source_command(CommandCall& call) {
    // The argument is the URL the caller believes is stored, handed on as `expected`. No CLI
    // locator is passed, in contrast to leave_source.
    return by_text(call, "remove_legacy_source", "expectedBaseUrl",
                   [](db::Pool& pool, const std::string& installation, const std::string& expected) {
                       return done_or(remove_legacy_source(pool, installation, expected));
                   });
}

CommandAnswer list_sources_command(CommandCall& call) {
    const bool cached_only = QM_TRY(call.arg<bool>("cachedOnly"));
    return with_store(call, "list_sources", [&](db::Pool& pool, const std::string& installation) {
        return json_or(list_sources(pool, default_cli_locator(), installation, cached_only), [](const auto& list) {
            // Starts as an explicit array. A default Json is null, so without this an installation
            // with no sources would answer null where the page expects an empty list.
            core::Json out = core::Json::array();
            for (const SourceSummary& s : list) out.push_back(source_summary_json(s));
            return out;
        });
    });
}

CommandAnswer check_identity(CommandCall& call) {
    // Doesn't use with_store, because that refuses when the database or the setup is absent, and
    // the identity check has to work without them too.
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto result = run_bankruptcy_command("check_identity", false, [&]() -> StoreOutcome {
        // The CLI is looked up first; without it there is no account to ask about, and its error
        // is the answer.
        auto ctx = require_feishu_cli();
        if (!ctx) return std::unexpected(ctx.error());
        auto fingerprint =
            check_identity_and_bind(*ctx, database != nullptr && setup != nullptr ? &database->pool() : nullptr,
                                    setup != nullptr ? setup->installation_id : std::string());
        if (!fingerprint) return std::unexpected(fingerprint.error());
        // The answer is the bare fingerprint, not an object around it.
        return core::Json(*fingerprint);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return CommandAnswer(std::move(*result));
}

// Deleting a Base: status, preview and typed confirmation, and the query
// that settles an open outcome. The confirmation and the query hold the
// deletion lock themselves.
CommandAnswer delete_source_status_command(CommandCall& call) {
    return by_text(call, "delete_source_status", "baseToken",
                   [](db::Pool& pool, const std::string& installation, const std::string& token) {
                       // The delete functions return JSON or a message already, so this handler
                       // and the three below hand the result on unchanged.
                       return delete_source_status(pool, default_cli_locator(), installation, token);
                   });
}

CommandAnswer preview_delete_source_command(CommandCall& call) {
    return by_text(call, "preview_delete_source", "baseToken",
                   [](db::Pool& pool, const std::string& installation, const std::string& token) {
                       return preview_delete_source(pool, default_cli_locator(), installation, token);
                   });
}

CommandAnswer query_delete_source_command(CommandCall& call) {
    // Takes the id of a deletion operation and not the Base token used by status and preview, so
    // the caller must have kept the id to settle the outcome later.
    return by_text(call, "query_delete_source", "operationId",
                   [](db::Pool& pool, const std::string& installation, const std::string& id) {
                       return query_delete_source(pool, default_cli_locator(), installation, id);
                   });
}

CommandAnswer confirm_delete_source_command(CommandCall& call) {
    const std::string id = QM_TRY(call.arg<std::string>("operationId"));
    // Passed on exactly as typed, with no trimming or change of case here; the comparison belongs
    // to confirm_delete_source.
    const std::string typed = QM_TRY(call.arg<std::string>("confirmationText"));
    return with_store(call, "confirm_delete_source", [&](db::Pool& pool, const std::string& installation) {
        // Needs both the operation id and the typed text. Missing either one ends the command at
        // decoding, before any deletion code runs.
        return confirm_delete_source(pool, default_cli_locator(), installation, id, typed);
    });
}

}  // namespace

// Single entry point for the feature: the local workbench, project link, creditor and
// collaboration groups add their own commands, and the list below adds the handlers above. The
// names are the interface to the front end, so renaming one breaks its callers without a compile
// error.
void register_bankruptcy_commands(commands::CommandTable& table) {
    register_local_workbench_commands(table);
    register_project_link_commands(table);
    creditors::register_creditors_commands(table);
    register_collaboration_commands(table);
    // Every command in this list is registered as Async, which suits handlers that may wait for
    // the CLI, the network or the write lock. A new handler does nothing until it is added here.
    table.add_all(commands::CommandMode::Async,
                  {
                      {"bankruptcy_lark_cli_install", cli_install},
                      {"bankruptcy_lark_cli_status", cli_status_command},
                      {"bankruptcy_lark_cli_set_path", cli_set_path},
                      {"bankruptcy_lark_cli_setup_step", cli_setup_step},
                      {"bankruptcy_lark_cli_cancel_setup", cli_cancel_setup},
                      {"bankruptcy_project_base_connect", project_base_connect},
                      {"bankruptcy_project_base_open", project_base_open},
                      {"bankruptcy_project_base_disconnect", project_base_disconnect},
                      {"bankruptcy_project_base_visibility", project_base_visibility},
                      {"bankruptcy_team_base_create", team_base_create},
                      {"bankruptcy_project_base_create", project_base_create},
                      {"bankruptcy_team_base_status", team_base_status_command},
                      {"bankruptcy_project_base_status", project_base_status_command},
                      {"bankruptcy_team_base_recovery_preview", team_base_recovery_preview},
                      {"bankruptcy_team_base_recovery_confirm", team_base_recovery_confirm},
                      {"bankruptcy_team_base_share_preview", team_base_share_preview},
                      {"bankruptcy_team_base_share_confirm", team_base_share_confirm},
                      {"bankruptcy_team_base_push", team_base_push},
                      {"bankruptcy_project_bases_refresh", project_bases_refresh},
                      {"bankruptcy_cached_read", cached_read},
                      {"bankruptcy_join_source_preview", join_source_preview},
                      {"bankruptcy_join_source_confirm", join_source_confirm},
                      {"bankruptcy_refresh_source", refresh_source_command},
                      {"bankruptcy_open_source_record", open_source_record_command},
                      {"bankruptcy_set_source_paused", set_source_paused_command},
                      {"bankruptcy_leave_source", leave_source_command},
                      {"bankruptcy_remove_legacy_source", remove_legacy_source_command},
                      {"bankruptcy_list_sources", list_sources_command},
                      {"bankruptcy_check_identity", check_identity},
                      {"bankruptcy_delete_source_status", delete_source_status_command},
                      {"bankruptcy_preview_delete_source", preview_delete_source_command},
                      {"bankruptcy_query_delete_source", query_delete_source_command},
                      {"bankruptcy_confirm_delete_source", confirm_delete_source_command},
                  });
}

}  // namespace qm::bankruptcy
