-- Device sync side store: the device group of this installation, its peers,
-- pairing windows, subject links, received business-state mirrors, the index
-- of derived Markdown artifacts, the inbox and small runtime documents. No
-- secret is stored: the group key and pairing codes stay in the credential
-- vault and only their handles and revisions are kept. Rows are retired,
-- never deleted while live.

CREATE TABLE premium_device_groups (
    group_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(group_id)) BETWEEN 1 AND 128),
    group_name TEXT NOT NULL CHECK (length(trim(group_name)) BETWEEN 1 AND 128),
    local_device_id TEXT NOT NULL CHECK (length(trim(local_device_id)) BETWEEN 1 AND 128),
    credential_handle TEXT NOT NULL CHECK (length(trim(credential_handle)) BETWEEN 1 AND 256),
    credential_revision INTEGER NOT NULL CHECK (credential_revision >= 1),
    identity_revision INTEGER NOT NULL CHECK (identity_revision >= 1),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('active', 'retired')),
    retired_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (group_id, local_device_id),
    CHECK ((lifecycle_state = 'active' AND retired_at IS NULL)
        OR (lifecycle_state = 'retired' AND retired_at IS NOT NULL))
) STRICT;

CREATE INDEX idx_premium_device_groups_lifecycle
    ON premium_device_groups (lifecycle_state, updated_at DESC);

CREATE TABLE premium_device_pairing_sessions (
    session_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(session_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    credential_handle TEXT NOT NULL CHECK (length(trim(credential_handle)) BETWEEN 1 AND 256),
    credential_revision INTEGER NOT NULL CHECK (credential_revision >= 1),
    session_state TEXT NOT NULL CHECK (session_state IN ('pending', 'consumed', 'expired', 'revoked')),
    expires_at TEXT NOT NULL,
    consumed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (session_id, group_id),
    CHECK ((session_state = 'pending' AND consumed_at IS NULL)
        OR (session_state = 'consumed' AND consumed_at IS NOT NULL)
        OR (session_state IN ('expired', 'revoked') AND consumed_at IS NULL))
) STRICT;

CREATE INDEX idx_premium_device_pairing_sessions_expiry
    ON premium_device_pairing_sessions (group_id, session_state, expires_at);

-- Peers are keyed by peer id alone here; the start-up repair rebuilds the
-- table with the group-scoped key (group_id, peer_id).
CREATE TABLE premium_device_peers (
    peer_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(peer_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 128),
    public_identity_fingerprint TEXT NOT NULL CHECK (length(public_identity_fingerprint) = 64 AND public_identity_fingerprint NOT GLOB '*[^0-9a-f]*'),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('active', 'retired')),
    retired_at TEXT,
    last_seen_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (peer_id, group_id),
    UNIQUE (group_id, public_identity_fingerprint),
    CHECK ((lifecycle_state = 'active' AND retired_at IS NULL)
        OR (lifecycle_state = 'retired' AND retired_at IS NOT NULL))
) STRICT;

CREATE INDEX idx_premium_device_peers_group
    ON premium_device_peers (group_id, lifecycle_state, last_seen_at DESC);

