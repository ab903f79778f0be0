-- The enforcement case's diary of work progress. A correction is a new entry
-- that names the entry it corrects; entries are never changed or deleted
-- outside the governed purge of their case.
CREATE TABLE execution_progress_events (
    -- 执行工作区进展账本：只追加，纠正以 supersedes_event_id 指向新行。
    -- 本表仅保存律师主动录入或已生成报告/材料的工作进展，不回写案件领域事实。
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT,
    occurred_on TEXT,
    label TEXT NOT NULL CHECK (length(trim(label)) BETWEEN 1 AND 500),
    summary TEXT NOT NULL CHECK (length(trim(summary)) BETWEEN 1 AND 10000),
    next_action TEXT CHECK (next_action IS NULL OR length(trim(next_action)) <= 2000),
    due_on TEXT,
    source_kind TEXT NOT NULL CHECK (source_kind IN ('manual', 'material', 'report')),
    source_reference TEXT,
    supersedes_event_id TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    CHECK (source_kind = 'manual'
        OR (source_reference IS NOT NULL AND length(trim(source_reference)) BETWEEN 1 AND 2000)),
    CHECK (source_reference IS NULL OR length(trim(source_reference)) <= 2000),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id)
        REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (supersedes_event_id, data_space_id, case_file_id)
        REFERENCES execution_progress_events(id, data_space_id, case_file_id)
);

CREATE INDEX idx_execution_progress_case_time
    ON execution_progress_events (data_space_id, case_file_id, occurred_on, created_at);

CREATE TRIGGER execution_progress_events_no_update
BEFORE UPDATE ON execution_progress_events
BEGIN
    SELECT RAISE(ABORT, 'execution progress events are append-only');
END;

CREATE TRIGGER execution_progress_events_no_delete
BEFORE DELETE ON execution_progress_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution progress events are append-only outside governed purge');
END;

