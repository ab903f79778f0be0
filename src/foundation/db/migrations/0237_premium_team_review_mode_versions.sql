-- The review mode that stood under each owner version of a team project.
-- The mode row keeps only the newest; when a hand-over is corrected (two
-- hand-overs claimed one number and the other one wins), the mode the
-- losing owner set goes and the one in force before it comes back from here.
CREATE TABLE premium_team_review_mode_versions (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    owner_seq INTEGER NOT NULL CHECK (owner_seq >= 1),
    review_mode TEXT NOT NULL CHECK (length(review_mode) BETWEEN 1 AND 32 AND review_mode NOT GLOB '*[^a-z_]*'),
    set_by_member_id TEXT NOT NULL CHECK (length(trim(set_by_member_id)) BETWEEN 1 AND 128),
    source_device_id TEXT NOT NULL CHECK (length(trim(source_device_id)) BETWEEN 1 AND 128),
    source_device_seq INTEGER NOT NULL CHECK (source_device_seq >= 1),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, team_project_id, owner_seq)
) STRICT;

INSERT INTO premium_team_review_mode_versions (team_id, team_project_id, owner_seq, review_mode, set_by_member_id,
                                               source_device_id, source_device_seq, updated_at)
SELECT team_id, team_project_id, owner_seq, review_mode, set_by_member_id, source_device_id, source_device_seq,
       updated_at
FROM premium_team_project_review_modes;
