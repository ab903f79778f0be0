-- Pinning and archiving only add flags; the earlier columns keep their meaning.
ALTER TABLE independent_pi_sessions ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE independent_pi_sessions ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
