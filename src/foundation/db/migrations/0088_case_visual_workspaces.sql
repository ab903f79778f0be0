-- The case visual workbench: a case-level semantic map of charts (kind, title and
-- a JSON map each); it stores no rendered SVG and no free canvas coordinates.
-- Every save raises the revision and appends a full copy to the history.
CREATE TABLE case_visual_workspaces (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL UNIQUE,
    schema_version INTEGER NOT NULL CHECK (schema_version = 1),
    workspace_json TEXT NOT NULL CHECK (json_valid(workspace_json)),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_case_visual_workspaces_space_case
    ON case_visual_workspaces(data_space_id, case_id);

CREATE TABLE case_visual_revisions (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES case_visual_workspaces(id) ON DELETE CASCADE,
    revision INTEGER NOT NULL CHECK (revision >= 1),
    workspace_json TEXT NOT NULL CHECK (json_valid(workspace_json)),
    source TEXT NOT NULL CHECK (source IN ('generated', 'user_edit', 'restore')),
    summary TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (workspace_id, revision)
);

CREATE INDEX idx_case_visual_revisions_workspace_revision
    ON case_visual_revisions(workspace_id, revision DESC);
