-- Each provider keeps its own activation of a capability: the key widens to
-- (data space, capability, provider). The table is rebuilt and every row is
-- copied unchanged; no other table references it.
PRAGMA foreign_keys = OFF;

CREATE TABLE capability_activation_state_v2 (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id) ON DELETE CASCADE,
    capability_id TEXT NOT NULL CHECK (capability_id IN ('pi', 'ocr')),
    provider_id TEXT NOT NULL,
    model_id TEXT,
    config_fingerprint TEXT NOT NULL CHECK (length(config_fingerprint) = 64 AND config_fingerprint NOT GLOB '*[^0-9a-f]*'),
    credential_handle TEXT,
    credential_revision INTEGER,
    status TEXT NOT NULL CHECK (status IN ('needs_verification', 'verified', 'verification_failed', 'reconnect_required')),
    verification_method TEXT NOT NULL CHECK (verification_method IN ('real_minimal', 'bridge_import')),
    verification_receipt_id TEXT NOT NULL,
    verified_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, capability_id, provider_id),
    CHECK ((credential_handle IS NULL AND credential_revision IS NULL)
        OR (credential_handle IS NOT NULL AND credential_revision IS NOT NULL))
);

INSERT INTO capability_activation_state_v2 (
    data_space_id, capability_id, provider_id, model_id, config_fingerprint,
    credential_handle, credential_revision, status, verification_method,
    verification_receipt_id, verified_at, created_at, updated_at)
SELECT
    data_space_id, capability_id, provider_id, model_id, config_fingerprint,
    credential_handle, credential_revision, status, verification_method,
    verification_receipt_id, verified_at, created_at, updated_at
FROM capability_activation_state;

DROP TABLE capability_activation_state;

ALTER TABLE capability_activation_state_v2 RENAME TO capability_activation_state;

CREATE INDEX idx_capability_activation_provider
    ON capability_activation_state (provider_id, status);

PRAGMA foreign_keys = ON;
