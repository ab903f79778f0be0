-- The lawyer's corrections of single fields of the projected party contacts,
-- fee records and timeline entries, kept beside the projection; the report
-- and the projection rows are never changed by them.
CREATE TABLE case_overview_projection_value_overrides (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    table_name TEXT NOT NULL CHECK (table_name IN ('party_contacts', 'fee_records', 'case_timeline')),
    logical_key TEXT NOT NULL CHECK (length(trim(logical_key)) BETWEEN 1 AND 512),
    field_name TEXT NOT NULL CHECK (
        (table_name = 'party_contacts' AND field_name IN ('role', 'name', 'aliases', 'phone', 'email', 'id_no', 'address', 'is_our_side'))
     OR (table_name = 'fee_records' AND field_name IN ('item', 'amount', 'charged_at', 'receipt_no', 'note'))
     OR (table_name = 'case_timeline' AND field_name IN ('event', 'date', 'note', 'expires_at'))),
    value_json TEXT NOT NULL CHECK (json_valid(value_json) AND json_type(value_json) IN ('text', 'true', 'false', 'null') AND length(value_json) <= 16384),
    report_value_json TEXT NOT NULL CHECK (json_valid(report_value_json) AND json_type(report_value_json) IN ('text', 'true', 'false', 'null') AND length(report_value_json) <= 16384),
    value_source TEXT NOT NULL CHECK (value_source IN ('manual', 'assistant')),
    source_report_version INTEGER NOT NULL CHECK (source_report_version >= 1),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, case_file_id, table_name, logical_key, field_name),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_case_overview_projection_value_overrides_case
    ON case_overview_projection_value_overrides (data_space_id, case_file_id, table_name, logical_key);

CREATE TRIGGER case_overview_projection_value_overrides_identity_guard
BEFORE UPDATE OF id, data_space_id, case_file_id, table_name, logical_key, field_name, created_at
    ON case_overview_projection_value_overrides
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.table_name IS NOT OLD.table_name
  OR NEW.logical_key IS NOT OLD.logical_key
  OR NEW.field_name IS NOT OLD.field_name
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'case overview override identity is immutable');
END;

CREATE TRIGGER case_overview_projection_value_overrides_revision_guard
BEFORE UPDATE ON case_overview_projection_value_overrides
WHEN NEW.revision IS NOT OLD.revision + 1
BEGIN
    SELECT RAISE(ABORT, 'case overview override revision must advance exactly once');
END;
