-- Projection of the task events of team projects: every installation derives
-- the rows from the signed events it holds. Shape checks only for state,
-- output kind and assignee source, so later values need no rebuild. A deleted
-- task keeps its row with deleted_at set.
CREATE TABLE premium_team_tasks (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    task_id TEXT NOT NULL CHECK (
        length(trim(task_id)) BETWEEN 32 AND 40
        AND task_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    title TEXT NOT NULL CHECK (length(trim(title)) BETWEEN 1 AND 120),
    assignee_member_id TEXT CHECK (
        assignee_member_id IS NULL OR length(trim(assignee_member_id)) BETWEEN 1 AND 128
    ),
    due_on TEXT CHECK (
        due_on IS NULL
        OR (length(due_on) = 10 AND due_on GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')
    ),
    state TEXT NOT NULL CHECK (length(state) BETWEEN 1 AND 32 AND state NOT GLOB '*[^a-z_]*'),
    output_kind TEXT CHECK (
        output_kind IS NULL
        OR (length(output_kind) BETWEEN 1 AND 32 AND output_kind NOT GLOB '*[^a-z_]*')
    ),
    node_key TEXT CHECK (
        node_key IS NULL
        OR (length(trim(node_key)) BETWEEN 1 AND 32 AND node_key = trim(node_key))
    ),
    created_by_member_id TEXT NOT NULL CHECK (length(trim(created_by_member_id)) BETWEEN 1 AND 128),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64),
    deleted_at TEXT CHECK (deleted_at IS NULL OR length(trim(deleted_at)) BETWEEN 1 AND 64),
    owner_seq INTEGER NOT NULL CHECK (owner_seq >= 1),
    source_device_id TEXT NOT NULL CHECK (length(trim(source_device_id)) BETWEEN 1 AND 128),
    source_device_seq INTEGER NOT NULL CHECK (source_device_seq >= 1),
    assignee_source TEXT CHECK (
        assignee_source IS NULL
        OR (length(assignee_source) BETWEEN 1 AND 32 AND assignee_source NOT GLOB '*[^a-z_]*')
    ),
    PRIMARY KEY (team_id, team_project_id, task_id)
) STRICT;

CREATE INDEX idx_premium_team_tasks_project
    ON premium_team_tasks (team_id, team_project_id, state);
CREATE INDEX idx_premium_team_tasks_assignee
    ON premium_team_tasks (team_id, assignee_member_id, due_on);
CREATE INDEX idx_premium_team_tasks_due
    ON premium_team_tasks (team_id, team_project_id, due_on);
