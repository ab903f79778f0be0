// The local copy of this installation's feedback tickets and their
// conversations, in the business database. Listing, closing, the unread
// count and the seen watermark work on the local copy only; nothing here
// contacts the hosted service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "app/feedback/attachments.h"

namespace qm::db {
class V5Database;
}

namespace qm::feedback {

struct LocalFeedbackMessage {
    std::string id;
    std::string ticket_id;
    FeedbackSender sender = FeedbackSender::User;
    std::string body;
    std::string created_at;
    std::vector<FeedbackMessageAttachment> attachments;
};

struct LocalFeedbackTicket {
    std::string id;
    std::string installation_id;
    std::string description_preview;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_error;
    std::vector<LocalFeedbackMessage> messages;
};

struct FeedbackTicketSeen {
    std::string ticket_id;
    std::string seen_at;
};

core::Json message_to_json(const LocalFeedbackMessage& m);
core::Json ticket_to_json(const LocalFeedbackTicket& t);
core::Json tickets_to_json(const std::vector<LocalFeedbackTicket>& list);

// The shown tickets (not closed), newest activity first, each with its
// conversation oldest first; texts redacted again on the way out.
std::expected<std::vector<LocalFeedbackTicket>, std::string> load_local_feedback_tickets(const db::V5Database& db,
                                                                                        std::string_view installation_id);
// Maker replies newer than the ticket's watermark, over shown tickets.
std::expected<std::uint32_t, std::string> count_local_unread_replies(const db::V5Database& db,
                                                                     std::string_view installation_id);
// Upsert of the ticket and its messages in one write transaction; a maker
// reply newer than the ticket's closing reopens it.
std::expected<void, std::string> save_local_feedback_ticket(const db::V5Database& db, const LocalFeedbackTicket& ticket);

// Closes a shown ticket of this installation, then answers the listing.
std::expected<std::vector<LocalFeedbackTicket>, std::string> dismiss_local_feedback_ticket(
    const db::V5Database& db, std::string_view installation_id, std::string_view ticket_id,
    const core::Clock& clock = core::system_clock_instance());
// Moves each watermark forward (never back), then answers the unread count.
std::expected<std::uint32_t, std::string> mark_local_feedback_tickets_seen(const db::V5Database& db,
                                                                           std::string_view installation_id,
                                                                           const std::vector<FeedbackTicketSeen>& seen);

// Whether the installation has any local ticket, closed ones included.
std::expected<bool, std::string> has_local_feedback_ticket(const db::V5Database& db, std::string_view installation_id);

}  // namespace qm::feedback
