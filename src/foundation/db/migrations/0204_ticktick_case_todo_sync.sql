-- 同步绑定与案件待办链接不设外键；案件永久删除时由 Host 按案件清除链接。
-- One row per binding of a data space to a TickTick project; at most one is
-- active, the detached ones are kept as history and never deleted.
CREATE TABLE ticktick_case_sync_bindings (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    api_base TEXT NOT NULL,
    remote_project_id TEXT NOT NULL,
    owner_installation_id TEXT NOT NULL,
    state TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_ticktick_case_sync_bindings_space
    ON ticktick_case_sync_bindings(data_space_id, state);

-- One row per case to-do taking part in the sync, with the values both sides
-- had at the last successful sync (the base of the three-way merge).
CREATE TABLE ticktick_case_todo_links (
    work_item_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    binding_id TEXT NOT NULL,
    remote_task_id TEXT,
    create_marker TEXT NOT NULL,
    state TEXT NOT NULL,
    review_reason TEXT,
    create_attempted_at TEXT,
    base_remote_title TEXT,
    base_case_short TEXT,
    base_due_date TEXT,
    base_status TEXT,
    base_etag TEXT,
    missing_rounds INTEGER NOT NULL DEFAULT 0,
    last_synced_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_ticktick_case_todo_links_case
    ON ticktick_case_todo_links(data_space_id, case_file_id);
CREATE INDEX idx_ticktick_case_todo_links_binding
    ON ticktick_case_todo_links(data_space_id, binding_id, state);
