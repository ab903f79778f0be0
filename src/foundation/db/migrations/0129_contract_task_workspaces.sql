-- Advisory ledger of the one-off workspaces of contract tasks, so that a
-- workspace left behind by a crash or an abandoned task can be found and
-- swept. Readers re-check the workspace itself, so it carries no foreign key
-- to the workspace table.
CREATE TABLE contract_task_workspaces (
    workspace_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    created_at TEXT NOT NULL,
    disposed_at TEXT
);
