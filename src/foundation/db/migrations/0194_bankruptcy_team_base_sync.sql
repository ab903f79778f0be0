-- The team Base tables record only the sync target and the remote mapping;
-- they keep no snapshot of Feishu business data.

-- The team target of an installation: which account generated the Base, how
-- far generation has come, the Feishu table id of each template table, and
-- the journal of remote creations not yet confirmed. A reserved intent blocks
-- a second create until a full read-back has found nothing.
CREATE TABLE bankruptcy_sync_targets (
    installation_id TEXT PRIMARY KEY NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    base_url TEXT NOT NULL,
    template_version TEXT NOT NULL,
    stage TEXT NOT NULL CHECK (stage IN ('creating', 'ready')),
    table_ids_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(table_ids_json) AND json_type(table_ids_json) = 'object'),
    pending_creates_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(pending_creates_json) AND json_type(pending_creates_json) = 'object'),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Which record of the team Base stands for which local entity: a record for
-- at most one entity, an entity at most one record per Base.
CREATE TABLE bankruptcy_sync_links (
    base_token TEXT NOT NULL,
    table_id TEXT NOT NULL,
    record_id TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    entity TEXT NOT NULL CHECK (entity IN ('project', 'task', 'progress', 'item')),
    local_id TEXT NOT NULL,
    last_remote_hash TEXT,
    pushed_local_revision INTEGER NOT NULL DEFAULT 0 CHECK (pushed_local_revision >= 0),
    attachment_state TEXT NOT NULL DEFAULT 'none' CHECK (attachment_state IN ('none', 'pending', 'done', 'needs_manual')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (base_token, table_id, record_id),
    UNIQUE (installation_id, base_token, entity, local_id)
);
