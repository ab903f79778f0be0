-- Installation-level state of the LAN team channel. No row holds key
-- material: keys stay in the credential vault and these tables keep only
-- their vault handles and revisions, public keys and fingerprints.

-- This device's team identity; the device id is the installation id.
CREATE TABLE premium_team_device_identity (
    device_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(device_id)) BETWEEN 1 AND 128),
    identity_pubkey_hex TEXT NOT NULL CHECK (length(identity_pubkey_hex) = 64 AND identity_pubkey_hex NOT GLOB '*[^0-9a-f]*'),
    identity_handle TEXT NOT NULL CHECK (length(trim(identity_handle)) BETWEEN 1 AND 128),
    identity_revision INTEGER NOT NULL CHECK (identity_revision >= 1),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64)
) STRICT;

-- One row per team this installation joined or created.
CREATE TABLE premium_team_membership (
    team_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_name TEXT NOT NULL CHECK (length(trim(team_name)) BETWEEN 1 AND 128),
    local_member_id TEXT NOT NULL CHECK (length(trim(local_member_id)) BETWEEN 1 AND 128),
    local_device_id TEXT NOT NULL CHECK (length(trim(local_device_id)) BETWEEN 1 AND 128),
    role TEXT NOT NULL CHECK (length(trim(role)) BETWEEN 1 AND 32 AND role NOT GLOB '*[^a-z]*'),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 128),
    color TEXT NOT NULL CHECK (length(trim(color)) BETWEEN 4 AND 16),
    leader_pubkey_hex TEXT NOT NULL CHECK (length(leader_pubkey_hex) = 64 AND leader_pubkey_hex NOT GLOB '*[^0-9a-f]*'),
    identity_handle TEXT NOT NULL CHECK (length(trim(identity_handle)) BETWEEN 1 AND 128),
    identity_revision INTEGER NOT NULL CHECK (identity_revision >= 1),
    identity_pubkey_hex TEXT NOT NULL CHECK (length(identity_pubkey_hex) = 64 AND identity_pubkey_hex NOT GLOB '*[^0-9a-f]*'),
    group_key_handle TEXT NOT NULL CHECK (length(trim(group_key_handle)) BETWEEN 1 AND 128),
    group_key_revision INTEGER NOT NULL CHECK (group_key_revision >= 1),
    group_epoch INTEGER NOT NULL DEFAULT 1 CHECK (group_epoch >= 1),
    lifecycle_state TEXT NOT NULL CHECK (length(trim(lifecycle_state)) BETWEEN 1 AND 32 AND lifecycle_state NOT GLOB '*[^a-z_]*'),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64)
) STRICT;

-- At most one active team per installation; other states are not limited.
CREATE UNIQUE INDEX idx_premium_team_membership_single_active
    ON premium_team_membership (lifecycle_state)
    WHERE lifecycle_state = 'active';

-- Every signed roster accepted, newest by sequence.
CREATE TABLE premium_team_ed25519_roster_versions (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    roster_seq INTEGER NOT NULL CHECK (roster_seq >= 1),
    protocol_version INTEGER NOT NULL CHECK (protocol_version >= 1),
    roster_json TEXT NOT NULL CHECK (json_valid(roster_json) AND json_type(roster_json) = 'object' AND length(roster_json) <= 262144),
    signature_hex TEXT NOT NULL CHECK (length(signature_hex) = 128 AND signature_hex NOT GLOB '*[^0-9a-f]*'),
    signer_pubkey_hex TEXT NOT NULL CHECK (length(signer_pubkey_hex) = 64 AND signer_pubkey_hex NOT GLOB '*[^0-9a-f]*'),
    recorded_at TEXT NOT NULL CHECK (length(trim(recorded_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, roster_seq)
) STRICT;

CREATE INDEX idx_premium_team_ed25519_roster_current
    ON premium_team_ed25519_roster_versions (team_id, roster_seq DESC);

-- A roster is shared with every teammate, so nothing private may sit in it.
CREATE TRIGGER premium_team_ed25519_roster_privacy_guard
BEFORE INSERT ON premium_team_ed25519_roster_versions
WHEN EXISTS (
    SELECT 1 FROM json_tree(NEW.roster_json) t
    WHERE typeof(t.key) = 'text'
      AND (lower(t.key) LIKE '%secret%'
        OR lower(t.key) LIKE '%credential%'
        OR lower(t.key) LIKE '%token%'
        OR lower(t.key) LIKE '%api_key%'
        OR lower(t.key) LIKE '%path%')
)
BEGIN
    SELECT RAISE(ABORT, 'premium team roster contains a private field');
END;

CREATE TRIGGER premium_team_ed25519_roster_monotonic
BEFORE INSERT ON premium_team_ed25519_roster_versions
WHEN EXISTS (
    SELECT 1 FROM premium_team_ed25519_roster_versions r
    WHERE r.team_id = NEW.team_id AND r.roster_seq >= NEW.roster_seq
)
BEGIN
    SELECT RAISE(ABORT, 'premium team ed25519 roster sequence must increase');
END;

-- Join tickets issued by the leader; the secret itself stays in the vault.
CREATE TABLE premium_team_join_tickets (
    ticket_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(ticket_id)) BETWEEN 1 AND 128),
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    secret_handle TEXT NOT NULL CHECK (length(trim(secret_handle)) BETWEEN 1 AND 128),
    secret_revision INTEGER NOT NULL CHECK (secret_revision >= 1),
    secret_fingerprint TEXT NOT NULL CHECK (length(secret_fingerprint) = 64 AND secret_fingerprint NOT GLOB '*[^0-9a-f]*'),
    expires_at TEXT NOT NULL CHECK (length(trim(expires_at)) BETWEEN 1 AND 64),
    consumed_at TEXT CHECK (consumed_at IS NULL OR length(trim(consumed_at)) BETWEEN 1 AND 64),
    failed_attempts INTEGER NOT NULL DEFAULT 0 CHECK (failed_attempts >= 0),
    ticket_state TEXT NOT NULL CHECK (length(trim(ticket_state)) BETWEEN 1 AND 32 AND ticket_state NOT GLOB '*[^a-z]*'),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64)
) STRICT;

