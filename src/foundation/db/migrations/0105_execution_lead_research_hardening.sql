-- The principal of a run's start (runs from before this step keep NULL and
-- never match a query that binds a principal), and the lease of a
-- lawyer-selected expansion.
ALTER TABLE execution_lead_research_runs ADD COLUMN principal_id TEXT REFERENCES execution_principals(id);
ALTER TABLE execution_lead_research_subjects ADD COLUMN expansion_lease_expires_at TEXT;

CREATE INDEX idx_execution_lead_runs_dispatch_scope
    ON execution_lead_research_runs (
        data_space_id, case_file_id, request_id, workspace_id, source_agent_run_id, source_session_id, principal_id);

CREATE INDEX idx_execution_lead_subject_recovery
    ON execution_lead_research_subjects (run_id, expansion_state, expansion_mode, expansion_lease_expires_at);

-- The only record that a run's report was saved into a workbench document.
CREATE TABLE execution_lead_report_receipts (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    lead_run_id TEXT NOT NULL,
    source_agent_run_id TEXT NOT NULL,
    source_session_id TEXT NOT NULL,
    writer_agent_run_id TEXT NOT NULL,
    writer_session_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    document_version INTEGER NOT NULL CHECK (document_version >= 1),
    document_revision INTEGER NOT NULL CHECK (document_revision >= 1),
    lead_run_revision INTEGER NOT NULL CHECK (lead_run_revision >= 1),
    action_request_id TEXT NOT NULL,
    save_operation_id TEXT NOT NULL,
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, lead_run_id, action_request_id),
    UNIQUE (data_space_id, document_id, document_version),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (lead_run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (source_agent_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (writer_agent_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (writer_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (document_id, data_space_id) REFERENCES workbench_documents(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_report_receipts_outcome
    ON execution_lead_report_receipts (
        data_space_id, lead_run_id, source_agent_run_id, source_session_id, principal_id, created_at DESC, id DESC);

-- A question to the lawyer whether to research one deferred candidate
-- further; not itself a permission to call a connector.
CREATE TABLE execution_lead_candidate_confirmations (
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
    user_input_request_id TEXT NOT NULL,
    user_input_request_revision INTEGER NOT NULL CHECK (user_input_request_revision >= 1),
    question_sha256 TEXT NOT NULL CHECK (length(question_sha256) = 64),
    selected_answer_sha256 TEXT NOT NULL CHECK (length(selected_answer_sha256) = 64),
    state TEXT NOT NULL CHECK (state IN ('pending', 'claimed', 'confirmed', 'declined', 'invalidated')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, user_input_request_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_agent_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (lead_run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (candidate_id, lead_run_id)
        REFERENCES execution_lead_research_subjects(id, run_id) ON DELETE CASCADE,
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (user_input_request_id, data_space_id)
        REFERENCES workbench_user_input_requests(request_id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_candidate_confirmations_answer
    ON execution_lead_candidate_confirmations (
        data_space_id, user_input_request_id, state, workspace_id, source_session_id);

-- A one-time receipt that binds the lawyer's answer to the exact follow-up
-- workbench operation, so a model's request can neither pick a candidate nor
-- replay an earlier choice.
CREATE TABLE execution_lead_candidate_receipts (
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
    UNIQUE (data_space_id, confirmation_id),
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

CREATE INDEX idx_execution_lead_candidate_receipts_consume
    ON execution_lead_candidate_receipts (
        data_space_id, answer_operation_request_id, workspace_id, source_session_id, principal_id,
        lead_run_id, candidate_id, lead_run_revision, state);

CREATE TRIGGER execution_lead_report_receipts_no_update
BEFORE UPDATE ON execution_lead_report_receipts
BEGIN
    SELECT RAISE(ABORT, 'execution lead report receipts are immutable');
END;

CREATE TRIGGER execution_lead_report_receipts_no_delete
BEFORE DELETE ON execution_lead_report_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution lead report receipts require governed purge');
END;
