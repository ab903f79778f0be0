// The semantic law search service: the client of the local service (its
// address, requests and answers), its health gate and knowledge-base index
// state, the launcher of its local process and its stop at shutdown, the
// package installer, and the commands of its settings page.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "law/law_semantic/client.h"
#include "law/law_semantic/health.h"
#include "law/law_semantic/semantic_launcher.h"
#include "law/law_semantic/kb_notify.h"
#include "law/law_semantic/kb_quick_semantic.h"
#include "law/law_semantic/law_search_command.h"
#include "law/law_semantic/searches.h"

namespace qm::law_semantic {

// The desktop's open-file dialog for one file (title, filter name,
// extension): the chosen path, none when the user closed it, or a text when
// no dialog can be shown. Composed by the application.
struct SemanticPackageDialog {
    std::function<std::expected<std::optional<std::string>, std::string>(std::string_view title,
                                                                        std::string_view filter_name,
                                                                        std::string_view extension)>
        choose;
};

// load/check/save/start/enable/stop/install of the settings page, and the
// detection of the service home.
void register_law_semantic_commands(commands::CommandTable& table);

}  // namespace qm::law_semantic
