#include "desktop/dialogs.h"

#include <cstdio>
#include <string>

namespace qm::desktop {

MessageAnswer show_message_box(MessageLevel, std::string_view title, std::string_view text, MessageButtons) {
    const std::string block = std::string(title) + "\n\n" + std::string(text) + "\n";
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(stderr);
    return MessageAnswer::Cancel;
}

}  // namespace qm::desktop
