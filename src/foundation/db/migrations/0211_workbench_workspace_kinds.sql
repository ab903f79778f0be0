-- Marks a standalone workspace as a research session; no row means an
-- ordinary drafting workspace.
CREATE TABLE workbench_workspace_kinds (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('research')),
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, workspace_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE
);
