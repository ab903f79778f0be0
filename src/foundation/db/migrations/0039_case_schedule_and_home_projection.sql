-- Hearings proposed by the analysis, waiting for (or past) the lawyer's review.
CREATE TABLE case_schedule_event_candidates (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind = 'hearing'),
    payload_json TEXT NOT NULL CHECK (
        json_valid(payload_json)
        AND json_type(payload_json) = 'object'
        AND COALESCE(json_extract(payload_json, '$.eventKind'), '') = 'hearing'
        AND COALESCE(json_extract(payload_json, '$.procedureId'), '') = procedure_id
    ),
    source_fact_assertion_id TEXT NOT NULL,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    staging_id TEXT NOT NULL,
    review_state TEXT NOT NULL DEFAULT 'pending'
        CHECK (review_state IN ('pending', 'confirmed', 'corrected', 'dismissed')),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (source_fact_assertion_id, data_space_id, case_file_id)
        REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (staging_id, data_space_id) REFERENCES case_projection_staging(id, data_space_id)
);

CREATE TABLE case_schedule_event_candidate_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    candidate_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, candidate_id, evidence_anchor_id),
    FOREIGN KEY (candidate_id, data_space_id, case_file_id)
        REFERENCES case_schedule_event_candidates(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id)
        REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

-- A confirmed hearing: its identity here, its content in numbered versions.
CREATE TABLE case_schedule_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (event_kind = 'hearing'),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id)
);

CREATE INDEX idx_case_schedule_event_kind
    ON case_schedule_events(data_space_id, case_file_id, event_kind, id);

-- The highest version of an event is its current content.
CREATE TABLE case_schedule_event_versions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version >= 1),
    status TEXT NOT NULL CHECK (status IN ('confirmed', 'cancelled')),
    temporal_precision TEXT NOT NULL CHECK (temporal_precision IN ('date_time', 'date_only')),
    starts_at_utc TEXT,
    local_date TEXT,
    timezone TEXT NOT NULL CHECK (length(trim(timezone)) > 0),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    venue TEXT,
    courtroom TEXT,
    original_time_text TEXT NOT NULL,
    source_fact_assertion_id TEXT NOT NULL,
    source_candidate_id TEXT,
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    operation_id TEXT NOT NULL,
    reviewed_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    supersedes_version INTEGER,
    business_sort_millis INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (event_id, version),
    UNIQUE (id, event_id, data_space_id, case_file_id),
    FOREIGN KEY (event_id, data_space_id, case_file_id)
        REFERENCES case_schedule_events(id, data_space_id, case_file_id),
    FOREIGN KEY (source_fact_assertion_id, data_space_id, case_file_id)
        REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (source_candidate_id, data_space_id, case_file_id)
        REFERENCES case_schedule_event_candidates(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id)
        REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (event_id, supersedes_version) REFERENCES case_schedule_event_versions(event_id, version),
    CHECK ((temporal_precision = 'date_time' AND starts_at_utc IS NOT NULL AND local_date IS NULL)
        OR (temporal_precision = 'date_only' AND starts_at_utc IS NULL AND local_date IS NOT NULL)),
    CHECK (supersedes_version IS NULL OR (supersedes_version >= 1 AND supersedes_version < version))
);

CREATE INDEX idx_case_schedule_home
    ON case_schedule_event_versions(data_space_id, case_file_id, status, business_sort_millis, event_id, version DESC);

CREATE INDEX idx_case_schedule_current_version
    ON case_schedule_event_versions(data_space_id, event_id, version DESC);

CREATE TABLE case_schedule_event_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    event_id TEXT NOT NULL,
    version_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, event_id, version_id, evidence_anchor_id),
    FOREIGN KEY (version_id, event_id, data_space_id, case_file_id)
        REFERENCES case_schedule_event_versions(id, event_id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id)
        REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

