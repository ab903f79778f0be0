-- The litigation case a consultation was converted into, and when the
-- conversion completed; both NULL while it is not converted.
ALTER TABLE consultation_profile ADD COLUMN converted_case_id TEXT;
ALTER TABLE consultation_profile ADD COLUMN converted_at TEXT;
