-- The drafting document type of a workspace, a stable id of the drafting
-- catalog checked by the writing command (no CHECK, so new types need no
-- rebuild); no row means a blank drafting workspace.
CREATE TABLE workbench_workspace_doc_types (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, workspace_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE
);
