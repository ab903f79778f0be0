-- The document selection quoted by a sent message, shown again with the
-- message in the conversation: one row per run, written once after the
-- dispatch was accepted. It goes with its session in a governed purge.
CREATE TABLE workbench_user_message_quotes (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    document_id TEXT NOT NULL CHECK (length(document_id) BETWEEN 1 AND 64),
    document_title TEXT NOT NULL CHECK (length(trim(document_title)) > 0 AND length(document_title) <= 1024),
    quote_text TEXT NOT NULL CHECK (length(trim(quote_text)) > 0 AND length(quote_text) <= 4000 AND length(CAST(quote_text AS BLOB)) <= 16384),
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, run_id)
);
