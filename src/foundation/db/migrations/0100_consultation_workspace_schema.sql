-- A consultation is a case row on its consultation branch; these tables hang
-- off it: the client and dispute profile, the working state, and the verbatim
-- turns spoken in it. Blank texts are refused, absent values are NULL.
CREATE TABLE consultation_profile (
    case_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    client_name TEXT NOT NULL CHECK (length(trim(client_name)) > 0),
    opposing_party TEXT CHECK (opposing_party IS NULL OR length(trim(opposing_party)) > 0),
    cause_of_action TEXT CHECK (cause_of_action IS NULL OR length(trim(cause_of_action)) > 0),
    legal_relationship TEXT CHECK (legal_relationship IS NULL OR length(trim(legal_relationship)) > 0),
    claim_amount TEXT CHECK (claim_amount IS NULL OR length(trim(claim_amount)) > 0),
    background TEXT CHECK (background IS NULL OR length(trim(background)) > 0),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (case_id, data_space_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- The one source of truth of what the host knows; every write is a
-- compare-and-set on revision.
CREATE TABLE consultation_state (
    case_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    clarified_facts_json TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(clarified_facts_json) AND json_type(clarified_facts_json) = 'array'),
    checklist_state_json TEXT NOT NULL DEFAULT '{}'
        CHECK (json_valid(checklist_state_json) AND json_type(checklist_state_json) = 'object'),
    provisional_legal_relationship TEXT
        CHECK (provisional_legal_relationship IS NULL OR length(trim(provisional_legal_relationship)) > 0),
    verified_cause_of_action TEXT
        CHECK (verified_cause_of_action IS NULL OR length(trim(verified_cause_of_action)) > 0),
    statutes_json TEXT NOT NULL DEFAULT '[]'
        CHECK (json_valid(statutes_json) AND json_type(statutes_json) = 'array'),
    client_name TEXT NOT NULL CHECK (length(trim(client_name)) > 0),
    opposing_party TEXT CHECK (opposing_party IS NULL OR length(trim(opposing_party)) > 0),
    cause_of_action TEXT CHECK (cause_of_action IS NULL OR length(trim(cause_of_action)) > 0),
    legal_relationship TEXT CHECK (legal_relationship IS NULL OR length(trim(legal_relationship)) > 0),
    claim_amount TEXT CHECK (claim_amount IS NULL OR length(trim(claim_amount)) > 0),
    background TEXT CHECK (background IS NULL OR length(trim(background)) > 0),
    manual_edit_flags_json TEXT NOT NULL
        CHECK (json_valid(manual_edit_flags_json) AND json_type(manual_edit_flags_json) = 'object'),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (case_id, data_space_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- One row per statement spoken, in order over the whole consultation. The
-- words are a snapshot and never change.
CREATE TABLE consultation_turns (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    turn_seq INTEGER NOT NULL CHECK (turn_seq >= 1),
    client_statement TEXT NOT NULL CHECK (length(trim(client_statement)) > 0),
    prompt_snapshot_json TEXT NOT NULL CHECK (json_valid(prompt_snapshot_json)),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, case_id, turn_seq),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_consultation_turns_case
    ON consultation_turns (data_space_id, case_id, turn_seq);

CREATE TRIGGER consultation_turn_identity_no_update
BEFORE UPDATE OF id, data_space_id, case_id, turn_seq, client_statement, prompt_snapshot_json, created_at
ON consultation_turns
BEGIN
    SELECT RAISE(ABORT, 'consultation turn snapshot is immutable');
END;
