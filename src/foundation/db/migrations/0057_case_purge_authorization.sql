-- One-time authorisation of a running purge. The purge writes it inside its own write
-- transaction and removes it again before it commits, so outside a purge the table is
-- empty. case_file_id holds the id of the purged case.
CREATE TABLE case_purge_authorizations (
    authorization_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    policy_version INTEGER NOT NULL CHECK (policy_version >= 1),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_case_purge_authorizations_scope
    ON case_purge_authorizations(data_space_id, case_file_id);

-- Agent tasks frozen by a case purge under its authorisation.
CREATE TABLE case_purge_task_scope (
    authorization_id TEXT NOT NULL REFERENCES case_purge_authorizations(authorization_id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    task_id TEXT NOT NULL,
    PRIMARY KEY (authorization_id, task_id)
);

-- The delete guards of the append-only case tables are re-created so that a delete
-- passes only while the running purge's authorisation (or frozen task scope) covers
-- the row; every other delete still aborts. Update guards stay as they are.

-- Rows that carry their own data space and case: open while that case is authorised.

DROP TRIGGER case_focus_events_no_delete;
CREATE TRIGGER case_focus_events_no_delete
BEFORE DELETE ON case_focus_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_focus_events is append-only outside governed purge');
END;

DROP TRIGGER trg_management_event_no_delete;
CREATE TRIGGER trg_management_event_no_delete
BEFORE DELETE ON case_management_state_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_management_state_events is append-only outside governed purge');
END;

DROP TRIGGER trg_management_request_no_delete;
CREATE TRIGGER trg_management_request_no_delete
BEFORE DELETE ON case_management_state_requests
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_management_state_requests is append-only outside governed purge');
END;

DROP TRIGGER case_material_metadata_events_no_delete;
CREATE TRIGGER case_material_metadata_events_no_delete
BEFORE DELETE ON case_material_metadata_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_material_metadata_events is append-only outside governed purge');
END;

DROP TRIGGER case_payment_records_no_delete;
CREATE TRIGGER case_payment_records_no_delete
BEFORE DELETE ON case_payment_records
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_payment_records is append-only outside governed purge');
END;

DROP TRIGGER trg_preservation_candidate_evidence_no_delete;
CREATE TRIGGER trg_preservation_candidate_evidence_no_delete
BEFORE DELETE ON case_preservation_candidate_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_preservation_candidate_evidence is append-only outside governed purge');
END;

DROP TRIGGER trg_preservation_candidate_no_delete;
CREATE TRIGGER trg_preservation_candidate_no_delete
BEFORE DELETE ON case_preservation_candidates
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_preservation_candidates is append-only outside governed purge');
END;

DROP TRIGGER trg_preservation_evidence_no_delete;
CREATE TRIGGER trg_preservation_evidence_no_delete
BEFORE DELETE ON case_preservation_measure_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_preservation_measure_evidence is append-only outside governed purge');
END;

DROP TRIGGER trg_preservation_version_no_delete;
CREATE TRIGGER trg_preservation_version_no_delete
BEFORE DELETE ON case_preservation_measure_versions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_preservation_measure_versions is append-only outside governed purge');
END;

DROP TRIGGER trg_preservation_measure_no_delete;
CREATE TRIGGER trg_preservation_measure_no_delete
BEFORE DELETE ON case_preservation_measures
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_preservation_measures is append-only outside governed purge');
END;

DROP TRIGGER trg_preservation_review_request_no_delete;
CREATE TRIGGER trg_preservation_review_request_no_delete
BEFORE DELETE ON case_preservation_review_requests
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_preservation_review_requests is append-only outside governed purge');
END;

DROP TRIGGER case_projection_invalidations_no_delete;
CREATE TRIGGER case_projection_invalidations_no_delete
BEFORE DELETE ON case_projection_invalidations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_projection_invalidations is append-only outside governed purge');
END;

DROP TRIGGER case_projection_revisions_no_delete;
CREATE TRIGGER case_projection_revisions_no_delete
BEFORE DELETE ON case_projection_revisions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_projection_revisions is append-only outside governed purge');
END;

DROP TRIGGER trg_schedule_candidate_evidence_no_delete;
CREATE TRIGGER trg_schedule_candidate_evidence_no_delete
BEFORE DELETE ON case_schedule_event_candidate_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_schedule_event_candidate_evidence is append-only outside governed purge');
END;

DROP TRIGGER trg_schedule_candidate_no_delete;
CREATE TRIGGER trg_schedule_candidate_no_delete
BEFORE DELETE ON case_schedule_event_candidates
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_schedule_event_candidates is append-only outside governed purge');
END;

DROP TRIGGER trg_schedule_event_evidence_no_delete;
CREATE TRIGGER trg_schedule_event_evidence_no_delete
BEFORE DELETE ON case_schedule_event_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_schedule_event_evidence is append-only outside governed purge');
END;

DROP TRIGGER trg_schedule_version_no_delete;
CREATE TRIGGER trg_schedule_version_no_delete
BEFORE DELETE ON case_schedule_event_versions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_schedule_event_versions is append-only outside governed purge');
END;

DROP TRIGGER trg_schedule_event_no_delete;
CREATE TRIGGER trg_schedule_event_no_delete
BEFORE DELETE ON case_schedule_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_schedule_events is append-only outside governed purge');
END;

DROP TRIGGER trg_schedule_review_request_no_delete;
CREATE TRIGGER trg_schedule_review_request_no_delete
BEFORE DELETE ON case_schedule_review_requests
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_schedule_review_requests is append-only outside governed purge');
END;

DROP TRIGGER case_series_member_selection_items_no_delete;
CREATE TRIGGER case_series_member_selection_items_no_delete
BEFORE DELETE ON case_series_member_selection_items
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_series_member_selection_items is append-only outside governed purge');
END;

DROP TRIGGER case_series_members_no_delete;
CREATE TRIGGER case_series_members_no_delete
BEFORE DELETE ON case_series_members
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case_series_members is append-only outside governed purge');
END;

DROP TRIGGER criminal_attached_civil_no_delete;
CREATE TRIGGER criminal_attached_civil_no_delete
BEFORE DELETE ON criminal_attached_civil_obligations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_attached_civil_obligations is append-only outside governed purge');
END;

DROP TRIGGER criminal_custody_changes_no_delete;
CREATE TRIGGER criminal_custody_changes_no_delete
BEFORE DELETE ON criminal_custody_changes
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_custody_changes is append-only outside governed purge');
END;

DROP TRIGGER criminal_custody_deadlines_no_delete;
CREATE TRIGGER criminal_custody_deadlines_no_delete
BEFORE DELETE ON criminal_custody_deadlines
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_custody_deadlines is append-only outside governed purge');
END;

DROP TRIGGER criminal_custody_measures_no_delete;
CREATE TRIGGER criminal_custody_measures_no_delete
BEFORE DELETE ON criminal_custody_measures
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_custody_measures is append-only outside governed purge');
END;

DROP TRIGGER criminal_stage_occurrences_no_delete;
CREATE TRIGGER criminal_stage_occurrences_no_delete
BEFORE DELETE ON criminal_stage_occurrences
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_stage_occurrences is append-only outside governed purge');
END;

DROP TRIGGER criminal_stage_work_no_delete;
CREATE TRIGGER criminal_stage_work_no_delete
BEFORE DELETE ON criminal_stage_work
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_stage_work is append-only outside governed purge');
END;

DROP TRIGGER criminal_supplementary_no_delete;
CREATE TRIGGER criminal_supplementary_no_delete
BEFORE DELETE ON criminal_supplementary_investigations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'criminal_supplementary_investigations is append-only outside governed purge');
END;

DROP TRIGGER domain_audit_events_no_delete;
CREATE TRIGGER domain_audit_events_no_delete
BEFORE DELETE ON domain_audit_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain_audit_events is append-only outside governed purge');
END;

DROP TRIGGER domain_object_status_events_no_delete;
CREATE TRIGGER domain_object_status_events_no_delete
BEFORE DELETE ON domain_object_status_events
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain_object_status_events is append-only outside governed purge');
END;

DROP TRIGGER domain_operation_evidence_no_delete;
CREATE TRIGGER domain_operation_evidence_no_delete
BEFORE DELETE ON domain_operation_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain_operation_evidence is append-only outside governed purge');
END;

DROP TRIGGER domain_operations_no_delete;
CREATE TRIGGER domain_operations_no_delete
BEFORE DELETE ON domain_operations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain_operations is append-only outside governed purge');
END;

DROP TRIGGER enforcement_receipts_no_delete;
CREATE TRIGGER enforcement_receipts_no_delete
BEFORE DELETE ON enforcement_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement_receipts is append-only outside governed purge');
END;

DROP TRIGGER evidence_anchors_no_delete;
CREATE TRIGGER evidence_anchors_no_delete
BEFORE DELETE ON evidence_anchors
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'evidence_anchors is append-only outside governed purge');
END;

