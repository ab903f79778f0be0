-- Binds one independent agent session to one diligence project on one
-- installation. Written once at the session's start, never updated; the row
-- goes with its session. No key to case_files: a binding outlives the
-- archiving of its project and is then refused by the scope checks.
CREATE TABLE diligence_agent_sessions (
    session_id TEXT PRIMARY KEY NOT NULL REFERENCES independent_pi_sessions(id) ON DELETE CASCADE,
    installation_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    case_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (installation_id, case_id)
);

-- The lawyer's evaluation angle per writable report section, at most one per
-- project and section, stored trimmed.
CREATE TABLE diligence_section_angles (
    case_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL,
    node_key TEXT NOT NULL CHECK (length(trim(node_key)) > 0),
    angle_text TEXT NOT NULL CHECK (length(trim(angle_text)) > 0),
    source TEXT NOT NULL CHECK (source IN ('lawyer', 'review_focus')),
    given_at TEXT NOT NULL,
    PRIMARY KEY (case_id, node_key),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- The angle that the last save of an evaluation draft was written for, and
-- when that angle was given; NULL for drafts saved without one.
ALTER TABLE diligence_section_draft ADD COLUMN angle_text TEXT;
ALTER TABLE diligence_section_draft ADD COLUMN angle_given_at TEXT;
