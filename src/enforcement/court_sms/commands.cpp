/*
 * Registers the front end's court delivery commands and adapts each to the functions that do the
 * work. A handler reads its arguments, fetches the state it needs from the call, runs the
 * operation and turns the result into JSON or a failure text. The preview, intake and download
 * handlers build their court services from the settings on each call, so nothing is cached between
 * calls here. Preview and download both start from the same listing of the SMS; cancel and confirm
 * work on a confirmation reference and the database.
 */
#include "enforcement/court_sms/commands.h"

#include <filesystem>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "enforcement/court_sms/cancel.h"
#include "enforcement/court_sms/download.h"
#include "enforcement/court_sms/intake.h"
#include "foundation/db/database.h"
#include "enforcement/court_sms/preview.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/core/error.h"

namespace qm::court_sms {

// When the settings cannot be read the built-in platform is used.
CourtSmsServices court_sms_services_of(const commands::ManagedState& state) {
    // Starts from the default services and replaces only the network part. Both missing paths and
    // unreadable settings leave that default in place, so callers get a usable value and no error.
    CourtSmsServices services;
    if (const auto* paths = state.get<base::V5Paths>()) {
        if (auto s = settings::load_v5_settings(*paths, paths->variant)) services.network = court_network_settings(&*s);
    }
    return services;
}

void register_court_sms_commands(commands::CommandTable& table) {
    table.add_async("preview_court_sms", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto sms = QM_TRY(call.arg<std::string>("smsText"));
        auto listing = list_court_sms_documents(sms, court_sms_services_of(call.managed_state()));
        // The listing fails with a reason value, which is turned into its message text before it
        // reaches the page.
        if (!listing) return commands::CommandAnswer::failure(std::string(reason_message(listing.error())));
        return commands::CommandAnswer(preview_to_json(preview_of_listing(*listing)));
    });

    // In the window the folder comes from the desktop's chooser; a page on
    // the loopback host (whose token stands for the user) names it as
    // `folder` instead, as it does for imports.
    table.add_async("cancel_court_delivery_confirmation_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto ref = QM_TRY(call.arg<std::string>("confirmationRef"));
        auto database = call.state<db::V5Database>("database");
        // A missing database or paths object passes on the lookup's own error, while a
        // cancellation that fails is answered with its error code as the failure text.
        if (!database) return std::unexpected(database.error());
        auto paths = call.state<base::V5Paths>("paths");
        if (!paths) return std::unexpected(paths.error());
        auto cancelled = cancel_court_delivery_confirmation((*database)->pool(), (*paths)->master_key_path,
                                                            call.window_label(), ref);
        if (!cancelled) return commands::CommandAnswer::failure(cancelled.error());
        // A refused cancellation is still a successful command whose answer is false, so the page
        // must read the value and not just the absence of an error.
        return commands::CommandAnswer(core::Json(*cancelled));
    });

    // Every failure of the intake is its outcome; only a program without its
    // database or folders fails as a command.
    table.add_async("confirm_court_delivery_ingress_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto ref = QM_TRY(call.arg<std::string>("confirmationRef"));
        auto database = call.state<db::V5Database>("database");
        if (!database) return std::unexpected(database.error());
        auto paths = call.state<base::V5Paths>("paths");
        if (!paths) return std::unexpected(paths.error());
        CourtIntakeServices services;
        services.court = court_sms_services_of(call.managed_state());
        // This is a pointer lookup and is handed on without a null check, so the intake receives
        // whatever the state holds.
        services.extraction = call.managed_state().get<materials::MaterialExtractionPort>();
        return commands::CommandAnswer(ingress_outcome_to_json(
            confirm_court_delivery_ingress((*database)->pool(), **paths, call.window_label(), ref, services)));
    });

    table.add_async("download_court_sms_to_folder", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto sms = QM_TRY(call.arg<std::string>("rawSms"));
        auto given = QM_TRY(call.opt_arg<std::string>("folder"));
        std::optional<std::string> chosen = given;
        // An explicit folder skips the dialog entirely, so the chooser need not exist for such a
        // call.
        if (!chosen) {
            const auto* dialog = call.managed_state().get<CourtFolderDialog>();
            if (!dialog || !dialog->choose) return commands::CommandAnswer::failure(std::string("此环境无法打开选择文件夹对话框"));
            auto picked = dialog->choose("选择法院文书保存文件夹");
            if (!picked) return commands::CommandAnswer::failure(picked.error());
            // Closing the chooser is not an error: the command answers null and downloads nothing.
            // An error from the dialog itself was returned just above.
            if (!*picked) return commands::CommandAnswer::null();
            chosen = **picked;
        }
        // Applies to a named folder and a picked one alike. A relative path such as "out/docs" is
        // refused because it would depend on the process's working directory. The check comes
        // before the SMS is listed, so a bad folder ends the command early.
        if (chosen->empty() || !std::filesystem::path(*chosen).is_absolute())
            return commands::CommandAnswer::failure(std::string("目标文件夹选择无效"));
        // One services value serves the listing, the policy and the download, so a settings change
        // during the command cannot split them between two configurations.
        const CourtSmsServices services = court_sms_services_of(call.managed_state());
        auto listing = list_court_sms_documents(sms, services);
        if (!listing) return commands::CommandAnswer::failure(std::string(reason_message(listing.error())));
        const CourtDownloadPolicy policy = default_court_download_policy(services);
        return commands::CommandAnswer(download_batch_to_json(download_court_documents(policy, *listing, *chosen, services)));
    });
}

}  // namespace qm::court_sms
