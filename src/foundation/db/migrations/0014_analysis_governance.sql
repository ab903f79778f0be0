-- Analysis governance: every new job is frozen to one model capability and
-- carries a publication fence; checkpoints must match that capability; staged
-- projections are bound to the fence; a job may have one durable host cancel
-- request. Also the tables of the per-material analysis path.

-- Frozen capability of a job. Rows older than this migration have none; the
-- insert guard below requires all eight on every new row.
ALTER TABLE analysis_jobs ADD COLUMN capability_snapshot_id TEXT REFERENCES capability_snapshots(id);
ALTER TABLE analysis_jobs ADD COLUMN provider_id TEXT;
ALTER TABLE analysis_jobs ADD COLUMN model_id TEXT;
ALTER TABLE analysis_jobs ADD COLUMN context_window_tokens INTEGER CHECK (context_window_tokens IS NULL OR context_window_tokens > 0);
ALTER TABLE analysis_jobs ADD COLUMN max_output_tokens INTEGER CHECK (max_output_tokens IS NULL OR max_output_tokens > 0);
ALTER TABLE analysis_jobs ADD COLUMN capability_catalog_revision TEXT;
ALTER TABLE analysis_jobs ADD COLUMN capability_catalog_entry_sha256 TEXT CHECK (capability_catalog_entry_sha256 IS NULL OR (length(capability_catalog_entry_sha256) = 64 AND capability_catalog_entry_sha256 NOT GLOB '*[^0-9a-f]*'));
ALTER TABLE analysis_jobs ADD COLUMN capability_catalog_entry_json TEXT CHECK (capability_catalog_entry_json IS NULL OR json_valid(capability_catalog_entry_json));

-- Publication fence. Jobs created before the fence existed stay legacy_unbound.
ALTER TABLE analysis_jobs ADD COLUMN publication_fence_state TEXT NOT NULL DEFAULT 'legacy_unbound' CHECK (publication_fence_state IN ('legacy_unbound', 'open', 'cancel_requested', 'closed'));
ALTER TABLE analysis_jobs ADD COLUMN publication_fence_revision INTEGER NOT NULL DEFAULT 0 CHECK (publication_fence_revision >= 0);

-- A new job needs its whole capability, an open fence at revision 0, and a
-- capability snapshot of its data space that agrees with the frozen catalog
-- entry. JSON that does not parse reads as absent and so fails the match.
CREATE TRIGGER analysis_jobs_governed_insert_guard
BEFORE INSERT ON analysis_jobs
WHEN NEW.capability_snapshot_id IS NULL
  OR NEW.provider_id IS NULL
  OR NEW.model_id IS NULL
  OR NEW.context_window_tokens IS NULL
  OR NEW.max_output_tokens IS NULL
  OR NEW.capability_catalog_revision IS NULL
  OR NEW.capability_catalog_entry_sha256 IS NULL
  OR NEW.capability_catalog_entry_json IS NULL
  OR NEW.publication_fence_state IS NOT 'open'
  OR NEW.publication_fence_revision IS NOT 0
  OR NOT EXISTS (
      SELECT 1
      FROM capability_snapshots s,
           (SELECT CASE WHEN json_valid(NEW.capability_catalog_entry_json) THEN NEW.capability_catalog_entry_json END AS entry) e
      WHERE s.id = NEW.capability_snapshot_id
        AND s.data_space_id = NEW.data_space_id
        AND json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.provider_id') = NEW.provider_id
        AND json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.model_id') = NEW.model_id
        AND json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.context_window_tokens') = NEW.context_window_tokens
        AND json_extract(e.entry, '$.provider_id') = NEW.provider_id
        AND json_extract(e.entry, '$.model_id') = NEW.model_id
        AND json_extract(e.entry, '$.context_window_tokens') = NEW.context_window_tokens
        AND json_extract(e.entry, '$.max_tokens') = NEW.max_output_tokens
        AND json_extract(e.entry, '$.catalog_revision') = NEW.capability_catalog_revision
        AND json_extract(e.entry, '$.supports_text_input') = json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.supports_text')
        AND json_extract(e.entry, '$.supports_image_input') = json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.supports_images')
        AND json_extract(e.entry, '$.supports_tool_calls') = json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.supports_tools')
        AND json_extract(e.entry, '$.supports_strict_tool_sampling') = json_extract(CASE WHEN json_valid(s.model_capability_json) THEN s.model_capability_json END, '$.supports_strict_schema')
        AND NEW.max_output_tokens <= NEW.context_window_tokens
  )
