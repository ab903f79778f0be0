// The feedback tickets in the running program: the service settings the
// telemetry backend also reads, the desktop's mail opener, the background
// reply sync, and the save-as-Markdown command.
#pragma once

#include <optional>
#include <string>

#include "foundation/commands/command_table.h"
#include "app/feedback/service.h"

namespace qm::settings {
struct V5Settings;
}
namespace qm::db {
class V5Database;
}

namespace qm::app {

feedback::FeedbackEnv feedback_env_from_settings(const settings::V5Settings& v5, std::optional<std::string> network_proxy_url);

// Manages the feedback setup and the mail opener, and starts the reply sync
// (not in the dev variant, nor without service settings).
void install_feedback(commands::ManagedState& state, const settings::V5Settings& v5,
                      std::optional<std::string> network_proxy_url, const db::V5Database& database);

// save_feedback_md: the report Markdown on the desktop, else in the
// documents folder's feedback folder.
void register_save_feedback_md(commands::CommandTable& table);

}  // namespace qm::app