DROP TRIGGER execution_repayments_no_hard_delete;
CREATE TRIGGER execution_repayments_no_hard_delete
BEFORE DELETE ON execution_repayments
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution repayment hard delete is forbidden outside governed purge');
END;

DROP TRIGGER execution_work_records_no_delete;
CREATE TRIGGER execution_work_records_no_delete
BEFORE DELETE ON execution_work_records
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution_work_records is append-only outside governed purge');
END;

DROP TRIGGER fact_assertion_evidence_no_delete;
CREATE TRIGGER fact_assertion_evidence_no_delete
BEFORE DELETE ON fact_assertion_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'fact_assertion_evidence is append-only outside governed purge');
END;

DROP TRIGGER fact_assertions_no_delete;
CREATE TRIGGER fact_assertions_no_delete
BEFORE DELETE ON fact_assertions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'fact_assertions is append-only outside governed purge');
END;

DROP TRIGGER field_review_operations_no_delete;
CREATE TRIGGER field_review_operations_no_delete
BEFORE DELETE ON field_review_operations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'field_review_operations is append-only outside governed purge');
END;

DROP TRIGGER legacy_case_series_candidate_members_no_delete;
CREATE TRIGGER legacy_case_series_candidate_members_no_delete
BEFORE DELETE ON legacy_case_series_candidate_members
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'legacy_case_series_candidate_members is append-only outside governed purge');
END;

