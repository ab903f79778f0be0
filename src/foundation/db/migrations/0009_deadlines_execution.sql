-- Deadlines of a case. A confirmed deadline carries its due instant and the rule and
-- calendar it was fixed under; its status changes in place.
CREATE TABLE deadlines (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    status TEXT NOT NULL CHECK (status IN ('candidate', 'confirmed', 'cancelled', 'superseded')),
    due_at TEXT,
    timezone TEXT,
    rule_version TEXT,
    calendar_version TEXT,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    CHECK (
        (status = 'confirmed'
            AND due_at IS NOT NULL
            AND timezone IS NOT NULL AND length(trim(timezone)) > 0
            AND rule_version IS NOT NULL AND length(trim(rule_version)) > 0
            AND calendar_version IS NOT NULL AND length(trim(calendar_version)) > 0)
        OR (status = 'candidate'
            AND due_at IS NULL AND rule_version IS NULL AND calendar_version IS NULL)
        OR status IN ('cancelled', 'superseded')
    ),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id)
);

CREATE INDEX idx_deadlines_case_due ON deadlines(data_space_id, case_file_id, status, due_at);

-- The facts a deadline rests on.
CREATE TABLE deadline_fact_assertions (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    deadline_id TEXT NOT NULL,
    fact_assertion_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, deadline_id, fact_assertion_id),
    FOREIGN KEY (deadline_id, data_space_id, case_file_id) REFERENCES deadlines(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id)
);

-- Reminders of a case, optionally for one of its deadlines, and their firings.
CREATE TABLE reminders (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    deadline_id TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (deadline_id, data_space_id, case_file_id) REFERENCES deadlines(id, data_space_id, case_file_id)
);

CREATE TABLE reminder_occurrences (
    id TEXT PRIMARY KEY,
    reminder_id TEXT NOT NULL REFERENCES reminders(id),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    fires_at TEXT NOT NULL,
    timezone TEXT NOT NULL CHECK (length(trim(timezone)) > 0),
    disclosure_level TEXT NOT NULL CHECK (disclosure_level IN ('full', 'redacted')),
    relation_kind TEXT CHECK (relation_kind IS NULL OR relation_kind IN ('cancels', 'supersedes')),
    related_occurrence_id TEXT REFERENCES reminder_occurrences(id),
    created_at TEXT NOT NULL,
    CHECK ((relation_kind IS NULL AND related_occurrence_id IS NULL) OR (relation_kind IS NOT NULL AND related_occurrence_id IS NOT NULL))
);

CREATE INDEX idx_reminder_occurrences_schedule
    ON reminder_occurrences(reminder_id, fires_at, source_revision);

CREATE TRIGGER reminder_occurrences_no_delete
BEFORE DELETE ON reminder_occurrences
BEGIN
    SELECT RAISE(ABORT, 'reminder occurrences are immutable');
END;

CREATE TRIGGER reminder_occurrences_no_update
BEFORE UPDATE ON reminder_occurrences
BEGIN
    SELECT RAISE(ABORT, 'reminder occurrences are immutable');
END;

-- Work items of a case: deadline-derived items and the lawyer's own to-dos.
CREATE TABLE work_items (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    deadline_id TEXT,
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    status TEXT NOT NULL CHECK (status IN ('open', 'in_progress', 'completed', 'cancelled')),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (deadline_id, data_space_id, case_file_id) REFERENCES deadlines(id, data_space_id, case_file_id)
);

CREATE INDEX idx_work_items_case_status ON work_items(data_space_id, case_file_id, status);

-- Compact views of a case and of a reminder firing for the mobile channel, with full and
-- redacted titles.
CREATE TABLE mobile_case_projections (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    case_title_full TEXT NOT NULL CHECK (length(trim(case_title_full)) > 0),
    case_title_alias TEXT NOT NULL CHECK (length(trim(case_title_alias)) > 0),
    case_classification TEXT NOT NULL,
    procedure_stage TEXT NOT NULL,
    next_deadline_at TEXT,
    open_work_item_count INTEGER NOT NULL CHECK (open_work_item_count >= 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, source_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TABLE reminder_projections (
    occurrence_id TEXT NOT NULL REFERENCES reminder_occurrences(id),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    case_title_full TEXT NOT NULL CHECK (length(trim(case_title_full)) > 0),
    case_title_alias TEXT NOT NULL CHECK (length(trim(case_title_alias)) > 0),
    item_title_full TEXT NOT NULL CHECK (length(trim(item_title_full)) > 0),
    item_title_redacted TEXT NOT NULL CHECK (length(trim(item_title_redacted)) > 0),
    fires_at TEXT NOT NULL,
    timezone TEXT NOT NULL CHECK (length(trim(timezone)) > 0),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (occurrence_id, source_revision)
);

-- A monetary enforcement obligation of a case, in minor units of its currency.
CREATE TABLE enforcement_obligations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    original_minor INTEGER NOT NULL CHECK (original_minor > 0),
    currency TEXT NOT NULL CHECK (length(trim(currency)) > 0),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- Basis, events and fulfilled amounts of an obligation; all append-only.
CREATE TABLE enforcement_bases (
    id TEXT PRIMARY KEY,
    obligation_id TEXT NOT NULL REFERENCES enforcement_obligations(id),
    basis_kind TEXT NOT NULL CHECK (basis_kind IN ('first_instance_judgment', 'final_judgment', 'settlement', 'other')),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_enforcement_bases_obligation ON enforcement_bases(obligation_id, basis_kind);

CREATE TRIGGER enforcement_bases_no_delete
BEFORE DELETE ON enforcement_bases
BEGIN
    SELECT RAISE(ABORT, 'enforcement bases are append-only');
END;

CREATE TRIGGER enforcement_bases_no_update
BEFORE UPDATE ON enforcement_bases
BEGIN
    SELECT RAISE(ABORT, 'enforcement bases are append-only');
END;

CREATE TABLE enforcement_events (
    id TEXT PRIMARY KEY,
    obligation_id TEXT NOT NULL REFERENCES enforcement_obligations(id),
    event_kind TEXT NOT NULL CHECK (event_kind IN ('first_filed', 'terminated', 'restored', 'objection_filed', 'completed')),
    occurred_at TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_enforcement_events_obligation ON enforcement_events(obligation_id, occurred_at);

CREATE TRIGGER enforcement_events_no_delete
BEFORE DELETE ON enforcement_events
BEGIN
    SELECT RAISE(ABORT, 'enforcement events are append-only');
END;

CREATE TRIGGER enforcement_events_no_update
BEFORE UPDATE ON enforcement_events
BEGIN
    SELECT RAISE(ABORT, 'enforcement events are append-only');
END;

CREATE TABLE enforcement_fulfillments (
    id TEXT PRIMARY KEY,
    obligation_id TEXT NOT NULL REFERENCES enforcement_obligations(id),
    amount_minor INTEGER NOT NULL CHECK (amount_minor > 0),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_enforcement_fulfillments_obligation ON enforcement_fulfillments(obligation_id);

CREATE TRIGGER enforcement_fulfillments_no_delete
BEFORE DELETE ON enforcement_fulfillments
BEGIN
    SELECT RAISE(ABORT, 'enforcement fulfillments are append-only');
END;

CREATE TRIGGER enforcement_fulfillments_no_update
BEFORE UPDATE ON enforcement_fulfillments
BEGIN
    SELECT RAISE(ABORT, 'enforcement fulfillments are append-only');
END;
