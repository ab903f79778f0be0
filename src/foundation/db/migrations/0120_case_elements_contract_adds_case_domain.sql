-- Case elements now carry the case's domain: a present contract seals one
-- object of exactly sixteen known members (case_domain and the fifteen
-- before), each a text or null, with its digest. Contracts sealed earlier
-- keep their fifteen members; readers take the missing one as absent.
DROP TRIGGER case_overview_host_projection_contracts_scope_guard;
CREATE TRIGGER case_overview_host_projection_contracts_scope_guard
BEFORE INSERT ON case_overview_host_projection_contracts
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_host_projections p
    WHERE p.id = NEW.projection_id
      AND p.data_space_id = NEW.data_space_id
      AND p.case_file_id = NEW.case_file_id
      AND p.report_version_id = NEW.report_version_id
      AND p.report_version = NEW.report_version
      AND p.workbench_document_id = NEW.workbench_document_id
      AND p.workbench_document_version = NEW.workbench_document_version
      AND p.body_sha256 = NEW.body_sha256
      AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_host_projection_receipts hr
            WHERE hr.projection_id = p.id)
)
  OR (NEW.contract_state = 'legacy_absent'
      AND NOT (NEW.case_elements_json IS NULL AND NEW.case_elements_sha256 IS NULL AND NEW.ignored_key_count = 0))
  OR (NEW.contract_state = 'case_elements_present'
      AND NOT (
            json_valid(NEW.case_elements_json)
        AND json_type(NEW.case_elements_json) = 'object'
        AND NEW.case_elements_sha256 IS quillmark_sha256_hex(NEW.case_elements_json)
        AND (SELECT COUNT(*) FROM json_each(NEW.case_elements_json)) = 16
        AND (SELECT COUNT(DISTINCT e.key) FROM json_each(NEW.case_elements_json) e) = 16
        AND NOT EXISTS (
                SELECT 1 FROM json_each(NEW.case_elements_json) e
                WHERE e.key NOT IN ('case_domain', 'cause', 'trial_case_number', 'enforcement_case_number', 'authority',
                                    'case_type', 'procedure_stage', 'case_status', 'our_side', 'client',
                                    'opponent', 'claim_amount', 'filed_at', 'expected_close_at',
                                    'handling_judge', 'note')
                   OR e.type NOT IN ('text', 'null'))))
BEGIN
    SELECT RAISE(ABORT, 'case-elements contract must seal the exact Host projection source');
END;