-- Review request ledger: one row per request id, committed exactly once.
CREATE TABLE case_schedule_review_requests (
    request_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    request_fingerprint TEXT NOT NULL CHECK (length(request_fingerprint) = 64),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'committed')),
    action TEXT NOT NULL CHECK (action IN ('confirm', 'correct', 'cancel', 'dismiss')),
    action_payload_json TEXT NOT NULL CHECK (json_valid(action_payload_json) AND json_type(action_payload_json) = 'object'),
    candidate_id TEXT,
    event_id TEXT NOT NULL,
    expected_domain_revision INTEGER NOT NULL CHECK (expected_domain_revision >= 1),
    expected_event_version INTEGER CHECK (expected_event_version >= 1),
    operation_id TEXT,
    result_revision INTEGER,
    event_version INTEGER,
    created_at TEXT NOT NULL,
    committed_at TEXT,
    UNIQUE (request_id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (candidate_id, data_space_id, case_file_id)
        REFERENCES case_schedule_event_candidates(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id)
        REFERENCES domain_operations(id, data_space_id, case_file_id),
    CHECK ((action IN ('confirm', 'dismiss') AND candidate_id IS NOT NULL AND expected_event_version IS NULL)
        OR (action = 'correct' AND ((candidate_id IS NOT NULL AND expected_event_version IS NULL)
                                 OR (candidate_id IS NULL AND expected_event_version IS NOT NULL)))
        OR (action = 'cancel' AND candidate_id IS NULL AND expected_event_version IS NOT NULL)),
    CHECK (action = 'confirm'
        OR (COALESCE(json_type(action_payload_json, '$.reason'), '') = 'text'
            AND length(trim(json_extract(action_payload_json, '$.reason'))) > 0)),
    CHECK ((state = 'pending' AND operation_id IS NULL AND result_revision IS NULL
                AND event_version IS NULL AND committed_at IS NULL)
        OR (state = 'committed' AND action <> 'dismiss' AND operation_id IS NOT NULL
                AND result_revision IS NOT NULL AND result_revision >= 1
                AND event_version IS NOT NULL AND event_version >= 1 AND committed_at IS NOT NULL)
        OR (state = 'committed' AND action = 'dismiss' AND operation_id IS NULL
                AND result_revision IS NOT NULL AND result_revision >= 1
                AND event_version IS NULL AND committed_at IS NOT NULL))
);

-- A candidate's review is one-way.
CREATE TRIGGER trg_schedule_candidate_review_once
BEFORE UPDATE OF review_state ON case_schedule_event_candidates
WHEN OLD.review_state <> 'pending' OR NEW.review_state = 'pending'
BEGIN
    SELECT RAISE(ABORT, 'schedule candidate review is a one-way transition');
END;

-- Created after the review guard so that it is checked first: a changed payload is
-- refused as such whatever the review state does in the same statement.
CREATE TRIGGER trg_schedule_candidate_immutable
BEFORE UPDATE ON case_schedule_event_candidates
WHEN NEW.id IS NOT OLD.id
    OR NEW.data_space_id IS NOT OLD.data_space_id
    OR NEW.case_file_id IS NOT OLD.case_file_id
    OR NEW.procedure_id IS NOT OLD.procedure_id
    OR NEW.event_kind IS NOT OLD.event_kind
    OR NEW.payload_json IS NOT OLD.payload_json
    OR NEW.source_fact_assertion_id IS NOT OLD.source_fact_assertion_id
    OR NEW.source_revision IS NOT OLD.source_revision
    OR NEW.staging_id IS NOT OLD.staging_id
    OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'schedule candidate identity and provenance are immutable');
END;

CREATE TRIGGER trg_schedule_candidate_evidence_no_update
BEFORE UPDATE ON case_schedule_event_candidate_evidence
BEGIN
    SELECT RAISE(ABORT, 'schedule candidate evidence is append-only');
END;

CREATE TRIGGER trg_schedule_event_no_update
BEFORE UPDATE ON case_schedule_events
BEGIN
    SELECT RAISE(ABORT, 'schedule events are append-only');
END;

CREATE TRIGGER trg_schedule_version_no_update
BEFORE UPDATE ON case_schedule_event_versions
BEGIN
    SELECT RAISE(ABORT, 'schedule event versions are append-only');
END;

CREATE TRIGGER trg_schedule_event_evidence_no_update
BEFORE UPDATE ON case_schedule_event_evidence
BEGIN
    SELECT RAISE(ABORT, 'schedule event evidence is append-only');
END;

CREATE TRIGGER trg_schedule_version_principal_scope
BEFORE INSERT ON case_schedule_event_versions
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.reviewed_by_principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'schedule reviewer scope mismatch');
END;

-- Every version binds the exact domain revision that its operation produced.
CREATE TRIGGER trg_schedule_version_operation_revision
BEFORE INSERT ON case_schedule_event_versions
WHEN NOT EXISTS (
    SELECT 1 FROM domain_operations
    WHERE id = NEW.operation_id
      AND data_space_id = NEW.data_space_id
      AND case_file_id = NEW.case_file_id
      AND result_revision = NEW.source_revision
)
BEGIN
    SELECT RAISE(ABORT, 'schedule version operation/revision mismatch');
END;