CREATE INDEX idx_premium_team_join_tickets_pending
    ON premium_team_join_tickets (team_id, ticket_state, expires_at);

-- Vault references of the pairwise keys shared with each peer device.
CREATE TABLE premium_team_pairwise (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    peer_device_id TEXT NOT NULL CHECK (length(trim(peer_device_id)) BETWEEN 1 AND 128),
    pairwise_handle TEXT NOT NULL CHECK (length(trim(pairwise_handle)) BETWEEN 1 AND 128),
    pairwise_revision INTEGER NOT NULL CHECK (pairwise_revision >= 1),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, peer_device_id)
) STRICT;

-- Highest sequence number accepted from each sender per key domain.
CREATE TABLE premium_team_seen_seq (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    sender_device_id TEXT NOT NULL CHECK (length(trim(sender_device_id)) BETWEEN 1 AND 128),
    key_domain TEXT NOT NULL CHECK (length(trim(key_domain)) BETWEEN 1 AND 128),
    last_seq INTEGER NOT NULL CHECK (last_seq >= 0),
    PRIMARY KEY (team_id, sender_device_id, key_domain)
) STRICT;

-- Next sequence number to send per key domain.
CREATE TABLE premium_team_outbound_seq (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    key_domain TEXT NOT NULL CHECK (length(trim(key_domain)) BETWEEN 1 AND 128),
    next_seq INTEGER NOT NULL CHECK (next_seq >= 1),
    PRIMARY KEY (team_id, key_domain)
) STRICT;

-- Key rotations still to be delivered to a device.
CREATE TABLE premium_team_pending_rotation (
    rotation_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(rotation_id)) BETWEEN 1 AND 128),
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    target_device_id TEXT NOT NULL CHECK (length(trim(target_device_id)) BETWEEN 1 AND 128),
    roster_seq INTEGER NOT NULL CHECK (roster_seq >= 1),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    UNIQUE (team_id, target_device_id, roster_seq)
) STRICT;

-- When each teammate device was last seen.
CREATE TABLE premium_team_presence (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    member_id TEXT NOT NULL CHECK (length(trim(member_id)) BETWEEN 1 AND 128),
    device_id TEXT NOT NULL CHECK (length(trim(device_id)) BETWEEN 1 AND 128),
    last_seen_at TEXT NOT NULL CHECK (length(trim(last_seen_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, device_id)
) STRICT;

-- Last known network address of each teammate device.
CREATE TABLE premium_team_peer_endpoints (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    device_id TEXT NOT NULL CHECK (length(trim(device_id)) BETWEEN 1 AND 128),
    ip TEXT NOT NULL CHECK (length(trim(ip)) BETWEEN 1 AND 64),
    port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, device_id)
) STRICT;

-- Runtime state of the team channel on this installation.
CREATE TABLE premium_team_runtime_state (
    team_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    listen_port INTEGER CHECK (listen_port IS NULL OR listen_port BETWEEN 1 AND 65535),
    last_error_kind TEXT CHECK (
        last_error_kind IS NULL
        OR (length(trim(last_error_kind)) BETWEEN 1 AND 32 AND last_error_kind NOT GLOB '*[^a-zA-Z]*')
    ),
    last_error_message TEXT CHECK (last_error_message IS NULL OR length(last_error_message) <= 4096),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64)
) STRICT;
