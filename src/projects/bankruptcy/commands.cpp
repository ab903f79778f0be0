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
#include "projects/bankruptcy/core/project_base_commands.h"
#include "projects/bankruptcy/core/base_deletion_run.h"
#include "projects/bankruptcy/core/cached_read.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "projects/bankruptcy/core/sources.h"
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

namespace qm::bankruptcy {
namespace {

struct StatusInput {
    bool verify = false;
};

struct SetupInput {
    SetupStep step = SetupStep::Init;
    std::string request_id;
};

struct CancelInput {
    std::string request_id;
};

struct ProjectBaseInput {
    std::string project_id;
};

struct VisibilityInput {
    std::string project_id;
    bool hidden = false;
};

}  // namespace
}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::StatusInput> {
    static constexpr std::string_view name = "StatusInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::StatusInput::verify>("verify", {.use_default = true}),
    };
};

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

// The pages' event hub: the composed one, else the process's own.
commands::EventHub* event_hub_of(commands::CommandCall& call) {
    commands::EventHub* hub = call.managed_state().get<commands::EventHub>();
    return hub != nullptr ? hub : &commands::event_hub();
}

}  // namespace

void register_bankruptcy_commands(commands::CommandTable& table) {
    register_local_workbench_commands(table);
    register_project_link_commands(table);
    creditors::register_creditors_commands(table);
    register_collaboration_commands(table);
    table.add_async("bankruptcy_lark_cli_install", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const base::V5Paths* paths = call.managed_state().get<base::V5Paths>();
        if (paths == nullptr) return std::unexpected(commands::CommandError(std::string("无法确定飞书 CLI 的安装目录。")));
        commands::EventHub* hub = event_hub_of(call);
        auto answer = install_pinned_cli(paths->app_root, select_build_cli_asset(cli_archive_digest_from_settings()),
                                         cli_download_config_from_settings(),
                                         [hub](const std::string& step, unsigned done, unsigned total) {
                                             emit_bankruptcy_progress(hub, "cliInstall", std::nullopt, step, done, total);
                                         });
        if (!answer) return std::unexpected(commands::CommandError(answer.error()));
        return commands::CommandAnswer(std::move(*answer));
    });

    table.add_async("bankruptcy_lark_cli_status", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.opt_arg<StatusInput>("input");
        if (!input) return std::unexpected(input.error());
        const bool verify = input->value_or(StatusInput{}).verify;
        auto status = cli_status(verify);
        if (!status) return std::unexpected(commands::CommandError(status.error()));
        return commands::CommandAnswer(status->to_json());
    });

    table.add_async("bankruptcy_lark_cli_set_path", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto path = call.arg<std::string>("path");
        if (!path) return std::unexpected(path.error());
        auto status = set_configured_cli_path(*path);
        if (!status) return std::unexpected(commands::CommandError(status.error()));
        return commands::CommandAnswer(status->to_json());
    });

    table.add_async("bankruptcy_lark_cli_setup_step", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<SetupInput>("input");
        if (!input) return std::unexpected(input.error());
        commands::EventHub* hub = event_hub_of(call);
        CliSetupEnv env;
        env.emit = [hub](const core::Json& payload) {
            if (hub == nullptr) {
                base::append_diagnostic_log_line("[bankruptcy-cli] setup_progress_failed");
                return;
            }
            hub->emit("bankruptcy-progress", payload);
        };
        auto done = run_cli_setup_step(input->step, input->request_id, env);
        if (!done) return std::unexpected(commands::CommandError(done.error()));
        return commands::CommandAnswer();
    });

    table.add_async("bankruptcy_lark_cli_cancel_setup", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<CancelInput>("input");
        if (!input) return std::unexpected(input.error());
        auto done = cancel_cli_setup(input->request_id);
        if (!done) return std::unexpected(commands::CommandError(done.error()));
        return commands::CommandAnswer();
    });

    // The source commands need the business database and this installation;
    // the ones that change Base registrations run under the write lock.
    const auto with_store_locked = [](commands::CommandCall& call, std::string_view operation, bool write_lock,
                                      const std::function<std::expected<core::Json, std::string>(
                                          db::Pool&, const std::string&)>& body) -> commands::CommandAnswer {
        db::V5Database* database = call.managed_state().get<db::V5Database>();
        const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
        auto result = run_bankruptcy_command(operation, write_lock, [&]() -> std::expected<core::Json, std::string> {
            if (database == nullptr || setup == nullptr)
                return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
            return body(database->pool(), setup->installation_id);
        });
        if (!result) return std::unexpected(commands::CommandError(result.error()));
        return commands::CommandAnswer(std::move(*result));
    };
    const auto with_store = [with_store_locked](commands::CommandCall& call, std::string_view operation,
                                                const std::function<std::expected<core::Json, std::string>(
                                                    db::Pool&, const std::string&)>& body) {
        return with_store_locked(call, operation, false, body);
    };
    // The desktop's opener, which the program registers at start.
    const auto url_opener = [](commands::CommandCall& call) {
        auto* opener = call.managed_state().get<credentials::ExternalUrlOpener>();
        return opener && opener->open ? UrlOpener(opener->open)
                                      : UrlOpener([](std::string_view) -> std::expected<void, std::string> {
                                            return std::unexpected(std::string("本机没有可以打开链接的程序"));
                                        });
    };
    const auto done_or = [](std::expected<void, std::string> done) -> std::expected<core::Json, std::string> {
        if (!done) return std::unexpected(done.error());
        return core::Json();
    };

    table.add_async("bankruptcy_project_base_connect", [with_store_locked, done_or](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<ConnectInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store_locked(call, "project_base_connect", true, [&](db::Pool& pool, const std::string& installation) {
            return done_or(connect_project_base(pool, default_cli_locator(), installation, *input));
        });
    });

    table.add_async("bankruptcy_project_base_open", [with_store, url_opener, done_or](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<ProjectBaseInput>("input");
        if (!input) return std::unexpected(input.error());
        const UrlOpener open = url_opener(call);
        return with_store(call, "project_base_open", [&](db::Pool& pool, const std::string& installation) {
            return done_or(open_project_base(pool, default_cli_locator(), open, installation, input->project_id));
        });
    });

    table.add_async("bankruptcy_project_base_disconnect", [with_store_locked, done_or](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<ProjectBaseInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store_locked(call, "project_base_disconnect", true, [&](db::Pool& pool, const std::string& installation) {
            return done_or(disconnect_project_base(pool, default_cli_locator(), installation, input->project_id));
        });
    });

    table.add_async("bankruptcy_project_base_visibility", [with_store, done_or](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<VisibilityInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store(call, "project_base_visibility", [&](db::Pool& pool, const std::string& installation) {
            return done_or(set_project_base_hidden(pool, default_cli_locator(), installation, input->project_id,
                                                   input->hidden));
        });
    });

    // Generating a Base of the standard layout, or continuing one; the
    // status commands only read local records.
    table.add_async("bankruptcy_team_base_create", [with_store_locked](commands::CommandCall& call) -> commands::CommandAnswer {
        return with_store_locked(call, "team_base_create", true, [&](db::Pool& pool, const std::string& installation) {
            return create_standard_base(pool, default_cli_locator(), installation, std::nullopt);
        });
    });

    table.add_async("bankruptcy_project_base_create", [with_store_locked](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<ProjectBaseInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store_locked(call, "project_base_create", true, [&](db::Pool& pool, const std::string& installation) {
            return create_standard_base(pool, default_cli_locator(), installation, input->project_id);
        });
    });

    table.add_async("bankruptcy_team_base_status", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        return with_store(call, "team_base_status", [&](db::Pool& pool, const std::string& installation) {
            return team_base_status(pool, installation);
        });
    });

    table.add_async("bankruptcy_project_base_status", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<ProjectBaseInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store(call, "project_base_status", [&](db::Pool& pool, const std::string& installation) {
            return project_base_status(pool, default_cli_locator(), installation, input->project_id);
        });
    });

    // Settling a generation whose Base creation has an unknown outcome.
    table.add_async("bankruptcy_team_base_recovery_preview", [with_store_locked](commands::CommandCall& call) -> commands::CommandAnswer {
        auto project = call.opt_arg<std::string>("projectId");
        if (!project) return std::unexpected(project.error());
        auto input = call.arg<RecoveryInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store_locked(call, "team_base_recovery_preview", true, [&](db::Pool& pool, const std::string& installation) {
            return preview_base_recovery(pool, default_cli_locator(), installation, *project, *input);
        });
    });

    table.add_async("bankruptcy_team_base_recovery_confirm", [with_store_locked](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<RecoveryConfirmInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store_locked(call, "team_base_recovery_confirm", true, [&](db::Pool& pool, const std::string& installation) {
            return confirm_base_recovery(pool, default_cli_locator(), installation, input->confirmation_id);
        });
    });

    // Giving colleagues access to a generated Base; only the confirmation
    // changes Feishu.
    table.add_async("bankruptcy_team_base_share_preview", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto project = call.opt_arg<std::string>("projectId");
        if (!project) return std::unexpected(project.error());
        auto input = call.arg<ShareInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store(call, "team_base_share_preview", [&](db::Pool& pool, const std::string& installation) {
            return preview_base_share(pool, default_cli_locator(), installation, *project, *input);
        });
    });

    table.add_async("bankruptcy_team_base_share_confirm", [with_store_locked](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<ShareConfirmInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store_locked(call, "team_base_share_confirm", true, [&](db::Pool& pool, const std::string& installation) {
            return confirm_base_share(pool, default_cli_locator(), installation, input->confirmation_id);
        });
    });

    // The local workbench into the team Base, with progress after each item.
    table.add_async("bankruptcy_team_base_push", [with_store_locked](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<PushInput>("input");
        if (!input) return std::unexpected(input.error());
        commands::EventHub* hub = event_hub_of(call);
        return with_store_locked(call, "team_base_push", true, [&](db::Pool& pool, const std::string& installation) {
            return run_team_base_push(pool, default_cli_locator(), installation, input->retry_failed,
                                      [hub](const core::Json& progress) {
                                          try {
                                              hub->emit("bankruptcy-team-base-push-progress", progress);
                                          } catch (...) {
                                              base::append_diagnostic_log_line(
                                                  "[bankruptcy] team_push_progress_emit_failed");
                                          }
                                      });
        });
    });

    table.add_async("bankruptcy_project_bases_refresh", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto force = call.arg<bool>("forceRefresh");
        if (!force) return std::unexpected(force.error());
        return with_store(call, "project_bases_refresh", [&](db::Pool& pool, const std::string& installation) {
            return refresh_project_bases(pool, default_cli_locator(), installation, *force);
        });
    });

    table.add_async("bankruptcy_cached_read", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = call.arg<CachedReadInput>("input");
        if (!input) return std::unexpected(input.error());
        return with_store(call, "cached_read", [&](db::Pool& pool, const std::string& installation) {
            auto found = read_cached_entry(pool, installation, *input);
            if (!found) return std::expected<core::Json, std::string>(std::unexpected(found.error()));
            return std::expected<core::Json, std::string>(*found ? cached_read_result_json(**found) : core::Json());
        });
    });

    table.add_async("bankruptcy_join_source_preview", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto url = call.arg<std::string>("url");
        if (!url) return std::unexpected(url.error());
        return with_store(call, "join_source_preview", [&](db::Pool& pool, const std::string& installation) {
            auto preview = preview_join(pool, default_cli_locator(), installation, *url);
            if (!preview) return std::expected<core::Json, std::string>(std::unexpected(preview.error()));
            return std::expected<core::Json, std::string>(core::encode_json(*preview));
        });
    });

    table.add_async("bankruptcy_join_source_confirm", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto preview = call.arg<JoinPreview>("preview");
        if (!preview) return std::unexpected(preview.error());
        return with_store(call, "join_source_confirm", [&](db::Pool& pool, const std::string& installation) {
            auto joined = confirm_join(pool, default_cli_locator(), installation, *preview);
            if (!joined) return std::expected<core::Json, std::string>(std::unexpected(joined.error()));
            return std::expected<core::Json, std::string>(source_summary_json(*joined));
        });
    });

    table.add_async("bankruptcy_refresh_source", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = call.arg<std::string>("baseToken");
        if (!token) return std::unexpected(token.error());
        return with_store(call, "refresh_source", [&](db::Pool& pool, const std::string& installation) {
            auto snapshot = refresh_source(pool, default_cli_locator(), installation, *token);
            if (!snapshot) return std::expected<core::Json, std::string>(std::unexpected(snapshot.error()));
            return std::expected<core::Json, std::string>(core::encode_json(*snapshot));
        });
    });

    table.add_async("bankruptcy_open_source_record", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = call.arg<std::string>("baseToken");
        if (!token) return std::unexpected(token.error());
        auto source = call.arg<SourceRecord>("source");
        if (!source) return std::unexpected(source.error());
        auto account = call.arg<std::string>("accountFingerprint");
        if (!account) return std::unexpected(account.error());
        commands::count_feature_usage(call.managed_state(), "action:bankruptcy_open_source");
        // The desktop's opener, which the program registers at start.
        auto* opener = call.managed_state().get<credentials::ExternalUrlOpener>();
        const UrlOpener open = opener && opener->open
                                   ? UrlOpener(opener->open)
                                   : UrlOpener([](std::string_view) -> std::expected<void, std::string> {
                                         return std::unexpected(std::string("本机没有可以打开链接的程序"));
                                     });
        return with_store(call, "open_source_record", [&](db::Pool& pool, const std::string& installation) {
            auto opened = open_source_record(pool, default_cli_locator(), open, installation, *token, *source,
                                             *account);
            if (!opened) return std::expected<core::Json, std::string>(std::unexpected(opened.error()));
            return std::expected<core::Json, std::string>(core::Json());
        });
    });

    table.add_async("bankruptcy_set_source_paused", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = call.arg<std::string>("baseToken");
        if (!token) return std::unexpected(token.error());
        auto paused = call.arg<bool>("paused");
        if (!paused) return std::unexpected(paused.error());
        return with_store(call, "set_source_paused", [&](db::Pool& pool, const std::string& installation) {
            auto done = set_source_paused(pool, default_cli_locator(), installation, *token, *paused);
            if (!done) return std::expected<core::Json, std::string>(std::unexpected(done.error()));
            return std::expected<core::Json, std::string>(core::Json());
        });
    });

    table.add_async("bankruptcy_leave_source", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto token = call.arg<std::string>("baseToken");
        if (!token) return std::unexpected(token.error());
        return with_store(call, "leave_source", [&](db::Pool& pool, const std::string& installation) {
            auto done = leave_source(pool, default_cli_locator(), installation, *token);
            if (!done) return std::expected<core::Json, std::string>(std::unexpected(done.error()));
            return std::expected<core::Json, std::string>(core::Json());
        });
    });

    table.add_async("bankruptcy_remove_legacy_source", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto expected = call.arg<std::string>("expectedBaseUrl");
        if (!expected) return std::unexpected(expected.error());
        return with_store(call, "remove_legacy_source", [&](db::Pool& pool, const std::string& installation) {
            auto done = remove_legacy_source(pool, installation, *expected);
            if (!done) return std::expected<core::Json, std::string>(std::unexpected(done.error()));
            return std::expected<core::Json, std::string>(core::Json());
        });
    });

    table.add_async("bankruptcy_list_sources", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto cached_only = call.arg<bool>("cachedOnly");
        if (!cached_only) return std::unexpected(cached_only.error());
        return with_store(call, "list_sources", [&](db::Pool& pool, const std::string& installation) {
            auto list = list_sources(pool, default_cli_locator(), installation, *cached_only);
            if (!list) return std::expected<core::Json, std::string>(std::unexpected(list.error()));
            core::Json out = core::Json::array();
            for (const SourceSummary& s : *list) out.push_back(source_summary_json(s));
            return std::expected<core::Json, std::string>(std::move(out));
        });
    });

    table.add_async("bankruptcy_check_identity", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = call.managed_state().get<db::V5Database>();
        const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
        auto result = run_bankruptcy_command("check_identity", false, [&]() -> std::expected<core::Json, std::string> {
            auto ctx = require_feishu_cli();
            if (!ctx) return std::unexpected(ctx.error());
            auto fingerprint = check_identity_and_bind(*ctx, database != nullptr && setup != nullptr ? &database->pool() : nullptr,
                                                       setup != nullptr ? setup->installation_id : std::string());
            if (!fingerprint) return std::unexpected(fingerprint.error());
            return core::Json(*fingerprint);
        });
        if (!result) return std::unexpected(commands::CommandError(result.error()));
        return commands::CommandAnswer(std::move(*result));
    });

    // Deleting a Base: status, preview and typed confirmation, and the query
    // that settles an open outcome. The confirmation and the query hold the
    // deletion lock themselves.
    const auto by_argument = [with_store](std::string_view operation, const char* name,
                                          std::function<std::expected<core::Json, std::string>(
                                              db::Pool&, const std::string&, const std::string&)>
                                              body) {
        return [with_store, operation, name, body](commands::CommandCall& call) -> commands::CommandAnswer {
            auto value = call.arg<std::string>(name);
            if (!value) return std::unexpected(value.error());
            return with_store(call, operation, [&](db::Pool& pool, const std::string& installation) {
                return body(pool, installation, *value);
            });
        };
    };
    table.add_async("bankruptcy_delete_source_status",
                    by_argument("delete_source_status", "baseToken",
                                [](db::Pool& pool, const std::string& installation, const std::string& token) {
                                    return delete_source_status(pool, default_cli_locator(), installation, token);
                                }));
    table.add_async("bankruptcy_preview_delete_source",
                    by_argument("preview_delete_source", "baseToken",
                                [](db::Pool& pool, const std::string& installation, const std::string& token) {
                                    return preview_delete_source(pool, default_cli_locator(), installation, token);
                                }));
    table.add_async("bankruptcy_query_delete_source",
                    by_argument("query_delete_source", "operationId",
                                [](db::Pool& pool, const std::string& installation, const std::string& id) {
                                    return query_delete_source(pool, default_cli_locator(), installation, id);
                                }));
    table.add_async("bankruptcy_confirm_delete_source", [with_store](commands::CommandCall& call) -> commands::CommandAnswer {
        auto id = call.arg<std::string>("operationId");
        if (!id) return std::unexpected(id.error());
        auto typed = call.arg<std::string>("confirmationText");
        if (!typed) return std::unexpected(typed.error());
        return with_store(call, "confirm_delete_source", [&](db::Pool& pool, const std::string& installation) {
            return confirm_delete_source(pool, default_cli_locator(), installation, *id, *typed);
        });
    });
}

}  // namespace qm::bankruptcy
