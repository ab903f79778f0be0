-- Ledger of the lawyer's field confirmations and corrections: scope, target,
-- revisions and SHA-256 bindings of the sensitive payloads only, never the
-- field text, anchor fragments, paths or the reason text.
CREATE TABLE field_review_operations (
    request_id TEXT PRIMARY KEY CHECK (length(trim(request_id)) > 0 AND length(request_id) <= 128 AND instr(request_id, '/') = 0 AND instr(request_id, char(92)) = 0 AND instr(request_id, '..') = 0),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    case_file_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('confirm', 'correct')),
    target_key TEXT NOT NULL CHECK (length(trim(target_key)) > 0),
    expected_domain_revision INTEGER NOT NULL CHECK (expected_domain_revision >= 1),
    read_set_sha256 TEXT NOT NULL CHECK (length(read_set_sha256) = 64),
    evidence_fingerprint_sha256 TEXT CHECK (evidence_fingerprint_sha256 IS NULL OR length(evidence_fingerprint_sha256) = 64),
    new_value_sha256 TEXT CHECK (new_value_sha256 IS NULL OR length(new_value_sha256) = 64),
    reason_sha256 TEXT NOT NULL CHECK (length(reason_sha256) = 64),
    request_fingerprint_sha256 TEXT NOT NULL CHECK (length(request_fingerprint_sha256) = 64),
    state TEXT NOT NULL CHECK (state IN ('pending', 'committed')),
    operation_id TEXT,
    base_revision INTEGER,
    result_revision INTEGER,
    committed_at TEXT,
    created_at TEXT NOT NULL,
    consumed_at TEXT,
    UNIQUE (request_id, data_space_id, principal_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id),
    CHECK ((state = 'pending'
            AND evidence_fingerprint_sha256 IS NULL AND operation_id IS NULL
            AND base_revision IS NULL AND result_revision IS NULL
            AND committed_at IS NULL AND consumed_at IS NULL)
        OR (state = 'committed'
            AND evidence_fingerprint_sha256 IS NOT NULL AND new_value_sha256 IS NOT NULL
            AND operation_id IS NOT NULL AND committed_at IS NOT NULL AND consumed_at IS NOT NULL
            AND base_revision = expected_domain_revision
            AND result_revision = base_revision + 1))
);

CREATE INDEX idx_field_review_operations_case
    ON field_review_operations (data_space_id, case_file_id, created_at);

CREATE TRIGGER field_review_operations_principal_space_guard
BEFORE INSERT ON field_review_operations
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'field review principal crosses data space');
END;

-- A pending row is committed once; its request binding never changes, except
-- that a confirmation receives the hash of the value it confirmed.
CREATE TRIGGER field_review_operations_transition_guard
BEFORE UPDATE ON field_review_operations
WHEN NOT (
        OLD.state = 'pending'
    AND NEW.state = 'committed'
    AND NEW.request_id IS OLD.request_id
    AND NEW.data_space_id IS OLD.data_space_id
    AND NEW.principal_id IS OLD.principal_id
    AND NEW.case_file_id IS OLD.case_file_id
    AND NEW.action IS OLD.action
    AND NEW.target_key IS OLD.target_key
    AND NEW.expected_domain_revision IS OLD.expected_domain_revision
    AND NEW.read_set_sha256 IS OLD.read_set_sha256
    AND NEW.reason_sha256 IS OLD.reason_sha256
    AND NEW.request_fingerprint_sha256 IS OLD.request_fingerprint_sha256
    AND NEW.created_at IS OLD.created_at
    AND (NEW.new_value_sha256 IS OLD.new_value_sha256
         OR (OLD.action = 'confirm' AND OLD.new_value_sha256 IS NULL AND NEW.new_value_sha256 IS NOT NULL))
)
BEGIN
    SELECT RAISE(ABORT, 'invalid field review operation transition');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER field_review_operations_no_delete
BEFORE DELETE ON field_review_operations
BEGIN
    SELECT RAISE(ABORT, 'field_review_operations is append-only');
END;
