-- Value overrides of the record tables leave the database only with a
-- governed purge of their case.
CREATE TRIGGER case_overview_projection_value_overrides_no_delete
BEFORE DELETE ON case_overview_projection_value_overrides
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview value overrides are immutable outside governed purge');
END;
