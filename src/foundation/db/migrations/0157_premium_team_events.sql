-- Team projects known to this installation and the per-project log of team
-- events. The event type and object kind are checked by shape only, so new
-- values need no rebuild. No keys, paths, party data or document text here.

CREATE TABLE premium_team_project_links (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    local_case_id TEXT CHECK (local_case_id IS NULL OR length(trim(local_case_id)) BETWEEN 1 AND 128),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 80),
    created_by_member_id TEXT NOT NULL CHECK (length(trim(created_by_member_id)) BETWEEN 1 AND 128),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, team_project_id)
) STRICT;

-- Within a team a local case is linked to at most one team project.
CREATE UNIQUE INDEX idx_premium_team_project_links_local
    ON premium_team_project_links (team_id, local_case_id)
    WHERE local_case_id IS NOT NULL;

CREATE TABLE premium_team_events (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    member_id TEXT NOT NULL CHECK (length(trim(member_id)) BETWEEN 1 AND 128),
    device_id TEXT NOT NULL CHECK (length(trim(device_id)) BETWEEN 1 AND 128),
    device_seq INTEGER NOT NULL CHECK (device_seq >= 1),
    event_type TEXT NOT NULL CHECK (length(event_type) BETWEEN 1 AND 48 AND event_type NOT GLOB '*[^a-z_]*'),
    object_kind TEXT NOT NULL CHECK (length(object_kind) BETWEEN 1 AND 32 AND object_kind NOT GLOB '*[^a-z_]*'),
    object_key TEXT NOT NULL CHECK (length(trim(object_key)) BETWEEN 1 AND 160),
    summary TEXT NOT NULL CHECK (length(trim(summary)) BETWEEN 1 AND 120),
    occurred_at TEXT NOT NULL CHECK (length(trim(occurred_at)) BETWEEN 1 AND 64),
    received_at TEXT NOT NULL CHECK (length(trim(received_at)) BETWEEN 1 AND 64),
    origin TEXT NOT NULL CHECK (origin IN ('local', 'remote')),
    aligned INTEGER CHECK (aligned IS NULL OR aligned IN (0, 1)),
    PRIMARY KEY (team_id, member_id, device_id, device_seq)
) STRICT;

CREATE INDEX idx_premium_team_events_project_time
    ON premium_team_events (team_id, team_project_id, occurred_at, device_seq);
CREATE INDEX idx_premium_team_events_object
    ON premium_team_events (team_id, team_project_id, object_key, event_type);
CREATE INDEX idx_premium_team_events_member_project
    ON premium_team_events (team_id, team_project_id, member_id, device_seq);

-- Remote events refused or skipped, counted per project; never lowered.
CREATE TABLE premium_team_rejected_counts (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    rejected_count INTEGER NOT NULL DEFAULT 0 CHECK (rejected_count >= 0),
    PRIMARY KEY (team_id, team_project_id)
) STRICT;

-- Allocator of this device's event numbers, kept apart from the event rows so
-- that trimming or deleting a case never hands a number out twice.
CREATE TABLE premium_team_device_seq (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    member_id TEXT NOT NULL CHECK (length(trim(member_id)) BETWEEN 1 AND 128),
    device_id TEXT NOT NULL CHECK (length(trim(device_id)) BETWEEN 1 AND 128),
    next_seq INTEGER NOT NULL CHECK (next_seq >= 1),
    PRIMARY KEY (team_id, member_id, device_id)
) STRICT;
