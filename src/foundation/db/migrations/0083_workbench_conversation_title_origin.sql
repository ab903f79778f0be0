-- 'auto' titles may still be replaced from the first user message; a title the
-- lawyer typed ('manual') is left alone.
ALTER TABLE workbench_conversations ADD COLUMN title_origin TEXT NOT NULL DEFAULT 'auto'
    CHECK (title_origin IN ('auto', 'manual'));