-- Execution lead research: one run per case and start request, started by one
-- agent run of the case's workbench.
CREATE TABLE execution_lead_research_runs (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    source_agent_run_id TEXT NOT NULL,
    source_session_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    root_subject_id TEXT,
    state TEXT NOT NULL CHECK (state IN (
        'awaiting_identity_confirmation', 'running', 'partial', 'completed', 'failed', 'cancelled')),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    report_document_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    completed_at TEXT,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (data_space_id, case_file_id, request_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_agent_run_id, data_space_id) REFERENCES agent_runs(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (source_session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_runs_case_time
    ON execution_lead_research_runs (data_space_id, case_file_id, created_at DESC);

-- The subject tree of a run: roots (one per debtor) at depth 0, nothing below
-- depth 2, a child exactly one level below its parent in the same run.
CREATE TABLE execution_lead_research_subjects (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    parent_subject_id TEXT,
    identity_key TEXT NOT NULL CHECK (length(trim(identity_key)) BETWEEN 1 AND 500),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 500),
    subject_kind TEXT NOT NULL CHECK (subject_kind IN ('enterprise', 'natural_person', 'unknown')),
    external_entity_id TEXT,
    depth INTEGER NOT NULL CHECK (depth IN (0, 1, 2)),
    identity_state TEXT NOT NULL CHECK (identity_state IN (
        'pending', 'confirmed', 'ambiguous', 'manual_required', 'rejected')),
    value_band TEXT NOT NULL CHECK (value_band IN ('high', 'medium', 'low')),
    value_signals_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(value_signals_json)),
    expansion_state TEXT NOT NULL CHECK (expansion_state IN (
        'root', 'queued', 'expanding', 'expanded', 'deferred', 'failed')),
    expansion_mode TEXT NOT NULL CHECK (expansion_mode IN ('root', 'automatic', 'user_selected', 'none')),
    source_reference TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, run_id),
    UNIQUE (run_id, identity_key),
    FOREIGN KEY (run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (parent_subject_id, run_id)
        REFERENCES execution_lead_research_subjects(id, run_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_subject_queue
    ON execution_lead_research_subjects (run_id, expansion_state, depth, value_band, created_at);

-- Connector answers (or host-recorded failures) per subject; append-only.
CREATE TABLE execution_lead_research_observations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    capability TEXT NOT NULL CHECK (capability IN ('enterprise_search', 'enterprise_aggregation_summary')),
    provider_id TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('succeeded', 'no_result', 'partial', 'error')),
    source_reference TEXT,
    response_json TEXT CHECK (response_json IS NULL OR json_valid(response_json)),
    error_code TEXT,
    error_message TEXT,
    observed_at TEXT NOT NULL,
    UNIQUE (id, run_id),
    FOREIGN KEY (run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (subject_id, run_id)
        REFERENCES execution_lead_research_subjects(id, run_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_observation_cache
    ON execution_lead_research_observations (data_space_id, capability, status, observed_at DESC);

-- Classified facts about a subject; append-only.
CREATE TABLE execution_lead_research_findings (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    channel TEXT NOT NULL CHECK (channel IN ('direct_lock', 'investigation', 'receivable', 'association')),
    fact_text TEXT NOT NULL CHECK (length(trim(fact_text)) BETWEEN 1 AND 10000),
    source_reference TEXT NOT NULL CHECK (length(trim(source_reference)) BETWEEN 1 AND 2000),
    observed_at TEXT NOT NULL,
    identity_match TEXT NOT NULL CHECK (length(trim(identity_match)) BETWEEN 1 AND 1000),
    evidence_strength TEXT NOT NULL CHECK (evidence_strength IN ('high', 'medium', 'low')),
    executability_risk TEXT NOT NULL CHECK (length(trim(executability_risk)) BETWEEN 1 AND 2000),
    competition_risk TEXT NOT NULL CHECK (length(trim(competition_risk)) BETWEEN 1 AND 2000),
    suggested_action TEXT,
    risk_note TEXT,
    created_at TEXT NOT NULL,
    UNIQUE (id, run_id),
    FOREIGN KEY (run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (subject_id, run_id)
        REFERENCES execution_lead_research_subjects(id, run_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_findings_run_channel
    ON execution_lead_research_findings (run_id, channel, created_at);

-- Retired: the earlier one-time approval of a lead candidate. Nothing reads
-- or writes it any more; it keeps its shape so that old databases stay valid.
CREATE TABLE execution_lead_candidate_approvals (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    candidate_id TEXT NOT NULL,
    run_revision INTEGER NOT NULL CHECK(run_revision >= 1),
    principal_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending', 'consumed')),
    created_at TEXT NOT NULL,
    consumed_at TEXT,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id) ON DELETE CASCADE,
    FOREIGN KEY (run_id, data_space_id, case_file_id)
        REFERENCES execution_lead_research_runs(id, data_space_id, case_file_id) ON DELETE CASCADE,
    FOREIGN KEY (candidate_id, run_id)
        REFERENCES execution_lead_research_subjects(id, run_id) ON DELETE CASCADE,
    FOREIGN KEY (principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE INDEX idx_execution_lead_candidate_approvals_consume
    ON execution_lead_candidate_approvals (
        id, data_space_id, case_file_id, workspace_id, run_id, candidate_id, principal_id, run_revision, state);

CREATE UNIQUE INDEX idx_execution_lead_candidate_approvals_pending
    ON execution_lead_candidate_approvals (data_space_id, run_id, candidate_id, run_revision, principal_id)
    WHERE state = 'pending';

CREATE TRIGGER execution_lead_subject_depth_guard
BEFORE INSERT ON execution_lead_research_subjects
WHEN (NEW.parent_subject_id IS NULL AND NEW.depth <> 0)
  OR (NEW.parent_subject_id IS NOT NULL AND (
        NEW.depth > 2
        OR NOT EXISTS (
            SELECT 1 FROM execution_lead_research_subjects p
            WHERE p.id = NEW.parent_subject_id
              AND p.run_id = NEW.run_id
              AND p.depth = NEW.depth - 1)))
BEGIN
    SELECT RAISE(ABORT, 'execution lead subject depth or parent binding invalid');
END;

-- Only roots and high-value depth-one subjects expand automatically; every
-- other subject waits for the lawyer's choice.
CREATE TRIGGER execution_lead_automatic_expansion_guard
BEFORE UPDATE OF expansion_state, expansion_mode ON execution_lead_research_subjects
WHEN NEW.expansion_state IN ('expanding', 'expanded')
  AND NEW.expansion_mode = 'automatic'
  AND NOT (NEW.depth = 0 OR (NEW.depth = 1 AND NEW.value_band = 'high'))
BEGIN
    SELECT RAISE(ABORT, 'automatic execution lead expansion requires root or high-value depth-one subject');
END;

-- Fires on the column list: a writer must not name these columns at all.
CREATE TRIGGER execution_lead_subject_identity_no_update
BEFORE UPDATE OF id, data_space_id, case_file_id, run_id, parent_subject_id, identity_key,
                 display_name, subject_kind, depth, created_at
ON execution_lead_research_subjects
BEGIN
    SELECT RAISE(ABORT, 'execution lead subject identity is immutable');
END;

CREATE TRIGGER execution_lead_observations_no_update
BEFORE UPDATE ON execution_lead_research_observations
BEGIN
    SELECT RAISE(ABORT, 'execution lead observations are append-only');
END;

CREATE TRIGGER execution_lead_findings_no_update
BEFORE UPDATE ON execution_lead_research_findings
BEGIN
    SELECT RAISE(ABORT, 'execution lead findings are append-only');
END;

CREATE TRIGGER execution_lead_observations_no_delete
BEFORE DELETE ON execution_lead_research_observations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution lead observations are append-only outside governed purge');
END;

CREATE TRIGGER execution_lead_findings_no_delete
BEFORE DELETE ON execution_lead_research_findings
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution lead findings are append-only outside governed purge');
END;
