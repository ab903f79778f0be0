-- Local copy of this installation's feedback tickets and their conversations
-- with the maker.
CREATE TABLE feedback_tickets (
    id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    description_preview TEXT NOT NULL CHECK (length(description_preview) <= 180),
    status TEXT NOT NULL CHECK (length(status) BETWEEN 1 AND 64),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_error TEXT CHECK (last_error IS NULL OR length(last_error) <= 2048)
);

CREATE INDEX idx_feedback_tickets_installation_updated
    ON feedback_tickets (installation_id, updated_at DESC, id DESC);

CREATE TABLE feedback_thread_messages (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES feedback_tickets(id) ON DELETE CASCADE,
    sender TEXT NOT NULL CHECK (sender IN ('user', 'author')),
    body TEXT NOT NULL CHECK (length(body) BETWEEN 1 AND 20000),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_feedback_thread_messages_ticket_created
    ON feedback_thread_messages (ticket_id, created_at ASC, id ASC);
