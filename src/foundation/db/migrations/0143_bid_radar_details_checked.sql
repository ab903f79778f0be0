-- When the detail pass last read the notice's detail page; NULL until then,
-- so the pass picks up only notices it has not checked yet.
ALTER TABLE bid_notices ADD COLUMN details_checked_at TEXT;
