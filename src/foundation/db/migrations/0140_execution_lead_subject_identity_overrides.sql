-- The identity candidates kept for a root whose enterprise search did not
-- give exactly one match of its name; the lawyer picks one of them.
ALTER TABLE execution_lead_research_subjects
    ADD COLUMN identity_candidates_json TEXT NOT NULL DEFAULT '[]';

-- The lawyer's decision on who a debtor of the case is. It outlives research
-- runs and seeds the root of every later run of the case; one row per case
-- and identity key, deleted when the decision is cleared or the case goes.
CREATE TABLE execution_lead_subject_identity_overrides (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    identity_key TEXT NOT NULL CHECK (length(trim(identity_key)) BETWEEN 1 AND 500),
    decision TEXT NOT NULL CHECK (decision IN ('enterprise', 'natural_person', 'skip')),
    external_entity_id TEXT,
    external_display_name TEXT,
    confirmed_by_principal_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id, identity_key),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_execution_lead_subject_identity_overrides_case
    ON execution_lead_subject_identity_overrides (data_space_id, case_file_id);
