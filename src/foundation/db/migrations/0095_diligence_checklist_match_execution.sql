-- One frozen AI matching run of a request round.
CREATE TABLE diligence_match_batches (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    round_id TEXT NOT NULL,
    round_revision INTEGER NOT NULL CHECK (round_revision >= 1),
    state TEXT NOT NULL CHECK (state IN ('prepared', 'running', 'partial', 'succeeded', 'cancelled')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, analysis_job_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (round_id, data_space_id, case_id) REFERENCES diligence_round(id, data_space_id, case_id)
);

CREATE INDEX idx_diligence_match_batches_case_round
    ON diligence_match_batches(data_space_id, case_id, round_id, created_at DESC);

-- One retryable unit of a batch: the frozen input of one (round item, card) judgement.
CREATE TABLE diligence_match_ledger (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    batch_id TEXT NOT NULL,
    round_item_id TEXT NOT NULL,
    index_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 0),
    summary_snapshot TEXT NOT NULL CHECK (length(trim(summary_snapshot)) > 0),
    summary_sha256 TEXT NOT NULL CHECK (length(summary_sha256) = 64 AND summary_sha256 NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL CHECK (state IN ('pending', 'running', 'succeeded', 'retryable_failed')),
    attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
    reason_code TEXT,
    last_error TEXT,
    match_id TEXT,
    outcome TEXT CHECK (outcome IS NULL OR outcome IN ('candidate', 'no_candidate')),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (batch_id, round_item_id, source_view_id, source_view_revision),
    CHECK (
        (state IN ('pending', 'running', 'succeeded') AND reason_code IS NULL AND last_error IS NULL)
        OR (state = 'retryable_failed' AND reason_code IS NOT NULL AND last_error IS NOT NULL)
    ),
    CHECK (NOT (state = 'succeeded' AND outcome = 'candidate') OR match_id IS NOT NULL),
    CHECK (NOT (state = 'succeeded' AND outcome = 'no_candidate') OR match_id IS NULL),
    CHECK (state = 'succeeded' OR (outcome IS NULL AND match_id IS NULL)),
    FOREIGN KEY (batch_id, data_space_id, case_id) REFERENCES diligence_match_batches(id, data_space_id, case_id),
    FOREIGN KEY (round_item_id, data_space_id, case_id) REFERENCES diligence_round_item(id, data_space_id, case_id),
    FOREIGN KEY (index_id, data_space_id, case_id) REFERENCES diligence_material_index(id, data_space_id, case_id),
    FOREIGN KEY (source_view_id, data_space_id, source_view_revision) REFERENCES source_views(id, data_space_id, revision),
    FOREIGN KEY (match_id, data_space_id, case_id) REFERENCES diligence_item_material_match(id, data_space_id, case_id)
);

CREATE INDEX idx_diligence_match_ledger_retry
    ON diligence_match_ledger(data_space_id, batch_id, state, reason_code, id);

CREATE TRIGGER diligence_match_ledger_identity_guard
BEFORE UPDATE OF id, data_space_id, case_id, batch_id, round_item_id, index_id, source_view_id,
                 source_view_revision, summary_snapshot, summary_sha256, created_at
ON diligence_match_ledger
BEGIN
    SELECT RAISE(ABORT, 'diligence match ledger input snapshot is immutable');
END;

CREATE TRIGGER diligence_match_ledger_revision_guard
BEFORE UPDATE OF revision ON diligence_match_ledger
WHEN NEW.revision IS NOT OLD.revision + 1
BEGIN
    SELECT RAISE(ABORT, 'diligence match ledger update requires revision CAS');
END;

-- Matches are now updated by compare-and-set on their revision.
ALTER TABLE diligence_item_material_match ADD COLUMN revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1);

CREATE TRIGGER diligence_match_revision_guard
BEFORE UPDATE OF revision ON diligence_item_material_match
WHEN NEW.revision IS NOT OLD.revision + 1
BEGIN
    SELECT RAISE(ABORT, 'diligence match update requires revision CAS');
END;

-- The closed goal set now admits both jobs of a due-diligence project.
DROP TRIGGER IF EXISTS analysis_jobs_goal_closed_set_insert;
CREATE TRIGGER analysis_jobs_goal_closed_set_insert
BEFORE INSERT ON analysis_jobs
WHEN NEW.goal IS NULL OR NEW.goal NOT IN (
    'initial_case_analysis', 'diligence_material_index_v1', 'diligence_checklist_match_v1',
    'migration_reanalysis', 'full_case_analysis', 'case_overview')
BEGIN
    SELECT RAISE(ABORT, 'unknown analysis job goal');
END;

DROP TRIGGER IF EXISTS analysis_jobs_goal_closed_set_update;
CREATE TRIGGER analysis_jobs_goal_closed_set_update
BEFORE UPDATE OF goal ON analysis_jobs
WHEN NEW.goal IS NULL OR NEW.goal NOT IN (
    'initial_case_analysis', 'diligence_material_index_v1', 'diligence_checklist_match_v1',
    'migration_reanalysis', 'full_case_analysis', 'case_overview')
