-- A lead candidate's confirmation goes back to pending when the answer that
-- claimed it did not go out, and its receipt is invalidated. The next answer
-- needs a receipt of its own, which the table-wide unique confirmation
-- refused. Only the receipt still open is unique per confirmation now; the
-- void ones stay as the record of what was tried. Nothing refers to this
-- table.
CREATE TABLE execution_lead_candidate_receipts_0233 (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    source_session_id TEXT NOT NULL,
    source_agent_run_id TEXT NOT NULL,
    lead_run_id TEXT NOT NULL,
    candidate_id TEXT NOT NULL,
    lead_run_revision INTEGER NOT NULL CHECK (lead_run_revision >= 1),
    principal_id TEXT NOT NULL,
    confirmation_id TEXT NOT NULL REFERENCES execution_lead_candidate_confirmations(id) ON DELETE CASCADE,
    answer_operation_request_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'consumed', 'invalidated')),
    created_at TEXT NOT NULL,
    consumed_at TEXT,
    invalidated_at TEXT,
    UNIQUE (data_space_id, answer_operation_request_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_agent_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (lead_run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (candidate_id, lead_run_id)
        REFERENCES execution_lead_research_subjects(id, run_id) ON DELETE CASCADE,
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id) ON DELETE CASCADE
);

INSERT INTO execution_lead_candidate_receipts_0233 (
    id, data_space_id, case_file_id, workspace_id, source_session_id, source_agent_run_id, lead_run_id,
    candidate_id, lead_run_revision, principal_id, confirmation_id, answer_operation_request_id, state,
    created_at, consumed_at, invalidated_at)
SELECT
    id, data_space_id, case_file_id, workspace_id, source_session_id, source_agent_run_id, lead_run_id,
    candidate_id, lead_run_revision, principal_id, confirmation_id, answer_operation_request_id, state,
    created_at, consumed_at, invalidated_at
FROM execution_lead_candidate_receipts;

DROP TABLE execution_lead_candidate_receipts;

ALTER TABLE execution_lead_candidate_receipts_0233 RENAME TO execution_lead_candidate_receipts;

CREATE INDEX idx_execution_lead_candidate_receipts_consume
    ON execution_lead_candidate_receipts (
        data_space_id, answer_operation_request_id, workspace_id, source_session_id, principal_id,
        lead_run_id, candidate_id, lead_run_revision, state);

CREATE UNIQUE INDEX idx_execution_lead_candidate_receipts_open
    ON execution_lead_candidate_receipts (data_space_id, confirmation_id)
    WHERE state <> 'invalidated';