CREATE TABLE premium_device_subject_links (
    subject_link_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(subject_link_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    subject_kind TEXT NOT NULL CHECK (subject_kind IN ('case_business_state', 'task', 'work_log', 'markdown_artifact')),
    local_subject_ref TEXT NOT NULL CHECK (length(trim(local_subject_ref)) BETWEEN 1 AND 256),
    remote_subject_ref TEXT NOT NULL CHECK (length(trim(remote_subject_ref)) BETWEEN 1 AND 256),
    resolution_state TEXT NOT NULL CHECK (resolution_state IN ('active', 'resolved', 'retired')),
    resolved_at TEXT,
    retired_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (subject_link_id, group_id),
    UNIQUE (group_id, subject_kind, local_subject_ref, remote_subject_ref),
    CHECK ((resolution_state = 'active' AND resolved_at IS NULL AND retired_at IS NULL)
        OR (resolution_state = 'resolved' AND resolved_at IS NOT NULL AND retired_at IS NULL)
        OR (resolution_state = 'retired' AND retired_at IS NOT NULL))
) STRICT;

CREATE INDEX idx_premium_device_subject_links_lookup
    ON premium_device_subject_links (group_id, subject_kind, resolution_state, updated_at DESC);

CREATE TABLE premium_device_business_state_mirrors (
    mirror_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(mirror_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    subject_link_id TEXT NOT NULL,
    origin_peer_id TEXT NOT NULL,
    state_kind TEXT NOT NULL CHECK (state_kind IN ('case_business_state', 'task', 'work_log')),
    state_revision INTEGER NOT NULL CHECK (state_revision >= 1),
    state_projection_json TEXT NOT NULL CHECK (json_valid(state_projection_json) AND json_type(state_projection_json) = 'object' AND length(state_projection_json) <= 65536),
    state_sha256 TEXT NOT NULL CHECK (length(state_sha256) = 64 AND state_sha256 NOT GLOB '*[^0-9a-f]*'),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('current', 'superseded', 'retired')),
    retired_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (mirror_id, group_id),
    UNIQUE (group_id, subject_link_id, origin_peer_id, state_kind, state_revision),
    CHECK ((lifecycle_state = 'retired') = (retired_at IS NOT NULL)),
    FOREIGN KEY (subject_link_id, group_id) REFERENCES premium_device_subject_links(subject_link_id, group_id),
    FOREIGN KEY (origin_peer_id, group_id) REFERENCES premium_device_peers(peer_id, group_id)
) STRICT;

CREATE INDEX idx_premium_device_business_state_mirrors_sync
    ON premium_device_business_state_mirrors (group_id, subject_link_id, lifecycle_state, state_revision DESC, updated_at DESC);

CREATE TABLE premium_device_markdown_artifacts (
    artifact_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(artifact_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    subject_link_id TEXT NOT NULL,
    artifact_kind TEXT NOT NULL CHECK (artifact_kind IN ('report', 'work_product', 'note', 'export')),
    relative_locator TEXT NOT NULL CHECK (
        length(trim(relative_locator)) BETWEEN 1 AND 1024
        AND substr(relative_locator, 1, 1) <> '/'
        AND instr(relative_locator, char(92)) = 0
        AND relative_locator NOT GLOB '[A-Za-z]:*'
        AND instr(relative_locator, '..') = 0),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    parent_sha256 TEXT CHECK (parent_sha256 IS NULL OR (length(parent_sha256) = 64 AND parent_sha256 NOT GLOB '*[^0-9a-f]*')),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    origin_peer_id TEXT NOT NULL,
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('active', 'deleted')),
    deleted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (artifact_id, group_id),
    UNIQUE (group_id, relative_locator, revision),
    CHECK ((lifecycle_state = 'deleted') = (deleted_at IS NOT NULL)),
    FOREIGN KEY (subject_link_id, group_id) REFERENCES premium_device_subject_links(subject_link_id, group_id),
    FOREIGN KEY (origin_peer_id, group_id) REFERENCES premium_device_peers(peer_id, group_id)
) STRICT;

CREATE INDEX idx_premium_device_markdown_artifacts_sync
    ON premium_device_markdown_artifacts (group_id, subject_link_id, lifecycle_state, updated_at DESC);

CREATE TABLE premium_device_inbox (
    inbox_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(inbox_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    source_peer_id TEXT NOT NULL,
    remote_artifact_id TEXT NOT NULL CHECK (length(trim(remote_artifact_id)) BETWEEN 1 AND 128),
    subject_link_id TEXT,
    relative_locator TEXT NOT NULL CHECK (
        length(trim(relative_locator)) BETWEEN 1 AND 1024
        AND substr(relative_locator, 1, 1) <> '/'
        AND instr(relative_locator, char(92)) = 0
        AND relative_locator NOT GLOB '[A-Za-z]:*'
        AND instr(relative_locator, '..') = 0),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    inbox_state TEXT NOT NULL CHECK (inbox_state IN ('received', 'resolved', 'rejected', 'deleted')),
    resolved_at TEXT,
    deleted_at TEXT,
    received_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (inbox_id, group_id),
    UNIQUE (group_id, source_peer_id, remote_artifact_id, content_sha256),
    CHECK ((inbox_state = 'received' AND resolved_at IS NULL AND deleted_at IS NULL)
        OR (inbox_state IN ('resolved', 'rejected') AND resolved_at IS NOT NULL AND deleted_at IS NULL)
        OR (inbox_state = 'deleted' AND deleted_at IS NOT NULL)),
    FOREIGN KEY (source_peer_id, group_id) REFERENCES premium_device_peers(peer_id, group_id),
    FOREIGN KEY (subject_link_id, group_id) REFERENCES premium_device_subject_links(subject_link_id, group_id)
) STRICT;

CREATE INDEX idx_premium_device_inbox_resolution
    ON premium_device_inbox (group_id, inbox_state, received_at DESC);

CREATE TABLE premium_device_runtime_state (
    runtime_state_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(runtime_state_id)) BETWEEN 1 AND 128),
    group_id TEXT NOT NULL REFERENCES premium_device_groups(group_id),
    state_kind TEXT NOT NULL CHECK (state_kind IN ('sync_cursor', 'discovery', 'transfer', 'reconciliation')),
    state_revision INTEGER NOT NULL CHECK (state_revision >= 1),
    state_value_json TEXT NOT NULL CHECK (json_valid(state_value_json) AND json_type(state_value_json) = 'object' AND length(state_value_json) <= 16384),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('active', 'retired')),
    retired_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (runtime_state_id, group_id),
    UNIQUE (group_id, state_kind),
    CHECK ((lifecycle_state = 'active' AND retired_at IS NULL)
        OR (lifecycle_state = 'retired' AND retired_at IS NOT NULL))
) STRICT;

