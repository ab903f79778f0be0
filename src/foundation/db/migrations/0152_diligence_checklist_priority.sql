-- The project's own priority choice for a checklist item; NULL means the
-- template's priority applies. Existing rows stay NULL.
ALTER TABLE diligence_checklist_item ADD COLUMN priority TEXT
    CHECK (priority IS NULL OR priority IN ('required', 'recommended', 'optional'));
