-- Workspaces: bound to one case, one case series, or nothing.
CREATE TABLE workbench_workspaces (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('case', 'case_series', 'standalone')),
    case_id TEXT,
    case_series_id TEXT,
    title TEXT NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    CHECK (
        (scope_kind = 'case' AND case_id IS NOT NULL AND case_series_id IS NULL)
        OR (scope_kind = 'case_series' AND case_series_id IS NOT NULL AND case_id IS NULL)
        OR (scope_kind = 'standalone' AND case_id IS NULL AND case_series_id IS NULL)
    )
);

-- Markdown documents with their numbered, immutable versions.
CREATE TABLE workbench_documents (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    title TEXT NOT NULL,
    current_version INTEGER NOT NULL DEFAULT 0 CHECK (current_version >= 0),
    current_body TEXT NOT NULL DEFAULT '',
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id)
);

CREATE INDEX idx_workbench_documents_workspace ON workbench_documents(workspace_id);

CREATE TABLE workbench_document_versions (
    document_id TEXT NOT NULL REFERENCES workbench_documents(id),
    version INTEGER NOT NULL CHECK (version >= 1),
    body TEXT NOT NULL,
    author_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    source_run_id TEXT,
    source_session_id TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (document_id, version)
);

-- Artifacts keep their bodies in files; a version row holds only locator and digest.
CREATE TABLE workbench_artifacts (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (length(kind) > 0),
    title TEXT NOT NULL,
    current_version INTEGER NOT NULL DEFAULT 0 CHECK (current_version >= 0),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id)
);

CREATE INDEX idx_workbench_artifacts_workspace ON workbench_artifacts(workspace_id);

CREATE TABLE workbench_artifact_versions (
    artifact_id TEXT NOT NULL REFERENCES workbench_artifacts(id),
    version INTEGER NOT NULL CHECK (version >= 1),
    content_locator TEXT NOT NULL CHECK (length(content_locator) > 0),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
    source_run_id TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (artifact_id, version)
);

-- Conversations and the agent sessions attached to them in turn.
CREATE TABLE workbench_conversations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    title TEXT NOT NULL,
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id)
);

CREATE INDEX idx_workbench_conversations_workspace ON workbench_conversations(workspace_id);

CREATE TABLE workbench_conversation_sessions (
    conversation_id TEXT NOT NULL REFERENCES workbench_conversations(id),
    session_id TEXT NOT NULL,
    attach_order INTEGER NOT NULL CHECK (attach_order >= 1),
    attached_at TEXT NOT NULL,
    PRIMARY KEY (conversation_id, session_id),
    UNIQUE (conversation_id, attach_order)
);

-- Append-only trail of what happened to workspaces and their contents.
CREATE TABLE workbench_audit_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    subject_kind TEXT NOT NULL CHECK (subject_kind IN ('workspace', 'document', 'artifact', 'conversation')),
    subject_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (length(action) > 0),
    detail_json TEXT NOT NULL DEFAULT '{}',
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    occurred_at TEXT NOT NULL
);

CREATE INDEX idx_workbench_audit_events_subject ON workbench_audit_events(subject_kind, subject_id);

-- Older mirror bookkeeping of documents; only looked up and purged by document.
CREATE TABLE workbench_document_mirrors (
    document_id TEXT NOT NULL REFERENCES workbench_documents(id)
);

CREATE TABLE workbench_mirror_repair_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    document_id TEXT NOT NULL REFERENCES workbench_documents(id)
);

-- Versions and the audit trail are append-only.
CREATE TRIGGER workbench_document_versions_no_update
BEFORE UPDATE ON workbench_document_versions
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_versions is append-only');
END;

CREATE TRIGGER workbench_document_versions_no_delete
BEFORE DELETE ON workbench_document_versions
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_versions is append-only');
END;

CREATE TRIGGER workbench_artifact_versions_no_update
BEFORE UPDATE ON workbench_artifact_versions
BEGIN
    SELECT RAISE(ABORT, 'workbench_artifact_versions is append-only');
END;

CREATE TRIGGER workbench_artifact_versions_no_delete
BEFORE DELETE ON workbench_artifact_versions
BEGIN
    SELECT RAISE(ABORT, 'workbench_artifact_versions is append-only');
END;

CREATE TRIGGER workbench_audit_events_no_update
BEFORE UPDATE ON workbench_audit_events
BEGIN
    SELECT RAISE(ABORT, 'workbench_audit_events is append-only');
END;

CREATE TRIGGER workbench_audit_events_no_delete
BEFORE DELETE ON workbench_audit_events
BEGIN
    SELECT RAISE(ABORT, 'workbench_audit_events is append-only');
END;
