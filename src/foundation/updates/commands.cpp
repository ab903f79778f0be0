#include "foundation/updates/commands.h"

#include <string>

#include "foundation/base/paths.h"
#include "foundation/base/version.h"
#include "foundation/core/http.h"
#include "foundation/settings/settings_store.h"
#include "foundation/commands/event_hub.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/updates/self_updater.h"
#include "foundation/updates/update_check.h"

namespace qm::updates {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;
using commands::event_hub;

namespace {

std::optional<std::string> proxy_setting() {
    auto loaded = settings::load_settings();
    if (!loaded) return std::nullopt;
    return loaded->network_proxy_url;
}

const updates::UpdateSources& sources_of(const CommandCall& call) {
    if (const auto* own = call.managed_state().get<updates::UpdateSources>()) return *own;
    return updates::builtin_update_sources();
}

updates::UpdaterContext updater_context(const CommandCall& call) {
    updates::UpdaterContext ctx;
    ctx.sources = sources_of(call);
    const auto proxy = proxy_setting();
    ctx.builder = core::http_client_builder_with_proxy(proxy ? std::optional<std::string_view>(*proxy) : std::nullopt);
    ctx.current_version = std::string(base::kQuillMarkVersion);
    return ctx;
}

}  // namespace

void register_updates_commands(CommandTable& table) {
    table.add_async("check_for_update", [](CommandCall& call) -> CommandAnswer {
        const auto proxy = proxy_setting();
        updates::UpdateCheckOptions options;
        options.on_all_failed = [] {
            telemetry::record_telemetry_event(
                telemetry::TelemetryEvent::app_update(telemetry::AppUpdateStatus::Partial, std::nullopt));
        };
        const auto result = updates::check_for_update(
            base::kQuillMarkVersion, updates::update_target(),
            core::http_client_builder_with_proxy(proxy ? std::optional<std::string_view>(*proxy) : std::nullopt),
            sources_of(call), options, call.cancel_token());
        return CommandAnswer(updates::to_json(result));
    });

    table.add_async("updater_predownload_to_disk", [](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto target = QM_TRY(call.arg<std::string>("target"));
        const auto version = QM_TRY(call.arg<std::string>("version"));
        auto info = updates::predownload_to_disk(
            updater_context(call), paths->updates_dir, target, version,
            [](const updates::PredownloadProgress& p) { event_hub().emit(kPredownloadProgressEvent, updates::to_json(p)); },
            call.cancel_token());
        if (!info) return CommandAnswer::failure(std::move(info.error()));
        return CommandAnswer(updates::to_json(*info));
    });

    table.add_sync("updater_cached_package", [](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto target = QM_TRY(call.arg<std::string>("target"));
        const auto version = QM_TRY(call.arg<std::string>("version"));
        auto info = updates::cached_update_package(paths->updates_dir, version, target, sources_of(call).public_key);
        if (!info) return CommandAnswer::null();
        return CommandAnswer(updates::to_json(*info));
    });

    table.add_async("updater_install_cached", [](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto target = QM_TRY(call.arg<std::string>("target"));
        const auto version = QM_TRY(call.arg<std::string>("version"));
        auto done = updates::install_cached_update(updater_context(call), paths->updates_dir, target, version,
                                                   call.cancel_token());
        if (!done) return CommandAnswer::failure(std::move(done.error()));
        return CommandAnswer::null();
    });

    table.add_sync("updater_discard_cached", [](CommandCall& call) -> CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        const auto target = QM_TRY(call.arg<std::string>("target"));
        const auto version = QM_TRY(call.arg<std::string>("version"));
        updates::discard_cached_update(paths->updates_dir, version, target);
        return CommandAnswer::null();
    });
}

}  // namespace qm::updates
