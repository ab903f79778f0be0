-- Criminal case records: stages, custody measures and their changes, custody
-- deadlines, supplementary investigations, the first model's stage work and
-- attached civil obligations; plus the criminal procedure types.

-- Stage occurrences: one row per person, procedure and stage entry.
CREATE TABLE criminal_stage_occurrences (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    subject_party_entity_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    stage_kind TEXT NOT NULL CHECK (stage_kind IN ('investigation', 'review_prosecution', 'first_instance', 'second_instance', 'supervision_review', 'retrial')),
    started_at TEXT NOT NULL,
    ended_at TEXT,
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    CHECK (ended_at IS NULL OR ended_at >= started_at),
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (subject_party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_stage_timeline ON criminal_stage_occurrences (data_space_id, case_file_id, subject_party_entity_id, started_at, source_revision);

-- A stage row must rest on a criminal procedure of the matching type that
-- names the person, on the operation that wrote it and on the shared evidence.
CREATE TRIGGER criminal_stage_occurrences_provenance_guard
BEFORE INSERT ON criminal_stage_occurrences
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND p.procedure_type_id = 'criminal_' || NEW.stage_kind
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.subject_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal stage provenance mismatch');
END;

CREATE TRIGGER criminal_stage_occurrences_identity_no_update
BEFORE UPDATE OF id, data_space_id, case_file_id, subject_party_entity_id, procedure_id, stage_kind, started_at, assertion_status, fact_assertion_id, evidence_anchor_id, operation_id, source_revision, created_at ON criminal_stage_occurrences
BEGIN
    SELECT RAISE(ABORT, 'criminal stage identity is immutable');
END;

CREATE TRIGGER criminal_stage_occurrences_close_once
BEFORE UPDATE OF ended_at ON criminal_stage_occurrences
WHEN OLD.ended_at IS NOT NULL OR NEW.ended_at IS NULL OR NEW.ended_at < OLD.started_at
BEGIN
    SELECT RAISE(ABORT, 'criminal stage may only close once');
END;

CREATE TRIGGER criminal_stage_occurrences_no_delete
BEFORE DELETE ON criminal_stage_occurrences
BEGIN
    SELECT RAISE(ABORT, 'criminal_stage_occurrences is append-only');
END;

-- Custody measures: one row per started measure, append-only.
CREATE TABLE criminal_custody_measures (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    subject_party_entity_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    measure_kind TEXT NOT NULL CHECK (measure_kind IN ('detention', 'arrest', 'bail_pending_trial', 'residential_surveillance', 'released', 'other')),
    custody_place TEXT CHECK (custody_place IS NULL OR length(trim(custody_place)) > 0),
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    created_operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (id, data_space_id, case_file_id, subject_party_entity_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (subject_party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_custody_measure_person ON criminal_custody_measures (data_space_id, case_file_id, subject_party_entity_id, source_revision);

-- A measure must name a natural person who is a party of a criminal procedure
-- of the case; a confirmed measure needs a confirmed procedure and fact.
CREATE TRIGGER criminal_custody_measures_provenance_guard
BEFORE INSERT ON criminal_custody_measures
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.subject_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM party_entities pe
        WHERE pe.id = NEW.subject_party_entity_id
          AND pe.data_space_id = NEW.data_space_id
          AND pe.case_file_id = NEW.case_file_id
          AND pe.entity_kind = 'natural_person'
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.created_operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.created_operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal custody provenance mismatch');
END;

CREATE TRIGGER criminal_custody_measures_no_update
BEFORE UPDATE ON criminal_custody_measures
BEGIN
    SELECT RAISE(ABORT, 'criminal custody measures are append-only');
END;

CREATE TRIGGER criminal_custody_measures_no_delete
BEFORE DELETE ON criminal_custody_measures
BEGIN
    SELECT RAISE(ABORT, 'criminal custody measures are append-only');
END;

-- Custody changes: one row per change of a measure, always of the measure's
-- own person (composite key to the measure).
CREATE TABLE criminal_custody_changes (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    subject_party_entity_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    custody_measure_id TEXT NOT NULL,
    change_kind TEXT NOT NULL CHECK (change_kind IN ('changed', 'extended', 'recalculated', 'released')),
    previous_measure_kind TEXT NOT NULL CHECK (previous_measure_kind IN ('detention', 'arrest', 'bail_pending_trial', 'residential_surveillance', 'released', 'other')),
    resulting_measure_kind TEXT NOT NULL CHECK (resulting_measure_kind IN ('detention', 'arrest', 'bail_pending_trial', 'residential_surveillance', 'released', 'other')),
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (custody_measure_id, data_space_id, case_file_id, subject_party_entity_id) REFERENCES criminal_custody_measures(id, data_space_id, case_file_id, subject_party_entity_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_custody_change_history ON criminal_custody_changes (data_space_id, case_file_id, subject_party_entity_id, custody_measure_id, source_revision);

CREATE TRIGGER criminal_custody_changes_provenance_guard
BEFORE INSERT ON criminal_custody_changes
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.subject_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal custody change provenance mismatch');
END;

CREATE TRIGGER criminal_custody_changes_no_update
BEFORE UPDATE ON criminal_custody_changes
BEGIN
    SELECT RAISE(ABORT, 'criminal custody changes are append-only');
END;

CREATE TRIGGER criminal_custody_changes_no_delete
BEFORE DELETE ON criminal_custody_changes
BEGIN
    SELECT RAISE(ABORT, 'criminal custody changes are append-only');
END;

-- Custody deadlines: binds one case deadline to a custody measure and its
-- person; a deadline has at most one binding.
CREATE TABLE criminal_custody_deadlines (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    subject_party_entity_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    custody_measure_id TEXT NOT NULL,
    deadline_id TEXT NOT NULL,
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (deadline_id, data_space_id, case_file_id),
    FOREIGN KEY (custody_measure_id, data_space_id, case_file_id, subject_party_entity_id) REFERENCES criminal_custody_measures(id, data_space_id, case_file_id, subject_party_entity_id),
    FOREIGN KEY (deadline_id, data_space_id, case_file_id) REFERENCES deadlines(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_custody_deadline_person ON criminal_custody_deadlines (data_space_id, case_file_id, subject_party_entity_id, procedure_id, source_revision);

CREATE TRIGGER criminal_custody_deadlines_provenance_guard
BEFORE INSERT ON criminal_custody_deadlines
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.subject_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM deadlines d
        WHERE d.id = NEW.deadline_id
          AND d.data_space_id = NEW.data_space_id
          AND d.case_file_id = NEW.case_file_id
          AND d.procedure_id = NEW.procedure_id
          AND (NEW.assertion_status <> 'confirmed' OR d.status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM deadline_fact_assertions dfa
        WHERE dfa.data_space_id = NEW.data_space_id
          AND dfa.case_file_id = NEW.case_file_id
          AND dfa.deadline_id = NEW.deadline_id
          AND dfa.fact_assertion_id = NEW.fact_assertion_id
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal custody deadline provenance mismatch');
END;

CREATE TRIGGER criminal_custody_deadlines_no_update
BEFORE UPDATE ON criminal_custody_deadlines
BEGIN
    SELECT RAISE(ABORT, 'criminal custody deadlines are append-only');
END;

CREATE TRIGGER criminal_custody_deadlines_no_delete
BEFORE DELETE ON criminal_custody_deadlines
BEGIN
    SELECT RAISE(ABORT, 'criminal custody deadlines are append-only');
END;

-- Supplementary investigations of one person under an investigation or
-- review-for-prosecution procedure, numbered per person and procedure.
CREATE TABLE criminal_supplementary_investigations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    subject_party_entity_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    round_index INTEGER NOT NULL CHECK (round_index >= 1),
    reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
    started_at TEXT NOT NULL,
    ended_at TEXT,
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    CHECK (ended_at IS NULL OR ended_at >= started_at),
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (data_space_id, case_file_id, subject_party_entity_id, procedure_id, round_index),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (subject_party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_supplementary_rounds ON criminal_supplementary_investigations (data_space_id, case_file_id, subject_party_entity_id, procedure_id, round_index);

CREATE TRIGGER criminal_supplementary_investigations_provenance_guard
BEFORE INSERT ON criminal_supplementary_investigations
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND p.procedure_type_id IN ('criminal_investigation', 'criminal_review_prosecution')
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.subject_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal supplementary investigation provenance mismatch');
END;

-- Only the end time may change after the insert.
CREATE TRIGGER criminal_supplementary_identity_no_update
BEFORE UPDATE ON criminal_supplementary_investigations
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.subject_party_entity_id IS NOT OLD.subject_party_entity_id
  OR NEW.procedure_id IS NOT OLD.procedure_id
  OR NEW.round_index IS NOT OLD.round_index
  OR NEW.reason IS NOT OLD.reason
  OR NEW.started_at IS NOT OLD.started_at
  OR NEW.assertion_status IS NOT OLD.assertion_status
  OR NEW.fact_assertion_id IS NOT OLD.fact_assertion_id
  OR NEW.evidence_anchor_id IS NOT OLD.evidence_anchor_id
  OR NEW.operation_id IS NOT OLD.operation_id
  OR NEW.source_revision IS NOT OLD.source_revision
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'supplementary investigation identity is immutable');
END;

CREATE TRIGGER criminal_supplementary_close_once
BEFORE UPDATE OF ended_at ON criminal_supplementary_investigations
WHEN OLD.ended_at IS NOT NULL OR NEW.ended_at IS NULL OR NEW.ended_at < OLD.started_at
BEGIN
    SELECT RAISE(ABORT, 'supplementary investigation may only close once');
END;

CREATE TRIGGER criminal_supplementary_no_delete
BEFORE DELETE ON criminal_supplementary_investigations
BEGIN
    SELECT RAISE(ABORT, 'criminal_supplementary_investigations is append-only');
END;

-- Stage work of the first criminal model (kept for rows of earlier versions).
CREATE TABLE criminal_stage_work (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    subject_party_entity_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    work_kind TEXT NOT NULL CHECK (work_kind IN ('interview', 'file_review', 'application', 'opinion', 'hearing', 'receipt', 'other')),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (subject_party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_stage_work_person ON criminal_stage_work (data_space_id, case_file_id, subject_party_entity_id, procedure_id, source_revision);

CREATE TRIGGER criminal_stage_work_no_delete
BEFORE DELETE ON criminal_stage_work
BEGIN
    SELECT RAISE(ABORT, 'criminal stage work is append-only');
END;

CREATE TRIGGER criminal_stage_work_no_update
BEFORE UPDATE ON criminal_stage_work
BEGIN
    SELECT RAISE(ABORT, 'criminal stage work is append-only');
END;

CREATE TRIGGER criminal_stage_work_provenance_guard
BEFORE INSERT ON criminal_stage_work
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.subject_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal stage work provenance mismatch');
END;

-- Attached civil claims of a criminal procedure linked to an ordinary civil
-- enforcement obligation between two distinct parties of the procedure.
CREATE TABLE criminal_attached_civil_obligations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    claimant_party_entity_id TEXT NOT NULL,
    liable_party_entity_id TEXT NOT NULL,
    enforcement_obligation_id TEXT NOT NULL,
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('confirmed', 'candidate')),
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    created_at TEXT NOT NULL,
    CHECK (claimant_party_entity_id <> liable_party_entity_id),
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (claimant_party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (liable_party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id),
    FOREIGN KEY (enforcement_obligation_id, data_space_id, case_file_id) REFERENCES enforcement_obligations(id, data_space_id, case_file_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_criminal_attached_civil_obligation ON criminal_attached_civil_obligations (data_space_id, case_file_id, enforcement_obligation_id);

CREATE TRIGGER criminal_attached_civil_no_delete
BEFORE DELETE ON criminal_attached_civil_obligations
BEGIN
    SELECT RAISE(ABORT, 'criminal attached civil links are append-only');
END;

CREATE TRIGGER criminal_attached_civil_no_update
BEFORE UPDATE ON criminal_attached_civil_obligations
BEGIN
    SELECT RAISE(ABORT, 'criminal attached civil links are append-only');
END;

CREATE TRIGGER criminal_attached_civil_obligations_provenance_guard
BEFORE INSERT ON criminal_attached_civil_obligations
WHEN NOT (
    EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.claimant_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM procedure_parties pp
        WHERE pp.data_space_id = NEW.data_space_id
          AND pp.case_file_id = NEW.case_file_id
          AND pp.procedure_id = NEW.procedure_id
          AND pp.party_entity_id = NEW.liable_party_entity_id
    )
    AND EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'criminal'
          AND (NEW.assertion_status <> 'confirmed' OR p.assertion_status = 'confirmed')
    )
    AND EXISTS (
        SELECT 1 FROM domain_operations op
        WHERE op.id = NEW.operation_id
          AND op.data_space_id = NEW.data_space_id
          AND op.case_file_id = NEW.case_file_id
          AND op.result_revision = NEW.source_revision
    )
    AND EXISTS (
        SELECT 1 FROM domain_operation_evidence doe
        WHERE doe.data_space_id = NEW.data_space_id
          AND doe.case_file_id = NEW.case_file_id
          AND doe.operation_id = NEW.operation_id
          AND doe.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND EXISTS (
        SELECT 1 FROM fact_assertion_evidence fae
        WHERE fae.data_space_id = NEW.data_space_id
          AND fae.case_file_id = NEW.case_file_id
          AND fae.fact_assertion_id = NEW.fact_assertion_id
          AND fae.evidence_anchor_id = NEW.evidence_anchor_id
    )
    AND (
        NEW.assertion_status <> 'confirmed'
        OR EXISTS (
            SELECT 1 FROM fact_assertions fa
            WHERE fa.id = NEW.fact_assertion_id
              AND fa.data_space_id = NEW.data_space_id
              AND fa.case_file_id = NEW.case_file_id
              AND fa.assertion_status = 'confirmed'
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'criminal attached civil provenance mismatch');
END;

-- The six criminal procedure types.
INSERT INTO procedure_type_registry (id, domain, display_name, created_at) VALUES
    ('criminal_investigation', 'criminal', '侦查', '2026-07-28T00:00:00Z'),
    ('criminal_review_prosecution', 'criminal', '审查起诉', '2026-07-28T00:00:00Z'),
    ('criminal_first_instance', 'criminal', '一审', '2026-07-28T00:00:00Z'),
    ('criminal_second_instance', 'criminal', '二审', '2026-07-28T00:00:00Z'),
    ('criminal_supervision_review', 'criminal', '申诉抗诉与再审审查', '2026-07-28T00:00:00Z'),
    ('criminal_retrial', 'criminal', '再审', '2026-07-28T00:00:00Z');
