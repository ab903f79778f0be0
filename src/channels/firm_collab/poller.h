// The unread poller: asks the tool for unread messages from time to time,
// keeps the one status record, tells the board with "firm-collab://unread"
// and shows a desktop notification for messages not announced before.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channels/firm_collab/account.h"
#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/messages.h"

namespace qm::firm_collab {

bool is_offline_error(std::string_view code);

// One cycle without waits; never fails its caller. Answers the stored status
// and, when the cycle failed, its error.
struct PollOutcome {
    FirmPollStatus status;
    std::optional<CodedError> error;
};
PollOutcome poll_firm_collab_once();
void reset_poll_status();
void reset_notification_watermark();

// The wait after a cycle: 120 s, or 2, 4, 8 and then 15 minutes while the
// server stays unreachable. `offline_count` is updated.
std::chrono::seconds next_poll_wait(const PollOutcome& outcome, std::uint32_t& offline_count);

struct NotificationText {
    std::string title;
    std::string body;
};
std::string notification_preview(std::string_view text);
std::optional<NotificationText> unread_notification_text(const std::vector<FirmMessage>& fresh,
                                                         const std::vector<CaseBinding>& bindings);
std::map<std::string, std::uint32_t> count_unread_by_case(const std::vector<FirmMessage>& messages,
                                                          const std::vector<CaseBinding>& bindings);

// How a notification is shown: the desktop's notification service, set by
// the composition (tests record them).
void set_unread_notifier(std::function<std::expected<void, std::string>(std::string_view, std::string_view)> notifier);

// The background loop on a thread of its own; `sleep` waits (tests pass one
// that records the waits and returns at once, and stop the loop by
// answering false).
void run_firm_collab_poller(const std::function<bool(std::chrono::seconds)>& sleep);
void spawn_firm_collab_poller();

}  // namespace qm::firm_collab
