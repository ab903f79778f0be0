-- The trading platform that published the notice.
ALTER TABLE bid_notices ADD COLUMN platform_name TEXT;
