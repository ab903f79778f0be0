-- What became of a stale-save candidate (merge or discard), recorded once per
-- candidate; the candidate row itself never changes.

-- Target of the resolution's candidate key.
CREATE UNIQUE INDEX idx_workbench_document_conflict_candidates_resolution_binding
    ON workbench_document_conflict_candidates (id, workspace_id, document_id, data_space_id, principal_id);

CREATE TABLE workbench_document_conflict_resolutions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    conflict_candidate_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    request_id TEXT NOT NULL CHECK (length(request_id) BETWEEN 1 AND 160),
    action TEXT NOT NULL CHECK (action IN ('merge', 'discard')),
    base_workspace_revision INTEGER NOT NULL CHECK (base_workspace_revision >= 1),
    base_document_revision INTEGER NOT NULL CHECK (base_document_revision >= 1),
    resolved_document_version INTEGER,
    resolved_document_revision INTEGER NOT NULL CHECK (resolved_document_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (document_id, workspace_id, data_space_id) REFERENCES workbench_documents(id, workspace_id, data_space_id),
    FOREIGN KEY (conflict_candidate_id, workspace_id, document_id, data_space_id, principal_id)
        REFERENCES workbench_document_conflict_candidates(id, workspace_id, document_id, data_space_id, principal_id),
    FOREIGN KEY (document_id, resolved_document_version) REFERENCES workbench_document_versions(document_id, version),
    UNIQUE (data_space_id, workspace_id, document_id, request_id),
    UNIQUE (conflict_candidate_id),
    CHECK ((action = 'merge' AND resolved_document_version IS NOT NULL AND resolved_document_revision = base_document_revision + 1)
        OR (action = 'discard' AND resolved_document_version IS NULL AND resolved_document_revision = base_document_revision))
);

CREATE INDEX idx_workbench_document_conflict_resolutions_lookup
    ON workbench_document_conflict_resolutions (data_space_id, workspace_id, document_id, conflict_candidate_id);

CREATE TRIGGER workbench_document_conflict_resolutions_no_update
BEFORE UPDATE ON workbench_document_conflict_resolutions
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_conflict_resolutions is append-only');
END;

-- Nothing may delete these rows yet; the purge of a workspace opens this
-- guard later.
CREATE TRIGGER workbench_document_conflict_resolutions_no_delete
BEFORE DELETE ON workbench_document_conflict_resolutions
BEGIN
    SELECT RAISE(ABORT, 'workbench_document_conflict_resolutions is append-only');
END;