BEGIN
    SELECT RAISE(ABORT, 'analysis job requires exact frozen capability provenance');
END;

-- Naming any capability column in an UPDATE is refused, even with the same value.
CREATE TRIGGER analysis_jobs_capability_immutable_guard
BEFORE UPDATE OF capability_snapshot_id, provider_id, model_id, context_window_tokens, max_output_tokens, capability_catalog_revision, capability_catalog_entry_sha256, capability_catalog_entry_json ON analysis_jobs
BEGIN
    SELECT RAISE(ABORT, 'analysis job capability provenance is immutable');
END;

-- The fence only moves forward, one revision at a time: open to
-- cancel_requested or closed, cancel_requested to closed.
CREATE TRIGGER analysis_jobs_publication_fence_transition_guard
BEFORE UPDATE OF publication_fence_state, publication_fence_revision ON analysis_jobs
WHEN (NEW.publication_fence_state IS NOT OLD.publication_fence_state
      OR NEW.publication_fence_revision IS NOT OLD.publication_fence_revision)
 AND NOT (
        NEW.publication_fence_revision = OLD.publication_fence_revision + 1
    AND (
            (OLD.publication_fence_state = 'open' AND NEW.publication_fence_state IN ('cancel_requested', 'closed'))
         OR (OLD.publication_fence_state = 'cancel_requested' AND NEW.publication_fence_state = 'closed')
    )
 )
BEGIN
    SELECT RAISE(ABORT, 'invalid analysis publication fence transition');
END;

-- A closed fence belongs to a terminal job only.
CREATE TRIGGER analysis_jobs_closed_fence_terminal_guard
BEFORE UPDATE OF state, publication_fence_state ON analysis_jobs
WHEN NEW.publication_fence_state = 'closed'
 AND NEW.state NOT IN ('partial', 'succeeded', 'failed', 'cancelled')
BEGIN
    SELECT RAISE(ABORT, 'closed publication fence requires a terminal analysis job');
END;

-- Entering a terminal state closes the fence in the same update.
CREATE TRIGGER analysis_jobs_terminal_fence_guard
BEFORE UPDATE OF state ON analysis_jobs
WHEN OLD.state NOT IN ('partial', 'succeeded', 'failed', 'cancelled')
 AND NEW.state IN ('partial', 'succeeded', 'failed', 'cancelled')
 AND NOT (NEW.publication_fence_state = 'closed'
          AND NEW.publication_fence_revision = OLD.publication_fence_revision + 1)
BEGIN
    SELECT RAISE(ABORT, 'terminal analysis job must atomically close publication fence');
END;

-- A checkpoint carries the capability the job was frozen to.
CREATE TRIGGER analysis_checkpoints_frozen_capability_guard
BEFORE INSERT ON analysis_checkpoints
WHEN NOT EXISTS (
    SELECT 1 FROM analysis_jobs j
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.capability_snapshot_id = NEW.capability_snapshot_id
      AND j.provider_id = NEW.provider_id
      AND j.model_id = NEW.model_id
)
BEGIN
    SELECT RAISE(ABORT, 'checkpoint capability does not match frozen analysis job');
END;

-- The one durable host cancel request a job may ever get.
CREATE TABLE analysis_job_cancel_requests (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    analysis_job_id TEXT NOT NULL,
    expected_job_revision INTEGER NOT NULL CHECK (expected_job_revision >= 0),
    requested_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) BETWEEN 1 AND 64),
    requested_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, analysis_job_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id)
);

CREATE TRIGGER analysis_job_cancel_requests_scope_guard
BEFORE INSERT ON analysis_job_cancel_requests
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN execution_principals p
      ON p.id = NEW.requested_by_principal_id
     AND p.data_space_id = NEW.data_space_id
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.revision = NEW.expected_job_revision
      AND j.state IN ('queued', 'running', 'awaiting_provider', 'paused')
      AND j.publication_fence_state = 'open'
)
BEGIN
    SELECT RAISE(ABORT, 'analysis cancel request scope/revision/fence mismatch');
END;

CREATE TRIGGER analysis_job_cancel_requests_no_update
BEFORE UPDATE ON analysis_job_cancel_requests
BEGIN
    SELECT RAISE(ABORT, 'analysis cancel requests are append-only');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER analysis_job_cancel_requests_no_delete
