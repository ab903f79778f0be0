// The feedback commands and the start of the background reply sync.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "app/feedback/service.h"

namespace qm::feedback {

// What the application gives the commands: the service settings, this
// installation, the user's proxy and the log, fixed at start-up.
struct FeedbackSetup {
    FeedbackEnv env;
};

// Opens a URL with the desktop's handler for its scheme ("mailto:").
struct FeedbackUrlOpener {
    std::function<std::expected<void, std::string>(std::string_view url)> open;
};

// list_feedback_tickets, dismiss_feedback_ticket, count_unread_feedback_replies,
// mark_feedback_tickets_seen, refresh_feedback_tickets, upload_feedback_report,
// append_feedback_message, report_startup_failure_feedback, send_feedback_email.
void register_feedback_commands(commands::CommandTable& table);

// The background sync on a thread of its own, unless the variant is dev or
// the service is not configured; answers a stopper, or nothing when it was
// not started. Each successful tick emits "feedback-unread-changed".
std::function<void()> start_feedback_sync(const FeedbackEnv& env, const db::V5Database& db,
                                          std::function<void(std::uint32_t)> emit);

}  // namespace qm::feedback
