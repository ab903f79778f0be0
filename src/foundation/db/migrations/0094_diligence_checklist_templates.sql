-- Every embedded template version is registered here, so that a stored checklist
-- item can always be traced to the exact version it came from. The rows come from
-- the program's embedded texts only.
CREATE TABLE diligence_checklist_templates (
    template_key TEXT NOT NULL CHECK (length(trim(template_key)) > 0),
    template_version INTEGER NOT NULL CHECK (template_version >= 1),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    note TEXT,
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    body_json TEXT NOT NULL CHECK (json_valid(body_json)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (template_key, template_version)
);

-- Stable keys of an item's template group and template item; NULL on older rows.
ALTER TABLE diligence_checklist_item ADD COLUMN group_key TEXT;
ALTER TABLE diligence_checklist_item ADD COLUMN template_item_key TEXT;

-- A project holds each item of a template version at most once.
CREATE UNIQUE INDEX idx_diligence_checklist_template_item_identity
    ON diligence_checklist_item(data_space_id, case_id, template_key, template_version, template_item_key)
    WHERE source = 'template';

-- The snapshot of a requested custom item now covers the two keys as well.
DROP TRIGGER IF EXISTS diligence_custom_checklist_snapshot_guard;
CREATE TRIGGER diligence_custom_checklist_snapshot_guard
BEFORE UPDATE OF data_space_id, case_id, group_name, title, requirement, source,
                 template_key, template_version, group_key, template_item_key
ON diligence_checklist_item
WHEN OLD.source = 'custom'
 AND EXISTS (
    SELECT 1 FROM diligence_round_item ri
    WHERE ri.item_id = OLD.id
      AND ri.data_space_id = OLD.data_space_id
      AND ri.case_id = OLD.case_id
)
BEGIN
    SELECT RAISE(ABORT, 'custom checklist snapshot is immutable');
END;
