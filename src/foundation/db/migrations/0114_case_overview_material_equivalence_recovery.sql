-- A stale overview report goes back to current without a new model run when
-- the newest scan of its material root equals the scan the report was written
-- from, row for row (relative path, content digest, access state). Each
-- restore leaves one immutable receipt, re-verified in full on insert.
CREATE TABLE case_overview_material_equivalence_receipts (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    material_root_id TEXT NOT NULL,
    report_head_id TEXT NOT NULL,
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    catalog_id TEXT NOT NULL,
    catalog_manifest_sha256 TEXT NOT NULL
        CHECK (length(catalog_manifest_sha256) = 64 AND catalog_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    baseline_scan_generation INTEGER NOT NULL CHECK (baseline_scan_generation >= 1),
    verified_scan_generation INTEGER NOT NULL CHECK (verified_scan_generation >= 1),
    baseline_material_manifest_sha256 TEXT NOT NULL
        CHECK (length(baseline_material_manifest_sha256) = 64 AND baseline_material_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    verified_material_manifest_sha256 TEXT NOT NULL
        CHECK (length(verified_material_manifest_sha256) = 64 AND verified_material_manifest_sha256 NOT GLOB '*[^0-9a-f]*'),
    item_count INTEGER NOT NULL CHECK (item_count >= 1),
    change_set_ids_json TEXT NOT NULL CHECK (
        json_valid(change_set_ids_json)
        AND json_type(change_set_ids_json) = 'array'
        AND length(change_set_ids_json) <= 1048576
    ),
    proof_version TEXT NOT NULL CHECK (proof_version = 'live_complete_rescan_equivalence_v1'),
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
    FOREIGN KEY (report_head_id, data_space_id, case_file_id)
        REFERENCES case_overview_report_heads(id, data_space_id, case_file_id),
    FOREIGN KEY (report_version_id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256)
        REFERENCES case_overview_report_versions(id, data_space_id, case_file_id, catalog_id, catalog_manifest_sha256)
);

CREATE INDEX idx_case_overview_material_equivalence_receipts_case
    ON case_overview_material_equivalence_receipts (data_space_id, case_file_id, verified_at DESC);

-- The receipt proves, in SQL, that the head is stale at exactly this revision,
-- that its current version, catalog and job name the baseline generation,
-- that the verified generation is the newest and holds the same materials,
-- that every catalog entry was ready or partial, and that the change sets
-- listed are exactly those between the two generations.
CREATE TRIGGER case_overview_material_equivalence_receipts_scope_guard
BEFORE INSERT ON case_overview_material_equivalence_receipts
WHEN NOT (
    NEW.proof_version IS 'live_complete_rescan_equivalence_v1'
    AND EXISTS (
        SELECT 1 FROM case_overview_report_heads h
        WHERE h.id = NEW.report_head_id
          AND h.data_space_id = NEW.data_space_id
          AND h.case_file_id = NEW.case_file_id
          AND h.current_report_version = NEW.report_version
          AND h.current_catalog_id = NEW.catalog_id
          AND h.current_catalog_manifest_sha256 = NEW.catalog_manifest_sha256
          AND h.freshness_state = 'stale'
          AND h.stale_reason = NEW.stale_reason
          AND h.revision = NEW.expected_head_revision
          AND NEW.restored_head_revision = h.revision + 1)
    AND EXISTS (
        SELECT 1
        FROM case_overview_report_versions v
        JOIN case_overview_material_catalogs c
          ON c.id = v.catalog_id AND c.data_space_id = v.data_space_id
        JOIN analysis_jobs j
          ON j.id = c.analysis_job_id AND j.data_space_id = c.data_space_id
        WHERE v.id = NEW.report_version_id
          AND v.data_space_id = NEW.data_space_id
          AND v.case_file_id = NEW.case_file_id
          AND v.report_head_id = NEW.report_head_id
          AND v.report_version = NEW.report_version
          AND v.catalog_id = NEW.catalog_id
          AND v.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
          AND c.case_file_id = NEW.case_file_id
          AND c.material_root_id = NEW.material_root_id
          AND c.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
          AND c.entry_count = NEW.item_count
          AND j.owner_kind = 'case_file'
          AND j.owner_id = NEW.case_file_id
          AND j.material_root_id = NEW.material_root_id
          AND j.scan_generation = NEW.baseline_scan_generation)
    AND (SELECT max(o.scan_generation) FROM prelink_material_observations o
         WHERE o.data_space_id = NEW.data_space_id
           AND o.material_root_id = NEW.material_root_id) IS NEW.verified_scan_generation
    AND (SELECT count(*) FROM prelink_material_observations o
         WHERE o.data_space_id = NEW.data_space_id
           AND o.material_root_id = NEW.material_root_id
           AND o.scan_generation = NEW.baseline_scan_generation) IS NEW.item_count
    AND (SELECT count(*) FROM prelink_material_observations o
         WHERE o.data_space_id = NEW.data_space_id
           AND o.material_root_id = NEW.material_root_id
           AND o.scan_generation = NEW.verified_scan_generation) IS NEW.item_count
    AND NOT EXISTS (
        SELECT 1 FROM case_overview_material_catalog_entries e
        WHERE e.catalog_id = NEW.catalog_id
          AND e.data_space_id = NEW.data_space_id
          AND e.processing_status NOT IN ('ready', 'partial'))
    AND json_valid(NEW.change_set_ids_json)
    AND json_type(NEW.change_set_ids_json) IS 'array'
    AND NOT EXISTS (
        SELECT 1 FROM json_each(NEW.change_set_ids_json) x
        WHERE x.type <> 'text'
           OR NOT EXISTS (
                SELECT 1 FROM case_material_change_sets s
                WHERE s.id = x.value
                  AND s.data_space_id = NEW.data_space_id
                  AND s.case_file_id = NEW.case_file_id
                  AND s.material_root_id = NEW.material_root_id
                  AND s.scan_generation > NEW.baseline_scan_generation
                  AND s.scan_generation <= NEW.verified_scan_generation))
    AND (SELECT count(DISTINCT x.value) FROM json_each(NEW.change_set_ids_json) x)
        IS json_array_length(NEW.change_set_ids_json)
    AND json_array_length(NEW.change_set_ids_json) IS (
        SELECT count(*) FROM case_material_change_sets s
        WHERE s.data_space_id = NEW.data_space_id
          AND s.case_file_id = NEW.case_file_id
          AND s.material_root_id = NEW.material_root_id
          AND s.scan_generation > NEW.baseline_scan_generation
          AND s.scan_generation <= NEW.verified_scan_generation)
    AND NOT EXISTS (
        SELECT 1 FROM prelink_material_observations b
        WHERE b.data_space_id = NEW.data_space_id
          AND b.material_root_id = NEW.material_root_id
          AND b.scan_generation = NEW.baseline_scan_generation
          AND NOT EXISTS (
                SELECT 1 FROM prelink_material_observations v
                WHERE v.data_space_id = NEW.data_space_id
                  AND v.material_root_id = NEW.material_root_id
                  AND v.scan_generation = NEW.verified_scan_generation
                  AND v.relative_path = b.relative_path
                  AND v.source_sha256 = b.source_sha256
                  AND v.access_state = b.access_state))
    AND NOT EXISTS (
        SELECT 1 FROM prelink_material_observations v
        WHERE v.data_space_id = NEW.data_space_id
          AND v.material_root_id = NEW.material_root_id
          AND v.scan_generation = NEW.verified_scan_generation
          AND NOT EXISTS (
                SELECT 1 FROM prelink_material_observations b
                WHERE b.data_space_id = NEW.data_space_id
                  AND b.material_root_id = NEW.material_root_id
                  AND b.scan_generation = NEW.baseline_scan_generation
                  AND b.relative_path = v.relative_path
                  AND b.source_sha256 = v.source_sha256
                  AND b.access_state = v.access_state))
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

-- Content identity, not storage identity, decides staleness: a new
-- observation makes the report stale only when the generation just before it
-- has no row with the same relative path, content digest and access state. A
-- new file identity or modification time with the same bytes changes nothing,
-- and rows already written into the new generation never serve as baseline.
DROP TRIGGER case_overview_reports_stale_after_prelink_observation;

CREATE TRIGGER case_overview_reports_stale_after_prelink_observation
AFTER INSERT ON prelink_material_observations
WHEN NOT EXISTS (
    SELECT 1 FROM prelink_material_observations o
    WHERE o.data_space_id = NEW.data_space_id
      AND o.material_root_id = NEW.material_root_id
      AND o.scan_generation = (
            SELECT max(p.scan_generation) FROM prelink_material_observations p
            WHERE p.data_space_id = NEW.data_space_id
              AND p.material_root_id = NEW.material_root_id
              AND p.scan_generation < NEW.scan_generation)
      AND o.relative_path = NEW.relative_path
      AND o.source_sha256 = NEW.source_sha256
      AND o.access_state = NEW.access_state)
BEGIN
    UPDATE case_overview_report_heads
       SET freshness_state = 'stale',
           stale_reason = 'material_observation_changed',
           stale_at = NEW.observed_at,
           projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'stale' END,
           revision = revision + 1,
           updated_at = NEW.observed_at
     WHERE data_space_id = NEW.data_space_id
       AND freshness_state = 'current'
       AND case_file_id = (
            SELECT r.owner_id FROM material_roots r
            WHERE r.id = NEW.material_root_id
              AND r.data_space_id = NEW.data_space_id
              AND r.owner_kind = 'case');
END;

-- The head transition guard gains its fourth move: a head made stale by a
-- material observation returns to current with the same version, catalog and
-- projected version, only with a receipt for exactly this revision step.
DROP TRIGGER case_overview_report_heads_transition_guard;

CREATE TRIGGER case_overview_report_heads_transition_guard
BEFORE UPDATE ON case_overview_report_heads
WHEN NOT (
    NEW.revision = OLD.revision + 1
    AND (
        -- advance
        (NEW.current_report_version = OLD.current_report_version + 1
         AND NEW.freshness_state = 'current'
         AND NEW.current_catalog_id IS NOT NULL
         AND NEW.current_catalog_manifest_sha256 IS NOT NULL
         AND NEW.stale_reason IS NULL
         AND NEW.stale_at IS NULL
         AND ((OLD.projected_report_version_id IS NULL
               AND NEW.projection_state = 'not_projected'
               AND NEW.projected_report_version_id IS NULL)
           OR (OLD.projected_report_version_id IS NOT NULL
               AND NEW.projection_state = 'stale'
               AND NEW.projected_report_version_id = OLD.projected_report_version_id))
         AND EXISTS (
            SELECT 1
            FROM case_overview_report_versions v
            JOIN case_overview_report_read_coverages rc
              ON rc.report_version_id = v.id
             AND rc.data_space_id = v.data_space_id
             AND rc.case_file_id = v.case_file_id
             AND rc.catalog_id = v.catalog_id
             AND rc.catalog_manifest_sha256 = v.catalog_manifest_sha256
            WHERE v.report_head_id = OLD.id
              AND v.data_space_id = OLD.data_space_id
              AND v.case_file_id = OLD.case_file_id
              AND v.report_version = NEW.current_report_version
              AND v.catalog_id = NEW.current_catalog_id
              AND v.catalog_manifest_sha256 = NEW.current_catalog_manifest_sha256
              AND ((v.origin_kind = 'generated' AND EXISTS (
                        SELECT 1 FROM case_overview_report_write_receipts r
                        WHERE r.report_version_id = v.id
                          AND r.data_space_id = v.data_space_id
                          AND r.body_sha256 = v.body_sha256))
                OR (v.origin_kind = 'edited' AND NOT EXISTS (
                        SELECT 1 FROM case_overview_report_write_receipts r
                        WHERE r.report_version_id = v.id)))))
        -- invalidation of a current head
     OR (OLD.freshness_state = 'current'
         AND NEW.freshness_state = 'stale'
         AND NEW.current_report_version = OLD.current_report_version
         AND NEW.current_catalog_id IS OLD.current_catalog_id
         AND NEW.current_catalog_manifest_sha256 IS OLD.current_catalog_manifest_sha256
         AND NEW.stale_reason IS NOT NULL
         AND NEW.stale_at IS NOT NULL
         AND ((OLD.projected_report_version_id IS NULL
               AND NEW.projection_state = 'not_projected'
               AND NEW.projected_report_version_id IS NULL)
           OR (OLD.projected_report_version_id IS NOT NULL
               AND NEW.projection_state = 'stale'
               AND NEW.projected_report_version_id = OLD.projected_report_version_id)))
        -- acknowledgement of a projection of the current version
     OR (NEW.freshness_state = OLD.freshness_state
         AND NEW.current_report_version = OLD.current_report_version
         AND NEW.current_catalog_id IS OLD.current_catalog_id
         AND NEW.current_catalog_manifest_sha256 IS OLD.current_catalog_manifest_sha256
         AND NEW.stale_reason IS OLD.stale_reason
         AND NEW.stale_at IS OLD.stale_at
         AND NEW.projection_state = 'current'
         AND EXISTS (
            SELECT 1 FROM case_overview_report_versions v
            WHERE v.id = NEW.projected_report_version_id
              AND v.report_head_id = OLD.id
              AND v.data_space_id = OLD.data_space_id
              AND v.case_file_id = OLD.case_file_id
              AND v.report_version = OLD.current_report_version))
        -- equivalence restore of a head made stale by a material observation
     OR (OLD.freshness_state = 'stale'
         AND OLD.stale_reason = 'material_observation_changed'
         AND NEW.freshness_state = 'current'
         AND NEW.current_report_version = OLD.current_report_version
         AND NEW.current_catalog_id IS OLD.current_catalog_id
         AND NEW.current_catalog_manifest_sha256 IS OLD.current_catalog_manifest_sha256
         AND NEW.stale_reason IS NULL
         AND NEW.stale_at IS NULL
         AND NEW.projected_report_version_id IS OLD.projected_report_version_id
         AND ((OLD.projected_report_version_id IS NULL AND NEW.projection_state = 'not_projected')
           OR (OLD.projected_report_version_id IS NOT NULL AND NEW.projection_state = 'current'))
         AND EXISTS (
            SELECT 1 FROM case_overview_material_equivalence_receipts r
            WHERE r.data_space_id = OLD.data_space_id
              AND r.case_file_id = OLD.case_file_id
              AND r.report_head_id = OLD.id
              AND r.report_version = OLD.current_report_version
              AND r.catalog_id = OLD.current_catalog_id
              AND r.catalog_manifest_sha256 = OLD.current_catalog_manifest_sha256
              AND r.expected_head_revision = OLD.revision
              AND r.restored_head_revision = NEW.revision))
    )
)
BEGIN
    SELECT RAISE(ABORT, 'invalid case overview report head transition');
END;
