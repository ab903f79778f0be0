-- The local bankruptcy workbench: projects, their tasks and management items
-- kept on this device, scoped by installation (no data space). Every change
-- is a compare-and-set on revision; rows are soft-deleted through deleted_at.
-- case_id of a project names the linked local case without a foreign key: a
-- purged case is found unavailable when read.
CREATE TABLE bankruptcy_local_projects (
    id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    name TEXT NOT NULL,
    project_type TEXT,
    phase TEXT,
    owners_json TEXT NOT NULL DEFAULT '[]',
    key_dates_json TEXT NOT NULL DEFAULT '[]',
    note TEXT,
    case_id TEXT,
    remote_base_url TEXT,
    remote_project_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);

CREATE INDEX bankruptcy_local_projects_scope
    ON bankruptcy_local_projects(installation_id, deleted_at);

CREATE TABLE bankruptcy_local_tasks (
    id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    project_id TEXT NOT NULL REFERENCES bankruptcy_local_projects(id),
    name TEXT NOT NULL,
    category TEXT,
    owners_json TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT '未开始',
    requirements TEXT,
    deadline_notes TEXT,
    start_date TEXT,
    planned_completion_date TEXT,
    actual_completion_date TEXT,
    progress_notes TEXT,
    reported_at TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);

CREATE INDEX bankruptcy_local_tasks_scope
    ON bankruptcy_local_tasks(installation_id, project_id, deleted_at);

CREATE TABLE bankruptcy_local_management_items (
    id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    project_id TEXT NOT NULL REFERENCES bankruptcy_local_projects(id),
    task_id TEXT REFERENCES bankruptcy_local_tasks(id),
    title TEXT NOT NULL,
    item_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT '待处理',
    owners_json TEXT NOT NULL DEFAULT '[]',
    note TEXT,
    next_step TEXT,
    followup_at TEXT,
    blocked INTEGER NOT NULL DEFAULT 0,
    blocked_reason TEXT,
    revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);

CREATE INDEX bankruptcy_local_items_scope
    ON bankruptcy_local_management_items(installation_id, project_id, deleted_at);

-- 工作台设置：临期天数从飞书连接配置里搬出来，不连飞书也能设。
CREATE TABLE bankruptcy_settings (
    installation_id TEXT PRIMARY KEY NOT NULL,
    due_soon_days INTEGER,
    updated_at TEXT NOT NULL
);

-- 一次性搬运已存连接里的 dueSoonDays（只搬 0–365 的整数；旧字段保留不删，之后没有任何判定再读它）。
-- A stored connection that is not valid JSON carries no window and is skipped.
INSERT INTO bankruptcy_settings (installation_id, due_soon_days, updated_at)
SELECT installation_id,
       CAST(json_extract(config_json, '$.dueSoonDays') AS INTEGER),
       updated_at
FROM bankruptcy_connections
WHERE CASE WHEN json_valid(config_json)
           THEN json_type(config_json, '$.dueSoonDays') = 'integer'
                AND json_extract(config_json, '$.dueSoonDays') BETWEEN 0 AND 365
           ELSE 0
      END;

-- 专项会话来源：本机会话用哨兵 account_fingerprint = '' 与 base_url = ''，不另建会话表。
ALTER TABLE bankruptcy_task_sessions ADD COLUMN origin TEXT NOT NULL DEFAULT 'feishu';
