-- Local workflow state. Feishu remains the authority for shared business records.

-- The collaboration configuration of the installation (names of the
-- management and submissions tables), as JSON text.
CREATE TABLE bankruptcy_collaboration_config (
    installation_id TEXT PRIMARY KEY NOT NULL,
    config_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Which agent session works which bankruptcy task; deleting the session
-- deletes its binding.
CREATE TABLE bankruptcy_task_sessions (
    session_id TEXT PRIMARY KEY NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    project_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    task_revision TEXT NOT NULL,
    case_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (installation_id, account_fingerprint, base_url, project_id, task_id, case_id)
);

-- The journal of submissions to the shared submissions table: the row is
-- written before anything is sent, so a lost answer is read back and
-- reconciled under its operation id, never sent again blindly. The code
-- alone limits the states; rows are never deleted.
CREATE TABLE bankruptcy_submission_operations (
    operation_id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    native_session_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    submissions_table_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    task_revision TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL,
    remote_record_id TEXT,
    receipt_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    confirmed_at TEXT
);

CREATE INDEX bankruptcy_operations_session
    ON bankruptcy_submission_operations(installation_id, native_session_id, updated_at);

-- Reminder drafts of a joined Base; several drafts may exist for one source.
CREATE TABLE bankruptcy_reminder_drafts (
    rule_id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    source_key TEXT NOT NULL,
    rule_json TEXT NOT NULL,
    revision TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX bankruptcy_reminder_source
    ON bankruptcy_reminder_drafts(installation_id, account_fingerprint, base_url, source_key);

-- A lost create response must not cause another coordination item on restart.
CREATE TABLE bankruptcy_management_operations (
    operation_id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    management_table_id TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    state TEXT NOT NULL,
    remote_record_id TEXT,
    updated_at TEXT NOT NULL,
    UNIQUE (installation_id, account_fingerprint, base_url, management_table_id, payload_digest)
);
