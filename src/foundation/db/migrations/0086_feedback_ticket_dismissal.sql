-- Closing a ticket hides it locally only; the hosted service keeps it.
ALTER TABLE feedback_tickets ADD COLUMN dismissed_at TEXT;

CREATE INDEX idx_feedback_tickets_installation_active
    ON feedback_tickets(installation_id, updated_at DESC, id DESC)
    WHERE dismissed_at IS NULL;
