-- Proof that one capability (the AI model access or OCR) was verified with a
-- provider and an exact credential revision, one activation per capability
-- and data space.
CREATE TABLE capability_activation_state (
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
    PRIMARY KEY (data_space_id, capability_id),
    CHECK ((credential_handle IS NULL AND credential_revision IS NULL)
        OR (credential_handle IS NOT NULL AND credential_revision IS NOT NULL))
);

CREATE INDEX idx_capability_activation_provider
    ON capability_activation_state (provider_id, status);
