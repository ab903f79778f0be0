// The courier commands of the front end's courier page.
#pragma once

namespace qm::commands {
class CommandTable;
}

namespace qm::express {

void register_express_commands(commands::CommandTable& table);

}  // namespace qm::express
