-- The firings of a reminder go with their case: the delete guard opens while
-- the case of the occurrence's reminder is authorised for purge (only a case
-- purge, never a workspace or document purge). The update guard stays.
DROP TRIGGER reminder_occurrences_no_delete;
CREATE TRIGGER reminder_occurrences_no_delete
BEFORE DELETE ON reminder_occurrences
WHEN NOT EXISTS (
    SELECT 1
    FROM reminders r
    JOIN case_purge_authorizations a
      ON a.data_space_id = r.data_space_id
     AND a.case_file_id = r.case_file_id
     AND a.subject_kind = 'case_file'
    WHERE r.id = OLD.reminder_id
)
BEGIN
    SELECT RAISE(ABORT, 'reminder occurrences are immutable outside governed purge');
END;
