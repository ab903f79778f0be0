-- Deadlines stored before the deadline normalisation: a blank text or a
-- far-future stand-in (year 2090 or later) means the notice named no real
-- deadline, so it is cleared.
UPDATE bid_notices
SET bid_deadline = NULL
WHERE bid_deadline IS NOT NULL
  AND (trim(bid_deadline) = ''
       OR (substr(bid_deadline, 1, 4) GLOB '[0-9][0-9][0-9][0-9]'
           AND CAST(substr(bid_deadline, 1, 4) AS INTEGER) >= 2090));

-- Recent notices still without a deadline get their detail page read again:
-- the detail pass takes only rows it has not checked yet. Older notices stay
-- as they are, their deadlines would be past anyway.
UPDATE bid_notices
SET details_checked_at = NULL
WHERE details_checked_at IS NOT NULL
  AND ignored = 0
  AND (bid_deadline IS NULL OR trim(bid_deadline) = '')
  AND julianday(published_at) >= julianday('now', '-30 days');
