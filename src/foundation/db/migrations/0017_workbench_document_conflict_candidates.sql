-- Durable facts of document saves: the success ledger by request id, the
-- proposed bodies of stale saves (kept before the answer goes out, so no text
-- is lost), and the requests that were answered with such a conflict.

-- Parent keys for the composite foreign keys below.
CREATE UNIQUE INDEX idx_execution_principals_id_data_space
    ON execution_principals (id, data_space_id);
CREATE UNIQUE INDEX idx_workbench_documents_id_workspace_data_space
    ON workbench_documents (id, workspace_id, data_space_id);

-- A proposed body that was not applied because the document had moved on.
CREATE TABLE workbench_document_conflict_candidates (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    request_id TEXT NOT NULL CHECK (length(request_id) BETWEEN 1 AND 160),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    base_revision INTEGER NOT NULL CHECK (base_revision >= 1),
    actual_revision INTEGER NOT NULL CHECK (actual_revision >= 1),
    proposed_body TEXT NOT NULL,
    created_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status = 'pending'),
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (document_id, workspace_id, data_space_id) REFERENCES workbench_documents(id, workspace_id, data_space_id),
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    UNIQUE (data_space_id, workspace_id, document_id, request_id),
    UNIQUE (data_space_id, workspace_id, document_id, base_revision, payload_sha256)
);

CREATE INDEX idx_workbench_document_conflict_candidates_pending
    ON workbench_document_conflict_candidates (data_space_id, workspace_id, document_id, created_at, id)
    WHERE status = 'pending';

-- Target of the stale-save alias key: same document, principal, base and body.
CREATE UNIQUE INDEX idx_workbench_document_conflict_candidates_outcome_binding
    ON workbench_document_conflict_candidates (id, workspace_id, document_id, data_space_id, principal_id, base_revision, payload_sha256);

-- One row per request id whose save succeeded.
CREATE TABLE workbench_document_save_operations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    request_id TEXT NOT NULL CHECK (length(request_id) BETWEEN 1 AND 160),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    base_workspace_revision INTEGER NOT NULL CHECK (base_workspace_revision >= 1),
    base_document_revision INTEGER NOT NULL CHECK (base_document_revision >= 1),
    saved_version INTEGER NOT NULL CHECK (saved_version >= 1),
    saved_revision INTEGER NOT NULL CHECK (saved_revision = base_document_revision + 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (document_id, workspace_id, data_space_id) REFERENCES workbench_documents(id, workspace_id, data_space_id),
    FOREIGN KEY (document_id, saved_version) REFERENCES workbench_document_versions(document_id, version),
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    UNIQUE (data_space_id, workspace_id, document_id, request_id)
);

CREATE INDEX idx_workbench_document_save_operations_lookup
    ON workbench_document_save_operations (data_space_id, workspace_id, document_id, request_id);

-- One row per request id that was answered with a stale conflict, bound to
-- its candidate by the full fingerprint.
CREATE TABLE workbench_document_stale_save_operations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    request_id TEXT NOT NULL CHECK (length(request_id) BETWEEN 1 AND 160),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    base_workspace_revision INTEGER NOT NULL CHECK (base_workspace_revision >= 1),
    base_document_revision INTEGER NOT NULL CHECK (base_document_revision >= 1),
    conflict_candidate_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (document_id, workspace_id, data_space_id) REFERENCES workbench_documents(id, workspace_id, data_space_id),
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id),
    FOREIGN KEY (conflict_candidate_id, workspace_id, document_id, data_space_id, principal_id, base_document_revision, payload_sha256)
        REFERENCES workbench_document_conflict_candidates(id, workspace_id, document_id, data_space_id, principal_id, base_revision, payload_sha256),
    UNIQUE (data_space_id, workspace_id, document_id, request_id)
);

CREATE TRIGGER workbench_document_conflict_candidates_no_update
BEFORE UPDATE ON workbench_document_conflict_candidates
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_conflict_candidates is append-only');
END;

CREATE TRIGGER workbench_document_save_operations_no_update
BEFORE UPDATE ON workbench_document_save_operations
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_save_operations is append-only');
END;

CREATE TRIGGER workbench_document_stale_save_operations_no_update
BEFORE UPDATE ON workbench_document_stale_save_operations
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_stale_save_operations is append-only');
END;

-- Nothing may delete these rows yet; the purge of a workspace opens these
-- guards later.
CREATE TRIGGER workbench_document_conflict_candidates_no_delete
BEFORE DELETE ON workbench_document_conflict_candidates
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_conflict_candidates is append-only');
END;

CREATE TRIGGER workbench_document_save_operations_no_delete
BEFORE DELETE ON workbench_document_save_operations
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_save_operations is append-only');
END;

CREATE TRIGGER workbench_document_stale_save_operations_no_delete
BEFORE DELETE ON workbench_document_stale_save_operations
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_stale_save_operations is append-only');
END;

-- Within one document a request id stands for exactly one durable result:
-- a saved request is never also pending, and the reverse.
CREATE TRIGGER workbench_document_conflict_candidates_request_not_saved
BEFORE INSERT ON workbench_document_conflict_candidates
WHEN EXISTS (
    SELECT 1 FROM workbench_document_save_operations s
    WHERE s.data_space_id = NEW.data_space_id
      AND s.workspace_id = NEW.workspace_id
      AND s.document_id = NEW.document_id
      AND s.request_id = NEW.request_id
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document request already saved');
END;

CREATE TRIGGER workbench_document_stale_save_operations_request_not_saved
BEFORE INSERT ON workbench_document_stale_save_operations
WHEN EXISTS (
    SELECT 1 FROM workbench_document_save_operations s
    WHERE s.data_space_id = NEW.data_space_id
      AND s.workspace_id = NEW.workspace_id
      AND s.document_id = NEW.document_id
      AND s.request_id = NEW.request_id
)
BEGIN
    SELECT RAISE(ABORT, 'workbench document request already saved');
END;

CREATE TRIGGER workbench_document_save_operations_request_not_pending
BEFORE INSERT ON workbench_document_save_operations
WHEN EXISTS (
        SELECT 1 FROM workbench_document_conflict_candidates c
        WHERE c.data_space_id = NEW.data_space_id
          AND c.workspace_id = NEW.workspace_id
          AND c.document_id = NEW.document_id
          AND c.request_id = NEW.request_id)
  OR EXISTS (
        SELECT 1 FROM workbench_document_stale_save_operations a
        WHERE a.data_space_id = NEW.data_space_id
          AND a.workspace_id = NEW.workspace_id
          AND a.document_id = NEW.document_id
          AND a.request_id = NEW.request_id)
BEGIN
    SELECT RAISE(ABORT, 'workbench document request already pending');
END;
