-- Host-only deletion journal. A lost receipt never authorizes a second deletion.
-- A deletion whose outcome is unsettled stays 'unknown' until the same
-- operation is queried again.
CREATE TABLE bankruptcy_base_deletions (
    installation_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    base_token TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    title TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('running', 'unknown', 'succeeded', 'failed')),
    task_id TEXT,
    receipt_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(receipt_json)),
    message TEXT,
    cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK (cleanup_pending IN (0, 1)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, operation_id)
);

-- At most one pending deletion per Base and installation.
CREATE UNIQUE INDEX bankruptcy_base_deletion_pending
    ON bankruptcy_base_deletions(installation_id, base_token)
    WHERE state IN ('running', 'unknown') OR cleanup_pending = 1;

-- Short-lived delete previews; the confirmation consumes its preview in the
-- transaction that writes the journal row.
CREATE TABLE bankruptcy_base_delete_previews (
    installation_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    account_fingerprint TEXT NOT NULL,
    preview_json TEXT NOT NULL CHECK (json_valid(preview_json)),
    expires_at TEXT NOT NULL,
    PRIMARY KEY (installation_id, operation_id)
);
