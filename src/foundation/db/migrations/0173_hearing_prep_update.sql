-- Updating a pack, the lawyer's added instructions, the lawyer's own edit and
-- drawing on earlier hearing sessions: each pack version records how it came
-- about.
ALTER TABLE hearing_prep_packs ADD COLUMN origin TEXT NOT NULL DEFAULT 'ai'
    CHECK (origin IN ('ai', 'lawyer_edit'));
ALTER TABLE hearing_prep_packs ADD COLUMN instructions TEXT
    CHECK (instructions IS NULL OR (length(trim(instructions)) > 0 AND length(instructions) <= 4000));
ALTER TABLE hearing_prep_packs ADD COLUMN referenced_session_ids TEXT
    CHECK (referenced_session_ids IS NULL OR (json_valid(referenced_session_ids) AND json_type(referenced_session_ids) = 'array'));
ALTER TABLE hearing_prep_packs ADD COLUMN based_on_version INTEGER
    CHECK (based_on_version IS NULL OR based_on_version >= 1);
ALTER TABLE hearing_prep_packs ADD COLUMN edit_disposition_md TEXT;

-- The lawyer's free preparation note, one per case, saved under a revision
-- so that two windows cannot overwrite each other. The host allows fewer
-- characters than the column does.
CREATE TABLE hearing_prep_notes (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    content_md TEXT NOT NULL CHECK (length(content_md) <= 20000),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);
