-- The skill registry: one row per named skill, its immutable revisions and their receipts.
CREATE TABLE skills (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    name TEXT NOT NULL CHECK (length(name) > 0),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('built_in', 'legacy_local', 'local_import', 'github', 'pi_gallery', 'skill_hub')),
    removable INTEGER NOT NULL CHECK (removable IN (0, 1)),
    current_revision_id TEXT,
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('installed', 'uninstalled')),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    incompatible_reason TEXT,
    available_update_revision TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, name),
    CHECK (lifecycle_state = 'installed' OR enabled = 0),
    CHECK (removable = 1 OR lifecycle_state = 'installed')
);

-- A stored source address may never carry a query, a fragment or user information.
CREATE TABLE skill_revisions (
    id TEXT PRIMARY KEY,
    skill_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('built_in', 'legacy_local', 'local_import', 'github', 'pi_gallery', 'skill_hub')),
    canonical_url TEXT CHECK (
        canonical_url IS NULL
        OR (instr(canonical_url, '?') = 0
            AND instr(canonical_url, '#') = 0
            AND instr(canonical_url, '@') = 0
            AND (substr(canonical_url, 1, 8) = 'https://' OR substr(canonical_url, 1, 8) = 'file:///'))
    ),
    immutable_revision TEXT NOT NULL CHECK (length(immutable_revision) > 0),
    version TEXT,
    content_kind TEXT NOT NULL CHECK (content_kind IN ('instruction', 'scripted_disabled', 'pi_extension_rejected')),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    file_inventory_json TEXT NOT NULL DEFAULT '[]',
    content_root TEXT NOT NULL CHECK (
        length(content_root) > 0
        AND instr(content_root, '/') = 0
        AND instr(content_root, '\') = 0
        AND instr(content_root, '..') = 0
    ),
    installed_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (skill_id, immutable_revision),
    FOREIGN KEY (skill_id, data_space_id) REFERENCES skills(id, data_space_id)
);

CREATE INDEX idx_skill_revisions_skill ON skill_revisions(skill_id);

CREATE TABLE skill_receipts (
    revision_id TEXT PRIMARY KEY REFERENCES skill_revisions(id),
    skill_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_kind TEXT NOT NULL,
    canonical_url TEXT CHECK (
        canonical_url IS NULL
        OR (instr(canonical_url, '?') = 0
            AND instr(canonical_url, '#') = 0
            AND instr(canonical_url, '@') = 0)
    ),
    immutable_revision TEXT NOT NULL,
    archive_sha256 TEXT NOT NULL CHECK (length(archive_sha256) = 64),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    file_count INTEGER NOT NULL CHECK (file_count >= 0),
    total_bytes INTEGER NOT NULL CHECK (total_bytes >= 0),
    capability_findings_json TEXT NOT NULL DEFAULT '[]',
    publisher_signals_json TEXT NOT NULL DEFAULT '[]',
    effect_ceiling_json TEXT NOT NULL,
    confirmed_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    confirmed_at TEXT NOT NULL
);

-- Skill-set snapshots: written once, sealed once, never changed afterwards.
CREATE TABLE skill_set_snapshots (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    entry_count INTEGER NOT NULL CHECK (entry_count >= 0),
    content_digest TEXT NOT NULL CHECK (length(content_digest) = 64),
    created_at TEXT NOT NULL,
    sealed_at TEXT,
    UNIQUE (id, data_space_id)
);

CREATE TABLE skill_set_snapshot_entries (
    snapshot_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    position INTEGER NOT NULL CHECK (position >= 1),
    skill_id TEXT NOT NULL,
    revision_id TEXT NOT NULL,
    content_kind TEXT NOT NULL CHECK (content_kind = 'instruction'),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    PRIMARY KEY (snapshot_id, position),
    UNIQUE (snapshot_id, skill_id),
    FOREIGN KEY (snapshot_id, data_space_id) REFERENCES skill_set_snapshots(id, data_space_id),
    FOREIGN KEY (skill_id, data_space_id) REFERENCES skills(id, data_space_id),
    FOREIGN KEY (revision_id, data_space_id) REFERENCES skill_revisions(id, data_space_id)
);

-- Foreign skills wait here until the lawyer confirms them; a candidate is never a skill.
CREATE TABLE skill_quarantine_candidates (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('local_import', 'github')),
    canonical_url TEXT NOT NULL CHECK (
        canonical_url NOT LIKE '%?%'
        AND canonical_url NOT LIKE '%#%'
        AND canonical_url NOT LIKE '%@%'
    ),
    immutable_revision TEXT NOT NULL CHECK (length(immutable_revision) > 0),
    version TEXT,
    archive_sha256 TEXT NOT NULL CHECK (length(archive_sha256) = 64),
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64),
    content_kind TEXT NOT NULL CHECK (content_kind IN ('instruction', 'scripted_disabled', 'pi_extension_rejected')),
    file_inventory_json TEXT NOT NULL DEFAULT '[]',
    capability_findings_json TEXT NOT NULL DEFAULT '[]',
    publisher_signals_json TEXT NOT NULL DEFAULT '[]',
    staging_root TEXT NOT NULL CHECK (
        length(staging_root) > 0
        AND instr(staging_root, '/') = 0
        AND instr(staging_root, '..') = 0
    ),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_skill_quarantine_candidates_space ON skill_quarantine_candidates(data_space_id);

-- Which sealed snapshot a run uses; the runtime keeps only this reference.
CREATE TABLE run_skill_set_refs (
    run_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    skill_set_snapshot_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id),
    FOREIGN KEY (skill_set_snapshot_id, data_space_id) REFERENCES skill_set_snapshots(id, data_space_id)
);

