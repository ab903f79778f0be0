-- Chain of owner versions of each team project (1, 2, 3 ...). Events carry
-- the owner_seq under which they were made, so every installation can tell
-- who was the owner at the time of an event.
CREATE TABLE premium_team_project_owner_versions (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    owner_seq INTEGER NOT NULL CHECK (owner_seq >= 1),
    owner_member_id TEXT NOT NULL CHECK (length(trim(owner_member_id)) BETWEEN 1 AND 128),
    from_member_id TEXT NOT NULL CHECK (length(trim(from_member_id)) BETWEEN 1 AND 128),
    source_device_id TEXT NOT NULL CHECK (length(trim(source_device_id)) BETWEEN 1 AND 128),
    source_device_seq INTEGER NOT NULL CHECK (source_device_seq >= 1),
    recorded_at TEXT NOT NULL CHECK (length(trim(recorded_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, team_project_id, owner_seq)
) STRICT;

-- Seed version 1 for every project that already has an owner on its member
-- list: the smallest owner member id, recorded at the earliest of their times.
INSERT INTO premium_team_project_owner_versions (
    team_id, team_project_id, owner_seq, owner_member_id, from_member_id,
    source_device_id, source_device_seq, recorded_at
)
SELECT team_id, team_project_id, 1, min(member_id), min(member_id), 'seed', 1, min(added_at)
FROM premium_team_project_members
WHERE role = 'owner'
GROUP BY team_id, team_project_id;
