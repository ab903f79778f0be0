-- Governed remote tasks: references to conversations, documents, runs, tasks
-- and questions; the lawyer's write grant; typed task commands bound once to
-- one run epoch; task cards tied to their task; and inbound events linked to
-- the task and card they produced.

-- Opaque references: rebuilt again for the wider kind list, every row kept.
CREATE TABLE remote_opaque_references_next (
    opaque_ref TEXT PRIMARY KEY CHECK (length(opaque_ref) >= 32),
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    scope_snapshot_id TEXT NOT NULL REFERENCES remote_scope_snapshots(snapshot_id),
    entity_kind TEXT NOT NULL CHECK (entity_kind IN (
        'case', 'workspace', 'material', 'citation', 'todo', 'conversation', 'document',
        'document_version', 'run', 'user_input_request', 'artifact', 'task')),
    entity_id TEXT NOT NULL,
    locator_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(locator_json)),
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

INSERT INTO remote_opaque_references_next (
    opaque_ref, binding_id, binding_revision, scope_snapshot_id, entity_kind, entity_id,
    locator_json, expires_at, created_at)
SELECT opaque_ref, binding_id, binding_revision, scope_snapshot_id, entity_kind, entity_id,
       locator_json, expires_at, created_at
FROM remote_opaque_references;

DROP TABLE remote_opaque_references;

ALTER TABLE remote_opaque_references_next RENAME TO remote_opaque_references;

CREATE INDEX idx_remote_refs_binding
    ON remote_opaque_references (binding_id, expires_at);

-- The lawyer's desktop confirmation that the mobile channel may act under the
-- governed capabilities within one frozen selection. Only enabled and
-- updated_at ever change; a disabled grant stays as a record.
CREATE TABLE remote_governed_write_grants (
    scope_snapshot_id TEXT PRIMARY KEY REFERENCES remote_scope_snapshots(snapshot_id),
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    skill_set_snapshot_id TEXT NOT NULL REFERENCES skill_set_snapshots(id),
    skill_provenance_sha256 TEXT NOT NULL
        CHECK (length(skill_provenance_sha256) = 64 AND skill_provenance_sha256 NOT GLOB '*[^0-9a-f]*'),
    allowed_skills_json TEXT NOT NULL CHECK (json_valid(allowed_skills_json)),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    confirmed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (binding_id, scope_snapshot_id)
);

-- A binding has at most one enabled grant across all its revisions.
CREATE UNIQUE INDEX idx_remote_governed_one_active_grant
    ON remote_governed_write_grants (binding_id)
    WHERE enabled = 1;

CREATE TRIGGER remote_governed_write_grant_immutable_authority
BEFORE UPDATE OF scope_snapshot_id, binding_id, binding_revision, skill_set_snapshot_id,
                 skill_provenance_sha256, allowed_skills_json, confirmed_at, expires_at
ON remote_governed_write_grants
BEGIN
    SELECT RAISE(ABORT, 'remote governed grant authority is immutable');
END;

-- Remote tasks: the typed command, claims, the run the task drives, its
-- result, the answered question's deadline and the read receipt of the run.
ALTER TABLE remote_task_queue ADD COLUMN command_payload_json TEXT
    CHECK (command_payload_json IS NULL OR json_valid(command_payload_json));
ALTER TABLE remote_task_queue ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0);
ALTER TABLE remote_task_queue ADD COLUMN started_at TEXT;
ALTER TABLE remote_task_queue ADD COLUMN workbench_session_id TEXT;
ALTER TABLE remote_task_queue ADD COLUMN workbench_run_id TEXT;
ALTER TABLE remote_task_queue ADD COLUMN workbench_run_epoch INTEGER
    CHECK (workbench_run_epoch IS NULL OR workbench_run_epoch >= 1);
ALTER TABLE remote_task_queue ADD COLUMN result_json TEXT
    CHECK (result_json IS NULL OR json_valid(result_json));