CREATE TRIGGER skill_revisions_no_update
BEFORE UPDATE ON skill_revisions
BEGIN
    SELECT RAISE(ABORT, 'skill_revisions is immutable');
END;

-- A revision pinned by any snapshot must stay.
CREATE TRIGGER skill_revisions_block_referenced_delete
BEFORE DELETE ON skill_revisions
WHEN EXISTS (SELECT 1 FROM skill_set_snapshot_entries WHERE revision_id = OLD.id)
BEGIN
    SELECT RAISE(ABORT, 'skill revision is referenced by a skill set snapshot');
END;

CREATE TRIGGER skill_receipts_no_update
BEFORE UPDATE ON skill_receipts
BEGIN
    SELECT RAISE(ABORT, 'skill_receipts is append-only');
END;

CREATE TRIGGER skill_receipts_no_delete
BEFORE DELETE ON skill_receipts
BEGIN
    SELECT RAISE(ABORT, 'skill_receipts is append-only');
END;

-- A receipt repeats its revision exactly and is confirmed by a principal of the same data space.
CREATE TRIGGER skill_receipts_identity_guard
BEFORE INSERT ON skill_receipts
WHEN NOT EXISTS (
        SELECT 1 FROM skill_revisions revision
        WHERE revision.id = NEW.revision_id
          AND revision.skill_id = NEW.skill_id
          AND revision.data_space_id = NEW.data_space_id
          AND revision.source_kind = NEW.source_kind
          AND revision.immutable_revision = NEW.immutable_revision
          AND revision.content_sha256 = NEW.content_sha256
          AND revision.canonical_url IS NEW.canonical_url
    )
    OR NOT EXISTS (
        SELECT 1 FROM execution_principals principal
        WHERE principal.id = NEW.confirmed_by_principal_id
          AND principal.data_space_id = NEW.data_space_id
    )
BEGIN
    SELECT RAISE(ABORT, 'skill receipt identity crosses revision or data space');
END;

-- The only update a snapshot ever sees is its sealing.
CREATE TRIGGER skill_set_snapshots_no_update
BEFORE UPDATE ON skill_set_snapshots
WHEN NOT (
    OLD.sealed_at IS NULL
    AND NEW.sealed_at IS NOT NULL
    AND NEW.id IS OLD.id
    AND NEW.data_space_id IS OLD.data_space_id
    AND NEW.entry_count IS OLD.entry_count
    AND NEW.content_digest IS OLD.content_digest
    AND NEW.created_at IS OLD.created_at
)
BEGIN
    SELECT RAISE(ABORT, 'skill_set_snapshots is immutable');
END;

CREATE TRIGGER skill_set_snapshots_no_delete
BEFORE DELETE ON skill_set_snapshots
BEGIN
    SELECT RAISE(ABORT, 'skill_set_snapshots is immutable');
END;

-- Entries go only into an open snapshot and must match the revision they pin.
CREATE TRIGGER skill_set_snapshot_entries_open_guard
BEFORE INSERT ON skill_set_snapshot_entries
WHEN NOT EXISTS (
        SELECT 1 FROM skill_set_snapshots snapshot
        WHERE snapshot.id = NEW.snapshot_id
          AND snapshot.data_space_id = NEW.data_space_id
          AND snapshot.sealed_at IS NULL
    )
    OR NOT EXISTS (
        SELECT 1 FROM skill_revisions revision
        WHERE revision.id = NEW.revision_id
          AND revision.skill_id = NEW.skill_id
          AND revision.data_space_id = NEW.data_space_id
          AND revision.content_kind = NEW.content_kind
          AND revision.content_sha256 = NEW.content_sha256
    )
BEGIN
    SELECT RAISE(ABORT, 'sealed or mismatched skill_set_snapshot entry');
END;

CREATE TRIGGER skill_set_snapshot_entries_no_update
BEFORE UPDATE ON skill_set_snapshot_entries
BEGIN
    SELECT RAISE(ABORT, 'skill_set_snapshot_entries is immutable');
END;

CREATE TRIGGER skill_set_snapshot_entries_no_delete
BEFORE DELETE ON skill_set_snapshot_entries
BEGIN
    SELECT RAISE(ABORT, 'skill_set_snapshot_entries is immutable');
END;

-- A run may only use a sealed snapshot that holds all of its entries.
CREATE TRIGGER run_skill_set_refs_snapshot_guard
BEFORE INSERT ON run_skill_set_refs
WHEN NOT EXISTS (
    SELECT 1 FROM skill_set_snapshots snapshot
    WHERE snapshot.id = NEW.skill_set_snapshot_id
      AND snapshot.data_space_id = NEW.data_space_id
      AND snapshot.sealed_at IS NOT NULL
      AND snapshot.entry_count = (
          SELECT COUNT(*) FROM skill_set_snapshot_entries entry
          WHERE entry.snapshot_id = snapshot.id AND entry.data_space_id = snapshot.data_space_id)
)
BEGIN
    SELECT RAISE(ABORT, 'run requires a sealed and complete skill_set_snapshot');
END;

CREATE TRIGGER run_skill_set_refs_no_update
BEFORE UPDATE ON run_skill_set_refs
BEGIN
    SELECT RAISE(ABORT, 'run_skill_set_refs is immutable');
END;

CREATE TRIGGER run_skill_set_refs_no_delete
BEFORE DELETE ON run_skill_set_refs
BEGIN
    SELECT RAISE(ABORT, 'run_skill_set_refs is immutable');
END;
