-- When the lawyer confirmed the engagement; NULL means not confirmed.
ALTER TABLE consultation_profile ADD COLUMN engagement_confirmed_at TEXT;