ALTER TABLE remote_task_queue ADD COLUMN deadline_at TEXT;
ALTER TABLE remote_task_queue ADD COLUMN accepted_read_receipt_sha256 TEXT
    CHECK (accepted_read_receipt_sha256 IS NULL
        OR (length(accepted_read_receipt_sha256) = 64 AND accepted_read_receipt_sha256 NOT GLOB '*[^0-9a-f]*'));

-- The control kinds may run beside the one long-running task of a
-- conversation.
DROP INDEX idx_remote_task_one_running_per_conversation;

CREATE UNIQUE INDEX idx_remote_task_one_running_per_conversation
    ON remote_task_queue (transport_conversation_mapping_id)
    WHERE state = 'running'
      AND task_kind NOT IN ('query_run_progress', 'pause_run', 'resume_run', 'steer_run', 'cancel_run',
                            'approve_restricted_action');

CREATE INDEX idx_remote_task_exact_run
    ON remote_task_queue (binding_id, binding_revision, transport_conversation_mapping_id,
                          workbench_session_id, workbench_run_id, workbench_run_epoch)
    WHERE workbench_session_id IS NOT NULL AND workbench_run_id IS NOT NULL AND workbench_run_epoch IS NOT NULL;

-- A local run has at most one originating remote task.
CREATE UNIQUE INDEX idx_remote_task_one_origin_per_run
    ON remote_task_queue (binding_id, binding_revision, transport_conversation_mapping_id,
                          workbench_session_id, workbench_run_id, workbench_run_epoch)
    WHERE workbench_session_id IS NOT NULL AND workbench_run_id IS NOT NULL AND workbench_run_epoch IS NOT NULL
      AND task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill', 'answer_ask_user');

CREATE TRIGGER remote_task_queue_accepted_receipt_write_once
BEFORE UPDATE OF accepted_read_receipt_sha256 ON remote_task_queue
WHEN NOT (OLD.accepted_read_receipt_sha256 IS NULL
       OR NEW.accepted_read_receipt_sha256 IS OLD.accepted_read_receipt_sha256)
BEGIN
    SELECT RAISE(ABORT, 'remote task accepted receipt is write-once');
END;

CREATE TRIGGER remote_task_queue_command_payload_required
BEFORE INSERT ON remote_task_queue
WHEN NEW.command_payload_json IS NULL OR NOT json_valid(NEW.command_payload_json)
BEGIN
    SELECT RAISE(ABORT, 'remote task requires a valid typed command payload');
END;

-- A task is bound to at most one run, once, and only to a run epoch that
-- exists.
CREATE TRIGGER remote_task_queue_run_binding_insert_guard
BEFORE INSERT ON remote_task_queue
WHEN NOT (
    (NEW.workbench_session_id IS NULL AND NEW.workbench_run_id IS NULL AND NEW.workbench_run_epoch IS NULL)
    OR (NEW.workbench_session_id IS NOT NULL AND NEW.workbench_run_id IS NOT NULL
        AND NEW.workbench_run_epoch IS NOT NULL
        AND length(trim(NEW.workbench_session_id)) > 0
        AND length(trim(NEW.workbench_run_id)) > 0
        AND EXISTS (
            SELECT 1 FROM agent_run_epochs e
            WHERE e.session_id = NEW.workbench_session_id
              AND e.run_id = NEW.workbench_run_id
              AND e.run_epoch = NEW.workbench_run_epoch))
)
BEGIN
    SELECT RAISE(ABORT, 'remote task run/session/epoch binding is invalid');
END;

