// The conversation skin: one process-wide choice of how the agent speaks to
// the lawyer. It changes only the tone of the chat, never the work, and is
// not saved (a restart clears it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::run_contract {

// The one skin there is; any other value clears the skin.
inline constexpr std::string_view kXiuxianSkin = "xiuxian";

// Stores "xiuxian" when that is the value, else clears the skin.
void set_conversation_skin(std::optional<std::string_view> skin);
// "xiuxian" or "".
std::string conversation_skin();

// The tone section the constitution ends with while the skin is on (it
// starts with a blank line); "" otherwise.
std::string conversation_skin_tone_section();

// set_conversation_skin_v5 (synchronous; argument `skin`, optional).
void register_conversation_skin_command(commands::CommandTable& table);

}  // namespace qm::run_contract
