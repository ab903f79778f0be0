-- Per-install feature flags: feature exposure remains off until explicitly enabled.
CREATE TABLE IF NOT EXISTS bankruptcy_collaboration_settings (
    installation_id TEXT PRIMARY KEY NOT NULL,
    project_libraries_enabled INTEGER NOT NULL DEFAULT 0 CHECK (project_libraries_enabled IN (0, 1)),
    team_members_enabled INTEGER NOT NULL DEFAULT 0 CHECK (team_members_enabled IN (0, 1)),
    team_transfer_enabled INTEGER NOT NULL DEFAULT 0 CHECK (team_transfer_enabled IN (0, 1)),
    material_inbox_enabled INTEGER NOT NULL DEFAULT 0 CHECK (material_inbox_enabled IN (0, 1)),
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- A verified contact is not evidence of project ACL membership.
-- The directory belongs to an installation, a Feishu account and a team Base.
CREATE TABLE IF NOT EXISTS bankruptcy_project_contacts (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    open_id TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT,
    department TEXT,
    is_cross_tenant INTEGER NOT NULL DEFAULT 0 CHECK (is_cross_tenant IN (0, 1)),
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (installation_id, account_fingerprint, base_token, open_id)
);

-- The confirmed Feishu identities behind the typed names of one local record,
-- valid only at the record revision they were saved for.
CREATE TABLE IF NOT EXISTS bankruptcy_record_people (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    project_id TEXT NOT NULL,
    record_kind TEXT NOT NULL CHECK (record_kind IN ('project', 'task', 'item')),
    record_id TEXT NOT NULL,
    record_revision INTEGER NOT NULL,
    refs_json TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (installation_id, account_fingerprint, base_token, project_id, record_kind, record_id)
);

-- Before each ACL mutation persist the intent; lost receipts require explicit reconciliation.
CREATE TABLE IF NOT EXISTS bankruptcy_member_invites (
    operation_id TEXT PRIMARY KEY NOT NULL,
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    recipient_key TEXT NOT NULL,
    recipient_json TEXT NOT NULL,
    permission TEXT NOT NULL CHECK (permission IN ('view', 'edit')),
    status TEXT NOT NULL CHECK (status IN ('pending', 'unknown', 'success', 'failed', 'not_sent', 'verified')),
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- One row per person, Base, account and access level.
CREATE UNIQUE INDEX IF NOT EXISTS bankruptcy_member_invites_scope
    ON bankruptcy_member_invites(installation_id, account_fingerprint, base_token, recipient_key, permission);