DROP TRIGGER legacy_frozen_rows_no_delete;
CREATE TRIGGER legacy_frozen_rows_no_delete
BEFORE DELETE ON legacy_frozen_rows
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'legacy_frozen_rows is append-only outside governed purge');
END;

DROP TRIGGER mail_delivery_records_no_delete;
CREATE TRIGGER mail_delivery_records_no_delete
BEFORE DELETE ON mail_delivery_records
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'mail_delivery_records is append-only outside governed purge');
END;

DROP TRIGGER party_case_role_profiles_no_delete;
CREATE TRIGGER party_case_role_profiles_no_delete
BEFORE DELETE ON party_case_role_profiles
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'party_case_role_profiles is append-only outside governed purge');
END;

DROP TRIGGER party_entities_no_delete;
CREATE TRIGGER party_entities_no_delete
BEFORE DELETE ON party_entities
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'party_entities is append-only outside governed purge');
END;

DROP TRIGGER party_role_alias_rows_no_delete;
CREATE TRIGGER party_role_alias_rows_no_delete
BEFORE DELETE ON party_role_alias_rows
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'party_role_alias_rows is append-only outside governed purge');
END;

DROP TRIGGER preservation_measures_no_delete;
CREATE TRIGGER preservation_measures_no_delete
BEFORE DELETE ON preservation_measures
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'preservation_measures is append-only outside governed purge');
END;

