-- Files the other side sends during a consultation are attached straight to
-- the consultation's workspace (a consultation has no material folder).
-- User attachments are therefore admitted in standalone workspaces and in the
-- case workspace of a consultation; litigation and diligence workspaces stay
-- closed, their materials come from folder scans. The court-delivery branch
-- is carried over unchanged.
DROP TRIGGER IF EXISTS workspace_attachments_typed_scope_guard_insert;
CREATE TRIGGER workspace_attachments_typed_scope_guard_insert
BEFORE INSERT ON workspace_attachments
WHEN NOT (
    (NEW.origin_kind = 'user_selected'
        AND NEW.managed_ingress_ref IS NULL
        AND NEW.managed_case_id IS NULL
        AND NEW.managed_principal_id IS NULL
        AND NEW.managed_document_ref IS NULL
        AND NEW.downloaded_at IS NULL
        AND NEW.managed_processing_state IS NULL
        AND EXISTS (
            SELECT 1 FROM workbench_workspaces w
            WHERE w.id = NEW.workspace_id
              AND w.data_space_id = NEW.data_space_id
              AND w.archived_at IS NULL
              AND w.workspace_purpose = 'user'
              AND w.case_series_id IS NULL
              AND ((w.scope_kind = 'standalone' AND w.case_id IS NULL)
                OR (w.scope_kind = 'case'
                    AND w.case_id IS NOT NULL
                    AND EXISTS (
                        SELECT 1 FROM case_files c
                        WHERE c.id = w.case_id
                          AND c.data_space_id = w.data_space_id
                          AND c.archived_at IS NULL
                          AND c.matter_kind = 'consultation')))))
    OR (NEW.origin_kind = 'court_delivery'
        AND COALESCE(length(NEW.managed_ingress_ref), 0) >= 32
        AND COALESCE(length(NEW.managed_document_ref), 0) = 64
        AND NEW.media_type IS 'application/pdf'
        AND NEW.downloaded_at IS NOT NULL
        AND (NEW.managed_processing_state IS NULL OR NEW.managed_processing_state = 'processing_pending')
        AND EXISTS (
            SELECT 1
            FROM workbench_workspaces w
            JOIN case_files c
              ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL
            JOIN execution_principals p
              ON p.id = NEW.managed_principal_id AND p.data_space_id = w.data_space_id
            WHERE w.id = NEW.workspace_id
              AND w.data_space_id = NEW.data_space_id
              AND w.scope_kind = 'case'
              AND w.workspace_purpose = 'user'
              AND w.case_id = NEW.managed_case_id
              AND w.case_series_id IS NULL
              AND w.archived_at IS NULL)
        AND EXISTS (
            SELECT 1
            FROM court_delivery_confirmations cf
            JOIN court_delivery_approved_documents d
              ON d.confirmation_digest = cf.confirmation_digest
             AND d.managed_ingress_id = cf.managed_ingress_id
            WHERE cf.managed_ingress_id = NEW.managed_ingress_ref
              AND cf.data_space_id = NEW.data_space_id
              AND cf.workspace_id = NEW.workspace_id
              AND cf.case_file_id = NEW.managed_case_id
              AND cf.principal_id = NEW.managed_principal_id
              AND cf.state IN ('consumed', 'completed')
              AND d.document_ref = NEW.managed_document_ref
              AND d.media_type = NEW.media_type))
)
BEGIN
    SELECT RAISE(ABORT, 'workspace attachment origin scope is invalid');
END;
