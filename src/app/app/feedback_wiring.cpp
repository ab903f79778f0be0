/*
 * Connects feedback to the rest of the program: settings become one environment, which is copied
 * into the managed state, the server self-test and the background sync, and a separate command
 * saves a report as a local file. install_feedback looks up the usage counter in the managed
 * state, so the counter has to be there before it runs, or feedback use goes uncounted.
 */
#include "app/app/feedback_wiring.h"

#include "app/app/background_work.h"
#include "app/app/feedback_file.h"
#include "app/app/telemetry_setup.h"
#include "foundation/base/variant.h"
#include "foundation/commands/event_hub.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/database.h"
#include "foundation/desktop/opener.h"
#include "app/diagnostics/commands.h"
#include "app/diagnostics/json_codecs.h"
#include "app/feedback/commands.h"
#include "app/feedback/markdown.h"
#include "foundation/platform/dirs.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {

feedback::FeedbackEnv feedback_env_from_settings(const settings::V5Settings& v5, std::optional<std::string> network_proxy_url) {
    // The same hosted project as telemetry, read by the same rule.
    const auto backend = telemetry_backend_from_settings(v5, network_proxy_url);
    feedback::FeedbackEnv env;
    env.base_url = backend.base_url;
    env.client_key = backend.client_key;
    env.installation_id = v5.installation_id;
    env.variant = v5.variant;
    // Moved only after the backend was derived from the same value; any earlier and that call
    // would see a moved-from proxy address.
    env.network_proxy_url = std::move(network_proxy_url);
    // A function rather than a stored path, so the folder is looked up when it is needed.
    env.documents_dir = [] { return platform::documents_dir(); };
    return env;
}

void install_feedback(commands::ManagedState& state, const settings::V5Settings& v5,
                      std::optional<std::string> network_proxy_url, const db::V5Database& database) {
    auto env = feedback_env_from_settings(v5, std::move(network_proxy_url));
    // Must come before the registrations below: each takes its own copy of env, and a hook set
    // later would not reach them. The captured pointer keeps the counter alive as long as any
    // copy.
    if (auto counter = state.shared<commands::FeatureUsageCounter>())
        env.count_feature = [counter](std::string_view key) {
            // The counter may exist with no function set, so this is checked on each call.
            if (counter->count) counter->count(key);
        };
    state.manage(std::make_shared<feedback::FeedbackSetup>(feedback::FeedbackSetup{env}));
    state.manage(std::make_shared<feedback::FeedbackUrlOpener>(
        feedback::FeedbackUrlOpener{[](std::string_view url) { return desktop::open_mail_link(url); }}));
    // The diagnostic collection's self-test of the same service.
    state.manage(std::make_shared<diagnostics::FeedbackServerSelfTest>(
        diagnostics::FeedbackServerSelfTest{[env]() -> std::optional<core::Json> {
            // A probe without a result becomes an absent value, which stays distinct from a probe
            // that ran and reports its outcome and elapsed milliseconds.
            auto probe = feedback::probe_feedback_service(env);
            if (!probe) return std::nullopt;
            return core::Json{{"outcome", probe->outcome}, {"elapsed_ms", probe->elapsed_ms}};
        }}));
    // The unread count is sent as a bare JSON number: three unread give the payload 3, not an
    // object.
    auto stop = feedback::start_feedback_sync(env, database, [](std::uint32_t count) {
        commands::event_hub().emit("feedback-unread-changed", core::Json(count));
    });
    // The sync may return nothing to stop; only a real stop handle is passed to the background
    // work.
    if (stop) background_work().started("feedback_sync", std::move(stop));
}

void register_save_feedback_md(commands::CommandTable& table) {
    table.add_async("save_feedback_md", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const auto info_json = QM_TRY(call.arg<core::Json>("info"));
        const auto description = QM_TRY(call.arg<std::string>("description"));
        // Arguments are read in two steps: first as raw JSON, then as diagnostic info. A failure
        // in the second is worded as an invalid `info` argument.
        auto info = diagnostics::decode_diagnostic_info(info_json);
        if (!info) return commands::CommandAnswer::failure(commands::invalid_args_text("info", "save_feedback_md", info.error().text()));
        // Resolved before anything is written, so an unknown variant fails the command even when
        // the desktop, which does not need it, would have worked.
        auto variant = base::current_app_variant();
        if (!variant) return commands::CommandAnswer::failure(variant.error().text());
        const std::string md = feedback::render_feedback_markdown(*info, description);
        // Written through a temporary file and a rename, so a crash never
        // leaves half a report under the final name.
        auto saved = save_feedback_report(md, user_feedback_folders(), *variant, core::system_clock_instance().now());
        if (!saved) return commands::CommandAnswer::failure(saved.error());
        // The path goes back to the caller because the report may be in either folder.
        return core::Json(saved->string());
    });
}

}  // namespace qm::app
