-- One slot per stored key of a multi-key connector: the credential handle and
-- the display fields only. The secret, its revision and its state stay in the
-- credential store (another file, hence no foreign key).
CREATE TABLE connector_credential_slots (
    provider_or_connector_id TEXT NOT NULL,
    handle TEXT NOT NULL UNIQUE,
    ordinal INTEGER NOT NULL CHECK (ordinal >= 1),
    label TEXT NOT NULL DEFAULT '',
    secret_hint TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (provider_or_connector_id, ordinal)
);
