// The commands of the credential services: courier keys, the law-service
// token, the capability activation read, the model catalog refresh, and the
// collaboration and DingTalk minutes sign-ins.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::credentials {

using commands::ManagedState;
using commands::CommandTable;

// Opens a URL with the user's default handler; the application registers
// the desktop's as managed state (without it a sign-in cannot open the page).
struct ExternalUrlOpener {
    std::function<std::expected<void, std::string>(std::string_view url)> open;
};

void register_credential_service_commands(CommandTable& table);

// ---------------------------------------------------------------- DingTalk minutes sign-in

// The cancel notification of the DingTalk minutes sign-in: a waiting
// sign-in takes a ticket, then waits until a cancel comes after it. A cancel
// wakes only the sign-ins already waiting; nothing is kept for later ones.
class SignInCancelSignal {
public:
    std::uint64_t ticket() const;
    bool cancelled_since(std::uint64_t ticket) const;
    void cancel_all();

private:
    std::atomic<std::uint64_t> generation_{0};
};
SignInCancelSignal& dingtalk_minutes_cancel_signal();

}  // namespace qm::credentials
