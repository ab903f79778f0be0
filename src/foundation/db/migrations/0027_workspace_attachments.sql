-- Files on the user's disk attached to a workbench workspace. The source file
-- is never copied or written: the row records where it is, which file it is
-- and the state of its derived text. Removal is logical.
CREATE TABLE workspace_attachments (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    filename TEXT NOT NULL CHECK (length(trim(filename)) > 0),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0),
    source_path TEXT NOT NULL CHECK (length(trim(source_path)) > 0),
    canonical_path TEXT NOT NULL CHECK (length(trim(canonical_path)) > 0),
    file_identity TEXT NOT NULL CHECK (length(trim(file_identity)) > 0),
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
    modified_at TEXT,
    access_state TEXT NOT NULL CHECK (access_state IN ('accessible', 'missing', 'permission_denied', 'failed')),
    extraction_status TEXT NOT NULL CHECK (extraction_status IN ('ready', 'needs_ocr', 'unsupported', 'failed')),
    derived_text_ref TEXT,
    derived_text_sha256 TEXT,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    removed_at TEXT,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    -- a row keeps a derived text exactly while it is ready
    CHECK ((extraction_status = 'ready' AND derived_text_ref IS NOT NULL AND length(derived_text_sha256) = 64)
        OR (extraction_status <> 'ready' AND derived_text_ref IS NULL AND derived_text_sha256 IS NULL))
);

CREATE INDEX idx_workspace_attachments_active
    ON workspace_attachments (data_space_id, workspace_id, created_at, id)
    WHERE removed_at IS NULL;

-- One active attachment per source file and workspace.
CREATE UNIQUE INDEX idx_workspace_attachments_active_path
    ON workspace_attachments (data_space_id, workspace_id, canonical_path)
    WHERE removed_at IS NULL;

CREATE TRIGGER workspace_attachments_standalone_guard_insert
BEFORE INSERT ON workspace_attachments
WHEN NOT EXISTS (
    SELECT 1 FROM workbench_workspaces w
    WHERE w.id = NEW.workspace_id
      AND w.data_space_id = NEW.data_space_id
      AND w.archived_at IS NULL
      AND w.scope_kind = 'standalone'
      AND w.case_id IS NULL
      AND w.case_series_id IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'workspace attachment owner is not an active standalone workspace');
END;

CREATE TRIGGER workspace_attachments_owner_identity_no_update
BEFORE UPDATE OF id, data_space_id, workspace_id ON workspace_attachments
BEGIN
    SELECT RAISE(ABORT, 'workspace attachment owner identity is immutable');
END;

-- Nothing may delete these rows yet; the purge of a workspace opens this
-- guard later.
CREATE TRIGGER workspace_attachments_no_delete
BEFORE DELETE ON workspace_attachments
BEGIN
    SELECT RAISE(ABORT, 'workspace attachments use logical removal');
END;
