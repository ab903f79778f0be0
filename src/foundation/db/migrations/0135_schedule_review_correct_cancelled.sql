-- A cancelled hearing may be corrected back into a confirmed one: the receipt
-- of an event correction now accepts a prior version that is "confirmed" or
-- "cancelled". Every other receipt rule stays as it was.
DROP TRIGGER trg_schedule_review_receipt_guard;
CREATE TRIGGER trg_schedule_review_receipt_guard
BEFORE UPDATE ON case_schedule_review_requests
WHEN NEW.state = 'committed' AND NOT (
    (
        NEW.action <> 'dismiss'
        AND EXISTS (
            SELECT 1 FROM domain_operations o
            WHERE o.id = NEW.operation_id
              AND o.data_space_id = NEW.data_space_id
              AND o.case_file_id = NEW.case_file_id
              AND o.base_revision = NEW.expected_domain_revision
              AND o.result_revision = NEW.result_revision
        )
        AND EXISTS (
            SELECT 1 FROM case_schedule_event_versions v
            WHERE v.data_space_id = NEW.data_space_id
              AND v.case_file_id = NEW.case_file_id
              AND v.event_id = NEW.event_id
              AND v.version = NEW.event_version
              AND v.operation_id = NEW.operation_id
              AND v.source_revision = NEW.result_revision
              AND (
                  (
                      NEW.action IN ('confirm', 'correct')
                      AND NEW.candidate_id IS NOT NULL
                      AND v.version = 1
                      AND v.status = 'confirmed'
                      AND v.supersedes_version IS NULL
                      AND v.source_candidate_id = NEW.candidate_id
                      AND EXISTS (
                          SELECT 1
                          FROM case_schedule_event_candidates c
                          JOIN case_schedule_events e
                            ON e.id = NEW.event_id
                           AND e.data_space_id = NEW.data_space_id
                           AND e.case_file_id = NEW.case_file_id
                           AND e.procedure_id = c.procedure_id
                          WHERE c.id = NEW.candidate_id
                            AND c.data_space_id = NEW.data_space_id
                            AND c.case_file_id = NEW.case_file_id
                            AND (
                                (NEW.action = 'confirm' AND c.review_state = 'confirmed')
                                OR (NEW.action = 'correct' AND c.review_state = 'corrected'
                                    AND COALESCE(json_extract(NEW.action_payload_json, '$.payload.procedureId'), '')
                                        = c.procedure_id)
                            )
                      )
                  )
                  OR (
                      NEW.action = 'correct'
                      AND NEW.candidate_id IS NULL
                      AND v.status = 'confirmed'
                      AND v.source_candidate_id IS NULL
                      AND v.version = NEW.expected_event_version + 1
                      AND v.supersedes_version = NEW.expected_event_version
                      AND EXISTS (
                          SELECT 1 FROM case_schedule_event_versions p
                          WHERE p.data_space_id = NEW.data_space_id
                            AND p.case_file_id = NEW.case_file_id
                            AND p.event_id = NEW.event_id
                            AND p.version = NEW.expected_event_version
                            AND p.status IN ('confirmed', 'cancelled')
                      )
                      AND EXISTS (
                          SELECT 1 FROM case_schedule_events e
                          WHERE e.id = NEW.event_id
                            AND e.data_space_id = NEW.data_space_id
                            AND e.case_file_id = NEW.case_file_id
                            AND e.procedure_id
                                = COALESCE(json_extract(NEW.action_payload_json, '$.payload.procedureId'), '')
                      )
                  )
                  OR (
                      NEW.action = 'cancel'
                      AND NEW.candidate_id IS NULL
                      AND v.status = 'cancelled'
                      AND v.source_candidate_id IS NULL
                      AND v.version = NEW.expected_event_version + 1
                      AND v.supersedes_version = NEW.expected_event_version
                      AND EXISTS (
                          SELECT 1 FROM case_schedule_event_versions p
                          WHERE p.data_space_id = NEW.data_space_id
                            AND p.case_file_id = NEW.case_file_id
                            AND p.event_id = NEW.event_id
                            AND p.version = NEW.expected_event_version
                            AND p.status = 'confirmed'
                      )
                  )
              )
        )
    )
    OR (
        NEW.action = 'dismiss'
        AND EXISTS (
            SELECT 1 FROM case_schedule_event_candidates c
            WHERE c.id = NEW.candidate_id
              AND c.data_space_id = NEW.data_space_id
              AND c.case_file_id = NEW.case_file_id
              AND c.review_state = 'dismissed'
        )
        AND NEW.result_revision IS NOT NULL
        AND NEW.result_revision = NEW.expected_domain_revision
        AND EXISTS (
            SELECT 1 FROM case_domain_revisions r
            WHERE r.case_file_id = NEW.case_file_id
              AND r.data_space_id = NEW.data_space_id
              AND r.current_revision = NEW.result_revision
        )
        AND NOT EXISTS (
            SELECT 1 FROM case_schedule_events e
            WHERE e.id = NEW.event_id
              AND e.data_space_id = NEW.data_space_id
              AND e.case_file_id = NEW.case_file_id
        )
    )
)
BEGIN
    SELECT RAISE(ABORT, 'schedule review receipt does not match committed state');
END;
