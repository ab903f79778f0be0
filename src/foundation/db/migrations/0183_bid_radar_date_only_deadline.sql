-- A deadline that names only a day means the end of that day, not its first
-- second: date-only deadlines stored before (midnight, or a bare date) move
-- to 23:59:59 Beijing time of the same day.
UPDATE bid_notices
SET bid_deadline = substr(bid_deadline, 1, 10) || 'T23:59:59+08:00'
WHERE bid_deadline GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T00:00:00+08:00'
   OR bid_deadline GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]';
