-- A newer host projection of a case supersedes the earlier ones, also those
-- already marked stale: 'stale' may now move on to 'superseded', which is final.
-- A projection's move always carries a stale reason (kept, or the reason of the
-- superseding).
DROP TRIGGER IF EXISTS case_overview_host_projections_status_guard;
CREATE TRIGGER case_overview_host_projections_status_guard
BEFORE UPDATE OF status, stale_reason ON case_overview_host_projections
WHEN (NEW.status IS NOT OLD.status OR NEW.stale_reason IS NOT OLD.stale_reason)
 AND NOT (
        NEW.stale_reason IS NOT NULL
    AND (
            (OLD.status = 'generated_unconfirmed' AND NEW.status IN ('stale', 'superseded'))
         OR (OLD.status = 'stale' AND NEW.status = 'superseded')
    )
 )
BEGIN
    SELECT RAISE(ABORT, 'invalid Host projection state transition');
END;

-- Rows follow their projection by the same moves.
DROP TRIGGER IF EXISTS case_overview_host_projection_rows_status_guard;
CREATE TRIGGER case_overview_host_projection_rows_status_guard
BEFORE UPDATE OF status ON case_overview_host_projection_rows
WHEN NEW.status IS NOT OLD.status
 AND NOT (
        (OLD.status = 'generated_unconfirmed' AND NEW.status IN ('stale', 'superseded'))
     OR (OLD.status = 'stale' AND NEW.status = 'superseded')
 )
BEGIN
    SELECT RAISE(ABORT, 'invalid Host projection row state transition');
END;