CREATE TRIGGER remote_task_queue_run_binding_update_guard
BEFORE UPDATE OF workbench_session_id, workbench_run_id, workbench_run_epoch ON remote_task_queue
WHEN NOT (
    (OLD.workbench_session_id IS NOT NULL AND OLD.workbench_run_id IS NOT NULL
        AND OLD.workbench_run_epoch IS NOT NULL
        AND NEW.workbench_session_id IS OLD.workbench_session_id
        AND NEW.workbench_run_id IS OLD.workbench_run_id
        AND NEW.workbench_run_epoch IS OLD.workbench_run_epoch)
    OR (OLD.workbench_session_id IS NULL AND OLD.workbench_run_id IS NULL AND OLD.workbench_run_epoch IS NULL
        AND NEW.workbench_session_id IS NULL AND NEW.workbench_run_id IS NULL AND NEW.workbench_run_epoch IS NULL)
    OR (OLD.workbench_session_id IS NULL AND OLD.workbench_run_id IS NULL AND OLD.workbench_run_epoch IS NULL
        AND NEW.workbench_session_id IS NOT NULL AND NEW.workbench_run_id IS NOT NULL
        AND NEW.workbench_run_epoch IS NOT NULL
        AND length(trim(NEW.workbench_session_id)) > 0
        AND length(trim(NEW.workbench_run_id)) > 0
        AND EXISTS (
            SELECT 1 FROM agent_run_epochs e
            WHERE e.session_id = NEW.workbench_session_id
              AND e.run_id = NEW.workbench_run_id
              AND e.run_epoch = NEW.workbench_run_epoch))
)
BEGIN
    SELECT RAISE(ABORT, 'remote task run/session/epoch binding is invalid');
END;

-- Ask-user requests carry a deadline of at most 30 minutes. Open requests
-- from before this step get created_at plus 30 minutes; closed ones none.
ALTER TABLE workbench_user_input_requests ADD COLUMN deadline_at TEXT;

UPDATE workbench_user_input_requests
   SET deadline_at = strftime('%Y-%m-%dT%H:%M:%fZ', created_at, '+30 minutes')
 WHERE state IN ('pending', 'claimed')
   AND deadline_at IS NULL;

CREATE INDEX idx_workbench_user_input_deadline
    ON workbench_user_input_requests (state, deadline_at, updated_at, request_id);

CREATE TRIGGER workbench_user_input_deadline_insert_guard
BEFORE INSERT ON workbench_user_input_requests
WHEN NEW.state IN ('pending', 'claimed')
  AND NOT (
    NEW.deadline_at IS NOT NULL
    AND NEW.created_at IS NOT NULL
    AND instr(NEW.created_at, 'T') > 0
    AND instr(NEW.deadline_at, 'T') > 0
    AND (substr(NEW.created_at, -1, 1) = 'Z'
        OR (substr(NEW.created_at, -6, 1) IN ('+', '-') AND substr(NEW.created_at, -3, 1) = ':'))
    AND (substr(NEW.deadline_at, -1, 1) = 'Z'
        OR (substr(NEW.deadline_at, -6, 1) IN ('+', '-') AND substr(NEW.deadline_at, -3, 1) = ':'))
    AND julianday(NEW.created_at) IS NOT NULL
    AND julianday(NEW.deadline_at) IS NOT NULL
    AND julianday(NEW.deadline_at) > julianday(NEW.created_at)
    AND julianday(NEW.deadline_at) <= julianday(NEW.created_at, '+30 minutes')
  )
BEGIN
    SELECT RAISE(ABORT, 'open user input request requires a finite RFC3339 deadline');
END;

CREATE TRIGGER workbench_user_input_deadline_write_once
BEFORE UPDATE OF deadline_at ON workbench_user_input_requests
WHEN NEW.deadline_at IS NOT OLD.deadline_at
BEGIN
    SELECT RAISE(ABORT, 'user input request deadline is write-once');
END;

CREATE TRIGGER workbench_user_input_deadline_claim_guard
BEFORE UPDATE OF state ON workbench_user_input_requests
WHEN OLD.state = 'pending' AND NEW.state = 'claimed'
  AND NOT (
    OLD.deadline_at IS NOT NULL
    AND julianday(OLD.deadline_at) IS NOT NULL
    AND julianday(OLD.deadline_at) > julianday('now')
  )
BEGIN
    SELECT RAISE(ABORT, 'expired user input request cannot be claimed');
END;

-- Task cards: an initial card belongs to its task, a card update to the
-- task's initial card, both under the task's own binding and revision.
ALTER TABLE feishu_delivery_outbox ADD COLUMN remote_task_id TEXT REFERENCES remote_task_queue(id);
ALTER TABLE feishu_delivery_outbox ADD COLUMN parent_delivery_id TEXT REFERENCES feishu_delivery_outbox(id);

