-- Materials of a diligence project whose text could not be extracted, so that
-- no index card exists for them: one row per material (root and relative
-- path), refreshed by every index run and removed once the material has a
-- card or is gone. The follow-up list and the rescan read them.
CREATE TABLE diligence_unindexed_materials (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    document_link_id TEXT,
    relative_path TEXT NOT NULL CHECK (length(trim(relative_path)) BETWEEN 1 AND 4096),
    reason_code TEXT NOT NULL CHECK (length(trim(reason_code)) BETWEEN 1 AND 128),
    message TEXT NOT NULL CHECK (length(trim(message)) BETWEEN 1 AND 2048),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_id, material_root_id, relative_path),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);
