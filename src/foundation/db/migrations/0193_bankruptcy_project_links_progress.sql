-- Links of Feishu bankruptcy projects to local cases, per installation and
-- account. Nothing refers to it and it has no foreign key: a case deleted or
-- archived later is judged unavailable when the link is read. Clearing a link
-- sets case_id to NULL; rows are never deleted.
CREATE TABLE bankruptcy_project_links (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    projects_table_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    case_id TEXT,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, account_fingerprint, base_url, projects_table_id, project_id)
);

-- The old UNIQUE omitted the project-table identity. No table references this binding table.
CREATE TABLE bankruptcy_task_sessions_0193 (
    session_id TEXT PRIMARY KEY NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    project_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    task_revision TEXT NOT NULL,
    case_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    origin TEXT NOT NULL DEFAULT 'feishu',
    projects_table_id TEXT NOT NULL DEFAULT '',
    project_link_revision INTEGER,
    UNIQUE (installation_id, origin, account_fingerprint, base_url, projects_table_id, project_id, task_id, case_id)
);

-- Copied bindings keep an empty project table and no link revision; such
-- Feishu bindings are the legacy ones that the session link check refuses.
INSERT INTO bankruptcy_task_sessions_0193 (
    session_id, installation_id, account_fingerprint, base_url, project_id, task_id,
    task_revision, case_id, created_at, origin)
SELECT
    session_id, installation_id, account_fingerprint, base_url, project_id, task_id,
    task_revision, case_id, created_at, origin
FROM bankruptcy_task_sessions;

DROP TABLE bankruptcy_task_sessions;

ALTER TABLE bankruptcy_task_sessions_0193 RENAME TO bankruptcy_task_sessions;

-- The lawyer's running progress record of a bankruptcy task, local or from a
-- Feishu Base. Append-only: it survives a re-link of the project to another
-- case and the deletion of the agent session.
CREATE TABLE bankruptcy_task_progress (
    id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    source TEXT NOT NULL CHECK (source IN ('local', 'feishu')),
    account_fingerprint TEXT NOT NULL,
    base_url TEXT NOT NULL,
    projects_table_id TEXT NOT NULL DEFAULT '',
    project_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    session_id TEXT,
    case_id TEXT NOT NULL,
    note TEXT NOT NULL CHECK (length(trim(note)) > 0),
    files_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(files_json) AND json_type(files_json) = 'array'),
    marked_completed INTEGER NOT NULL DEFAULT 0 CHECK (marked_completed IN (0, 1)),
    created_at TEXT NOT NULL,
    CHECK (source != 'local' OR (account_fingerprint = '' AND base_url = '' AND projects_table_id = '')),
    CHECK (source != 'feishu' OR marked_completed = 0)
);

CREATE INDEX bankruptcy_task_progress_scope
    ON bankruptcy_task_progress(installation_id, source, account_fingerprint, base_url, projects_table_id, project_id, task_id, created_at DESC);

CREATE TRIGGER bankruptcy_task_progress_no_update
BEFORE UPDATE ON bankruptcy_task_progress
BEGIN
    SELECT RAISE(ABORT, 'bankruptcy progress is append-only');
END;

CREATE TRIGGER bankruptcy_task_progress_no_delete
BEFORE DELETE ON bankruptcy_task_progress
BEGIN
    SELECT RAISE(ABORT, 'bankruptcy progress is append-only');
END;