CREATE INDEX idx_feishu_delivery_remote_task
    ON feishu_delivery_outbox (remote_task_id, delivery_kind, state);

CREATE INDEX idx_feishu_delivery_parent
    ON feishu_delivery_outbox (parent_delivery_id, state);

CREATE UNIQUE INDEX idx_feishu_delivery_one_initial_per_task
    ON feishu_delivery_outbox (remote_task_id)
    WHERE delivery_kind = 'task_card_initial' AND remote_task_id IS NOT NULL;

CREATE UNIQUE INDEX idx_feishu_delivery_sent_initial_receipt
    ON feishu_delivery_outbox (binding_id, binding_revision, transport_receipt)
    WHERE delivery_kind = 'task_card_initial' AND remote_task_id IS NOT NULL AND state = 'sent';

CREATE TRIGGER feishu_delivery_remote_relation_insert_guard
BEFORE INSERT ON feishu_delivery_outbox
WHEN (NEW.remote_task_id IS NOT NULL OR NEW.parent_delivery_id IS NOT NULL)
  AND NOT (
    NEW.remote_task_id IS NOT NULL
    AND EXISTS (
        SELECT 1 FROM remote_task_queue t
        WHERE t.id = NEW.remote_task_id
          AND t.binding_id = NEW.binding_id
          AND t.binding_revision = NEW.binding_revision)
    AND json_valid(CAST(NEW.payload AS TEXT))
    AND (
        (NEW.delivery_kind = 'task_card_initial'
            AND NEW.parent_delivery_id IS NULL
            AND json_extract(CAST(NEW.payload AS TEXT), '$.operation') IS 'send_card'
            AND json_extract(CAST(NEW.payload AS TEXT), '$.parent_delivery_id') IS NULL)
        OR (NEW.delivery_kind <> 'task_card_initial'
            AND NEW.parent_delivery_id IS NOT NULL
            AND json_extract(CAST(NEW.payload AS TEXT), '$.operation') IS 'update_card'
            AND json_extract(CAST(NEW.payload AS TEXT), '$.parent_delivery_id') IS NEW.parent_delivery_id
            AND EXISTS (
                SELECT 1 FROM feishu_delivery_outbox p
                WHERE p.id = NEW.parent_delivery_id
                  AND p.delivery_kind = 'task_card_initial'
                  AND p.remote_task_id = NEW.remote_task_id
                  AND p.binding_id = NEW.binding_id
                  AND p.binding_revision = NEW.binding_revision))
    )
  )
BEGIN
    SELECT RAISE(ABORT, 'remote delivery relation is invalid');
END;

CREATE TRIGGER feishu_delivery_remote_relation_write_once
BEFORE UPDATE OF remote_task_id, parent_delivery_id ON feishu_delivery_outbox
WHEN NEW.remote_task_id IS NOT OLD.remote_task_id
  OR NEW.parent_delivery_id IS NOT OLD.parent_delivery_id
BEGIN
    SELECT RAISE(ABORT, 'remote delivery relation is write-once');
END;