BEFORE DELETE ON analysis_job_cancel_requests
BEGIN
    SELECT RAISE(ABORT, 'analysis cancel requests are append-only');
END;

-- Staged projections are bound to the fence revision they were created under
-- and are published once, with the whole publication tuple.
ALTER TABLE case_projection_staging ADD COLUMN publication_fence_revision INTEGER CHECK (publication_fence_revision IS NULL OR publication_fence_revision >= 0);
ALTER TABLE case_projection_staging ADD COLUMN publication_operation_id TEXT REFERENCES domain_operations(id);
ALTER TABLE case_projection_staging ADD COLUMN published_domain_revision INTEGER CHECK (published_domain_revision IS NULL OR published_domain_revision >= 1);

CREATE TRIGGER case_projection_staging_governed_insert_guard
BEFORE INSERT ON case_projection_staging
WHEN NEW.publication_fence_revision IS NULL
  OR NOT EXISTS (
      SELECT 1 FROM analysis_jobs j
      WHERE j.id = NEW.analysis_job_id
        AND j.data_space_id = NEW.data_space_id
        AND j.state = 'running'
        AND j.publication_fence_state = 'open'
        AND j.publication_fence_revision = NEW.publication_fence_revision
        AND NOT EXISTS (
              SELECT 1 FROM analysis_job_cancel_requests cr
              WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
  )
BEGIN
    SELECT RAISE(ABORT, 'projection staging requires an open publication fence');
END;

CREATE TRIGGER case_projection_staging_governed_identity_guard
BEFORE UPDATE ON case_projection_staging
WHEN NEW.publication_fence_revision IS NOT OLD.publication_fence_revision
BEGIN
    SELECT RAISE(ABORT, 'projection staging fence binding is immutable');
END;

CREATE TRIGGER case_projection_staging_governed_validate_guard
BEFORE UPDATE OF validation_state ON case_projection_staging
WHEN NEW.validation_state = 'validated'
 AND OLD.validation_state IS NOT 'validated'
 AND NOT EXISTS (
    SELECT 1 FROM analysis_jobs j
    WHERE j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.state = 'running'
      AND j.publication_fence_state = 'open'
      AND j.publication_fence_revision = NEW.publication_fence_revision
      AND NOT EXISTS (
            SELECT 1 FROM analysis_job_cancel_requests cr
            WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
      AND EXISTS (
            SELECT 1 FROM analysis_staging_source_bindings b
            WHERE b.staging_id = NEW.id AND b.data_space_id = NEW.data_space_id)
 )
BEGIN
    SELECT RAISE(ABORT, 'projection staging validation fence/source binding mismatch');
END;

CREATE TRIGGER case_projection_staging_publication_tuple_guard
BEFORE UPDATE ON case_projection_staging
WHEN NOT (
        (NEW.published_at IS NULL AND NEW.publication_operation_id IS NULL AND NEW.published_domain_revision IS NULL)
     OR (NEW.published_at IS NOT NULL AND NEW.publication_operation_id IS NOT NULL AND NEW.published_domain_revision IS NOT NULL)
)
BEGIN
    SELECT RAISE(ABORT, 'projection publication tuple must change atomically');
END;

CREATE TRIGGER case_projection_staging_publication_once_guard
BEFORE UPDATE ON case_projection_staging
WHEN (OLD.published_at IS NOT NULL OR OLD.publication_operation_id IS NOT NULL OR OLD.published_domain_revision IS NOT NULL)
 AND (NEW.published_at IS NOT OLD.published_at
      OR NEW.publication_operation_id IS NOT OLD.publication_operation_id
      OR NEW.published_domain_revision IS NOT OLD.published_domain_revision)
BEGIN
    SELECT RAISE(ABORT, 'projection publication binding is immutable');
END;

-- The per-material analysis path: which agent session an analysis job used
-- for each background assistant role.
CREATE TABLE analysis_job_assistant_sessions (
    analysis_job_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    assistant_role TEXT NOT NULL CHECK (assistant_role IN ('material_analyst', 'case_steward')),
    session_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (analysis_job_id, assistant_role),
    UNIQUE (session_id),
    FOREIGN KEY (analysis_job_id, data_space_id) REFERENCES analysis_jobs(id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id)
);

CREATE TRIGGER analysis_job_assistant_sessions_guard
BEFORE INSERT ON analysis_job_assistant_sessions
WHEN NOT EXISTS (
    SELECT 1 FROM agent_sessions s
    WHERE s.id = NEW.session_id
      AND s.data_space_id = NEW.data_space_id
      AND s.conversation_id IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'material background assistant session must be conversationless');
END;

CREATE TRIGGER analysis_job_assistant_sessions_no_update
BEFORE UPDATE ON analysis_job_assistant_sessions
BEGIN
    SELECT RAISE(ABORT, 'analysis assistant session bindings are immutable');
END;

-- Nothing may delete these rows yet; the purges open this guard later.
CREATE TRIGGER analysis_job_assistant_sessions_no_delete
BEFORE DELETE ON analysis_job_assistant_sessions
BEGIN
    SELECT RAISE(ABORT, 'analysis assistant session bindings are immutable');
END;

-- Per-material analysis output of a background run, one row per run and source view.
CREATE TABLE material_analysis_staging (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 1),
    content_version_id TEXT NOT NULL,
    payload_json TEXT NOT NULL CHECK (json_valid(payload_json) AND json_type(payload_json) = 'object' AND length(payload_json) <= 4194304),
    payload_sha256 TEXT NOT NULL CHECK (length(payload_sha256) = 64 AND payload_sha256 NOT GLOB '*[^0-9a-f]*'),
    evidence_refs_json TEXT NOT NULL CHECK (json_valid(evidence_refs_json) AND json_type(evidence_refs_json) = 'array' AND json_array_length(evidence_refs_json) > 0),
    display_name_suggestion TEXT CHECK (display_name_suggestion IS NULL OR length(trim(display_name_suggestion)) BETWEEN 1 AND 512),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (run_id, source_view_id)
);

CREATE INDEX idx_material_analysis_staging_job
    ON material_analysis_staging (data_space_id, analysis_job_id, source_view_id, created_at);

-- Written only under the job's material-analyst session by a running
-- background run of it, for an active view of the job's case and root, while
-- the job runs with an open fence and no cancel request.
CREATE TRIGGER material_analysis_staging_scope_guard
BEFORE INSERT ON material_analysis_staging
WHEN (CASE WHEN json_valid(NEW.evidence_refs_json) AND json_type(NEW.evidence_refs_json) = 'array'
           THEN EXISTS (
                SELECT 1 FROM json_each(NEW.evidence_refs_json) e
                WHERE e.type <> 'text'
                   OR length(e.value) NOT BETWEEN 10 AND 128
                   OR substr(e.value, 1, 9) <> 'evidence:'
                   OR instr(e.value, '/') > 0
                   OR instr(e.value, char(92)) > 0
                   OR instr(e.value, '..') > 0)
           ELSE 1 END)
  OR NOT EXISTS (
        SELECT 1
        FROM analysis_jobs j
        JOIN analysis_job_assistant_sessions a
          ON a.analysis_job_id = j.id
         AND a.data_space_id = j.data_space_id
         AND a.assistant_role = 'material_analyst'
         AND a.session_id = NEW.session_id
        JOIN agent_runs ru
          ON ru.id = NEW.run_id
         AND ru.data_space_id = j.data_space_id
         AND ru.session_id = NEW.session_id
         AND ru.capability_snapshot_id = j.capability_snapshot_id
         AND ru.state = 'running'
         AND json_extract(CASE WHEN json_valid(ru.envelope_json) THEN ru.envelope_json END, '$.invocation.kind') = 'material_background'
         AND json_extract(CASE WHEN json_valid(ru.envelope_json) THEN ru.envelope_json END, '$.invocation.material_job_id') = j.id
        JOIN source_views sv
          ON sv.id = NEW.source_view_id
         AND sv.data_space_id = j.data_space_id
         AND sv.state = 'active'
         AND sv.revision = NEW.source_view_revision
         AND sv.content_version_id = NEW.content_version_id
        JOIN document_links dl
          ON dl.id = sv.document_link_id
         AND dl.data_space_id = sv.data_space_id
         AND dl.case_file_id = j.owner_id
         AND dl.unlinked_at IS NULL
        JOIN source_view_source_bindings svb
          ON svb.source_view_id = sv.id
         AND svb.data_space_id = sv.data_space_id
         AND svb.material_root_id = j.material_root_id
        WHERE j.id = NEW.analysis_job_id
          AND j.data_space_id = NEW.data_space_id
          AND j.owner_kind = 'case_file'
          AND j.state = 'running'
          AND j.publication_fence_state = 'open'
          AND NOT EXISTS (
                SELECT 1 FROM analysis_job_cancel_requests cr
                WHERE cr.data_space_id = j.data_space_id AND cr.analysis_job_id = j.id)
  )
BEGIN
    SELECT RAISE(ABORT, 'material analysis staging scope/session/source mismatch');
END;

CREATE TRIGGER material_analysis_staging_no_update
BEFORE UPDATE ON material_analysis_staging
BEGIN
    SELECT RAISE(ABORT, 'material analysis staging is append-only');
END;

-- Nothing may delete these rows yet; the purges open this guard later.
CREATE TRIGGER material_analysis_staging_no_delete
BEFORE DELETE ON material_analysis_staging
BEGIN
    SELECT RAISE(ABORT, 'material analysis staging is append-only');
END;

-- The exact source views a staged projection was built from.
CREATE TABLE analysis_staging_source_bindings (
    staging_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 1),
    content_version_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (staging_id, source_view_id),
    FOREIGN KEY (staging_id, data_space_id) REFERENCES case_projection_staging(id, data_space_id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE TRIGGER analysis_staging_source_bindings_insert_guard
BEFORE INSERT ON analysis_staging_source_bindings
WHEN NOT EXISTS (
    SELECT 1
    FROM case_projection_staging st
    JOIN analysis_jobs j
      ON j.id = st.analysis_job_id
     AND j.data_space_id = st.data_space_id
     AND j.owner_kind = 'case_file'
    JOIN source_views sv
      ON sv.id = NEW.source_view_id
     AND sv.data_space_id = st.data_space_id
     AND sv.state = 'active'
     AND sv.revision = NEW.source_view_revision
     AND sv.content_version_id = NEW.content_version_id
    JOIN document_links dl
      ON dl.id = sv.document_link_id
     AND dl.data_space_id = sv.data_space_id
     AND dl.case_file_id = j.owner_id
     AND dl.unlinked_at IS NULL
    JOIN source_view_source_bindings svb
      ON svb.source_view_id = sv.id
     AND svb.data_space_id = sv.data_space_id
     AND svb.material_root_id = j.material_root_id
    WHERE st.id = NEW.staging_id
      AND st.data_space_id = NEW.data_space_id
      AND st.published_at IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'staging source binding is stale or cross-scope');
END;

CREATE TRIGGER analysis_staging_source_bindings_no_update
BEFORE UPDATE ON analysis_staging_source_bindings
BEGIN
    SELECT RAISE(ABORT, 'staging source bindings are immutable');
END;

-- Nothing may delete these rows yet; the case purge opens this guard later.
CREATE TRIGGER analysis_staging_source_bindings_no_delete
BEFORE DELETE ON analysis_staging_source_bindings
BEGIN
    SELECT RAISE(ABORT, 'staging source bindings are immutable');
END;

-- Publication of a staged projection goes through a committed governed domain
-- operation whose evidence is backed by the row's still valid source bindings,
-- and only once the job has completed every required coverage unit.
CREATE TRIGGER case_projection_staging_governed_publish_guard
BEFORE UPDATE OF published_at ON case_projection_staging
WHEN OLD.published_at IS NULL AND NEW.published_at IS NOT NULL
 AND NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN domain_operations op
      ON op.id = NEW.publication_operation_id
     AND op.data_space_id = j.data_space_id
     AND op.case_file_id = j.owner_id
    WHERE NEW.publication_operation_id IS NOT NULL
      AND NEW.published_domain_revision IS NOT NULL
      AND j.id = NEW.analysis_job_id
      AND j.data_space_id = NEW.data_space_id
      AND j.owner_kind = 'case_file'
      AND j.state = 'running'
      AND j.publication_fence_state = 'open'
      AND j.publication_fence_revision = NEW.publication_fence_revision
      AND op.base_revision = NEW.base_domain_revision
      AND op.result_revision = NEW.published_domain_revision
      AND op.operation_kind = 'domain_patch_committed'
      AND EXISTS (
            SELECT 1 FROM active_case_projections acp
            WHERE acp.case_file_id = j.owner_id
              AND acp.data_space_id = j.data_space_id
              AND acp.domain_revision = NEW.published_domain_revision)
      AND EXISTS (
            SELECT 1 FROM domain_write_authority_receipts war
            WHERE war.operation_id = op.id)
      AND EXISTS (
            SELECT 1 FROM domain_audit_events ev
            WHERE ev.operation_id = op.id
              AND ev.data_space_id = j.data_space_id
              AND ev.case_file_id = j.owner_id
              AND ev.event_kind = 'domain_patch_committed')
      AND EXISTS (
            SELECT 1 FROM case_projection_invalidations inv
            WHERE inv.operation_id = op.id
              AND inv.data_space_id = j.data_space_id
              AND inv.case_file_id = j.owner_id
              AND inv.invalidated_revision = op.result_revision
              AND inv.reason = 'domain_change')
      AND EXISTS (
            SELECT 1 FROM domain_operation_evidence doe
            WHERE doe.operation_id = op.id
              AND doe.data_space_id = j.data_space_id
              AND doe.case_file_id = j.owner_id)
      -- every anchor of the operation is backed by one of the row's live bindings
      AND NOT EXISTS (
            SELECT 1
            FROM domain_operation_evidence doe
            JOIN evidence_anchors ea
              ON ea.id = doe.evidence_anchor_id
             AND ea.data_space_id = doe.data_space_id
            WHERE doe.operation_id = op.id
              AND doe.data_space_id = j.data_space_id
              AND doe.case_file_id = j.owner_id
              AND NOT EXISTS (
                    SELECT 1
                    FROM analysis_staging_source_bindings b
                    JOIN source_views sv
                      ON sv.id = b.source_view_id
                     AND sv.data_space_id = b.data_space_id
                     AND sv.state = 'active'
                     AND sv.revision = b.source_view_revision
                     AND sv.content_version_id = b.content_version_id
                    JOIN document_content_versions dcv
                      ON dcv.id = b.content_version_id
                     AND dcv.data_space_id = b.data_space_id
                    JOIN documents d
                      ON d.id = dcv.document_id
                     AND d.data_space_id = dcv.data_space_id
                    JOIN document_links dl
                      ON dl.id = sv.document_link_id
                     AND dl.data_space_id = sv.data_space_id
                     AND dl.case_file_id = j.owner_id
                     AND dl.unlinked_at IS NULL
                    JOIN source_view_source_bindings svb
                      ON svb.source_view_id = sv.id
                     AND svb.data_space_id = sv.data_space_id
                     AND svb.material_root_id = j.material_root_id
                    WHERE b.staging_id = NEW.id
                      AND b.data_space_id = NEW.data_space_id
                      AND dcv.document_id = ea.document_id
                      AND dcv.source_sha256 = ea.source_sha256
                      AND d.extracted_text_sha256 = ea.extracted_text_sha256))
      -- every required coverage unit of the job is completed
      AND EXISTS (
            SELECT 1 FROM coverage_items ci
            WHERE ci.data_space_id = j.data_space_id
              AND ci.analysis_job_id = j.id
              AND ci.required = 1
              AND ci.state = 'completed')
      AND NOT EXISTS (
            SELECT 1 FROM coverage_items ci
            WHERE ci.data_space_id = j.data_space_id
              AND ci.analysis_job_id = j.id
              AND ci.required = 1
              AND ci.state <> 'completed')
      AND NOT EXISTS (
            SELECT 1 FROM analysis_job_cancel_requests cr
            WHERE cr.data_space_id = j.data_space_id
              AND cr.analysis_job_id = j.id)
      AND EXISTS (
            SELECT 1 FROM analysis_staging_source_bindings b
            WHERE b.staging_id = NEW.id AND b.data_space_id = NEW.data_space_id)
      -- no binding of the row points at a retired, unlinked or foreign-root view
      AND NOT EXISTS (
            SELECT 1 FROM analysis_staging_source_bindings b
            WHERE b.staging_id = NEW.id
              AND b.data_space_id = NEW.data_space_id
              AND NOT EXISTS (
                    SELECT 1
                    FROM source_views sv
                    JOIN document_links dl
                      ON dl.id = sv.document_link_id
                     AND dl.data_space_id = sv.data_space_id
                     AND dl.case_file_id = j.owner_id
                     AND dl.unlinked_at IS NULL
                    JOIN source_view_source_bindings svb
                      ON svb.source_view_id = sv.id
                     AND svb.data_space_id = sv.data_space_id
                     AND svb.material_root_id = j.material_root_id
                    WHERE sv.id = b.source_view_id
                      AND sv.data_space_id = b.data_space_id
                      AND sv.state = 'active'
                      AND sv.revision = b.source_view_revision
                      AND sv.content_version_id = b.content_version_id))
)
BEGIN
    SELECT RAISE(ABORT, 'projection publication governance mismatch');
END;
