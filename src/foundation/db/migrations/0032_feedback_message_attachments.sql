-- Attachment records of a feedback message, as a JSON array; older messages have none.
ALTER TABLE feedback_thread_messages
    ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]'
    CHECK (json_valid(attachments) AND json_type(attachments) = 'array');
