-- Live hearing assistance. One hearing card per court hearing of a case, its
-- append-only transcript, the opposing side's points and one live state
-- document per session. A session ends without minutes: nothing here requires
-- a product when ended_at is set. The three child tables reach the case only
-- through their session.
CREATE TABLE hearing_sessions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    seq INTEGER NOT NULL CHECK (seq >= 1),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    our_side TEXT NOT NULL CHECK (our_side IN ('plaintiff', 'defendant')),
    current_stage TEXT CHECK (current_stage IS NULL OR current_stage IN ('pleading', 'issues', 'evidence', 'inquiry', 'debate', 'closing')),
    mediation_note TEXT CHECK (mediation_note IS NULL OR length(trim(mediation_note)) > 0),
    assistant_conversation_id TEXT,
    prep_pack_version INTEGER,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_id, seq),
    UNIQUE (id, data_space_id, case_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_hearing_sessions_case
    ON hearing_sessions(data_space_id, case_id, seq DESC);

-- Turns are only appended: each fast-line request is the previous one plus
-- the new turn, so an edited earlier turn would void the provider's prefix
-- cache for the rest of the session.
CREATE TABLE hearing_turns (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    session_id TEXT NOT NULL REFERENCES hearing_sessions(id),
    seq INTEGER NOT NULL CHECK (seq >= 1),
    speaker TEXT NOT NULL CHECK (speaker IN ('judge', 'opposing', 'ours', 'witness', 'clerk', 'other', 'stage')),
    text TEXT NOT NULL CHECK (length(trim(text)) > 0),
    fast_result_json TEXT CHECK (fast_result_json IS NULL OR json_valid(fast_result_json)),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, session_id, seq)
);

CREATE INDEX idx_hearing_turns_session
    ON hearing_turns(data_space_id, session_id, seq);

CREATE TRIGGER hearing_turn_identity_no_update
BEFORE UPDATE OF id, data_space_id, session_id, seq, speaker, text, created_at ON hearing_turns
BEGIN
    SELECT RAISE(ABORT, 'hearing turn snapshot is immutable');
END;

-- The fast line's result is written once; rewriting the same value passes.
CREATE TRIGGER hearing_turn_fast_result_single_write
BEFORE UPDATE OF fast_result_json ON hearing_turns
WHEN OLD.fast_result_json IS NOT NULL AND NEW.fast_result_json IS NOT OLD.fast_result_json
BEGIN
    SELECT RAISE(ABORT, 'hearing turn fast result is write-once');
END;

-- point_key keeps the fast line from adding the same point on every pass.
CREATE TABLE hearing_opposing_points (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    session_id TEXT NOT NULL REFERENCES hearing_sessions(id),
    point_key TEXT NOT NULL CHECK (length(trim(point_key)) > 0),
    text TEXT NOT NULL CHECK (length(trim(text)) > 0),
    issue_label TEXT CHECK (issue_label IS NULL OR length(trim(issue_label)) > 0),
    source_turn_seq INTEGER CHECK (source_turn_seq IS NULL OR source_turn_seq >= 1),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'answered')),
    rebuttal_json TEXT CHECK (rebuttal_json IS NULL OR json_valid(rebuttal_json)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, session_id, point_key)
);

CREATE INDEX idx_hearing_opposing_points_session
    ON hearing_opposing_points(data_space_id, session_id, status);

-- One live state document per session, written member by member under the
-- revision counter.
CREATE TABLE hearing_state (
    session_id TEXT PRIMARY KEY REFERENCES hearing_sessions(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    state_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(state_json)),
    revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
    updated_at TEXT NOT NULL
);

CREATE INDEX idx_hearing_state_space
    ON hearing_state(data_space_id, session_id);