CREATE TRIGGER trg_schedule_review_request_commit_once
BEFORE UPDATE ON case_schedule_review_requests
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
    AND NEW.event_id IS OLD.event_id
    AND NEW.expected_domain_revision IS OLD.expected_domain_revision
    AND NEW.expected_event_version IS OLD.expected_event_version
    AND NEW.created_at IS OLD.created_at
)
BEGIN
    SELECT RAISE(ABORT, 'schedule review request may only commit once');
END;

-- A committed request must match what the review wrote: the version and its domain
-- operation, or for a dismissal the dismissed candidate at the unchanged revision.
-- The prior version of a corrected or cancelled event must be confirmed.
CREATE TRIGGER trg_schedule_review_receipt_guard
BEFORE UPDATE ON case_schedule_review_requests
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
            SELECT 1 FROM case_schedule_event_versions v
            WHERE v.data_space_id = NEW.data_space_id
              AND v.case_file_id = NEW.case_file_id
              AND v.event_id = NEW.event_id
              AND v.version = NEW.event_version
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
                          SELECT 1
                          FROM case_schedule_event_candidates c
                          JOIN case_schedule_events e
                            ON e.id = NEW.event_id
                           AND e.data_space_id = NEW.data_space_id
                           AND e.case_file_id = NEW.case_file_id
                           AND e.procedure_id = c.procedure_id
                          WHERE c.id = NEW.candidate_id
                            AND c.data_space_id = NEW.data_space_id
                            AND c.case_file_id = NEW.case_file_id
                            AND (
                                (NEW.action = 'confirm' AND c.review_state = 'confirmed')
                                OR (NEW.action = 'correct' AND c.review_state = 'corrected'
                                    AND COALESCE(json_extract(NEW.action_payload_json, '$.payload.procedureId'), '')
                                        = c.procedure_id)
                            )
                      )
                  )
                  OR (
                      NEW.action = 'correct'
                      AND NEW.candidate_id IS NULL
                      AND v.status = 'confirmed'
                      AND v.source_candidate_id IS NULL
                      AND v.version = NEW.expected_event_version + 1
                      AND v.supersedes_version = NEW.expected_event_version
                      AND EXISTS (
                          SELECT 1 FROM case_schedule_event_versions p
                          WHERE p.data_space_id = NEW.data_space_id
                            AND p.case_file_id = NEW.case_file_id
                            AND p.event_id = NEW.event_id
                            AND p.version = NEW.expected_event_version
                            AND p.status = 'confirmed'
                      )
                      AND EXISTS (
                          SELECT 1 FROM case_schedule_events e
                          WHERE e.id = NEW.event_id
                            AND e.data_space_id = NEW.data_space_id
                            AND e.case_file_id = NEW.case_file_id
                            AND e.procedure_id
                                = COALESCE(json_extract(NEW.action_payload_json, '$.payload.procedureId'), '')
                      )
                  )
                  OR (
                      NEW.action = 'cancel'
                      AND NEW.candidate_id IS NULL
                      AND v.status = 'cancelled'
                      AND v.source_candidate_id IS NULL
                      AND v.version = NEW.expected_event_version + 1
                      AND v.supersedes_version = NEW.expected_event_version
                      AND EXISTS (
                          SELECT 1 FROM case_schedule_event_versions p
                          WHERE p.data_space_id = NEW.data_space_id
                            AND p.case_file_id = NEW.case_file_id
                            AND p.event_id = NEW.event_id
                            AND p.version = NEW.expected_event_version
                            AND p.status = 'confirmed'
                      )
                  )
              )
        )
    )
    OR (
        NEW.action = 'dismiss'
        AND EXISTS (
            SELECT 1 FROM case_schedule_event_candidates c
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
            SELECT 1 FROM case_schedule_events e
            WHERE e.id = NEW.event_id
              AND e.data_space_id = NEW.data_space_id
              AND e.case_file_id = NEW.case_file_id
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'schedule review receipt does not match committed state');
END;

-- Rows of these tables are never deleted.
CREATE TRIGGER trg_schedule_candidate_no_delete
BEFORE DELETE ON case_schedule_event_candidates
BEGIN
    SELECT RAISE(ABORT, 'schedule candidates are append-only');
END;

CREATE TRIGGER trg_schedule_candidate_evidence_no_delete
BEFORE DELETE ON case_schedule_event_candidate_evidence
BEGIN
    SELECT RAISE(ABORT, 'schedule candidate evidence is append-only');
END;

CREATE TRIGGER trg_schedule_event_no_delete
BEFORE DELETE ON case_schedule_events
BEGIN
    SELECT RAISE(ABORT, 'schedule events are append-only');
END;

CREATE TRIGGER trg_schedule_version_no_delete
BEFORE DELETE ON case_schedule_event_versions
BEGIN
    SELECT RAISE(ABORT, 'schedule event versions are append-only');
END;

CREATE TRIGGER trg_schedule_event_evidence_no_delete
BEFORE DELETE ON case_schedule_event_evidence
BEGIN
    SELECT RAISE(ABORT, 'schedule event evidence is append-only');
END;

CREATE TRIGGER trg_schedule_review_request_no_delete
BEFORE DELETE ON case_schedule_review_requests
BEGIN
    SELECT RAISE(ABORT, 'schedule review requests are auditable');
END;

-- Append-only history of a case's management state; the home projection of cases
-- reads the latest row per case.
CREATE TABLE case_management_state_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    eligibility TEXT NOT NULL
        CHECK (eligibility IN ('active', 'ended_closed', 'ended_mediated', 'ended_other', 'unknown')),
    stage TEXT NOT NULL CHECK (stage IN (
        'intake_filing', 'hearing_trial', 'appeal_window', 'second_instance', 'retrial', 'enforcement', 'unknown'
    )),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('case_creation_seed', 'user')),
    reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
    source_revision INTEGER NOT NULL CHECK (source_revision >= 1),
    operation_id TEXT NOT NULL,
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id)
        REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_case_management_latest
    ON case_management_state_events(data_space_id, case_file_id, source_revision DESC, id DESC);

