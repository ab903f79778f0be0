-- A remote update/upload intent survives lost responses and application restarts.
-- Unknown intents permit readback only; a new preview never grants a blind retry.
-- One row per item and account, reused by each later intent for the item.
CREATE TABLE bankruptcy_transfer_operations (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    project_id TEXT NOT NULL,
    item_key TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'unknown', 'success', 'not_sent')),
    expected_json TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (installation_id, account_fingerprint, base_token, project_id, item_key)
);

-- Which remote record of a project Base stands for which local entity.
-- Project mappings are kept per Feishu account and never reuse a receipt or
-- baseline recorded under another account.
CREATE TABLE bankruptcy_project_sync_links (
    installation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    project_id TEXT NOT NULL,
    entity TEXT NOT NULL CHECK (entity IN ('project', 'task', 'progress', 'item')),
    local_id TEXT NOT NULL,
    table_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    last_remote_hash TEXT,
    pushed_local_revision INTEGER NOT NULL DEFAULT 0,
    attachment_state TEXT NOT NULL DEFAULT 'none',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, account_fingerprint, base_token, project_id, entity, local_id),
    UNIQUE (installation_id, account_fingerprint, base_token, table_id, record_id)
);
