/*
 * Keeps feedback tickets and their message threads in the local database and answers what the user
 * may see, what is unread and whether there is a ticket at all. Saving merges a ticket by id,
 * while dismissal and the seen mark are columns set by their own functions and left out of that
 * merge. The unread count and the reopening of dismissed tickets compare those columns with the
 * times of author messages. All times are compared as text, so they need one common format and
 * offset. Descriptions, message bodies and failure texts are filtered both when written and when
 * read.
 */
#include "app/feedback/store.h"

#include <limits>

#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "app/feedback/attachments_json.h"
#include "app/feedback/failure.h"

namespace qm::feedback {

using core::Json;

namespace {

std::string err(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

}  // namespace

// Copies the body as it stands; redaction happens in load and save, so a message built elsewhere
// must be redacted before it gets here.
Json message_to_json(const LocalFeedbackMessage& m) {
    Json o = Json::object();
    o["id"] = m.id;
    o["ticket_id"] = m.ticket_id;
    o["sender"] = std::string(feedback_sender_text(m.sender));
    o["body"] = m.body;
    o["created_at"] = m.created_at;
    o["attachments"] = attachments_to_json(m.attachments);
    return o;
}

Json ticket_to_json(const LocalFeedbackTicket& t) {
    Json o = Json::object();
    o["id"] = t.id;
    o["installation_id"] = t.installation_id;
    o["description_preview"] = t.description_preview;
    o["status"] = t.status;
    o["created_at"] = t.created_at;
    o["updated_at"] = t.updated_at;
    // The key is present even without an error, as null, so readers need not tell a missing key
    // from an empty one.
    o["last_error"] = t.last_error ? Json(*t.last_error) : Json(nullptr);
    Json msgs = Json::array();
    for (const auto& m : t.messages) msgs.push_back(message_to_json(m));
    o["messages"] = std::move(msgs);
    return o;
}

Json tickets_to_json(const std::vector<LocalFeedbackTicket>& list) {
    Json arr = Json::array();
    for (const auto& t : list) arr.push_back(ticket_to_json(t));
    return arr;
}

// Reads the open tickets first, newest change first, then the thread of each. One unreadable row
// fails the whole call, so callers get a full list or an error, never a partial list. No tickets
// gives an empty list.
std::expected<std::vector<LocalFeedbackTicket>, std::string> load_local_feedback_tickets(const db::V5Database& db,
                                                                                        std::string_view installation_id) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(err("读取本地反馈工单失败:", conn.error()));
    std::vector<LocalFeedbackTicket> tickets;
    {
        // The inner block ends this statement before the same connection is used for the message
        // queries.
        auto q = conn->get().query(
            "SELECT id, installation_id, description_preview, status, created_at, updated_at, last_error "
            "FROM feedback_tickets WHERE installation_id = ? AND dismissed_at IS NULL "
            "ORDER BY updated_at DESC, id DESC",
            std::string(installation_id));
        if (!q) return std::unexpected(err("读取本地反馈工单失败:", q.error()));
        while (true) {
            auto row = q->step();
            if (!row) return std::unexpected(err("读取本地反馈工单失败:", row.error()));
            // The step result has two layers: the outer one reports a database error, the inner
            // false means there are no more rows.
            if (!*row) break;
            LocalFeedbackTicket t;
            t.id = q->column_text(0);
            t.installation_id = q->column_text(1);
            // Save has redacted this already; repeating it on reading also covers rows that got
            // into the table some other way.
            t.description_preview = base::redact_secrets(q->column_text(2));
            t.status = q->column_text(3);
            t.created_at = q->column_text(4);
            t.updated_at = q->column_text(5);
            // NULL leaves the error unset. Stored text is summarised again, so the summary
            // function must be able to take its own output.
            if (auto e = q->column_optional_text(6)) t.last_error = feedback_failure_summary(*e);
            tickets.push_back(std::move(t));
        }
    }
    for (auto& t : tickets) {
        // Threads run oldest first, the opposite of the ticket list, and the id settles the order
        // of messages with equal times.
        auto q = conn->get().query(
            "SELECT id, ticket_id, sender, body, created_at, attachments FROM feedback_thread_messages "
            "WHERE ticket_id = ? ORDER BY created_at ASC, id ASC",
            t.id);
        if (!q) return std::unexpected(err("读取本地反馈消息失败:", q.error()));
        while (true) {
            auto row = q->step();
            if (!row) return std::unexpected(err("读取本地反馈消息失败:", row.error()));
            if (!*row) break;
            LocalFeedbackMessage m;
            m.id = q->column_text(0);
            m.ticket_id = q->column_text(1);
            auto sender = parse_feedback_sender(q->column_text(2));
            // An unknown sender is an error rather than a default, because the sender decides
            // whether a message counts as an unread reply.
            if (!sender) return std::unexpected(sender.error());
            m.sender = *sender;
            // Ticket id, message id and sender are inputs to the decoding, so they have to be
            // filled in before this call.
            auto attachments = decode_message_attachments(m.ticket_id, m.id, m.sender, q->column_text(5));
            if (!attachments) return std::unexpected(attachments.error());
            m.attachments = std::move(*attachments);
            m.body = base::redact_secrets(q->column_text(3));
            m.created_at = q->column_text(4);
            t.messages.push_back(std::move(m));
        }
    }
    return tickets;
}

// Counts author messages later than the ticket's seen mark; without a mark all of them count. The
// comparison is strict: with a mark at 10:00, replies at 10:00 and 10:05 give 1. Dismissed tickets
// add nothing.
std::expected<std::uint32_t, std::string> count_local_unread_replies(const db::V5Database& db,
                                                                     std::string_view installation_id) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(err("统计未读反馈回复失败:", conn.error()));
    auto q = conn->get().query(
        "SELECT COUNT(*) FROM feedback_thread_messages m JOIN feedback_tickets t ON t.id = m.ticket_id "
        "WHERE t.installation_id = ? AND t.dismissed_at IS NULL AND m.sender = 'author' "
        "AND (t.author_reply_seen_at IS NULL OR m.created_at > t.author_reply_seen_at)",
        std::string(installation_id));
    if (!q) return std::unexpected(err("统计未读反馈回复失败:", q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(err("统计未读反馈回复失败:", row.error()));
    const std::int64_t n = *row ? q->column_int64(0) : 0;
    // The count is brought into the range of the result type, so an oversized number becomes the
    // maximum instead of wrapping round to a small one.
    if (n < 0) return 0u;
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(n);
}

// Writes the ticket and its messages in one transaction, so readers do not see a ticket with half
// its thread. Each error returns before the commit.
std::expected<void, std::string> save_local_feedback_ticket(const db::V5Database& db, const LocalFeedbackTicket& t) {
    auto txn = db::begin_immediate_transaction(db.pool());
    if (!txn) return std::unexpected(err("开始本地反馈事务失败:", txn.error()));
    const std::string preview = base::redact_secrets(t.description_preview);
    std::optional<std::string> last_error;
    if (t.last_error) last_error = feedback_failure_summary(*t.last_error);
    // On a known id the first created_at is kept. dismissed_at and author_reply_seen_at are not
    // listed either, so saving a synced ticket does not undo what the user dismissed or read.
    auto saved = txn->conn().execute(
        "INSERT INTO feedback_tickets (id, installation_id, description_preview, status, created_at, updated_at, "
        "last_error) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "installation_id = excluded.installation_id, description_preview = excluded.description_preview, "
        "status = excluded.status, updated_at = excluded.updated_at, last_error = excluded.last_error",
        t.id, t.installation_id, preview, t.status, t.created_at, t.updated_at, last_error);
    if (!saved) return std::unexpected(err("保存本地反馈工单失败:", saved.error()));
    // Messages are added or updated by id and never deleted: one that is stored but absent from
    // this list stays in the thread.
    for (const auto& m : t.messages) {
        auto attachments = encode_message_attachments(m.ticket_id, m.id, m.sender, m.attachments);
        if (!attachments) return std::unexpected(attachments.error());
        auto inserted = txn->conn().execute(
            "INSERT INTO feedback_thread_messages (id, ticket_id, sender, body, created_at, attachments) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET ticket_id = excluded.ticket_id, "
            "sender = excluded.sender, body = excluded.body, created_at = excluded.created_at, "
            "attachments = excluded.attachments",
            m.id, m.ticket_id, std::string(feedback_sender_text(m.sender)), base::redact_secrets(m.body), m.created_at,
            *attachments);
        if (!inserted) return std::unexpected(err("保存本地反馈消息失败:", inserted.error()));
    }
    // Has to follow the message inserts, since it looks for the new replies in the table. A ticket
    // dismissed at 10:00 reopens for an author message of 10:05, but not for one of 10:00 or for
    // one from another sender.
    auto reopened = txn->conn().execute(
        "UPDATE feedback_tickets SET dismissed_at = NULL WHERE id = ? AND dismissed_at IS NOT NULL AND EXISTS ("
        "SELECT 1 FROM feedback_thread_messages m WHERE m.ticket_id = feedback_tickets.id AND m.sender = 'author' "
        "AND m.created_at > feedback_tickets.dismissed_at)",
        t.id);
    if (!reopened) return std::unexpected(err("恢复已关闭反馈工单失败:", reopened.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(err("提交本地反馈事务失败:", c.error()));
    return {};
}

// Returns the remaining open tickets, so the caller can refresh its list without a second call.
// The inner block gives the connection back before load takes one.
std::expected<std::vector<LocalFeedbackTicket>, std::string> dismiss_local_feedback_ticket(
    const db::V5Database& db, std::string_view installation_id, std::string_view ticket_id, const core::Clock& clock) {
    {
        auto conn = db.acquire();
        if (!conn) return std::unexpected(err("关闭反馈工单失败:", conn.error()));
        auto changed = conn->get().execute(
            "UPDATE feedback_tickets SET dismissed_at = ? WHERE id = ? AND installation_id = ? AND dismissed_at IS NULL",
            core::format_rfc3339(clock.now()), std::string(ticket_id), std::string(installation_id));
        if (!changed) return std::unexpected(err("关闭反馈工单失败:", changed.error()));
        // No changed row covers three situations with one message: unknown id, ticket of another
        // installation, or already dismissed.
        if (*changed == 0) return std::unexpected(std::string("找不到这条反馈工单,或它已经关闭"));
    }
    return load_local_feedback_tickets(db, installation_id);
}

// Applies all marks in one transaction and returns what is still unread, counted after the commit
// so that the new marks are included.
std::expected<std::uint32_t, std::string> mark_local_feedback_tickets_seen(const db::V5Database& db,
                                                                           std::string_view installation_id,
                                                                           const std::vector<FeedbackTicketSeen>& seen) {
    {
        auto txn = db::begin_immediate_transaction(db.pool());
        if (!txn) return std::unexpected(err("开始本地反馈事务失败:", txn.error()));
        for (const auto& s : seen) {
            // A blank time says nothing about what was seen, so the entry is skipped and the
            // others still apply.
            if (core::is_blank(s.seen_at)) continue;
            // The mark only moves forward: a stored 2024 time survives an incoming 2000 one.
            // COALESCE is needed because max with a NULL argument yields NULL, which would keep a
            // first mark from being stored; the empty string sorts before any time. An id that
            // matches no ticket changes nothing and is not an error.
            auto updated = txn->conn().execute(
                "UPDATE feedback_tickets SET author_reply_seen_at = max(COALESCE(author_reply_seen_at, ''), ?) "
                "WHERE id = ? AND installation_id = ?",
                s.seen_at, s.ticket_id, std::string(installation_id));
            if (!updated) return std::unexpected(err("标记反馈回复已读失败:", updated.error()));
        }
        if (auto c = txn->commit(); !c) return std::unexpected(err("提交本地反馈事务失败:", c.error()));
    }
    return count_local_unread_replies(db, installation_id);
}

// Dismissed tickets count here, unlike in load, because a later author reply can reopen one and it
// still has to be fetched.
std::expected<bool, std::string> has_local_feedback_ticket(const db::V5Database& db, std::string_view installation_id) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(err("读取本地反馈工单失败:", conn.error()));
    auto q = conn->get().query("SELECT EXISTS(SELECT 1 FROM feedback_tickets WHERE installation_id = ?)",
                               std::string(installation_id));
    if (!q) return std::unexpected(err("读取本地反馈工单失败:", q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(err("读取本地反馈工单失败:", row.error()));
    return *row && q->column_int64(0) != 0;
}

}  // namespace qm::feedback
