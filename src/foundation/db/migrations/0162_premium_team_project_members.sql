-- Members shown a team project, each with a role. The list is a display
-- scope, not an encryption boundary. The role is checked by shape only, so
-- further roles need no rebuild.
CREATE TABLE premium_team_project_members (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    member_id TEXT NOT NULL CHECK (length(trim(member_id)) BETWEEN 1 AND 128),
    role TEXT NOT NULL CHECK (length(role) BETWEEN 1 AND 32 AND role NOT GLOB '*[^a-z_]*'),
    added_by_member_id TEXT NOT NULL CHECK (length(trim(added_by_member_id)) BETWEEN 1 AND 128),
    added_at TEXT NOT NULL CHECK (length(trim(added_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, team_project_id, member_id)
) STRICT;

CREATE INDEX idx_premium_team_project_members_project
    ON premium_team_project_members (team_id, team_project_id, role);
CREATE INDEX idx_premium_team_project_members_member
    ON premium_team_project_members (team_id, member_id);
