-- The skill library's assistant works in one standalone workspace of its own;
-- every other workspace keeps the purpose 'user'.
ALTER TABLE workbench_workspaces ADD COLUMN workspace_purpose TEXT NOT NULL DEFAULT 'user' CHECK (
    workspace_purpose = 'user'
    OR (workspace_purpose = 'skill_assistant'
        AND scope_kind = 'standalone'
        AND case_id IS NULL
        AND case_series_id IS NULL)
);

-- At most one active assistant workspace per data space.
CREATE UNIQUE INDEX idx_workbench_one_active_skill_assistant
    ON workbench_workspaces(data_space_id)
    WHERE workspace_purpose = 'skill_assistant' AND archived_at IS NULL;
