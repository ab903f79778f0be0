-- Source guards of the agent-written projection family: a projection's stored
-- payload must match its digest, each row must be the payload element at its
-- ordinal with its own digest and logical key, and a write receipt may only
-- seal a structurally complete projection whose rows are all canonical.

-- Projections whose rows are exactly the elements of their stored payload:
-- as many rows and distinct ordinals as row_count, every row in the
-- projection's status and equal to the payload element at its position
-- (contacts first, then fee records, then timeline entries).
CREATE VIEW case_overview_structurally_complete_projections AS
SELECT p.id AS projection_id, p.data_space_id AS data_space_id
FROM case_overview_projections p
WHERE (SELECT COUNT(*) FROM case_overview_projection_rows r
       WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id) = p.row_count
  AND (SELECT COUNT(DISTINCT r.ordinal) FROM case_overview_projection_rows r
       WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id) = p.row_count
  AND NOT EXISTS (
        SELECT 1
        FROM (SELECT r.status AS status,
                     r.payload_json AS payload_json,
                     r.table_name AS table_name,
                     CASE r.table_name
                         WHEN 'party_contacts' THEN r.ordinal
                         WHEN 'fee_records' THEN r.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                         WHEN 'case_timeline' THEN r.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                                                              - json_array_length(p.payload_json, '$.fee_records')
                     END AS position
              FROM case_overview_projection_rows r
              WHERE r.projection_id = p.id AND r.data_space_id = p.data_space_id) x
        WHERE x.status IS NOT p.status
           OR COALESCE(
                CASE WHEN x.position >= 0 THEN
                    json_extract(p.payload_json, '$.' || x.table_name || '[' || x.position || ']') = json(x.payload_json)
                END,
                0) = 0);

CREATE TRIGGER case_overview_projections_scope_guard
BEFORE INSERT ON case_overview_projections
WHEN NOT (
    json_valid(NEW.payload_json)
    AND json_type(NEW.payload_json) = 'object'
    AND (SELECT COUNT(*) FROM json_each(NEW.payload_json)) = 4
    AND json_type(NEW.payload_json, '$.party_contacts') = 'array'
    AND json_type(NEW.payload_json, '$.fee_records') = 'array'
    AND json_type(NEW.payload_json, '$.case_timeline') = 'array'
    AND json_type(NEW.payload_json, '$.zero_reason') IN ('text', 'null')
    AND NEW.row_count = json_array_length(NEW.payload_json, '$.party_contacts')
                      + json_array_length(NEW.payload_json, '$.fee_records')
                      + json_array_length(NEW.payload_json, '$.case_timeline')
    AND NEW.zero_reason IS json_extract(NEW.payload_json, '$.zero_reason')
    AND NEW.payload_sha256 = quillmark_sha256_hex(NEW.payload_json)
)
BEGIN
    SELECT RAISE(ABORT, 'case overview projection payload does not match its canonical source');
END;

CREATE TRIGGER case_overview_projection_rows_scope_guard
BEFORE INSERT ON case_overview_projection_rows
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_projections p
    WHERE p.id = NEW.projection_id
      AND p.data_space_id = NEW.data_space_id
      AND p.status = NEW.status
      AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_projection_write_receipts w
            WHERE w.projection_id = p.id)
      AND EXISTS (
            SELECT 1
            FROM (SELECT CASE NEW.table_name
                             WHEN 'party_contacts' THEN NEW.ordinal
                             WHEN 'fee_records' THEN NEW.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                             WHEN 'case_timeline' THEN NEW.ordinal - json_array_length(p.payload_json, '$.party_contacts')
                                                                   - json_array_length(p.payload_json, '$.fee_records')
                         END AS position) x
            WHERE COALESCE(
                    CASE WHEN x.position >= 0 THEN
                        json_extract(p.payload_json, '$.' || NEW.table_name || '[' || x.position || ']') = json(NEW.payload_json)
                    END,
                    0) = 1)
)
  OR NEW.payload_sha256 IS NOT quillmark_sha256_hex(NEW.payload_json)
  OR NEW.logical_key IS NOT quillmark_projection_logical_key(NEW.table_name, NEW.payload_json)
BEGIN
    SELECT RAISE(ABORT, 'case overview projection row does not match its canonical parsed source');
END;

CREATE TRIGGER case_overview_projection_write_receipts_completeness_guard
BEFORE INSERT ON case_overview_projection_write_receipts
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_projections p
    JOIN case_overview_structurally_complete_projections c
      ON c.projection_id = p.id AND c.data_space_id = p.data_space_id
    WHERE p.id = NEW.projection_id
      AND p.data_space_id = NEW.data_space_id
      AND p.case_file_id = NEW.case_file_id
      AND p.report_head_id = NEW.report_head_id
      AND p.head_revision = NEW.head_revision
      AND p.report_version_id = NEW.report_version_id
      AND p.report_version = NEW.report_version
      AND p.origin_kind = NEW.origin_kind
      AND p.catalog_id = NEW.catalog_id
      AND p.catalog_manifest_sha256 = NEW.catalog_manifest_sha256
      AND p.workbench_document_id = NEW.workbench_document_id
      AND p.workbench_document_version = NEW.workbench_document_version
      AND p.body_sha256 = NEW.body_sha256
      AND p.writer_run_id = NEW.writer_run_id
      AND p.writer_session_id = NEW.writer_session_id
      AND p.payload_sha256 = NEW.projection_payload_sha256
      AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_projection_rows r
            WHERE r.projection_id = p.id
              AND r.data_space_id = p.data_space_id
              AND (r.payload_sha256 IS NOT quillmark_sha256_hex(r.payload_json)
                OR r.logical_key IS NOT quillmark_projection_logical_key(r.table_name, r.payload_json)))
)
BEGIN
    SELECT RAISE(ABORT, 'case overview projection receipt requires complete canonical source rows');
END;
