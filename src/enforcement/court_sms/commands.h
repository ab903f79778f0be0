// The court delivery commands of the front end.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::commands {
class CommandTable;
class ManagedState;
}

namespace qm::court_sms {

struct CourtSmsServices;

// The desktop's folder chooser (title): the chosen path, none when the
// lawyer closed it, or a text when no dialog can be shown. Composed by the
// application.
struct CourtFolderDialog {
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view title)> choose;
};

// The court network as settings.json's service endpoints name it.
CourtSmsServices court_sms_services_of(const commands::ManagedState& state);

void register_court_sms_commands(commands::CommandTable& table);

}  // namespace qm::court_sms
