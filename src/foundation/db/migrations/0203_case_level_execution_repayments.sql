-- A repayment registered by hand may belong to the case alone, without an
-- enforcement procedure. The insert guard now admits a confirmed row without a
-- procedure as long as it names no payer or payee; a named procedure must still
-- be an enforcement procedure of the same case, and parties and the confirming
-- principal must still lie in the row's case and data space.
DROP TRIGGER IF EXISTS execution_repayments_baseline_scope_guard;
CREATE TRIGGER execution_repayments_baseline_scope_guard
BEFORE INSERT ON execution_repayments
WHEN (NEW.confirmation_state = 'confirmed' AND NEW.confirmed_by_principal_id IS NULL)
    OR (NEW.procedure_id IS NULL AND (NEW.payer_party_id IS NOT NULL OR NEW.payee_party_id IS NOT NULL))
    OR (NEW.procedure_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.id = NEW.procedure_id
          AND p.data_space_id = NEW.data_space_id
          AND p.case_file_id = NEW.case_file_id
          AND p.domain = 'enforcement'
    ))
    OR (NEW.payer_party_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM party_entities e
        WHERE e.id = NEW.payer_party_id
          AND e.data_space_id = NEW.data_space_id
          AND e.case_file_id = NEW.case_file_id
    ))
    OR (NEW.payee_party_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM party_entities e
        WHERE e.id = NEW.payee_party_id
          AND e.data_space_id = NEW.data_space_id
          AND e.case_file_id = NEW.case_file_id
    ))
    OR (NEW.confirmed_by_principal_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM execution_principals ep
        WHERE ep.id = NEW.confirmed_by_principal_id
          AND ep.data_space_id = NEW.data_space_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'execution repayment baseline reference crosses case scope');
END;
