-- One assistant turn per run: the durable assistant message that answered it,
-- the model and the usage of the turn, and the citations its answer made.
CREATE TABLE agent_assistant_turns (
    run_id TEXT PRIMARY KEY REFERENCES agent_runs(id),
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL CHECK (run_epoch >= 1),
    assistant_message_event_id TEXT NOT NULL CHECK (length(trim(assistant_message_event_id)) > 0),
    model_id TEXT CHECK (model_id IS NULL OR length(trim(model_id)) > 0),
    input_tokens INTEGER CHECK (input_tokens IS NULL OR input_tokens >= 0),
    output_tokens INTEGER CHECK (output_tokens IS NULL OR output_tokens >= 0),
    elapsed_ms INTEGER CHECK (elapsed_ms IS NULL OR elapsed_ms >= 0),
    created_at TEXT NOT NULL,
    UNIQUE (session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch) REFERENCES agent_run_epochs(session_id, run_epoch),
    FOREIGN KEY (session_id, run_epoch, assistant_message_event_id)
        REFERENCES agent_session_messages(session_id, run_epoch, event_id)
);

CREATE TABLE agent_assistant_turn_citations (
    run_id TEXT NOT NULL REFERENCES agent_assistant_turns(run_id),
    ordinal INTEGER NOT NULL CHECK (ordinal >= 1),
    citation_kind TEXT NOT NULL CHECK (citation_kind IN ('law', 'document')),
    source_item_id TEXT,
    source_title TEXT NOT NULL CHECK (length(trim(source_title)) > 0 AND length(source_title) <= 500),
    quote TEXT NOT NULL CHECK (length(trim(quote)) > 0 AND length(quote) <= 4000),
    created_at TEXT NOT NULL,
    PRIMARY KEY (run_id, ordinal),
    CHECK (
        (citation_kind = 'law' AND source_item_id IS NULL)
        OR (citation_kind = 'document' AND length(trim(source_item_id)) > 0)
    )
);

-- Runs answered before this table existed: the turn of each run is its final
-- assistant message (the newest of its latest epoch that has one). Usage and
-- model were not recorded then and stay unknown.
INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, created_at)
SELECT e.run_id, e.session_id, e.run_epoch, m.event_id, m.created_at
FROM agent_run_epochs e
JOIN agent_session_messages m
  ON m.session_id = e.session_id
 AND m.run_epoch = e.run_epoch
 AND m.role = 'assistant'
 AND m.revision = (
        SELECT MAX(m2.revision) FROM agent_session_messages m2
        WHERE m2.session_id = e.session_id
          AND m2.run_epoch = e.run_epoch
          AND m2.role = 'assistant')
WHERE length(trim(m.event_id)) > 0
  AND e.run_epoch = (
        SELECT MAX(e2.run_epoch) FROM agent_run_epochs e2
        WHERE e2.run_id = e.run_id
          AND EXISTS (
                SELECT 1 FROM agent_session_messages m3
                WHERE m3.session_id = e2.session_id
                  AND m3.run_epoch = e2.run_epoch
                  AND m3.role = 'assistant'));

-- A turn points at an assistant message of its own run epoch.
CREATE TRIGGER agent_assistant_turns_binding_guard
BEFORE INSERT ON agent_assistant_turns
WHEN NOT EXISTS (
    SELECT 1
    FROM agent_run_epochs e
    JOIN agent_session_messages m
      ON m.session_id = e.session_id
     AND m.run_epoch = e.run_epoch
     AND m.event_id = NEW.assistant_message_event_id
     AND m.role = 'assistant'
    WHERE e.run_id = NEW.run_id
      AND e.session_id = NEW.session_id
      AND e.run_epoch = NEW.run_epoch
)
BEGIN
    SELECT RAISE(ABORT, 'assistant turn does not match durable assistant message');
END;

CREATE TRIGGER agent_assistant_turns_no_update
BEFORE UPDATE ON agent_assistant_turns
BEGIN
    SELECT RAISE(ABORT, 'assistant turns are append-only');
END;

CREATE TRIGGER agent_assistant_turns_no_delete
BEFORE DELETE ON agent_assistant_turns
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
)
BEGIN
    SELECT RAISE(ABORT, 'assistant turns are append-only outside governed purge');
END;

CREATE TRIGGER agent_assistant_turn_citations_no_update
BEFORE UPDATE ON agent_assistant_turn_citations
BEGIN
    SELECT RAISE(ABORT, 'assistant turn citations are append-only');
END;

CREATE TRIGGER agent_assistant_turn_citations_no_delete
BEFORE DELETE ON agent_assistant_turn_citations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_workbench_scope s
    WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
)
BEGIN
    SELECT RAISE(ABORT, 'assistant turn citations are append-only outside governed purge');
END;
