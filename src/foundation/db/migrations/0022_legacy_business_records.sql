-- Business records taken over from the previous store: personal calendar
-- entries, case payments, preservation measures, mail records, and rows kept
-- only as frozen JSON. Raw values are kept beside their normalised forms.

-- Work items carry to-do details and whether they were written here or taken over.
ALTER TABLE work_items ADD COLUMN note TEXT;
ALTER TABLE work_items ADD COLUMN due_at_raw TEXT;
ALTER TABLE work_items ADD COLUMN completed_at TEXT;
ALTER TABLE work_items ADD COLUMN origin TEXT NOT NULL DEFAULT 'native' CHECK (origin IN ('native', 'legacy_migration'));
ALTER TABLE work_items ADD COLUMN user_locked INTEGER NOT NULL DEFAULT 0 CHECK (user_locked IN (0, 1));

CREATE TABLE personal_calendar_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    date_raw TEXT NOT NULL,
    date_normalized TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    note TEXT,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    origin TEXT NOT NULL CHECK (origin = 'legacy_migration'),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id)
);

CREATE INDEX idx_personal_calendar_events_date
    ON personal_calendar_events (data_space_id, date_normalized, created_at);

-- Migrated calendar entries are never deleted, not even by a case purge.
CREATE TRIGGER personal_calendar_events_no_delete
BEFORE DELETE ON personal_calendar_events
BEGIN
    SELECT RAISE(ABORT, 'migrated calendar events are retained');
END;

CREATE TABLE case_payment_records (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    amount_raw TEXT NOT NULL,
    amount_minor INTEGER,
    currency TEXT NOT NULL CHECK (currency = 'CNY'),
    paid_at_raw TEXT NOT NULL,
    paid_at_normalized TEXT,
    note TEXT,
    evidence_relink_state TEXT NOT NULL CHECK (evidence_relink_state IN ('not_applicable', 'relink_required')),
    verification_state TEXT NOT NULL CHECK (verification_state IN ('legacy_verified_shape', 'legacy_unverified')),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    CHECK ((verification_state = 'legacy_verified_shape' AND amount_minor > 0) OR verification_state = 'legacy_unverified')
);

CREATE INDEX idx_case_payment_records_case_paid
    ON case_payment_records (data_space_id, case_file_id, paid_at_normalized);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER case_payment_records_no_delete
BEFORE DELETE ON case_payment_records
BEGIN
    SELECT RAISE(ABORT, 'case_payment_records is append-only');
END;

CREATE TABLE preservation_measures (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    target_type_raw TEXT NOT NULL,
    target_detail TEXT,
    preserved_amount_raw TEXT,
    preserved_amount_minor INTEGER,
    court TEXT,
    document_number TEXT,
    started_at_raw TEXT NOT NULL,
    started_at_normalized TEXT,
    duration_years_raw TEXT NOT NULL,
    expires_at_raw TEXT NOT NULL,
    expires_at_normalized TEXT,
    status_raw TEXT NOT NULL,
    renewed_to_id TEXT REFERENCES preservation_measures(id),
    notes TEXT,
    evidence_relink_state TEXT NOT NULL CHECK (evidence_relink_state IN ('not_applicable', 'relink_required')),
    verification_state TEXT NOT NULL CHECK (verification_state IN ('legacy_pending_review', 'confirmed')),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_preservation_measures_case_expiry
    ON preservation_measures (data_space_id, case_file_id, expires_at_normalized);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER preservation_measures_no_delete
BEFORE DELETE ON preservation_measures
BEGIN
    SELECT RAISE(ABORT, 'preservation_measures is append-only');
END;

CREATE TABLE mail_delivery_records (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    direction_raw TEXT NOT NULL,
    carrier TEXT,
    tracking_number TEXT,
    recipient_or_sender TEXT,
    subject TEXT,
    sent_at_raw TEXT,
    sent_at_normalized TEXT,
    received_at_raw TEXT,
    received_at_normalized TEXT,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_mail_delivery_records_case
    ON mail_delivery_records (data_space_id, case_file_id, sent_at_normalized);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER mail_delivery_records_no_delete
BEFORE DELETE ON mail_delivery_records
BEGIN
    SELECT RAISE(ABORT, 'mail_delivery_records is append-only');
END;

-- A row of the previous store kept as frozen JSON; it never enters a
-- projection, the search or a prompt.
CREATE TABLE legacy_frozen_rows (
    id TEXT PRIMARY KEY,
    migration_run_id TEXT NOT NULL REFERENCES migration_runs(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    legacy_table TEXT NOT NULL CHECK (legacy_table IN ('case_fees', 'execution_targets', 'personal_tasks', 'team_edits', 'team_snapshots', 'team_state')),
    legacy_id TEXT NOT NULL,
    case_file_id TEXT,
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object'),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (migration_run_id, legacy_table, legacy_id),
    UNIQUE (id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_legacy_frozen_rows_run_table
    ON legacy_frozen_rows (migration_run_id, legacy_table);

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER legacy_frozen_rows_no_delete
BEFORE DELETE ON legacy_frozen_rows
BEGIN
    SELECT RAISE(ABORT, 'legacy frozen rows are append-only');
END;

CREATE TRIGGER legacy_frozen_rows_no_update
BEFORE UPDATE ON legacy_frozen_rows
BEGIN
    SELECT RAISE(ABORT, 'legacy frozen rows are append-only');
END;
