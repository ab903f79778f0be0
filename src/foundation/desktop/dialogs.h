// Native message boxes. Without a display (or before GTK can start) the box
// is written to standard error and answers Cancel, so a refused start-up on
// a headless machine still says why.
#pragma once

#include <string_view>

namespace qm::desktop {

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel };
enum class MessageAnswer { Ok, Cancel };

// Modal; blocks the calling thread until the user answers. Safe to call from
// any thread: off the GTK thread the box is shown through the main loop.
MessageAnswer show_message_box(MessageLevel level, std::string_view title, std::string_view text,
                               MessageButtons buttons = MessageButtons::Ok);

}  // namespace qm::desktop
