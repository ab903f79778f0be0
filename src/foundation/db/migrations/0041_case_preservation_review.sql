-- Preservation measures proposed by the analysis, waiting for (or past) review.
CREATE TABLE case_preservation_candidates (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object'),
    source_fact_assertion_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    staging_id TEXT NOT NULL,
    review_state TEXT NOT NULL DEFAULT 'pending'
        CHECK (review_state IN ('pending', 'confirmed', 'corrected', 'dismissed')),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (source_fact_assertion_id, data_space_id, case_file_id)
        REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (staging_id, data_space_id) REFERENCES case_projection_staging(id, data_space_id)
);

CREATE TABLE case_preservation_candidate_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    candidate_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, candidate_id, evidence_anchor_id),
    FOREIGN KEY (candidate_id, data_space_id, case_file_id)
        REFERENCES case_preservation_candidates(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id)
        REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

-- Review request ledger: one row per request id, committed exactly once.
CREATE TABLE case_preservation_review_requests (
    request_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    request_fingerprint TEXT NOT NULL CHECK (length(request_fingerprint) = 64),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'committed')),
    action TEXT NOT NULL CHECK (action IN ('confirm', 'correct', 'cancel', 'dismiss')),
    action_payload_json TEXT NOT NULL CHECK (json_valid(action_payload_json) AND json_type(action_payload_json) = 'object'),
    candidate_id TEXT,
    measure_id TEXT NOT NULL,
    expected_domain_revision INTEGER NOT NULL CHECK (expected_domain_revision >= 1),
    expected_measure_version INTEGER CHECK (expected_measure_version IS NULL OR expected_measure_version >= 1),
    operation_id TEXT,
    result_revision INTEGER,
    measure_version INTEGER,
    created_at TEXT NOT NULL,
    committed_at TEXT,
    UNIQUE (request_id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (candidate_id, data_space_id, case_file_id)
        REFERENCES case_preservation_candidates(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id)
        REFERENCES domain_operations(id, data_space_id, case_file_id),
    CHECK ((action IN ('confirm', 'dismiss') AND candidate_id IS NOT NULL AND expected_measure_version IS NULL)
        OR (action = 'correct' AND ((candidate_id IS NOT NULL AND expected_measure_version IS NULL)
                                 OR (candidate_id IS NULL AND expected_measure_version IS NOT NULL)))
        OR (action = 'cancel' AND candidate_id IS NULL AND expected_measure_version IS NOT NULL)),
    CHECK (action = 'confirm'
        OR (COALESCE(json_type(action_payload_json, '$.reason'), '') = 'text'
            AND length(trim(json_extract(action_payload_json, '$.reason'))) > 0)),
    CHECK ((state = 'pending' AND operation_id IS NULL AND result_revision IS NULL
                AND measure_version IS NULL AND committed_at IS NULL)
        OR (state = 'committed' AND action <> 'dismiss' AND operation_id IS NOT NULL
                AND result_revision IS NOT NULL AND result_revision >= 1
                AND measure_version IS NOT NULL AND measure_version >= 1 AND committed_at IS NOT NULL)
        OR (state = 'committed' AND action = 'dismiss' AND operation_id IS NULL
                AND result_revision IS NOT NULL AND result_revision >= 1
                AND measure_version IS NULL AND committed_at IS NOT NULL))
);

-- A candidate's review is one-way.
CREATE TRIGGER trg_preservation_candidate_review_once
BEFORE UPDATE OF review_state ON case_preservation_candidates
WHEN OLD.review_state <> 'pending' OR NEW.review_state = 'pending'
BEGIN
    SELECT RAISE(ABORT, 'preservation candidate review is a one-way transition');
END;

-- Created after the review guard so that it is checked first.
CREATE TRIGGER trg_preservation_candidate_immutable
BEFORE UPDATE ON case_preservation_candidates
WHEN NEW.id IS NOT OLD.id
    OR NEW.data_space_id IS NOT OLD.data_space_id
    OR NEW.case_file_id IS NOT OLD.case_file_id
    OR NEW.payload_json IS NOT OLD.payload_json
    OR NEW.source_fact_assertion_id IS NOT OLD.source_fact_assertion_id
    OR NEW.source_revision IS NOT OLD.source_revision
    OR NEW.staging_id IS NOT OLD.staging_id
    OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'preservation candidate identity and provenance are immutable');
END;

CREATE TRIGGER trg_preservation_candidate_no_delete
BEFORE DELETE ON case_preservation_candidates
BEGIN
    SELECT RAISE(ABORT, 'preservation candidates are append-only');
END;

CREATE TRIGGER trg_preservation_candidate_evidence_no_update
BEFORE UPDATE ON case_preservation_candidate_evidence
BEGIN
    SELECT RAISE(ABORT, 'preservation candidate evidence is append-only');
END;

CREATE TRIGGER trg_preservation_candidate_evidence_no_delete
BEFORE DELETE ON case_preservation_candidate_evidence
BEGIN
    SELECT RAISE(ABORT, 'preservation candidate evidence is append-only');
