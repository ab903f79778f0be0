-- Local registry only: remote business records and member permissions remain in Feishu.
-- One tie per local bankruptcy project and Feishu account to the project's own
-- Base; the base token and link stay empty while a generation is creating it.
CREATE TABLE bankruptcy_project_bases (
    installation_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL DEFAULT '',
    base_url TEXT NOT NULL DEFAULT '',
    template_version TEXT NOT NULL DEFAULT '1',
    stage TEXT NOT NULL CHECK (stage IN ('creating', 'ready')),
    table_ids_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(table_ids_json) AND json_type(table_ids_json) = 'object'),
    pending_creates_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(pending_creates_json) AND json_type(pending_creates_json) = 'object'),
    config_json TEXT,
    remote_project_id TEXT,
    hidden INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, project_id, account_fingerprint)
);

CREATE INDEX bankruptcy_project_bases_by_base
    ON bankruptcy_project_bases(installation_id, account_fingerprint, base_token);