-- Inbound events of governed commands: the digests of the command and of the
-- inbound content, and the task and initial card the event produced. Rows of
-- to-do events leave these columns NULL.
ALTER TABLE remote_event_ledger ADD COLUMN command_digest TEXT
    CHECK (command_digest IS NULL OR (length(command_digest) = 64 AND command_digest NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE remote_event_ledger ADD COLUMN ingress_digest TEXT
    CHECK (ingress_digest IS NULL OR (length(ingress_digest) = 64 AND ingress_digest NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE remote_event_ledger ADD COLUMN remote_task_id TEXT;
ALTER TABLE remote_event_ledger ADD COLUMN initial_delivery_id TEXT;

CREATE UNIQUE INDEX idx_remote_event_ledger_remote_task
    ON remote_event_ledger (remote_task_id)
    WHERE remote_task_id IS NOT NULL;

CREATE UNIQUE INDEX idx_remote_event_ledger_initial_delivery
    ON remote_event_ledger (initial_delivery_id)
    WHERE initial_delivery_id IS NOT NULL;

-- The recorded outcome and both digests are written once.
CREATE TRIGGER remote_event_ledger_write_once
BEFORE UPDATE OF result_json, command_digest, ingress_digest ON remote_event_ledger
WHEN (OLD.result_json IS NOT NULL AND NEW.result_json IS NOT OLD.result_json)
  OR (OLD.command_digest IS NOT NULL AND NEW.command_digest IS NOT OLD.command_digest)
  OR (OLD.ingress_digest IS NOT NULL AND NEW.ingress_digest IS NOT OLD.ingress_digest)
BEGIN
    SELECT RAISE(ABORT, 'remote event ledger outcome is write-once');
END;

-- The task and its initial card are set together, once: the task of this
-- binding, revision and event whose payload hash is the command digest, and
-- that task's initial card of the same binding and revision.
CREATE TRIGGER remote_event_ledger_children_guard
BEFORE UPDATE OF remote_task_id, initial_delivery_id ON remote_event_ledger
WHEN NOT (
    (NEW.remote_task_id IS OLD.remote_task_id AND NEW.initial_delivery_id IS OLD.initial_delivery_id)
    OR (OLD.remote_task_id IS NULL AND OLD.initial_delivery_id IS NULL
        AND NEW.remote_task_id IS NOT NULL AND NEW.initial_delivery_id IS NOT NULL
        AND EXISTS (
            SELECT 1 FROM remote_task_queue t
            WHERE t.id = NEW.remote_task_id
              AND t.binding_id = NEW.binding_id
              AND t.binding_revision = NEW.binding_revision
              AND t.event_id = NEW.event_id
              AND t.payload_hash = NEW.command_digest)
        AND EXISTS (
            SELECT 1 FROM feishu_delivery_outbox d
            WHERE d.id = NEW.initial_delivery_id
              AND d.delivery_kind = 'task_card_initial'
              AND d.remote_task_id = NEW.remote_task_id
              AND d.binding_id = NEW.binding_id
              AND d.binding_revision = NEW.binding_revision
              AND d.parent_delivery_id IS NULL))
)
BEGIN
    SELECT RAISE(ABORT, 'remote event task binding is invalid');
END;

-- A governed event is processed only with its task and card, or, for a card
-- action, with a recorded callback task of the same binding and revision and
-- the sent initial card it was pressed on, whose task shares the callback
-- task's scope snapshot and conversation.
CREATE TRIGGER remote_event_ledger_processed_guard
BEFORE UPDATE OF state ON remote_event_ledger
WHEN NEW.state = 'processed'
  AND NEW.command_digest IS NOT NULL
  AND NOT (
    (NEW.remote_task_id IS NOT NULL AND NEW.initial_delivery_id IS NOT NULL)
    OR (NEW.result_json IS NOT NULL
        AND json_valid(NEW.result_json)
        AND EXISTS (
            SELECT 1
            FROM remote_task_queue c
            JOIN feishu_delivery_outbox p
              ON p.id = json_extract(NEW.result_json, '$.parent_delivery_id')
            JOIN remote_task_queue o
              ON o.id = p.remote_task_id
            WHERE c.id = json_extract(NEW.result_json, '$.callback_task_id')
              AND c.binding_id = NEW.binding_id
              AND c.binding_revision = NEW.binding_revision
              AND p.delivery_kind = 'task_card_initial'
              AND p.binding_id = NEW.binding_id
              AND p.binding_revision = NEW.binding_revision
              AND p.parent_delivery_id IS NULL
              AND p.state = 'sent'
              AND o.scope_snapshot_id = c.scope_snapshot_id
              AND o.transport_conversation_mapping_id = c.transport_conversation_mapping_id))
  )
BEGIN
    SELECT RAISE(ABORT, 'remote governed event cannot be processed without its task and card');
END;
