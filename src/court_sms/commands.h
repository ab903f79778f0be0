// The court delivery commands of the front end.
#pragma once

namespace qm::commands {
class CommandTable;
}

namespace qm::court_sms {

void register_court_sms_commands(commands::CommandTable& table);

}  // namespace qm::court_sms