BEGIN
    SELECT RAISE(ABORT, 'unknown analysis job goal');
END;

-- A job succeeds only by closing its fence (revision + 1) with a published
-- result: a complete generated overview report chain of the job, a finished
-- diligence material index, or a finished checklist match batch.
DROP TRIGGER IF EXISTS analysis_jobs_success_publication_guard;
CREATE TRIGGER analysis_jobs_success_publication_guard
BEFORE UPDATE OF state, publication_fence_state, publication_fence_revision ON analysis_jobs
WHEN NEW.state = 'succeeded' AND OLD.state IS NOT 'succeeded'
 AND NOT (
        NEW.publication_fence_state = 'closed'
    AND NEW.publication_fence_revision = OLD.publication_fence_revision + 1
    AND (
        -- the job's generated report version, its coverage and receipt, current at its head
        EXISTS (
            SELECT 1
            FROM case_overview_report_versions v
            JOIN case_overview_report_read_coverages rc
              ON rc.report_version_id = v.id
             AND rc.data_space_id = v.data_space_id
             AND rc.case_file_id = v.case_file_id
             AND rc.catalog_id = v.catalog_id
             AND rc.catalog_manifest_sha256 = v.catalog_manifest_sha256
            JOIN case_overview_report_write_receipts wr
              ON wr.report_version_id = v.id
             AND wr.data_space_id = v.data_space_id
             AND wr.case_file_id = v.case_file_id
             AND wr.analysis_job_id = v.analysis_job_id
             AND wr.catalog_id = v.catalog_id
             AND wr.catalog_manifest_sha256 = v.catalog_manifest_sha256
             AND wr.report_head_id = v.report_head_id
             AND wr.workbench_document_id = v.workbench_document_id
             AND wr.workbench_document_version = v.workbench_document_version
             AND wr.body_sha256 = v.body_sha256
             AND wr.writer_run_id = v.writer_run_id
             AND wr.writer_session_id = v.writer_session_id
            JOIN case_overview_report_heads h
              ON h.id = v.report_head_id
             AND h.data_space_id = v.data_space_id
             AND h.case_file_id = v.case_file_id
             AND h.freshness_state = 'current'
             AND h.current_report_version = v.report_version
             AND h.current_catalog_id = v.catalog_id
             AND h.current_catalog_manifest_sha256 = v.catalog_manifest_sha256
            WHERE v.analysis_job_id = OLD.id
              AND v.data_space_id = OLD.data_space_id
              AND v.case_file_id = OLD.owner_id
              AND v.origin_kind = 'generated')
        -- a material index: the term-sheet summary exists and every required
        -- source view is covered and indexed 'ok' at its current revision
     OR (OLD.goal = 'diligence_material_index_v1'
         AND EXISTS (
                SELECT 1 FROM diligence_profile p
                WHERE p.case_id = OLD.owner_id
                  AND p.data_space_id = OLD.data_space_id
                  AND p.ts_summary IS NOT NULL
                  AND length(trim(p.ts_summary)) > 0)
         AND NOT EXISTS (
                SELECT 1 FROM coverage_items ci
                WHERE ci.data_space_id = OLD.data_space_id
                  AND ci.analysis_job_id = OLD.id
                  AND ci.required = 1
                  AND ci.coverage_kind = 'source_view'
                  AND (ci.state <> 'completed'
                       OR NOT EXISTS (
                            SELECT 1
                            FROM source_views sv
                            JOIN diligence_material_index idx
                              ON idx.data_space_id = sv.data_space_id
                             AND idx.case_id = OLD.owner_id
                             AND idx.document_link_id = sv.document_link_id
                             AND idx.source_view_id = sv.id
                             AND idx.source_view_revision = sv.revision
                             AND idx.status = 'ok'
                            WHERE sv.id = ci.source_view_id
                              AND sv.data_space_id = ci.data_space_id))))
        -- a checklist match: its batch succeeded with units, none of them open
     OR (OLD.goal = 'diligence_checklist_match_v1'
         AND EXISTS (
                SELECT 1 FROM diligence_match_batches b
                WHERE b.data_space_id = OLD.data_space_id
                  AND b.analysis_job_id = OLD.id
                  AND b.case_id = OLD.owner_id
                  AND b.state = 'succeeded'
                  AND EXISTS (
                        SELECT 1 FROM diligence_match_ledger l
                        WHERE l.batch_id = b.id AND l.data_space_id = b.data_space_id)
                  AND NOT EXISTS (
                        SELECT 1 FROM diligence_match_ledger l
                        WHERE l.batch_id = b.id
                          AND l.data_space_id = b.data_space_id
                          AND l.state IN ('pending', 'running', 'retryable_failed'))))
    )
 )
BEGIN
    SELECT RAISE(ABORT, 'succeeded analysis job requires complete overview publication or diligence index or checklist match');
END;
