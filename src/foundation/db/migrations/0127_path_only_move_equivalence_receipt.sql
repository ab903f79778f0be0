-- Admits the path-only move proof beside the complete-rescan equivalence
-- proof. A CHECK cannot be altered in place, so the receipts table is rebuilt:
-- new table, copy, drop, rename, then the index and the triggers (the triggers
-- last, so that the insert guard does not reject the copy). The head
-- transition guard names this table, so the rename runs with the legacy
-- setting on: it must neither rewrite nor re-validate that trigger while the
-- table is briefly absent.
PRAGMA legacy_alter_table = ON;

CREATE TABLE case_overview_material_equivalence_receipts_0127 (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    baseline_scan_generation INTEGER NOT NULL CHECK (baseline_scan_generation >= 1),
    verified_scan_generation INTEGER NOT NULL CHECK (verified_scan_generation >= 1),
    baseline_material_manifest_sha256 TEXT NOT NULL CHECK (length(baseline_material_manifest_sha256) = 64 AND baseline_material_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    verified_material_manifest_sha256 TEXT NOT NULL CHECK (length(verified_material_manifest_sha256) = 64 AND verified_material_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    item_count INTEGER NOT NULL CHECK (item_count >= 1),
    change_set_ids_json TEXT NOT NULL CHECK (json_valid(change_set_ids_json) AND json_type(change_set_ids_json) = 'array' AND length(change_set_ids_json) <= 1048576),
    proof_version TEXT NOT NULL CHECK (proof_version IN ('live_complete_rescan_equivalence_v1', 'path_only_move_v1')),
    expected_head_revision INTEGER NOT NULL CHECK (expected_head_revision >= 1),
    restored_head_revision INTEGER NOT NULL CHECK (restored_head_revision = expected_head_revision + 1),
    stale_reason TEXT NOT NULL CHECK (stale_reason = 'material_observation_changed'),
    verified_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, report_head_id, expected_head_revision),
    CHECK (verified_scan_generation > baseline_scan_generation),
    CHECK (baseline_material_manifest_sha256 = verified_material_manifest_sha256),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    FOREIGN KEY (report_head_id, data_space_id, case_file_id) REFERENCES case_overview_report_heads(id, data_space_id, case_file_id),
    FOREIGN KEY (report_version_id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256)
        REFERENCES case_overview_report_versions(id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256)
);

INSERT INTO case_overview_material_equivalence_receipts_0127 (
    id, data_space_id, case_file_id, material_root_id, report_head_id, report_version_id,
    report_version, catalog_id, catalog_manifest_sha256, baseline_scan_generation,
    verified_scan_generation, baseline_material_manifest_sha256, verified_material_manifest_sha256,
    item_count, change_set_ids_json, proof_version, expected_head_revision,
    restored_head_revision, stale_reason, verified_at)
SELECT
    id, data_space_id, case_file_id, material_root_id, report_head_id, report_version_id,
    report_version, catalog_id, catalog_manifest_sha256, baseline_scan_generation,
    verified_scan_generation, baseline_material_manifest_sha256, verified_material_manifest_sha256,
    item_count, change_set_ids_json, proof_version, expected_head_revision,
    restored_head_revision, stale_reason, verified_at
FROM case_overview_material_equivalence_receipts;

DROP TABLE case_overview_material_equivalence_receipts;

ALTER TABLE case_overview_material_equivalence_receipts_0127
    RENAME TO case_overview_material_equivalence_receipts;

PRAGMA legacy_alter_table = OFF;

CREATE INDEX idx_case_overview_material_equivalence_receipts_case
    ON case_overview_material_equivalence_receipts (data_space_id, case_file_id, verified_at DESC);

-- A receipt restores one stale revision of a head only when its proof holds
-- on the stored observations: the head is stale for a material change at the
-- receipt's version and catalog, the catalog was frozen from the baseline
-- generation and is fully readable, the verified generation is the root's
-- newest, both generations hold as many materials as the catalog, and the
-- change sets in between are listed exactly. The equivalence proof then needs
-- the same (path, content, access) rows on both sides; the path-only proof
-- needs the same (content, access) multiset and only moves, at least one.
CREATE TRIGGER case_overview_material_equivalence_receipts_scope_guard
BEFORE INSERT ON case_overview_material_equivalence_receipts
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_report_heads h
    JOIN case_overview_report_versions v
      ON v.id = NEW.report_version_id
     AND v.report_head_id = h.id
     AND v.data_space_id = h.data_space_id
     AND v.case_file_id = h.case_file_id
     AND v.report_version = h.current_report_version
     AND v.catalog_id = NEW.catalog_id
     AND v.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
    JOIN case_overview_material_catalogs c
      ON c.id = v.catalog_id
     AND c.data_space_id = v.data_space_id
     AND c.case_file_id = v.case_file_id
     AND c.material_root_id = NEW.material_root_id
     AND c.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
    JOIN analysis_jobs j
      ON j.id = c.analysis_job_id
     AND j.data_space_id = c.data_space_id
     AND j.owner_kind = 'case_file'
     AND j.owner_id = NEW.case_file_id
     AND j.material_root_id = NEW.material_root_id
     AND j.scan_generation = NEW.baseline_scan_generation
    WHERE h.id = NEW.report_head_id
      AND h.data_space_id = NEW.data_space_id
      AND h.case_file_id = NEW.case_file_id
      AND h.current_report_version = NEW.report_version
      AND h.current_catalog_id = NEW.catalog_id
      AND h.current_catalog_manifest_sha256 = NEW.catalog_manifest_sha256
      AND h.freshness_state = 'stale'
      AND h.stale_reason = NEW.stale_reason
      AND h.revision = NEW.expected_head_revision
      AND NEW.restored_head_revision = h.revision + 1
      AND NEW.verified_scan_generation = (
            SELECT MAX(o.scan_generation) FROM prelink_material_observations o
            WHERE o.data_space_id = NEW.data_space_id
              AND o.material_root_id = NEW.material_root_id)
      AND c.entry_count = NEW.item_count
      AND NEW.item_count = (
            SELECT COUNT(*) FROM prelink_material_observations o
            WHERE o.data_space_id = NEW.data_space_id
              AND o.material_root_id = NEW.material_root_id
              AND o.scan_generation = NEW.baseline_scan_generation)
      AND NEW.item_count = (
            SELECT COUNT(*) FROM prelink_material_observations o
            WHERE o.data_space_id = NEW.data_space_id
              AND o.material_root_id = NEW.material_root_id
              AND o.scan_generation = NEW.verified_scan_generation)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_material_catalog_entries e
            WHERE e.catalog_id = c.id
              AND e.processing_status NOT IN ('ready', 'partial'))
      AND NOT EXISTS (
            SELECT 1 FROM json_each(NEW.change_set_ids_json) x
            WHERE x.type <> 'text'
               OR NOT EXISTS (
                    SELECT 1 FROM case_material_change_sets cs
                    WHERE cs.id = x.value
                      AND cs.data_space_id = NEW.data_space_id
                      AND cs.case_file_id = NEW.case_file_id
                      AND cs.material_root_id = NEW.material_root_id
                      AND cs.scan_generation > NEW.baseline_scan_generation
                      AND cs.scan_generation <= NEW.verified_scan_generation))
      AND json_array_length(NEW.change_set_ids_json) = (
            SELECT COUNT(*) FROM case_material_change_sets cs
            WHERE cs.data_space_id = NEW.data_space_id
              AND cs.case_file_id = NEW.case_file_id
              AND cs.material_root_id = NEW.material_root_id
              AND cs.scan_generation > NEW.baseline_scan_generation
              AND cs.scan_generation <= NEW.verified_scan_generation)
      AND NOT EXISTS (
            SELECT x.value FROM json_each(NEW.change_set_ids_json) x
            GROUP BY x.value
            HAVING COUNT(*) > 1)
      AND (
            (NEW.proof_version = 'live_complete_rescan_equivalence_v1'
             AND NOT EXISTS (
                SELECT 1 FROM prelink_material_observations b
                WHERE b.data_space_id = NEW.data_space_id
                  AND b.material_root_id = NEW.material_root_id
                  AND b.scan_generation = NEW.baseline_scan_generation
                  AND NOT EXISTS (
                        SELECT 1 FROM prelink_material_observations w
                        WHERE w.data_space_id = NEW.data_space_id
                          AND w.material_root_id = NEW.material_root_id
                          AND w.scan_generation = NEW.verified_scan_generation
                          AND w.relative_path = b.relative_path
                          AND w.source_sha256 = b.source_sha256
                          AND w.access_state = b.access_state))
             AND NOT EXISTS (
                SELECT 1 FROM prelink_material_observations w
                WHERE w.data_space_id = NEW.data_space_id
                  AND w.material_root_id = NEW.material_root_id
                  AND w.scan_generation = NEW.verified_scan_generation
                  AND NOT EXISTS (
                        SELECT 1 FROM prelink_material_observations b
                        WHERE b.data_space_id = NEW.data_space_id
                          AND b.material_root_id = NEW.material_root_id
                          AND b.scan_generation = NEW.baseline_scan_generation
                          AND b.relative_path = w.relative_path
                          AND b.source_sha256 = w.source_sha256
                          AND b.access_state = w.access_state)))
         OR (NEW.proof_version = 'path_only_move_v1'
             AND NOT EXISTS (
                SELECT b.source_sha256, b.access_state, COUNT(*)
                FROM prelink_material_observations b
                WHERE b.data_space_id = NEW.data_space_id
                  AND b.material_root_id = NEW.material_root_id
                  AND b.scan_generation = NEW.baseline_scan_generation
                GROUP BY b.source_sha256, b.access_state
                EXCEPT
                SELECT w.source_sha256, w.access_state, COUNT(*)
                FROM prelink_material_observations w
                WHERE w.data_space_id = NEW.data_space_id
                  AND w.material_root_id = NEW.material_root_id
                  AND w.scan_generation = NEW.verified_scan_generation
                GROUP BY w.source_sha256, w.access_state)
             AND NOT EXISTS (
                SELECT w.source_sha256, w.access_state, COUNT(*)
                FROM prelink_material_observations w
                WHERE w.data_space_id = NEW.data_space_id
                  AND w.material_root_id = NEW.material_root_id
                  AND w.scan_generation = NEW.verified_scan_generation
                GROUP BY w.source_sha256, w.access_state
                EXCEPT
                SELECT b.source_sha256, b.access_state, COUNT(*)
                FROM prelink_material_observations b
                WHERE b.data_space_id = NEW.data_space_id
                  AND b.material_root_id = NEW.material_root_id
                  AND b.scan_generation = NEW.baseline_scan_generation
                GROUP BY b.source_sha256, b.access_state)
             AND NOT EXISTS (
                SELECT 1
                FROM case_material_change_sets cs
                JOIN case_material_change_items ci
                  ON ci.change_set_id = cs.id
                WHERE cs.data_space_id = NEW.data_space_id
                  AND cs.case_file_id = NEW.case_file_id
                  AND cs.material_root_id = NEW.material_root_id
                  AND cs.scan_generation > NEW.baseline_scan_generation
                  AND cs.scan_generation <= NEW.verified_scan_generation
                  AND ci.kind <> 'moved')
             AND EXISTS (
                SELECT 1
                FROM case_material_change_sets cs
                JOIN case_material_change_items ci
                  ON ci.change_set_id = cs.id
                WHERE cs.data_space_id = NEW.data_space_id
                  AND cs.case_file_id = NEW.case_file_id
                  AND cs.material_root_id = NEW.material_root_id
                  AND cs.scan_generation > NEW.baseline_scan_generation
                  AND cs.scan_generation <= NEW.verified_scan_generation
                  AND ci.kind = 'moved'))
      )
)
BEGIN
    SELECT RAISE(ABORT, 'case overview material equivalence receipt proof mismatch');
END;

CREATE TRIGGER case_overview_material_equivalence_receipts_no_update
BEFORE UPDATE ON case_overview_material_equivalence_receipts
BEGIN
    SELECT RAISE(ABORT, 'case overview material equivalence receipts are immutable');
END;

CREATE TRIGGER case_overview_material_equivalence_receipts_no_delete
BEFORE DELETE ON case_overview_material_equivalence_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case overview material equivalence receipts are immutable outside governed purge');
END;
