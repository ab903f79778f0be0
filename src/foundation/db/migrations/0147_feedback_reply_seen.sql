-- Seen watermark: the created_at text of the newest maker reply the user has
-- seen; NULL while none was seen.
ALTER TABLE feedback_tickets ADD COLUMN author_reply_seen_at TEXT;

-- Replies cached so far were shown as soon as they were fetched, so they all
-- count as seen; only replies fetched from now on count as unread.
UPDATE feedback_tickets
SET author_reply_seen_at = (
    SELECT max(m.created_at)
    FROM feedback_thread_messages AS m
    WHERE m.ticket_id = feedback_tickets.id
      AND m.sender = 'author'
);
