-- A confirmed preservation measure: its identity here, its content in versions.
CREATE TABLE case_preservation_measures (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- One immutable version of a measure; the highest version is the current one. The
-- reference to the candidates names a table of the next migration: foreign keys are
-- resolved when rows are written.
CREATE TABLE case_preservation_measure_versions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    measure_id TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version >= 1),
    status TEXT NOT NULL CHECK (status IN ('confirmed', 'cancelled')),
    asset_kind TEXT NOT NULL CHECK (asset_kind IN ('bank_account', 'vehicle', 'real_estate', 'other_property')),
    measure_kind TEXT NOT NULL CHECK (measure_kind IN ('freeze', 'seal', 'seize', 'other')),
    asset_label TEXT NOT NULL CHECK (length(trim(asset_label)) > 0),
    started_on TEXT NOT NULL CHECK (length(started_on) = 10),
    duration_years INTEGER NOT NULL CHECK (duration_years IN (1, 2, 3)),
    rule_version TEXT NOT NULL CHECK (length(trim(rule_version)) > 0),
    expires_on TEXT NOT NULL CHECK (length(expires_on) = 10),
    renewal_status TEXT NOT NULL CHECK (renewal_status IN ('not_renewed', 'renewed', 'released')),
    original_time_text TEXT NOT NULL CHECK (length(trim(original_time_text)) > 0),
    source_fact_assertion_id TEXT NOT NULL,
    source_candidate_id TEXT,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    operation_id TEXT NOT NULL,
    reviewed_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    supersedes_version INTEGER,
    created_at TEXT NOT NULL,
    UNIQUE (measure_id, version),
    UNIQUE (id, measure_id, data_space_id, case_file_id),
    FOREIGN KEY (measure_id, data_space_id, case_file_id)
        REFERENCES case_preservation_measures(id, data_space_id, case_file_id),
    FOREIGN KEY (source_fact_assertion_id, data_space_id, case_file_id)
        REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (source_candidate_id, data_space_id, case_file_id)
        REFERENCES case_preservation_candidates(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id)
        REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (measure_id, supersedes_version) REFERENCES case_preservation_measure_versions(measure_id, version),
    CHECK (supersedes_version IS NULL OR (supersedes_version >= 1 AND supersedes_version < version))
);

CREATE INDEX idx_case_preservation_home
    ON case_preservation_measure_versions(data_space_id, case_file_id, status, expires_on, measure_id, version DESC);

CREATE INDEX idx_case_preservation_current_version
    ON case_preservation_measure_versions(data_space_id, measure_id, version DESC);

-- Evidence anchors that the reviewer attached to one version.
CREATE TABLE case_preservation_measure_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    measure_id TEXT NOT NULL,
    version_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, measure_id, version_id, evidence_anchor_id),
    FOREIGN KEY (version_id, measure_id, data_space_id, case_file_id)
        REFERENCES case_preservation_measure_versions(id, measure_id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id)
        REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

CREATE TRIGGER trg_preservation_measure_no_update
BEFORE UPDATE ON case_preservation_measures
BEGIN
    SELECT RAISE(ABORT, 'preservation measures are append-only');
END;

CREATE TRIGGER trg_preservation_measure_no_delete
BEFORE DELETE ON case_preservation_measures
BEGIN
    SELECT RAISE(ABORT, 'preservation measures are append-only');
END;

CREATE TRIGGER trg_preservation_version_no_update
BEFORE UPDATE ON case_preservation_measure_versions
BEGIN
    SELECT RAISE(ABORT, 'preservation measure versions are append-only');
END;

CREATE TRIGGER trg_preservation_version_no_delete
BEFORE DELETE ON case_preservation_measure_versions
BEGIN
    SELECT RAISE(ABORT, 'preservation measure versions are append-only');
END;

CREATE TRIGGER trg_preservation_evidence_no_update
BEFORE UPDATE ON case_preservation_measure_evidence
BEGIN
    SELECT RAISE(ABORT, 'preservation measure evidence is append-only');
END;

CREATE TRIGGER trg_preservation_evidence_no_delete
BEFORE DELETE ON case_preservation_measure_evidence
BEGIN
    SELECT RAISE(ABORT, 'preservation measure evidence is append-only');
END;

-- Every version binds the exact domain revision that its operation produced.
CREATE TRIGGER trg_preservation_version_operation_revision
BEFORE INSERT ON case_preservation_measure_versions
WHEN NOT EXISTS (
    SELECT 1 FROM domain_operations
    WHERE id = NEW.operation_id
      AND data_space_id = NEW.data_space_id
      AND case_file_id = NEW.case_file_id
      AND result_revision = NEW.source_revision
)
BEGIN
    SELECT RAISE(ABORT, 'preservation version must bind its exact domain revision');
END;

CREATE TRIGGER trg_preservation_version_principal_scope
BEFORE INSERT ON case_preservation_measure_versions
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.reviewed_by_principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'preservation reviewer must belong to the same data space');
END;
