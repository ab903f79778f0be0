-- Latest public enforcement information found for each person of a case, so
-- the enforcement workspace can show it without asking the model again. Only
-- public data and masked credentials; no screenshots and no absolute paths.
CREATE TABLE enforcement_lookup_person_snapshots (
    case_file_id TEXT NOT NULL CHECK (length(trim(case_file_id)) BETWEEN 1 AND 128),
    data_space_id TEXT NOT NULL CHECK (length(trim(data_space_id)) BETWEEN 1 AND 128),
    person_key TEXT NOT NULL CHECK (length(trim(person_key)) BETWEEN 1 AND 80),
    person_name TEXT NOT NULL CHECK (length(trim(person_name)) BETWEEN 1 AND 80),
    id_card_masked TEXT,
    run_id TEXT NOT NULL CHECK (length(trim(run_id)) BETWEEN 1 AND 128),
    queried_at TEXT NOT NULL CHECK (length(trim(queried_at)) BETWEEN 1 AND 64),
    payload_json TEXT NOT NULL CHECK (length(payload_json) BETWEEN 2 AND 1048576),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (case_file_id, person_key)
) STRICT;

CREATE INDEX idx_enforcement_lookup_person_snapshots_case
    ON enforcement_lookup_person_snapshots (data_space_id, case_file_id, queried_at);
