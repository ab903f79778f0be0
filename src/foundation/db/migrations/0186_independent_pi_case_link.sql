-- A stand-alone session may name the case it works on; no foreign key, the
-- catalogue stays apart from the case data.
ALTER TABLE independent_pi_sessions ADD COLUMN case_id TEXT;
