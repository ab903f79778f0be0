-- Signed versions of team artifacts and their local bindings. A version
-- received from a peer lives in the team layer only; it never writes into a
-- local document by itself.

-- One row per version per author device: the same body published by two
-- devices gives two rows with one fingerprint.
CREATE TABLE premium_team_artifact_versions (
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
    parent_sha256 TEXT CHECK (
        parent_sha256 IS NULL
        OR (length(parent_sha256) = 64 AND parent_sha256 NOT GLOB '*[^0-9a-fA-F]*')
    ),
    title TEXT NOT NULL CHECK (length(trim(title)) BETWEEN 1 AND 80),
    kind TEXT NOT NULL CHECK (length(trim(kind)) BETWEEN 1 AND 64 AND kind NOT GLOB '*[^a-zA-Z0-9_]*'),
    body TEXT CHECK (body IS NULL OR length(body) <= 1048576),
    byte_size INTEGER NOT NULL CHECK (byte_size BETWEEN 0 AND 1048576),
    author_member_id TEXT NOT NULL CHECK (length(trim(author_member_id)) BETWEEN 1 AND 128),
    author_device_id TEXT NOT NULL CHECK (length(trim(author_device_id)) BETWEEN 1 AND 128),
    authored_at TEXT NOT NULL CHECK (length(trim(authored_at)) BETWEEN 1 AND 64),
    received_at TEXT NOT NULL CHECK (length(trim(received_at)) BETWEEN 1 AND 64),
    signature_hex TEXT NOT NULL CHECK (length(signature_hex) = 128 AND signature_hex NOT GLOB '*[^0-9a-fA-F]*'),
    origin TEXT NOT NULL CHECK (origin IN ('local', 'remote')),
    artifact_seq INTEGER NOT NULL CHECK (artifact_seq >= 1),
    prev_artifact_seq INTEGER NOT NULL CHECK (prev_artifact_seq >= 0),
    PRIMARY KEY (team_id, team_artifact_id, version_sha256, author_member_id, author_device_id)
) STRICT;

-- An author device's sequence number names one version only.
CREATE UNIQUE INDEX idx_premium_team_artifact_versions_author_seq
    ON premium_team_artifact_versions (team_id, author_member_id, author_device_id, artifact_seq);
CREATE INDEX idx_premium_team_artifact_versions_project_author
    ON premium_team_artifact_versions (team_id, team_project_id, author_member_id, author_device_id, artifact_seq);
CREATE INDEX idx_premium_team_artifact_versions_received
    ON premium_team_artifact_versions (team_id, team_artifact_id, received_at);
CREATE INDEX idx_premium_team_artifact_versions_parent
    ON premium_team_artifact_versions (team_id, team_artifact_id, parent_sha256);

-- Allocator of artifact_seq per author stream; it only grows, so numbers are
-- never reused after versions or cases are deleted.
CREATE TABLE premium_team_artifact_seq (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    member_id TEXT NOT NULL CHECK (length(trim(member_id)) BETWEEN 1 AND 128),
    device_id TEXT NOT NULL CHECK (length(trim(device_id)) BETWEEN 1 AND 128),
    next_seq INTEGER NOT NULL CHECK (next_seq >= 1),
    PRIMARY KEY (team_id, member_id, device_id)
) STRICT;

-- Binding of a team artifact to a local workbench document.
CREATE TABLE premium_team_artifact_links (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_artifact_id TEXT NOT NULL CHECK (
        length(trim(team_artifact_id)) BETWEEN 32 AND 40
        AND team_artifact_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    team_project_id TEXT NOT NULL CHECK (
        length(trim(team_project_id)) BETWEEN 32 AND 40
        AND team_project_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    local_document_id TEXT CHECK (
        local_document_id IS NULL OR length(trim(local_document_id)) BETWEEN 1 AND 128
    ),
    sharing_enabled INTEGER NOT NULL DEFAULT 0 CHECK (sharing_enabled IN (0, 1)),
    created_at TEXT NOT NULL CHECK (length(trim(created_at)) BETWEEN 1 AND 64),
    updated_at TEXT NOT NULL CHECK (length(trim(updated_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, team_artifact_id)
) STRICT;

-- A local document is bound to at most one artifact of a team.
CREATE UNIQUE INDEX idx_premium_team_artifact_links_local_document
    ON premium_team_artifact_links (team_id, local_document_id)
    WHERE local_document_id IS NOT NULL;
CREATE INDEX idx_premium_team_artifact_links_project
    ON premium_team_artifact_links (team_id, team_project_id);

-- Which received version each adopted local document version came from.
CREATE TABLE premium_team_artifact_adoptions (
    team_id TEXT NOT NULL CHECK (length(trim(team_id)) BETWEEN 1 AND 128),
    team_artifact_id TEXT NOT NULL CHECK (
        length(trim(team_artifact_id)) BETWEEN 32 AND 40
        AND team_artifact_id NOT GLOB '*[^0-9a-fA-F-]*'
    ),
    local_document_id TEXT NOT NULL CHECK (length(trim(local_document_id)) BETWEEN 1 AND 128),
    local_version INTEGER NOT NULL CHECK (local_version >= 1),
    source_member_id TEXT NOT NULL CHECK (length(trim(source_member_id)) BETWEEN 1 AND 128),
    source_version_sha256 TEXT NOT NULL CHECK (
        length(source_version_sha256) = 64 AND source_version_sha256 NOT GLOB '*[^0-9a-fA-F]*'
    ),
    adopted_at TEXT NOT NULL CHECK (length(trim(adopted_at)) BETWEEN 1 AND 64),
    PRIMARY KEY (team_id, local_document_id, local_version)
) STRICT;
