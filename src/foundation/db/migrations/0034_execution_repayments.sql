-- Money that reached the creditor of an enforcement case, one row per receipt, in
-- integer minor units. Rows are soft-deleted by the deletion columns, never removed.
CREATE TABLE execution_repayments (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    paid_on TEXT NOT NULL CHECK (length(paid_on) = 10 AND substr(paid_on, 5, 1) = '-' AND substr(paid_on, 8, 1) = '-'),
    amount_minor INTEGER NOT NULL CHECK (amount_minor > 0),
    note TEXT CHECK (note IS NULL OR length(note) <= 1000),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    deleted_by_principal_id TEXT REFERENCES execution_principals(id),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    CHECK ((deleted_at IS NULL AND deleted_by_principal_id IS NULL)
        OR (deleted_at IS NOT NULL AND deleted_by_principal_id IS NOT NULL))
);

CREATE INDEX idx_execution_repayments_case_paid_on
    ON execution_repayments(data_space_id, case_file_id, deleted_at, paid_on, id);

CREATE TRIGGER execution_repayments_created_principal_space_guard
BEFORE INSERT ON execution_repayments
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.created_by_principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution repayment principal crosses data space');
END;

-- A column named in the SET list fires this guard even when its value stays the same.
CREATE TRIGGER execution_repayments_identity_no_update
BEFORE UPDATE OF id, data_space_id, case_file_id, paid_on, amount_minor, note, created_by_principal_id, created_at
ON execution_repayments
BEGIN
    SELECT RAISE(ABORT, 'execution repayment immutable fields cannot change');
END;

CREATE TRIGGER execution_repayments_revision_guard
BEFORE UPDATE ON execution_repayments
WHEN NEW.revision IS NOT OLD.revision + 1 OR NEW.updated_at IS OLD.updated_at
BEGIN
    SELECT RAISE(ABORT, 'execution repayment update requires one revision step');
END;

CREATE TRIGGER execution_repayments_deleted_principal_space_guard
BEFORE UPDATE OF deleted_by_principal_id ON execution_repayments
WHEN NEW.deleted_by_principal_id IS NOT NULL
    AND NOT EXISTS (
        SELECT 1 FROM execution_principals
        WHERE id = NEW.deleted_by_principal_id AND data_space_id = NEW.data_space_id
    )
BEGIN
    SELECT RAISE(ABORT, 'execution repayment deletion principal crosses data space');
END;

CREATE TRIGGER execution_repayments_deleted_metadata_immutable
BEFORE UPDATE OF deleted_at, deleted_by_principal_id ON execution_repayments
WHEN OLD.deleted_at IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'execution repayment deletion metadata is immutable');
END;

-- No hard delete at all until the governed case purge exists to authorise one.
CREATE TRIGGER execution_repayments_no_hard_delete
BEFORE DELETE ON execution_repayments
BEGIN
    SELECT RAISE(ABORT, 'execution repayment hard delete is forbidden outside governed purge');
END;
