-- Append-only audit of material metadata: one full snapshot per successful update,
-- forming a gap-free revision chain per material.
CREATE TABLE case_material_metadata_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    previous_revision INTEGER NOT NULL CHECK (previous_revision >= 0),
    result_revision INTEGER NOT NULL CHECK (result_revision = previous_revision + 1),
    metadata_json TEXT NOT NULL CHECK (json_valid(metadata_json)),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, request_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id)
);

CREATE INDEX idx_case_material_metadata_events_document
    ON case_material_metadata_events(data_space_id, document_link_id, result_revision);

CREATE TRIGGER case_material_metadata_events_no_update
BEFORE UPDATE ON case_material_metadata_events
BEGIN
    SELECT RAISE(ABORT, 'case_material_metadata_events_append_only');
END;

CREATE TRIGGER case_material_metadata_events_no_delete
BEFORE DELETE ON case_material_metadata_events
BEGIN
    SELECT RAISE(ABORT, 'case_material_metadata_events_append_only');
END;
