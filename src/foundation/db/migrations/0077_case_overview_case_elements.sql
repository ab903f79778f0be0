-- The case elements of a host projection are sealed in a contract of their
-- own (one per projection), and a receipt now requires that contract. The
-- lawyer's corrections of single case elements are kept beside it.

CREATE TABLE case_overview_host_projection_contracts (
    projection_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    report_version_id TEXT NOT NULL,
    report_version INTEGER NOT NULL CHECK (report_version >= 1),
    workbench_document_id TEXT NOT NULL,
    workbench_document_version INTEGER NOT NULL CHECK (workbench_document_version >= 1),
    body_sha256 TEXT NOT NULL CHECK (length(body_sha256) = 64 AND body_sha256 NOT GLOB '*[^0-9a-f]*'),
    contract_state TEXT NOT NULL CHECK (contract_state IN ('legacy_absent', 'case_elements_present')),
    case_elements_json TEXT,
    case_elements_sha256 TEXT,
    ignored_key_count INTEGER NOT NULL CHECK (ignored_key_count BETWEEN 0 AND 1536),
    rule_version TEXT NOT NULL CHECK (rule_version = 'case_overview_case_elements_v1'),
    created_at TEXT NOT NULL,
    UNIQUE (projection_id, data_space_id),
    CHECK (
        (contract_state = 'legacy_absent'
         AND case_elements_json IS NULL AND case_elements_sha256 IS NULL AND ignored_key_count = 0)
        OR (contract_state = 'case_elements_present'
         AND case_elements_json IS NOT NULL
         AND json_valid(case_elements_json)
         AND json_type(case_elements_json) = 'object'
         AND length(case_elements_json) <= 65536
         AND case_elements_sha256 IS NOT NULL
         AND length(case_elements_sha256) = 64
         AND case_elements_sha256 NOT GLOB '*[^0-9a-f]*')),
    FOREIGN KEY (projection_id, data_space_id) REFERENCES case_overview_host_projections(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_case_overview_host_projection_contracts_case
    ON case_overview_host_projection_contracts (data_space_id, case_file_id, report_version DESC);

-- A contract seals the exact source of its projection before the receipt;
-- present case elements are one object of the fifteen known members, each a
-- text or null, with their digest.
CREATE TRIGGER case_overview_host_projection_contracts_scope_guard
BEFORE INSERT ON case_overview_host_projection_contracts
WHEN NOT EXISTS (
    SELECT 1
    FROM case_overview_host_projections p
    WHERE p.id = NEW.projection_id
      AND p.data_space_id = NEW.data_space_id
      AND p.case_file_id = NEW.case_file_id
      AND p.report_version_id = NEW.report_version_id
      AND p.report_version = NEW.report_version
      AND p.workbench_document_id = NEW.workbench_document_id
      AND p.workbench_document_version = NEW.workbench_document_version
      AND p.body_sha256 = NEW.body_sha256
      AND p.payload_sha256 = quillmark_sha256_hex(p.payload_json)
      AND NOT EXISTS (
            SELECT 1 FROM case_overview_host_projection_receipts hr
            WHERE hr.projection_id = p.id)
)
  OR (NEW.contract_state = 'legacy_absent'
      AND NOT (NEW.case_elements_json IS NULL AND NEW.case_elements_sha256 IS NULL AND NEW.ignored_key_count = 0))
  OR (NEW.contract_state = 'case_elements_present'
      AND NOT (
            json_valid(NEW.case_elements_json)
        AND json_type(NEW.case_elements_json) = 'object'
        AND NEW.case_elements_sha256 IS quillmark_sha256_hex(NEW.case_elements_json)
        AND (SELECT COUNT(*) FROM json_each(NEW.case_elements_json)) = 15
        AND (SELECT COUNT(DISTINCT e.key) FROM json_each(NEW.case_elements_json) e) = 15
        AND NOT EXISTS (
                SELECT 1 FROM json_each(NEW.case_elements_json) e
                WHERE e.key NOT IN ('cause', 'trial_case_number', 'enforcement_case_number', 'authority',
                                    'case_type', 'procedure_stage', 'case_status', 'our_side', 'client',
                                    'opponent', 'claim_amount', 'filed_at', 'expected_close_at',
                                    'handling_judge', 'note')
                   OR e.type NOT IN ('text', 'null'))))
BEGIN
    SELECT RAISE(ABORT, 'case-elements contract must seal the exact Host projection source');
END;

CREATE TRIGGER case_overview_host_projection_contracts_no_update
BEFORE UPDATE ON case_overview_host_projection_contracts
BEGIN
    SELECT RAISE(ABORT, 'case-elements projection contracts are immutable');
END;

CREATE TRIGGER case_overview_host_projection_contracts_no_delete
BEFORE DELETE ON case_overview_host_projection_contracts
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case-elements projection contracts are immutable outside governed purge');
END;

-- A receipt seals a projection only after its case-elements contract.
CREATE TRIGGER case_overview_host_projection_receipts_case_elements_guard
BEFORE INSERT ON case_overview_host_projection_receipts
WHEN NOT EXISTS (
    SELECT 1 FROM case_overview_host_projection_contracts k
    WHERE k.projection_id = NEW.projection_id
      AND k.data_space_id = NEW.data_space_id
      AND k.case_file_id = NEW.case_file_id
      AND k.report_version_id = NEW.report_version_id
      AND k.report_version = NEW.report_version
      AND k.workbench_document_id = NEW.workbench_document_id
      AND k.workbench_document_version = NEW.workbench_document_version
      AND k.body_sha256 = NEW.body_sha256
      AND k.rule_version = 'case_overview_case_elements_v1'
      AND (k.contract_state = 'legacy_absent'
        OR (k.contract_state = 'case_elements_present'
            AND k.case_elements_sha256 = quillmark_sha256_hex(k.case_elements_json)))
)
BEGIN
    SELECT RAISE(ABORT, 'Host projection receipt requires a sealed case-elements contract');
END;

CREATE TABLE case_overview_case_element_value_overrides (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    table_name TEXT NOT NULL CHECK (table_name = 'case_elements'),
    logical_key TEXT NOT NULL CHECK (logical_key = 'case_elements:overview'),
    field_name TEXT NOT NULL CHECK (field_name IN ('cause', 'trial_case_number', 'enforcement_case_number', 'authority',
                                                   'case_type', 'procedure_stage', 'case_status', 'our_side', 'client',
                                                   'opponent', 'claim_amount', 'filed_at', 'expected_close_at',
                                                   'handling_judge', 'note')),
    value_json TEXT NOT NULL CHECK (json_valid(value_json) AND json_type(value_json) IN ('text', 'null') AND length(value_json) <= 16384),
    report_value_json TEXT NOT NULL CHECK (json_valid(report_value_json) AND json_type(report_value_json) IN ('text', 'null') AND length(report_value_json) <= 16384),
    value_source TEXT NOT NULL CHECK (value_source IN ('manual', 'assistant')),
    source_report_version INTEGER NOT NULL CHECK (source_report_version >= 1),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, case_file_id, table_name, logical_key, field_name),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);

CREATE INDEX idx_case_overview_case_element_value_overrides_case
    ON case_overview_case_element_value_overrides (data_space_id, case_file_id, logical_key);

CREATE TRIGGER case_overview_case_element_value_overrides_identity_guard
BEFORE UPDATE OF id, data_space_id, case_file_id, table_name, logical_key, field_name, created_at
    ON case_overview_case_element_value_overrides
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.table_name IS NOT OLD.table_name
  OR NEW.logical_key IS NOT OLD.logical_key
  OR NEW.field_name IS NOT OLD.field_name
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'case-element override identity is immutable');
END;

CREATE TRIGGER case_overview_case_element_value_overrides_revision_guard
BEFORE UPDATE ON case_overview_case_element_value_overrides
WHEN NEW.revision IS NOT OLD.revision + 1
BEGIN
    SELECT RAISE(ABORT, 'case-element override revision must advance exactly once');
END;

CREATE TRIGGER case_overview_case_element_value_overrides_no_delete
BEFORE DELETE ON case_overview_case_element_value_overrides
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'case-element overrides are immutable outside governed purge');
END;
