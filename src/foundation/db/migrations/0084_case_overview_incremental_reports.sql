-- What each rescan found: one change set per sealed inventory generation and one
-- item per material that was added, modified, moved, went missing or is ambiguous.
-- The ledger lets later work prove which materials did not change.
CREATE TABLE case_material_change_sets (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    baseline_scan_generation INTEGER NOT NULL CHECK (baseline_scan_generation >= 0),
    scan_generation INTEGER NOT NULL CHECK (scan_generation >= 1),
    added_count INTEGER NOT NULL CHECK (added_count >= 0),
    modified_count INTEGER NOT NULL CHECK (modified_count >= 0),
    moved_count INTEGER NOT NULL CHECK (moved_count >= 0),
    missing_count INTEGER NOT NULL CHECK (missing_count >= 0),
    ambiguous_count INTEGER NOT NULL CHECK (ambiguous_count >= 0),
    manifest_sha256 TEXT NOT NULL CHECK (length(manifest_sha256) = 64 AND manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, material_root_id, scan_generation),
    CHECK (scan_generation > baseline_scan_generation),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_case_material_change_sets_case
    ON case_material_change_sets(data_space_id, case_file_id, scan_generation DESC);

CREATE TABLE case_material_change_items (
    id TEXT PRIMARY KEY,
    change_set_id TEXT NOT NULL REFERENCES case_material_change_sets(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    kind TEXT NOT NULL CHECK (kind IN ('added', 'modified', 'moved', 'moved_modified', 'missing', 'ambiguous')),
    source_ref TEXT NOT NULL CHECK (length(trim(source_ref)) > 0),
    previous_relative_path TEXT,
    relative_path TEXT,
    previous_source_sha256 TEXT CHECK (
        previous_source_sha256 IS NULL
        OR (length(previous_source_sha256) = 64 AND previous_source_sha256 NOT GLOB '*[^0-9a-f]*')
    ),
    source_sha256 TEXT CHECK (
        source_sha256 IS NULL
        OR (length(source_sha256) = 64 AND source_sha256 NOT GLOB '*[^0-9a-f]*')
    ),
    created_at TEXT NOT NULL,
    UNIQUE (change_set_id, kind, source_ref),
    -- each kind carries the identity a later comparison needs; a pure move keeps its content
    CHECK (
        (kind = 'added' AND source_sha256 IS NOT NULL AND relative_path IS NOT NULL)
        OR (kind = 'missing' AND previous_relative_path IS NOT NULL)
        OR (kind = 'moved' AND source_sha256 IS NOT NULL AND previous_source_sha256 IS NOT NULL
            AND source_sha256 = previous_source_sha256)
        OR (kind IN ('modified', 'moved_modified') AND source_sha256 IS NOT NULL AND previous_source_sha256 IS NOT NULL
            AND source_sha256 <> previous_source_sha256)
        OR kind = 'ambiguous'
    )
);

CREATE INDEX idx_case_material_change_items_set
    ON case_material_change_items(change_set_id, kind);

-- An incremental report version may inherit only what it can prove unchanged:
-- the lineage names the base version and the change set it was derived from,
-- and one proof per catalog item says how the item was covered this round.
-- Inheriting by file name alone would carry a wrong conclusion over to a file
-- of the same name with new content, so inheritance needs equal content.
CREATE TABLE case_overview_incremental_report_lineages (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 2),
    base_report_version_id TEXT NOT NULL,
    base_report_version INTEGER NOT NULL CHECK (base_report_version >= 1),
    base_body_sha256 TEXT NOT NULL CHECK (length(base_body_sha256) = 64 AND base_body_sha256 NOT GLOB '*[^0-9a-f]*'),
    base_catalog_id TEXT NOT NULL,
    base_catalog_manifest_sha256 TEXT NOT NULL CHECK (
        length(base_catalog_manifest_sha256) = 64 AND base_catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'
    ),
    change_set_id TEXT NOT NULL REFERENCES case_material_change_sets(id),
    change_set_manifest_sha256 TEXT NOT NULL CHECK (
        length(change_set_manifest_sha256) = 64 AND change_set_manifest_sha256 NOT GLOB '*[^0-9a-f]*'
    ),
    current_deep_read_count INTEGER NOT NULL CHECK (current_deep_read_count >= 1),
    inherited_count INTEGER NOT NULL CHECK (inherited_count >= 0),
    mode_version TEXT NOT NULL CHECK (mode_version = 'case_overview_incremental_v1'),
    created_at TEXT NOT NULL,
    UNIQUE (report_version_id),
    -- an old report can never overwrite a newer one
    CHECK (report_version > base_report_version),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_case_overview_incremental_lineages_case
    ON case_overview_incremental_report_lineages(data_space_id, case_file_id, report_version DESC);

CREATE TABLE case_overview_incremental_coverage_proofs (
    id TEXT PRIMARY KEY,
    lineage_id TEXT NOT NULL REFERENCES case_overview_incremental_report_lineages(id),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    catalog_item_ref TEXT NOT NULL CHECK (length(trim(catalog_item_ref)) > 0),
    disposition TEXT NOT NULL CHECK (
        disposition IN ('current_deep_read', 'inherited_deep', 'inherited_summary', 'inherited_unread', 'failed')
    ),
    base_catalog_item_ref TEXT,
    content_sha256 TEXT NOT NULL CHECK (length(content_sha256) = 64 AND content_sha256 NOT GLOB '*[^0-9a-f]*'),
    base_content_sha256 TEXT CHECK (
        base_content_sha256 IS NULL
        OR (length(base_content_sha256) = 64 AND base_content_sha256 NOT GLOB '*[^0-9a-f]*')
    ),
    created_at TEXT NOT NULL,
    UNIQUE (lineage_id, catalog_item_ref),
    -- "inherited" can never hide an item that was not read
    CHECK (
        (disposition IN ('inherited_deep', 'inherited_summary', 'inherited_unread')
            AND base_catalog_item_ref IS NOT NULL
            AND base_content_sha256 IS NOT NULL
            AND base_content_sha256 = content_sha256)
        OR (disposition IN ('current_deep_read', 'failed')
            AND base_catalog_item_ref IS NULL
            AND base_content_sha256 IS NULL)
    )
);

CREATE INDEX idx_case_overview_incremental_proofs_lineage
    ON case_overview_incremental_coverage_proofs(lineage_id, disposition);

CREATE TRIGGER case_material_change_sets_no_update
BEFORE UPDATE ON case_material_change_sets
BEGIN
    SELECT RAISE(ABORT, 'material change sets are append-only');
END;

CREATE TRIGGER case_material_change_items_no_update
BEFORE UPDATE ON case_material_change_items
BEGIN
    SELECT RAISE(ABORT, 'material change items are append-only');
END;

CREATE TRIGGER case_material_change_items_scope_guard
BEFORE INSERT ON case_material_change_items
WHEN NOT EXISTS (
    SELECT 1 FROM case_material_change_sets cs
    WHERE cs.id = NEW.change_set_id
      AND cs.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'material change item must stay inside its change set scope');
END;

CREATE TRIGGER case_overview_incremental_lineages_no_update
BEFORE UPDATE ON case_overview_incremental_report_lineages
BEGIN
    SELECT RAISE(ABORT, 'incremental report lineages are immutable');
END;

CREATE TRIGGER case_overview_incremental_lineages_scope_guard
BEFORE INSERT ON case_overview_incremental_report_lineages
WHEN NOT EXISTS (
    SELECT 1 FROM case_overview_report_versions v
    WHERE v.id = NEW.report_version_id
      AND v.data_space_id = NEW.data_space_id
      AND v.case_file_id = NEW.case_file_id
      AND v.report_head_id = NEW.report_head_id
      AND v.report_version = NEW.report_version
)
OR NOT EXISTS (
    SELECT 1 FROM case_overview_report_versions base
    WHERE base.id = NEW.base_report_version_id
      AND base.data_space_id = NEW.data_space_id
      AND base.case_file_id = NEW.case_file_id
      AND base.report_head_id = NEW.report_head_id
      AND base.report_version = NEW.base_report_version
      AND base.body_sha256 = NEW.base_body_sha256
      AND base.catalog_id = NEW.base_catalog_id
      AND base.catalog_manifest_sha256 = NEW.base_catalog_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'incremental lineage must reference this case''s own report versions');
END;

CREATE TRIGGER case_overview_incremental_lineages_change_set_guard
BEFORE INSERT ON case_overview_incremental_report_lineages
WHEN NOT EXISTS (
    SELECT 1 FROM case_material_change_sets cs
    WHERE cs.id = NEW.change_set_id
      AND cs.data_space_id = NEW.data_space_id
      AND cs.case_file_id = NEW.case_file_id
      AND cs.manifest_sha256 = NEW.change_set_manifest_sha256
)
BEGIN
    SELECT RAISE(ABORT, 'incremental lineage must reference this case''s own change set');
END;

CREATE TRIGGER case_overview_incremental_proofs_no_update
BEFORE UPDATE ON case_overview_incremental_coverage_proofs
BEGIN
    SELECT RAISE(ABORT, 'incremental coverage proofs are immutable');
END;

CREATE TRIGGER case_overview_incremental_proofs_scope_guard
BEFORE INSERT ON case_overview_incremental_coverage_proofs
WHEN NOT EXISTS (
    SELECT 1 FROM case_overview_incremental_report_lineages l
    WHERE l.id = NEW.lineage_id
      AND l.data_space_id = NEW.data_space_id
      AND l.case_file_id = NEW.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'incremental coverage proof must stay inside its lineage scope');
END;
