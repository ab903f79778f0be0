/*
 * Registers the asynchronous command that turns a court SMS into a JSON preview of its documents.
 * The handler reads its argument, builds the services from managed state, lists the documents and
 * converts the listing, stopping at the first error.
 */
#include "court_sms/commands.h"

#include "base/paths.h"
#include "commands/command_table.h"
#include "court_sms/preview.h"
#include "settings/v5_settings.h"

namespace qm::court_sms {

// Court requests go where settings.json's service endpoints say; when the
// settings cannot be read the built-in platform is used.
CourtSmsServices court_sms_services_of(const commands::ManagedState& state) {
    CourtSmsServices services;
    // Without managed paths, services keeps its defaults too.
    if (const auto* paths = state.get<base::V5Paths>()) {
        if (auto s = settings::load_v5_settings(*paths, paths->variant)) services.network = court_network_settings(&*s);
    }
    return services;
}

void register_court_sms_commands(commands::CommandTable& table) {
    table.add_async("preview_court_sms", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto sms = call.arg<std::string>("smsText");
        if (!sms) return std::unexpected(sms.error());
        // The settings are looked up inside each call, not captured at registration.
        auto listing = list_court_sms_documents(*sms, court_sms_services_of(call.managed_state()));
        if (!listing) return commands::CommandAnswer::failure(std::string(reason_message(listing.error())));
        return commands::CommandAnswer(preview_to_json(preview_of_listing(*listing)));
    });
}

}  // namespace qm::court_sms
