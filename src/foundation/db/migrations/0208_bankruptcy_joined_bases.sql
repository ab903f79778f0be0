-- The Feishu Bases that an account of this installation joined as bankruptcy
-- sources. The same Base joined by two accounts is two rows; a row is never
-- visible to another account.
CREATE TABLE bankruptcy_joined_bases (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    base_url TEXT NOT NULL,
    connection_json TEXT NOT NULL,
    collaboration_config_json TEXT,
    paused INTEGER NOT NULL DEFAULT 0 CHECK (paused IN (0, 1)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, account_fingerprint, base_token)
);

-- Leaving a Base or re-binding its tables drops the cached reads of that Base
-- for every account; pausing alone keeps them.
CREATE TRIGGER bankruptcy_cache_joined_delete
AFTER DELETE ON bankruptcy_joined_bases
BEGIN
    DELETE FROM bankruptcy_read_cache
    WHERE installation_id = OLD.installation_id AND base_token = OLD.base_token;
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;

CREATE TRIGGER bankruptcy_cache_joined_update
AFTER UPDATE OF connection_json, collaboration_config_json ON bankruptcy_joined_bases
BEGIN
    DELETE FROM bankruptcy_read_cache
    WHERE installation_id = OLD.installation_id AND base_token = OLD.base_token;
    UPDATE bankruptcy_read_cache_identity SET generation = generation + 1 WHERE installation_id = OLD.installation_id;
END;
