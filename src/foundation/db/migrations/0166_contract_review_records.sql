-- History of the contract reviews run in the contract workbench: what was
-- reviewed, from which stance and how strictly, the structured result and the
-- written opinion. Kept on this computer only; a record in the history's
-- recycle bin carries deleted_at. The data space is kept as text without a
-- foreign key, like the other stand-alone stores.
CREATE TABLE contract_review_records (
    id TEXT PRIMARY KEY CHECK (length(trim(id)) BETWEEN 32 AND 40 AND id NOT GLOB '*[^0-9a-fA-F-]*'),
    data_space_id TEXT NOT NULL CHECK (length(trim(data_space_id)) BETWEEN 1 AND 64),
    workspace_id TEXT,
    source_attachment_id TEXT,
    contract_name TEXT NOT NULL CHECK (length(trim(contract_name)) BETWEEN 1 AND 200),
    contract_type TEXT NOT NULL DEFAULT '',
    verdict TEXT NOT NULL DEFAULT '',
    stance TEXT NOT NULL CHECK (stance IN ('party_a', 'party_b', 'neutral')),
    strictness TEXT NOT NULL CHECK (strictness IN ('lenient', 'normal', 'aggressive')),
    reviewer_name TEXT NOT NULL CHECK (length(trim(reviewer_name)) BETWEEN 1 AND 80),
    p0_count INTEGER NOT NULL DEFAULT 0 CHECK (p0_count >= 0),
    p1_count INTEGER NOT NULL DEFAULT 0 CHECK (p1_count >= 0),
    p2_count INTEGER NOT NULL DEFAULT 0 CHECK (p2_count >= 0),
    paragraph_count INTEGER NOT NULL DEFAULT 0 CHECK (paragraph_count >= 0),
    source_path TEXT NOT NULL CHECK (length(trim(source_path)) BETWEEN 1 AND 4096),
    source_sha256 TEXT CHECK (source_sha256 IS NULL OR (length(source_sha256) = 64 AND source_sha256 NOT GLOB '*[^0-9a-f]*')),
    source_file_identity TEXT,
    result_json TEXT NOT NULL CHECK (length(trim(result_json)) >= 2),
    opinion_md TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    deleted_at TEXT CHECK (deleted_at IS NULL OR length(trim(deleted_at)) BETWEEN 1 AND 64)
);

-- The history list (newest first) and the recycle-bin list (latest deletion
-- first).
CREATE INDEX idx_contract_review_records_active
    ON contract_review_records(data_space_id, created_at DESC, id)
    WHERE deleted_at IS NULL;

CREATE INDEX idx_contract_review_records_deleted
    ON contract_review_records(data_space_id, deleted_at DESC, id)
    WHERE deleted_at IS NOT NULL;
