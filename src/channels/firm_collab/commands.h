#pragma once

namespace qm::commands {
class CommandTable;
}

namespace qm::firm_collab {

// The firm_collab_* commands of the board (sign-in and sign-out live with
// the credentials).
void register_firm_collab_commands(commands::CommandTable& table);

}  // namespace qm::firm_collab
