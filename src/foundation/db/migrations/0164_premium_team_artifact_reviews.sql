-- Review gate of team projects. Neither table travels as rows: every
-- installation derives them from the review events of its team event log.
-- State and mode are checked by shape only, so later values need no rebuild.

-- One row per reviewed artifact version; no document text is kept here.
CREATE TABLE premium_team_artifact_reviews (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    team_artifact_id TEXT NOT NULL CHECK (
        length(trim(team_artifact_id)) BETWEEN 32 AND 40
        AND team_artifact_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    version_sha256 TEXT NOT NULL CHECK (length(version_sha256) = 64 AND version_sha256 NOT GLOB '*[^0-9a-fA-F]*'),
    state TEXT NOT NULL CHECK (length(state) BETWEEN 1 AND 32 AND state NOT GLOB '*[^a-z_]*'),
    reviewer_member_id TEXT NOT NULL CHECK (length(trim(reviewer_member_id)) BETWEEN 1 AND 128),
    reviewed_at TEXT NOT NULL CHECK (length(trim(reviewed_at)) BETWEEN 1 AND 64),
    owner_seq INTEGER NOT NULL CHECK (owner_seq >= 1),
    source_device_id TEXT NOT NULL CHECK (length(trim(source_device_id)) BETWEEN 1 AND 128),
    source_device_seq INTEGER NOT NULL CHECK (source_device_seq >= 1),
    note TEXT CHECK (note IS NULL OR length(note) BETWEEN 1 AND 200),
    PRIMARY KEY (team_id, team_project_id, team_artifact_id, version_sha256)
) STRICT;

CREATE INDEX idx_premium_team_artifact_reviews_project
    ON premium_team_artifact_reviews (team_id, team_project_id, team_artifact_id);
CREATE INDEX idx_premium_team_artifact_reviews_reviewed
    ON premium_team_artifact_reviews (team_id, team_artifact_id, reviewed_at);

-- At most one row per project; a project without a row reviews "self".
CREATE TABLE premium_team_project_review_modes (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    review_mode TEXT NOT NULL CHECK (length(review_mode) BETWEEN 1 AND 32 AND review_mode NOT GLOB '*[^a-z_]*'),
    owner_seq INTEGER NOT NULL CHECK (owner_seq >= 1),
    set_by_member_id TEXT NOT NULL CHECK (length(trim(set_by_member_id)) BETWEEN 1 AND 128),
    source_device_id TEXT NOT NULL CHECK (length(trim(source_device_id)) BETWEEN 1 AND 128),
    source_device_seq INTEGER NOT NULL CHECK (source_device_seq >= 1),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, team_project_id)
) STRICT;
