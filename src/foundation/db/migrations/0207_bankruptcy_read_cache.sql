-- Display-only copies of what the bankruptcy read side last read from Feishu,
-- per installation. Nothing ever authorises or verifies a write with them.
CREATE TABLE bankruptcy_read_cache (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('workspace', 'collaboration', 'project_collaboration', 'project_bases')),
    scope_id TEXT NOT NULL DEFAULT '',
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND length(CAST(payload_json AS BLOB)) <= 8388608),
    read_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, account_fingerprint, base_token, kind, scope_id)
);

-- The account the store is bound to and the invalidation counter: a read that
-- an invalidation overtook finds another generation and is not stored.
CREATE TABLE bankruptcy_read_cache_identity (
    installation_id TEXT PRIMARY KEY NOT NULL,
    account_fingerprint TEXT NOT NULL DEFAULT '',
    generation INTEGER NOT NULL DEFAULT 0
);

-- Each trigger drops the copies read against the changed local row, for every
-- account, and moves the installation's generation on, inside the writer's own
-- statement.
CREATE TRIGGER bankruptcy_cache_connection_delete
AFTER DELETE ON bankruptcy_connections
BEGIN
    DELETE FROM bankruptcy_read_cache WHERE installation_id = OLD.installation_id;
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;

CREATE TRIGGER bankruptcy_cache_connection_update
AFTER UPDATE OF config_json ON bankruptcy_connections
BEGIN
    DELETE FROM bankruptcy_read_cache WHERE installation_id = OLD.installation_id;
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;

-- A project Base still being created has an empty token: its copies are the
-- ones with an empty token too.
CREATE TRIGGER bankruptcy_cache_project_disconnect
AFTER DELETE ON bankruptcy_project_bases
BEGIN
    DELETE FROM bankruptcy_read_cache
    WHERE installation_id = OLD.installation_id
      AND (base_token = OLD.base_token OR kind = 'project_bases' OR scope_id = OLD.project_id);
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;

CREATE TRIGGER bankruptcy_cache_project_connection_update
AFTER UPDATE ON bankruptcy_project_bases
BEGIN
    DELETE FROM bankruptcy_read_cache
    WHERE installation_id = OLD.installation_id
      AND (base_token = OLD.base_token OR kind = 'project_bases' OR scope_id = OLD.project_id);
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;

CREATE TRIGGER bankruptcy_cache_project_delete
AFTER UPDATE OF deleted_at ON bankruptcy_local_projects
WHEN NEW.deleted_at IS NOT NULL
BEGIN
    DELETE FROM bankruptcy_read_cache WHERE installation_id = OLD.installation_id;
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;