END;

CREATE TRIGGER trg_preservation_review_request_commit_once
BEFORE UPDATE ON case_preservation_review_requests
WHEN NOT (
    OLD.state = 'pending'
    AND NEW.state = 'committed'
    AND NEW.request_id IS OLD.request_id
    AND NEW.data_space_id IS OLD.data_space_id
    AND NEW.case_file_id IS OLD.case_file_id
    AND NEW.request_fingerprint IS OLD.request_fingerprint
    AND NEW.action IS OLD.action
    AND NEW.action_payload_json IS OLD.action_payload_json
    AND NEW.candidate_id IS OLD.candidate_id
    AND NEW.measure_id IS OLD.measure_id
    AND NEW.expected_domain_revision IS OLD.expected_domain_revision
    AND NEW.expected_measure_version IS OLD.expected_measure_version
    AND NEW.created_at IS OLD.created_at
)
BEGIN
    SELECT RAISE(ABORT, 'preservation review request may only commit once');
END;

-- A committed request must match what the review wrote: the version and its domain
-- operation, or for a dismissal the dismissed candidate at the unchanged revision.
CREATE TRIGGER trg_preservation_review_receipt_guard
BEFORE UPDATE ON case_preservation_review_requests
WHEN NEW.state = 'committed' AND NOT (
    (
        NEW.action <> 'dismiss'
        AND EXISTS (
            SELECT 1 FROM domain_operations o
            WHERE o.id = NEW.operation_id
              AND o.data_space_id = NEW.data_space_id
              AND o.case_file_id = NEW.case_file_id
              AND o.base_revision = NEW.expected_domain_revision
              AND o.result_revision = NEW.result_revision
        )
        AND EXISTS (
            SELECT 1 FROM case_preservation_measure_versions v
            WHERE v.data_space_id = NEW.data_space_id
              AND v.case_file_id = NEW.case_file_id
              AND v.measure_id = NEW.measure_id
              AND v.version = NEW.measure_version
              AND v.operation_id = NEW.operation_id
              AND v.source_revision = NEW.result_revision
              AND (
                  (
                      NEW.action IN ('confirm', 'correct')
                      AND NEW.candidate_id IS NOT NULL
                      AND v.version = 1
                      AND v.status = 'confirmed'
                      AND v.supersedes_version IS NULL
                      AND v.source_candidate_id = NEW.candidate_id
                      AND EXISTS (
                          SELECT 1 FROM case_preservation_candidates c
                          WHERE c.id = NEW.candidate_id
                            AND c.data_space_id = NEW.data_space_id
                            AND c.case_file_id = NEW.case_file_id
                            AND c.review_state = CASE NEW.action WHEN 'confirm' THEN 'confirmed' ELSE 'corrected' END
                      )
                  )
                  OR (
                      NEW.action IN ('correct', 'cancel')
                      AND NEW.candidate_id IS NULL
                      AND v.status = CASE NEW.action WHEN 'correct' THEN 'confirmed' ELSE 'cancelled' END
                      AND v.source_candidate_id IS NULL
                      AND v.version = NEW.expected_measure_version + 1
                      AND v.supersedes_version = NEW.expected_measure_version
                      AND EXISTS (
                          SELECT 1 FROM case_preservation_measure_versions p
                          WHERE p.data_space_id = NEW.data_space_id
                            AND p.case_file_id = NEW.case_file_id
                            AND p.measure_id = NEW.measure_id
                            AND p.version = NEW.expected_measure_version
                            AND p.status = 'confirmed'
                      )
                  )
              )
        )
    )
    OR (
        NEW.action = 'dismiss'
        AND NEW.operation_id IS NULL
        AND NEW.measure_version IS NULL
        AND EXISTS (
            SELECT 1 FROM case_preservation_candidates c
            WHERE c.id = NEW.candidate_id
              AND c.data_space_id = NEW.data_space_id
              AND c.case_file_id = NEW.case_file_id
              AND c.review_state = 'dismissed'
        )
        AND NEW.result_revision IS NOT NULL
        AND NEW.result_revision = NEW.expected_domain_revision
        AND EXISTS (
            SELECT 1 FROM case_domain_revisions r
            WHERE r.case_file_id = NEW.case_file_id
              AND r.data_space_id = NEW.data_space_id
              AND r.current_revision = NEW.result_revision
        )
        AND NOT EXISTS (
            SELECT 1 FROM case_preservation_measures m
            WHERE m.id = NEW.measure_id
              AND m.data_space_id = NEW.data_space_id
              AND m.case_file_id = NEW.case_file_id
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'preservation review receipt does not match committed state');
END;

CREATE TRIGGER trg_preservation_review_request_no_delete
BEFORE DELETE ON case_preservation_review_requests
BEGIN
    SELECT RAISE(ABORT, 'preservation review requests are auditable');
END;
