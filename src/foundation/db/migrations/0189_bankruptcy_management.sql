-- The Feishu Base connection of the bankruptcy workflow, one per
-- installation (the Connection record as JSON text).
CREATE TABLE bankruptcy_connections (
    installation_id TEXT PRIMARY KEY NOT NULL,
    config_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
