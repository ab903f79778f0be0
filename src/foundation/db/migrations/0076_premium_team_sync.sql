-- Append-only side tables of the LAN team: shared rosters, member snapshots
-- and note edit events. Nothing private (bodies, reports, chats, paths,
-- secrets, credentials, tokens, API keys) may enter them.

CREATE TABLE premium_team_roster_versions (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    roster_seq INTEGER NOT NULL CHECK (roster_seq >= 1),
    roster_json TEXT NOT NULL CHECK (json_valid(roster_json) AND json_type(roster_json) = 'object' AND length(roster_json) <= 262144),
    mac_hex TEXT NOT NULL CHECK (length(mac_hex) = 64 AND mac_hex NOT GLOB '*[^0-9a-f]*'),
    recorded_at TEXT NOT NULL CHECK (length(trim(recorded_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, roster_seq)
) STRICT;

CREATE INDEX idx_premium_team_roster_versions_current
    ON premium_team_roster_versions (team_id, roster_seq DESC);

CREATE TRIGGER premium_team_roster_versions_privacy_guard
BEFORE INSERT ON premium_team_roster_versions
WHEN EXISTS (
    SELECT 1 FROM json_tree(NEW.roster_json) t
    WHERE typeof(t.key) = 'text'
      AND (lower(t.key) LIKE '%secret%'
        OR lower(t.key) LIKE '%credential%'
        OR lower(t.key) LIKE '%token%'
        OR lower(t.key) LIKE '%api_key%'
        OR lower(t.key) LIKE '%path%')
)
BEGIN
    SELECT RAISE(ABORT, 'premium team roster contains a private field');
END;

CREATE TRIGGER premium_team_roster_versions_monotonic
BEFORE INSERT ON premium_team_roster_versions
WHEN EXISTS (
    SELECT 1 FROM premium_team_roster_versions r
    WHERE r.team_id = NEW.team_id AND r.roster_seq >= NEW.roster_seq
)
BEGIN
    SELECT RAISE(ABORT, 'premium team roster sequence must increase');
END;

CREATE TRIGGER premium_team_roster_versions_no_update
BEFORE UPDATE ON premium_team_roster_versions
BEGIN
    SELECT RAISE(ABORT, 'premium team roster versions are append-only');
END;

CREATE TRIGGER premium_team_roster_versions_no_delete
BEFORE DELETE ON premium_team_roster_versions
BEGIN
    SELECT RAISE(ABORT, 'premium team roster versions cannot be deleted');
END;

CREATE TABLE premium_team_snapshot_versions (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    member_id TEXT NOT NULL CHECK (length(trim(member_id)) BETWEEN 1 AND 128),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 128),
    snapshot_seq INTEGER NOT NULL CHECK (snapshot_seq >= 1),
    payload_json TEXT NOT NULL CHECK (
        json_valid(payload_json)
        AND json_type(payload_json) = 'object'
        AND json_type(payload_json, '$.caseCards') = 'array'
        AND length(payload_json) <= 1048576),
    generated_at TEXT NOT NULL CHECK (length(trim(generated_at)) BETWEEN 1 AND 64),
    recorded_at TEXT NOT NULL CHECK (length(trim(recorded_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, member_id, snapshot_seq)
) STRICT;

CREATE INDEX idx_premium_team_snapshot_versions_current
    ON premium_team_snapshot_versions (team_id, member_id, snapshot_seq DESC);

CREATE TRIGGER premium_team_snapshot_versions_privacy_guard
BEFORE INSERT ON premium_team_snapshot_versions
WHEN EXISTS (
    SELECT 1 FROM json_tree(NEW.payload_json) t
    WHERE typeof(t.key) = 'text'
      AND (lower(t.key) LIKE '%body%'
        OR lower(t.key) LIKE '%report%'
        OR lower(t.key) LIKE '%chat%'
        OR lower(t.key) LIKE '%path%'
        OR lower(t.key) LIKE '%secret%'
        OR lower(t.key) LIKE '%credential%'
        OR lower(t.key) LIKE '%token%'
        OR lower(t.key) LIKE '%api_key%')
)
BEGIN
    SELECT RAISE(ABORT, 'premium team snapshot contains a private field');
END;

CREATE TRIGGER premium_team_snapshot_versions_monotonic
BEFORE INSERT ON premium_team_snapshot_versions
WHEN EXISTS (
    SELECT 1 FROM premium_team_snapshot_versions s
    WHERE s.team_id = NEW.team_id
      AND s.member_id = NEW.member_id
      AND s.snapshot_seq >= NEW.snapshot_seq
)
BEGIN
    SELECT RAISE(ABORT, 'premium team snapshot sequence must increase');
END;

CREATE TRIGGER premium_team_snapshot_versions_no_update
BEFORE UPDATE ON premium_team_snapshot_versions
BEGIN
    SELECT RAISE(ABORT, 'premium team snapshot versions are append-only');
END;

CREATE TRIGGER premium_team_snapshot_versions_no_delete
BEFORE DELETE ON premium_team_snapshot_versions
BEGIN
    SELECT RAISE(ABORT, 'premium team snapshot versions cannot be deleted');
END;

CREATE TABLE premium_team_note_edit_events (
    event_id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(event_id)) BETWEEN 1 AND 128),
    edit_id TEXT NOT NULL CHECK (length(trim(edit_id)) BETWEEN 1 AND 128),
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    editor_member_id TEXT NOT NULL CHECK (length(trim(editor_member_id)) BETWEEN 1 AND 128),
    target_member_id TEXT NOT NULL CHECK (length(trim(target_member_id)) BETWEEN 1 AND 128),
    case_file_id TEXT NOT NULL CHECK (length(trim(case_file_id)) BETWEEN 1 AND 128),
    field TEXT NOT NULL CHECK (field = 'note'),
    note_text TEXT NOT NULL CHECK (length(note_text) BETWEEN 1 AND 8192),
    state TEXT NOT NULL CHECK (state IN ('pending', 'applied', 'rejected', 'reverted')),
    state_rank INTEGER NOT NULL CHECK (
        (state = 'pending' AND state_rank = 0)
     OR (state = 'applied' AND state_rank = 1)
     OR (state IN ('rejected', 'reverted') AND state_rank = 2)),
    event_seq INTEGER NOT NULL CHECK (event_seq >= 1),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    UNIQUE (team_id, edit_id, event_seq)
) STRICT;

CREATE INDEX idx_premium_team_note_edit_events_current
    ON premium_team_note_edit_events (team_id, edit_id, event_seq DESC);

CREATE INDEX idx_premium_team_note_edit_events_target
    ON premium_team_note_edit_events (team_id, target_member_id, case_file_id);

-- A later event of an edit has a higher sequence, never a lower state rank,
-- and the same editor, target, case, field and note text.
CREATE TRIGGER premium_team_note_edit_events_history_guard
BEFORE INSERT ON premium_team_note_edit_events
WHEN EXISTS (
    SELECT 1 FROM premium_team_note_edit_events e
    WHERE e.team_id = NEW.team_id
      AND e.edit_id = NEW.edit_id
      AND (e.event_seq >= NEW.event_seq
        OR e.state_rank > NEW.state_rank
        OR e.editor_member_id <> NEW.editor_member_id
        OR e.target_member_id <> NEW.target_member_id
        OR e.case_file_id <> NEW.case_file_id
        OR e.field <> NEW.field
        OR e.note_text <> NEW.note_text)
)
BEGIN
    SELECT RAISE(ABORT, 'premium team note event violates immutable history');
END;

CREATE TRIGGER premium_team_note_edit_events_no_update
BEFORE UPDATE ON premium_team_note_edit_events
BEGIN
    SELECT RAISE(ABORT, 'premium team note events are append-only');
END;

CREATE TRIGGER premium_team_note_edit_events_no_delete
BEFORE DELETE ON premium_team_note_edit_events
BEGIN
    SELECT RAISE(ABORT, 'premium team note events cannot be deleted');
END;
