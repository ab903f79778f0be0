-- Virtual folders of a workspace: a display grouping only. Creating, moving or
-- deleting a folder never touches a file on disk; deletion is logical.
CREATE TABLE workspace_folders (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    parent_folder_id TEXT,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    removed_at TEXT,
    UNIQUE (id, data_space_id, workspace_id),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (parent_folder_id, data_space_id, workspace_id) REFERENCES workspace_folders(id, data_space_id, workspace_id)
);

-- Two active siblings never share a name; the top level counts as the parent ''.
CREATE UNIQUE INDEX idx_workspace_folders_active_name
    ON workspace_folders(data_space_id, workspace_id, COALESCE(parent_folder_id, ''), name)
    WHERE removed_at IS NULL;

CREATE INDEX idx_workspace_folders_active_tree
    ON workspace_folders(data_space_id, workspace_id, parent_folder_id, sort_order, name, id)
    WHERE removed_at IS NULL;

-- Where a source or an artifact is placed; at most one placement per workspace.
CREATE TABLE workspace_folder_items (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    folder_id TEXT,
    item_kind TEXT NOT NULL CHECK (item_kind IN ('source', 'artifact')),
    item_id TEXT NOT NULL CHECK (length(trim(item_id)) > 0),
    sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (folder_id, data_space_id, workspace_id) REFERENCES workspace_folders(id, data_space_id, workspace_id),
    UNIQUE (data_space_id, workspace_id, item_kind, item_id)
);

CREATE INDEX idx_workspace_folder_items_folder
    ON workspace_folder_items(data_space_id, workspace_id, folder_id, sort_order, item_kind, item_id);
