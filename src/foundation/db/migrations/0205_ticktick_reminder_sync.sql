-- 链接键为 reminder_feed.id；同案后续开庭补收用合成键 schedule_event:<event_id>。
-- Kept apart from the case to-do bindings, so that the case to-do sync never
-- meets two bindings of its own kind. No foreign keys: a case purge removes its links.
CREATE TABLE ticktick_reminder_sync_bindings (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    api_base TEXT NOT NULL,
    remote_project_id TEXT NOT NULL,
    owner_installation_id TEXT NOT NULL,
    state TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_ticktick_reminder_sync_bindings_space
    ON ticktick_reminder_sync_bindings(data_space_id, state);

CREATE TABLE ticktick_reminder_links (
    reminder_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    binding_id TEXT NOT NULL,
    remote_task_id TEXT,
    create_marker TEXT NOT NULL,
    state TEXT NOT NULL,
    create_attempted_at TEXT,
    base_due TEXT,
    base_status TEXT,
    retired_rounds INTEGER NOT NULL DEFAULT 0,
    last_synced_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_ticktick_reminder_links_case
    ON ticktick_reminder_links(data_space_id, case_file_id);
CREATE INDEX idx_ticktick_reminder_links_binding
    ON ticktick_reminder_links(data_space_id, binding_id, state);