DROP TRIGGER procedure_evidence_no_delete;
CREATE TRIGGER procedure_evidence_no_delete
BEFORE DELETE ON procedure_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'procedure_evidence is append-only outside governed purge');
END;

DROP TRIGGER procedure_handlers_no_delete;
CREATE TRIGGER procedure_handlers_no_delete
BEFORE DELETE ON procedure_handlers
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'procedure_handlers is append-only outside governed purge');
END;

DROP TRIGGER procedure_parties_no_delete;
CREATE TRIGGER procedure_parties_no_delete
BEFORE DELETE ON procedure_parties
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'procedure_parties is append-only outside governed purge');
END;

DROP TRIGGER procedure_relations_no_delete;
CREATE TRIGGER procedure_relations_no_delete
BEFORE DELETE ON procedure_relations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'procedure_relations is append-only outside governed purge');
END;

DROP TRIGGER procedures_no_delete;
CREATE TRIGGER procedures_no_delete
BEFORE DELETE ON procedures
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'procedures is append-only outside governed purge');
END;

DROP TRIGGER series_document_link_bindings_no_delete;
CREATE TRIGGER series_document_link_bindings_no_delete
BEFORE DELETE ON series_document_link_bindings
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'series_document_link_bindings is append-only outside governed purge');
END;

DROP TRIGGER source_view_revisions_no_delete;
CREATE TRIGGER source_view_revisions_no_delete
BEFORE DELETE ON source_view_revisions
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'source_view_revisions are immutable outside governed purge');
END;

-- Rows of an analysis job: open while the case that owns the job is authorised.
-- (Rows bound to an agent session also open through the workbench purge scope once
-- that scope exists.)

DROP TRIGGER analysis_checkpoints_no_delete;
CREATE TRIGGER analysis_checkpoints_no_delete
BEFORE DELETE ON analysis_checkpoints
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'analysis checkpoints are append-only outside governed purge');
END;

DROP TRIGGER analysis_job_assistant_sessions_no_delete;
CREATE TRIGGER analysis_job_assistant_sessions_no_delete
BEFORE DELETE ON analysis_job_assistant_sessions
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'analysis assistant sessions are immutable outside governed purge');
END;

DROP TRIGGER analysis_job_cancel_requests_no_delete;
CREATE TRIGGER analysis_job_cancel_requests_no_delete
BEFORE DELETE ON analysis_job_cancel_requests
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'analysis cancel requests are append-only outside governed purge');
END;

DROP TRIGGER analysis_job_control_audit_no_delete;
CREATE TRIGGER analysis_job_control_audit_no_delete
BEFORE DELETE ON analysis_job_control_audit_events
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'analysis control audit is append-only outside governed purge');
END;

DROP TRIGGER analysis_job_failures_no_delete;
CREATE TRIGGER analysis_job_failures_no_delete
BEFORE DELETE ON analysis_job_failures
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'analysis job failures are append-only outside governed purge');
END;

DROP TRIGGER case_projection_staging_payloads_no_delete;
CREATE TRIGGER case_projection_staging_payloads_no_delete
BEFORE DELETE ON case_projection_staging_payloads
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'case projection staging payload is append-only outside governed purge');
END;

DROP TRIGGER material_analysis_staging_no_delete;
CREATE TRIGGER material_analysis_staging_no_delete
BEFORE DELETE ON material_analysis_staging
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'material analysis staging is append-only outside governed purge');
END;

DROP TRIGGER material_steward_recovery_records_no_delete;
CREATE TRIGGER material_steward_recovery_records_no_delete
BEFORE DELETE ON material_steward_recovery_records
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'material steward recovery record is append-only outside governed purge');
END;

DROP TRIGGER ocr_execution_attempts_no_delete;
CREATE TRIGGER ocr_execution_attempts_no_delete
BEFORE DELETE ON ocr_execution_attempts
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'ocr_execution_attempts are append-only outside governed purge');
END;

