-- A consumed write authority goes with its case: the delete guard opens while
-- the case of the receipt's domain operation is authorised for purge (only a
-- case purge, never a workspace or document purge).
DROP TRIGGER domain_write_authority_receipts_no_delete;
CREATE TRIGGER domain_write_authority_receipts_no_delete
BEFORE DELETE ON domain_write_authority_receipts
WHEN NOT EXISTS (
    SELECT 1
    FROM domain_operations o
    JOIN case_purge_authorizations a
      ON a.data_space_id = o.data_space_id
     AND a.case_file_id = o.case_file_id
     AND a.subject_kind = 'case_file'
    WHERE o.id = OLD.operation_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain_write_authority_receipts are append-only outside governed purge');
END;