CREATE INDEX idx_premium_device_runtime_state_lifecycle
    ON premium_device_runtime_state (group_id, lifecycle_state, updated_at DESC);

-- Delete guards: only rows in a terminal state may be deleted.
CREATE TRIGGER premium_device_groups_delete_guard
BEFORE DELETE ON premium_device_groups
WHEN OLD.lifecycle_state IS NOT 'retired' OR OLD.retired_at IS NULL
BEGIN
    SELECT RAISE(ABORT, 'premium device group must be retired before deletion');
END;

CREATE TRIGGER premium_device_pairing_sessions_delete_guard
BEFORE DELETE ON premium_device_pairing_sessions
WHEN OLD.session_state = 'pending'
  OR (OLD.session_state = 'consumed' AND OLD.consumed_at IS NULL)
BEGIN
    SELECT RAISE(ABORT, 'premium device pairing session must be terminal before deletion');
END;

CREATE TRIGGER premium_device_peers_delete_guard
BEFORE DELETE ON premium_device_peers
WHEN OLD.lifecycle_state IS NOT 'retired' OR OLD.retired_at IS NULL
BEGIN
    SELECT RAISE(ABORT, 'premium device peer must be retired before deletion');
END;

CREATE TRIGGER premium_device_subject_links_delete_guard
BEFORE DELETE ON premium_device_subject_links
WHEN NOT ((OLD.resolution_state = 'resolved' AND OLD.resolved_at IS NOT NULL)
       OR (OLD.resolution_state = 'retired' AND OLD.retired_at IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'premium device subject link must be resolved or retired before deletion');
END;

CREATE TRIGGER premium_device_business_state_mirrors_delete_guard
BEFORE DELETE ON premium_device_business_state_mirrors
WHEN OLD.lifecycle_state IS NOT 'retired' OR OLD.retired_at IS NULL
BEGIN
    SELECT RAISE(ABORT, 'premium device business-state mirror must be retired before deletion');
END;

CREATE TRIGGER premium_device_markdown_artifacts_delete_guard
BEFORE DELETE ON premium_device_markdown_artifacts
WHEN OLD.lifecycle_state IS NOT 'deleted' OR OLD.deleted_at IS NULL
BEGIN
    SELECT RAISE(ABORT, 'premium device Markdown artifact must be deleted logically before deletion');
END;

CREATE TRIGGER premium_device_inbox_delete_guard
BEFORE DELETE ON premium_device_inbox
WHEN OLD.inbox_state = 'received'
  OR (OLD.inbox_state IN ('resolved', 'rejected') AND OLD.resolved_at IS NULL)
  OR (OLD.inbox_state = 'deleted' AND OLD.deleted_at IS NULL)
BEGIN
    SELECT RAISE(ABORT, 'premium device inbox item must be resolved or deleted logically before deletion');
END;

CREATE TRIGGER premium_device_runtime_state_delete_guard
BEFORE DELETE ON premium_device_runtime_state
WHEN OLD.lifecycle_state IS NOT 'retired' OR OLD.retired_at IS NULL
BEGIN
    SELECT RAISE(ABORT, 'premium device runtime state must be retired before deletion');
END;
