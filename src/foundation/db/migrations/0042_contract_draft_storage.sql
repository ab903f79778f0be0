-- Contract drafts of the drafting workspace, the numbered versions of each draft's
-- Markdown text, and the lawyer's standing drafting preferences per contract type.
-- Default times are SQLite's UTC text ("YYYY-MM-DD HH:MM:SS").
CREATE TABLE IF NOT EXISTS contract_drafts (
    id TEXT PRIMARY KEY NOT NULL,
    contract_name TEXT NOT NULL,
    contract_type TEXT NOT NULL DEFAULT '',
    stance TEXT NOT NULL DEFAULT 'neutral',
    requirement TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'working',
    latest_version INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS contract_draft_versions (
    id TEXT PRIMARY KEY NOT NULL,
    draft_id TEXT NOT NULL,
    version_no INTEGER NOT NULL,
    source TEXT NOT NULL DEFAULT 'initial',
    based_on_version INTEGER,
    purpose TEXT NOT NULL DEFAULT '',
    draft_md TEXT NOT NULL,
    change_summary TEXT NOT NULL DEFAULT '',
    is_final INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_contract_draft_versions_draft ON contract_draft_versions(draft_id);

CREATE TABLE IF NOT EXISTS contract_preferences (
    id TEXT PRIMARY KEY NOT NULL,
    contract_type TEXT NOT NULL DEFAULT '',
    topic TEXT NOT NULL DEFAULT '',
    preference TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_contract_preferences_type ON contract_preferences(contract_type);