CREATE TRIGGER trg_management_event_no_update
BEFORE UPDATE ON case_management_state_events
BEGIN
    SELECT RAISE(ABORT, 'case management events are append-only');
END;

CREATE TRIGGER trg_management_event_principal_scope
BEFORE INSERT ON case_management_state_events
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals
    WHERE id = NEW.principal_id AND data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'case management principal scope mismatch');
END;

CREATE TRIGGER trg_management_event_operation_revision
BEFORE INSERT ON case_management_state_events
WHEN NOT EXISTS (
    SELECT 1 FROM domain_operations
    WHERE id = NEW.operation_id
      AND data_space_id = NEW.data_space_id
      AND case_file_id = NEW.case_file_id
      AND result_revision = NEW.source_revision
)
BEGIN
    SELECT RAISE(ABORT, 'management event operation/revision mismatch');
END;

CREATE TRIGGER trg_management_event_no_delete
BEFORE DELETE ON case_management_state_events
BEGIN
    SELECT RAISE(ABORT, 'case_management_state_events is append-only outside governed purge');
END;

-- Idempotency record of a request to change a case's management state.
CREATE TABLE case_management_state_requests (
    request_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    request_fingerprint TEXT NOT NULL CHECK (length(request_fingerprint) = 64),
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'committed')),
    operation_id TEXT,
    result_revision INTEGER,
    management_event_id TEXT,
    created_at TEXT NOT NULL,
    committed_at TEXT,
    UNIQUE (request_id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id)
        REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (management_event_id, data_space_id, case_file_id)
        REFERENCES case_management_state_events(id, data_space_id, case_file_id),
    CHECK ((state = 'pending' AND operation_id IS NULL AND result_revision IS NULL
                AND management_event_id IS NULL AND committed_at IS NULL)
        OR (state = 'committed' AND operation_id IS NOT NULL AND result_revision >= 1
                AND management_event_id IS NOT NULL AND committed_at IS NOT NULL))
);

CREATE TRIGGER trg_management_receipt_guard
BEFORE UPDATE OF state ON case_management_state_requests
WHEN NEW.state = 'committed' AND NOT EXISTS (
    SELECT 1 FROM case_management_state_events e
    WHERE e.id = NEW.management_event_id
      AND e.data_space_id = NEW.data_space_id
      AND e.case_file_id = NEW.case_file_id
      AND e.operation_id = NEW.operation_id
      AND e.source_revision = NEW.result_revision
)
BEGIN
    SELECT RAISE(ABORT, 'management receipt does not match committed event');
END;

CREATE TRIGGER trg_management_request_commit_once
BEFORE UPDATE ON case_management_state_requests
WHEN NOT (
    OLD.state = 'pending'
    AND NEW.state = 'committed'
    AND NEW.request_id IS OLD.request_id
    AND NEW.data_space_id IS OLD.data_space_id
    AND NEW.case_file_id IS OLD.case_file_id
    AND NEW.request_fingerprint IS OLD.request_fingerprint
    AND NEW.created_at IS OLD.created_at
)
BEGIN
    SELECT RAISE(ABORT, 'case management request may only commit once');
END;

CREATE TRIGGER trg_management_request_no_delete
BEFORE DELETE ON case_management_state_requests
BEGIN
    SELECT RAISE(ABORT, 'case_management_state_requests is append-only outside governed purge');
END;
