// The commands of the credential services: courier keys, the law-service
// token, OCR key activation, custom model profile verification, the model
// catalog refresh, and the collaboration and DingTalk minutes sign-ins.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "shell/command_table.h"

namespace qm::shell {

// Opens a URL with the user's default handler. Managed state when the
// desktop provides one; otherwise `xdg-open` is asked.
struct ExternalUrlOpener {
    std::function<std::expected<void, std::string>(std::string_view url)> open;
};

void register_credential_service_commands(CommandTable& table);

// Registers the state these commands and the settings commands lean on:
// the revoker of a removed custom profile's key. Call it once the managed
// CredentialBroker is in place.
void manage_credential_service_state(ManagedState& state);

}  // namespace qm::shell