DROP TRIGGER ocr_pi_interventions_no_delete;
CREATE TRIGGER ocr_pi_interventions_no_delete
BEFORE DELETE ON ocr_pi_interventions
WHEN NOT EXISTS (
    SELECT 1
    FROM analysis_jobs j
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE j.id = OLD.analysis_job_id
      AND j.data_space_id = OLD.data_space_id
      AND j.owner_kind = 'case_file'
)
BEGIN
    SELECT RAISE(ABORT, 'ocr_pi_interventions are append-only outside governed purge');
END;

-- Job controls name the owning case directly.

DROP TRIGGER analysis_job_control_operations_no_delete;
CREATE TRIGGER analysis_job_control_operations_no_delete
BEFORE DELETE ON analysis_job_control_operations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.owner_id
)
BEGIN
    SELECT RAISE(ABORT, 'analysis control operations are append-only outside governed purge');
END;

-- Staging source bindings reach the case through their staging row and its job.

DROP TRIGGER analysis_staging_source_bindings_no_delete;
CREATE TRIGGER analysis_staging_source_bindings_no_delete
BEFORE DELETE ON analysis_staging_source_bindings
WHEN NOT EXISTS (
    SELECT 1
    FROM case_projection_staging s
    JOIN analysis_jobs j
      ON j.id = s.analysis_job_id
     AND j.data_space_id = s.data_space_id
     AND j.owner_kind = 'case_file'
    JOIN case_purge_authorizations a
      ON a.data_space_id = j.data_space_id
     AND a.case_file_id = j.owner_id
    WHERE s.id = OLD.staging_id
      AND s.data_space_id = OLD.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'analysis staging source bindings are append-only outside governed purge');
END;

-- Details of an enforcement obligation reach the case through the obligation.

DROP TRIGGER enforcement_bases_no_delete;
CREATE TRIGGER enforcement_bases_no_delete
BEFORE DELETE ON enforcement_bases
WHEN NOT EXISTS (
    SELECT 1
    FROM enforcement_obligations o
    JOIN case_purge_authorizations a
      ON a.data_space_id = o.data_space_id
     AND a.case_file_id = o.case_file_id
    WHERE o.id = OLD.obligation_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement bases are append-only outside governed purge');
END;

DROP TRIGGER enforcement_events_no_delete;
CREATE TRIGGER enforcement_events_no_delete
BEFORE DELETE ON enforcement_events
WHEN NOT EXISTS (
    SELECT 1
    FROM enforcement_obligations o
    JOIN case_purge_authorizations a
      ON a.data_space_id = o.data_space_id
     AND a.case_file_id = o.case_file_id
    WHERE o.id = OLD.obligation_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement events are append-only outside governed purge');
END;

DROP TRIGGER enforcement_fulfillments_no_delete;
CREATE TRIGGER enforcement_fulfillments_no_delete
BEFORE DELETE ON enforcement_fulfillments
WHEN NOT EXISTS (
    SELECT 1
    FROM enforcement_obligations o
    JOIN case_purge_authorizations a
      ON a.data_space_id = o.data_space_id
     AND a.case_file_id = o.case_file_id
    WHERE o.id = OLD.obligation_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement fulfillments are append-only outside governed purge');
END;

-- Continuation entries of an agent task frozen by a running purge.

DROP TRIGGER agent_continuation_queue_no_delete;
CREATE TRIGGER agent_continuation_queue_no_delete
BEFORE DELETE ON agent_continuation_queue
WHEN NOT EXISTS (
    SELECT 1
    FROM case_purge_task_scope t
    JOIN case_purge_authorizations a
      ON a.authorization_id = t.authorization_id
    WHERE t.data_space_id = OLD.data_space_id
      AND t.task_id = OLD.task_id
)
BEGIN
    SELECT RAISE(ABORT, 'agent continuation queue is durable outside governed purge');
END;
