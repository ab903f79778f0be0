-- A case file is the root of everything kept about one matter. Every case-scoped table
-- points at it through (id, data_space_id), so nothing can cross data spaces.
CREATE TABLE case_files (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    primary_classification TEXT NOT NULL CHECK (primary_classification IN ('civil_commercial', 'criminal', 'administrative', 'enforcement')),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id)
);

CREATE INDEX idx_case_files_data_space_active ON case_files(data_space_id, archived_at);

CREATE TRIGGER case_files_principal_space_guard
BEFORE INSERT ON case_files
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.created_by_principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'case principal crosses data space');
END;

CREATE TRIGGER case_files_identity_no_update
BEFORE UPDATE OF id, data_space_id, created_by_principal_id, created_at ON case_files
BEGIN
    SELECT RAISE(ABORT, 'case file identity is immutable');
END;

-- The per-case domain revision; governed writes advance it by compare-and-set.
CREATE TABLE case_domain_revisions (
    case_file_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    current_revision INTEGER NOT NULL CHECK (current_revision >= 1),
    updated_at TEXT NOT NULL,
    UNIQUE (case_file_id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TABLE engagements (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    engagement_kind TEXT NOT NULL CHECK (engagement_kind = 'litigation'),
    status TEXT NOT NULL CHECK (status IN ('active', 'ended')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_engagements_case ON engagements(data_space_id, case_file_id);

-- The append-only journal of governed case writes: one operation per revision step.
CREATE TABLE domain_operations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    base_revision INTEGER NOT NULL CHECK (base_revision >= 0),
    result_revision INTEGER NOT NULL CHECK (result_revision = base_revision + 1),
    operation_kind TEXT NOT NULL CHECK (length(trim(operation_kind)) > 0),
    payload_json TEXT NOT NULL DEFAULT '{}',
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (case_file_id, result_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_domain_operations_case_revision
    ON domain_operations(data_space_id, case_file_id, result_revision);

CREATE TRIGGER domain_operations_principal_space_guard
BEFORE INSERT ON domain_operations
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain operation principal crosses data space');
END;

CREATE TRIGGER domain_operations_no_update
BEFORE UPDATE ON domain_operations
BEGIN
    SELECT RAISE(ABORT, 'domain_operations is append-only');
END;

CREATE TRIGGER domain_operations_no_delete
BEFORE DELETE ON domain_operations
BEGIN
    SELECT RAISE(ABORT, 'domain_operations is append-only');
END;

-- One audit row per operation.
CREATE TABLE domain_audit_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    event_kind TEXT NOT NULL CHECK (length(trim(event_kind)) > 0),
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    detail_json TEXT NOT NULL DEFAULT '{}',
    occurred_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_domain_audit_events_case
    ON domain_audit_events(data_space_id, case_file_id, occurred_at);

CREATE TRIGGER domain_audit_events_principal_space_guard
BEFORE INSERT ON domain_audit_events
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'domain audit principal crosses data space');
END;

CREATE TRIGGER domain_audit_events_no_update
BEFORE UPDATE ON domain_audit_events
BEGIN
    SELECT RAISE(ABORT, 'domain_audit_events is append-only');
END;

CREATE TRIGGER domain_audit_events_no_delete
BEFORE DELETE ON domain_audit_events
BEGIN
    SELECT RAISE(ABORT, 'domain_audit_events is append-only');
END;

-- A one-time write authority leaves only its id here once an operation has consumed it.
CREATE TABLE domain_write_authority_receipts (
    authority_id TEXT PRIMARY KEY,
    operation_id TEXT NOT NULL REFERENCES domain_operations(id),
    consumed_at TEXT NOT NULL
);

CREATE TRIGGER domain_write_authority_receipts_no_update
BEFORE UPDATE ON domain_write_authority_receipts
BEGIN
    SELECT RAISE(ABORT, 'domain_write_authority_receipts are append-only');
END;

CREATE TRIGGER domain_write_authority_receipts_no_delete
BEFORE DELETE ON domain_write_authority_receipts
BEGIN
    SELECT RAISE(ABORT, 'domain_write_authority_receipts are append-only');
END;

-- Every governed write marks the case projection of its result revision as outdated.
CREATE TABLE case_projection_invalidations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    invalidated_revision INTEGER NOT NULL CHECK (invalidated_revision >= 1),
    reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id, invalidated_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE TRIGGER case_projection_invalidations_no_update
BEFORE UPDATE ON case_projection_invalidations
BEGIN
    SELECT RAISE(ABORT, 'case_projection_invalidations are append-only');
END;

CREATE TRIGGER case_projection_invalidations_no_delete
BEFORE DELETE ON case_projection_invalidations
BEGIN
    SELECT RAISE(ABORT, 'case_projection_invalidations are append-only');
END;

-- Procedure types form an open registry: new types are rows, never a schema change.
CREATE TABLE procedure_type_registry (
    id TEXT NOT NULL PRIMARY KEY CHECK (length(trim(id)) > 0),
    domain TEXT NOT NULL CHECK (length(trim(domain)) > 0),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0),
    created_at TEXT NOT NULL
);

CREATE TRIGGER procedure_type_registry_identity_no_update
BEFORE UPDATE OF id, domain ON procedure_type_registry
BEGIN
    SELECT RAISE(ABORT, 'procedure type identity is immutable');
END;

CREATE TRIGGER procedure_type_registry_no_delete
BEFORE DELETE ON procedure_type_registry
BEGIN
    SELECT RAISE(ABORT, 'procedure types cannot be deleted');
END;

INSERT INTO procedure_type_registry (id, domain, display_name, created_at) VALUES
    ('arbitration', 'arbitration', '仲裁', '2026-07-28T00:00:00Z'),
    ('trial_first', 'civil', '一审', '2026-07-28T00:00:00Z'),
    ('trial_second', 'civil', '二审', '2026-07-28T00:00:00Z'),
    ('retrial', 'civil', '再审', '2026-07-28T00:00:00Z'),
    ('retrial_review', 'civil', '再审审查', '2026-07-28T00:00:00Z'),
    ('enforcement', 'enforcement', '执行', '2026-07-28T00:00:00Z');

-- Contacts of a case, and the contact rows that were folded into another row.
CREATE TABLE case_contact_rows (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    role TEXT NOT NULL,
    identity_key TEXT NOT NULL,
    archived_at TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TABLE case_contact_row_aliases (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    alias_row_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, alias_row_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- The folder that holds an owner's source materials; one root per owner.
CREATE TABLE material_roots (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    owner_kind TEXT NOT NULL CHECK (owner_kind IN ('case', 'case_series')),
    owner_id TEXT NOT NULL CHECK (length(trim(owner_id)) > 0),
    display_path TEXT NOT NULL CHECK (length(trim(display_path)) > 0),
    canonical_path TEXT NOT NULL CHECK (length(trim(canonical_path)) > 0),
    file_identity TEXT NOT NULL CHECK (length(trim(file_identity)) > 0),
    confirmed_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, owner_kind, owner_id),
    UNIQUE (owner_kind, owner_id)
);

CREATE INDEX idx_material_roots_active_lookup
    ON material_roots(owner_kind, data_space_id, canonical_path);

CREATE TRIGGER material_roots_case_owner_guard_insert
BEFORE INSERT ON material_roots
WHEN NEW.owner_kind = 'case'
 AND NOT EXISTS (
    SELECT 1 FROM case_files c
    WHERE c.id = NEW.owner_id
      AND c.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'material root case owner crosses data space');
END;

CREATE TRIGGER material_roots_case_owner_guard_update
BEFORE UPDATE OF owner_kind, owner_id, data_space_id ON material_roots
WHEN NEW.owner_kind = 'case'
 AND NOT EXISTS (
    SELECT 1 FROM case_files c
    WHERE c.id = NEW.owner_id
      AND c.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'material root case owner crosses data space');
END;

-- A Document is a content-identity row; the DocumentLink records the source path and
-- scope under a CaseFile.
CREATE TABLE documents (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    extracted_text_sha256 TEXT NOT NULL CHECK (length(extracted_text_sha256) = 64),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id),
    UNIQUE (data_space_id, source_sha256, extracted_text_sha256)
);

-- Where a document sits inside one case. Links are ended, never deleted here; at most one
-- live link per case path and per file identity.
CREATE TABLE document_links (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    document_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    source_path TEXT NOT NULL CHECK (length(trim(source_path)) > 0),
    canonical_path TEXT NOT NULL CHECK (length(trim(canonical_path)) > 0),
    file_identity TEXT NOT NULL CHECK (length(trim(file_identity)) > 0),
    linked_at TEXT NOT NULL,
    unlinked_at TEXT,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (document_id, data_space_id) REFERENCES documents(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_document_links_document ON document_links(data_space_id, document_id);

CREATE UNIQUE INDEX idx_document_links_active_path
    ON document_links(data_space_id, case_file_id, canonical_path)
    WHERE unlinked_at IS NULL;

CREATE UNIQUE INDEX idx_document_links_active_file_identity
    ON document_links(data_space_id, case_file_id, file_identity)
    WHERE unlinked_at IS NULL;

-- Numbered source-view revisions of a case document, each bound for good to one content
-- identity. Evidence anchors name these revisions, never source view rows.
CREATE TABLE source_view_revisions (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 1),
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    extracted_text_sha256 TEXT NOT NULL CHECK (length(extracted_text_sha256) = 64),
    activated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, document_id, source_view_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_id, data_space_id) REFERENCES documents(id, data_space_id)
);

CREATE TRIGGER source_view_revisions_no_update
BEFORE UPDATE ON source_view_revisions
BEGIN
    SELECT RAISE(ABORT, 'source_view_revisions are immutable');
END;

CREATE TRIGGER source_view_revisions_no_delete
BEFORE DELETE ON source_view_revisions
BEGIN
    SELECT RAISE(ABORT, 'source_view_revisions are immutable');
END;

-- One exact place in a case document. An anchor id names one place for ever; at least one
-- of the two ranges is complete and ordered.
CREATE TABLE evidence_anchors (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    source_sha256 TEXT NOT NULL CHECK (length(source_sha256) = 64),
    extracted_text_sha256 TEXT NOT NULL CHECK (length(extracted_text_sha256) = 64),
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 1),
    page_number INTEGER NOT NULL CHECK (page_number >= 1),
    line_start INTEGER,
    line_end INTEGER,
    character_start INTEGER,
    character_end INTEGER,
    matched_fragment TEXT NOT NULL CHECK (length(trim(matched_fragment)) > 0),
    extractor_kind TEXT NOT NULL CHECK (extractor_kind IN ('pi', 'tool', 'user', 'legacy')),
    extractor_id TEXT NOT NULL CHECK (length(trim(extractor_id)) > 0),
    extracted_at TEXT NOT NULL,
    stale_source_at_commit INTEGER NOT NULL DEFAULT 0 CHECK (stale_source_at_commit IN (0, 1)),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    CHECK (
        (line_start IS NOT NULL AND line_end IS NOT NULL AND line_start >= 1 AND line_start <= line_end)
        OR (character_start IS NOT NULL AND character_end IS NOT NULL AND character_start >= 0 AND character_start <= character_end)
    ),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_id, data_space_id) REFERENCES documents(id, data_space_id)
);

CREATE TRIGGER evidence_anchors_no_update
BEFORE UPDATE ON evidence_anchors
BEGIN
    SELECT RAISE(ABORT, 'evidence_anchors is append-only');
END;

CREATE TRIGGER evidence_anchors_no_delete
BEFORE DELETE ON evidence_anchors
BEGIN
    SELECT RAISE(ABORT, 'evidence_anchors is append-only');
END;

-- Each time an operation brings an anchor, it is linked here.
CREATE TABLE domain_operation_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, operation_id, evidence_anchor_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

CREATE TRIGGER domain_operation_evidence_no_update
BEFORE UPDATE ON domain_operation_evidence
BEGIN
    SELECT RAISE(ABORT, 'domain_operation_evidence is append-only');
END;

CREATE TRIGGER domain_operation_evidence_no_delete
BEFORE DELETE ON domain_operation_evidence
BEGIN
    SELECT RAISE(ABORT, 'domain_operation_evidence is append-only');
END;

-- The procedural skeleton of a case: parties, procedures with their handlers and party
-- roles, relations between procedures. Rows never change; status events decide whether
-- an object is part of the current case.
CREATE TABLE party_entities (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    entity_kind TEXT NOT NULL CHECK (entity_kind IN ('natural_person', 'legal_person', 'organization', 'authority', 'other')),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0),
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE TRIGGER party_entities_no_update
BEFORE UPDATE ON party_entities
BEGIN
    SELECT RAISE(ABORT, 'party_entities is append-only');
END;

CREATE TRIGGER party_entities_no_delete
BEFORE DELETE ON party_entities
BEGIN
    SELECT RAISE(ABORT, 'party_entities is append-only');
END;

CREATE TABLE procedures (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    procedure_type_id TEXT NOT NULL REFERENCES procedure_type_registry(id),
    domain TEXT NOT NULL CHECK (length(trim(domain)) > 0),
    legacy_level_raw TEXT,
    sequence INTEGER NOT NULL,
    case_number_raw TEXT,
    authority TEXT,
    authority_type TEXT,
    filed_at TEXT,
    result_summary TEXT,
    note TEXT,
    legacy_is_current INTEGER NOT NULL CHECK (legacy_is_current IN (0, 1)),
    lifecycle_state TEXT NOT NULL CHECK (lifecycle_state IN ('candidate', 'in_progress', 'suspended', 'completed', 'unknown')),
    work_attribution TEXT NOT NULL CHECK (work_attribution IN ('firm_handled', 'objective_background', 'partial', 'unknown')),
    assertion_status TEXT NOT NULL CHECK (assertion_status IN ('observed', 'confirmed', 'conflicted', 'superseded', 'unknown', 'candidate')),
    origin TEXT NOT NULL CHECK (length(trim(origin)) > 0),
    user_locked INTEGER NOT NULL CHECK (user_locked IN (0, 1)),
    confirmed_by_principal_id TEXT,
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_procedures_case_sequence
    ON procedures(data_space_id, case_file_id, sequence, created_at);

CREATE TRIGGER procedures_principal_space_guard
BEFORE INSERT ON procedures
WHEN NEW.confirmed_by_principal_id IS NOT NULL
 AND NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.confirmed_by_principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'procedure confirming principal must belong to the same DataSpace');
END;

CREATE TRIGGER procedures_no_update
BEFORE UPDATE ON procedures
BEGIN
    SELECT RAISE(ABORT, 'procedures is append-only');
END;

CREATE TRIGGER procedures_no_delete
BEFORE DELETE ON procedures
BEGIN
    SELECT RAISE(ABORT, 'procedures is append-only');
END;

CREATE TABLE procedure_handlers (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    role TEXT NOT NULL CHECK (length(trim(role)) > 0),
    phone TEXT,
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id)
);

CREATE TRIGGER procedure_handlers_no_update
BEFORE UPDATE ON procedure_handlers
BEGIN
    SELECT RAISE(ABORT, 'procedure_handlers is append-only');
END;

CREATE TRIGGER procedure_handlers_no_delete
BEFORE DELETE ON procedure_handlers
BEGIN
    SELECT RAISE(ABORT, 'procedure_handlers is append-only');
END;

CREATE TABLE procedure_parties (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    party_entity_id TEXT NOT NULL,
    legal_role TEXT NOT NULL CHECK (length(trim(legal_role)) > 0),
    is_our_side INTEGER CHECK (is_our_side IS NULL OR is_our_side IN (0, 1)),
    representation TEXT,
    effective_from TEXT,
    effective_to TEXT,
    assertion_status TEXT NOT NULL,
    user_locked INTEGER NOT NULL CHECK (user_locked IN (0, 1)),
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id)
);

CREATE TRIGGER procedure_parties_no_update
BEFORE UPDATE ON procedure_parties
BEGIN
    SELECT RAISE(ABORT, 'procedure_parties is append-only');
END;

CREATE TRIGGER procedure_parties_no_delete
BEFORE DELETE ON procedure_parties
BEGIN
    SELECT RAISE(ABORT, 'procedure_parties is append-only');
END;

CREATE TABLE procedure_relations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    from_procedure_id TEXT NOT NULL,
    to_procedure_id TEXT NOT NULL,
    relation_type TEXT NOT NULL CHECK (length(trim(relation_type)) > 0),
    assertion_status TEXT NOT NULL,
    user_locked INTEGER NOT NULL CHECK (user_locked IN (0, 1)),
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    CHECK (from_procedure_id <> to_procedure_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id),
    FOREIGN KEY (from_procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (to_procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id)
);

CREATE TRIGGER procedure_relations_no_update
BEFORE UPDATE ON procedure_relations
BEGIN
    SELECT RAISE(ABORT, 'procedure_relations is append-only');
END;

CREATE TRIGGER procedure_relations_no_delete
BEFORE DELETE ON procedure_relations
BEGIN
    SELECT RAISE(ABORT, 'procedure_relations is append-only');
END;

CREATE TABLE procedure_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, procedure_id, evidence_anchor_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

CREATE TRIGGER procedure_evidence_no_update
BEFORE UPDATE ON procedure_evidence
BEGIN
    SELECT RAISE(ABORT, 'procedure_evidence is append-only');
END;

CREATE TRIGGER procedure_evidence_no_delete
BEFORE DELETE ON procedure_evidence
BEGIN
    SELECT RAISE(ABORT, 'procedure_evidence is append-only');
END;

-- One fact of a case as subject, predicate and JSON value. A corrected fact is a new row.
CREATE TABLE fact_assertions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    subject TEXT NOT NULL CHECK (length(trim(subject)) > 0),
    predicate TEXT NOT NULL CHECK (length(trim(predicate)) > 0),
    value_json TEXT NOT NULL,
    assertion_status TEXT NOT NULL,
    origin TEXT NOT NULL CHECK (length(trim(origin)) > 0),
    confidence_basis TEXT,
    edit_reason TEXT CHECK (edit_reason IS NULL OR length(trim(edit_reason)) > 0),
    read_set_json TEXT CHECK (read_set_json IS NULL OR json_valid(read_set_json)),
    user_locked INTEGER NOT NULL DEFAULT 0 CHECK (user_locked IN (0, 1)),
    confirmed_by_principal_id TEXT REFERENCES execution_principals(id),
    created_operation_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (created_operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_fact_assertions_projection
    ON fact_assertions(data_space_id, case_file_id, subject, predicate, created_at);

CREATE TRIGGER fact_assertions_principal_space_guard
BEFORE INSERT ON fact_assertions
WHEN NEW.confirmed_by_principal_id IS NOT NULL
 AND NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.confirmed_by_principal_id
      AND p.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'fact confirming principal must belong to the same DataSpace');
END;

CREATE TRIGGER fact_assertions_no_update
BEFORE UPDATE ON fact_assertions
BEGIN
    SELECT RAISE(ABORT, 'fact_assertions is append-only');
END;

CREATE TRIGGER fact_assertions_no_delete
BEFORE DELETE ON fact_assertions
BEGIN
    SELECT RAISE(ABORT, 'fact_assertions is append-only');
END;

CREATE TABLE fact_assertion_evidence (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    fact_assertion_id TEXT NOT NULL,
    evidence_anchor_id TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id, fact_assertion_id, evidence_anchor_id),
    FOREIGN KEY (fact_assertion_id, data_space_id, case_file_id) REFERENCES fact_assertions(id, data_space_id, case_file_id),
    FOREIGN KEY (evidence_anchor_id, data_space_id, case_file_id) REFERENCES evidence_anchors(id, data_space_id, case_file_id)
);

CREATE TRIGGER fact_assertion_evidence_no_update
BEFORE UPDATE ON fact_assertion_evidence
BEGIN
    SELECT RAISE(ABORT, 'fact_assertion_evidence is append-only');
END;

CREATE TRIGGER fact_assertion_evidence_no_delete
BEFORE DELETE ON fact_assertion_evidence
BEGIN
    SELECT RAISE(ABORT, 'fact_assertion_evidence is append-only');
END;

-- Status history of the domain objects: retracting appends "retracted", restoring appends
-- "active"; the event with the highest result revision is the current state.
CREATE TABLE domain_object_status_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_id TEXT NOT NULL,
    state TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    result_revision INTEGER NOT NULL CHECK (result_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id, object_type, object_id, result_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_domain_object_status_latest
    ON domain_object_status_events(data_space_id, case_file_id, object_type, object_id, result_revision DESC);

CREATE TRIGGER domain_object_status_events_no_update
BEFORE UPDATE ON domain_object_status_events
BEGIN
    SELECT RAISE(ABORT, 'domain_object_status_events is append-only');
END;

CREATE TRIGGER domain_object_status_events_no_delete
BEFORE DELETE ON domain_object_status_events
BEGIN
    SELECT RAISE(ABORT, 'domain_object_status_events is append-only');
END;

-- The procedure the lawyer works on now: the newest event wins, a NULL procedure clears it.
CREATE TABLE case_focus_events (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    procedure_id TEXT,
    operation_id TEXT NOT NULL,
    result_revision INTEGER NOT NULL CHECK (result_revision >= 1),
    created_at TEXT NOT NULL,
    UNIQUE (data_space_id, case_file_id, result_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (operation_id, data_space_id, case_file_id) REFERENCES domain_operations(id, data_space_id, case_file_id)
);

CREATE TRIGGER case_focus_events_no_update
BEFORE UPDATE ON case_focus_events
BEGIN
    SELECT RAISE(ABORT, 'case_focus_events is append-only');
END;

CREATE TRIGGER case_focus_events_no_delete
BEFORE DELETE ON case_focus_events
BEGIN
    SELECT RAISE(ABORT, 'case_focus_events is append-only');
END;

-- The deterministic case projection is written first as an immutable revision; the active
-- pointer is switched to it afterwards.
CREATE TABLE case_projection_revisions (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    domain_revision INTEGER NOT NULL CHECK (domain_revision >= 1),
    schema_version INTEGER NOT NULL CHECK (schema_version >= 1),
    projection_json TEXT NOT NULL CHECK (json_valid(projection_json)),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (data_space_id, case_file_id, domain_revision),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_case_projection_revisions_case
    ON case_projection_revisions(data_space_id, case_file_id, domain_revision DESC);

CREATE TRIGGER case_projection_revisions_no_update
BEFORE UPDATE ON case_projection_revisions
BEGIN
    SELECT RAISE(ABORT, 'case_projection_revisions are append-only');
END;

CREATE TRIGGER case_projection_revisions_no_delete
BEFORE DELETE ON case_projection_revisions
BEGIN
    SELECT RAISE(ABORT, 'case_projection_revisions are append-only');
END;

CREATE TABLE active_case_projections (
    case_file_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    projection_id TEXT NOT NULL,
    domain_revision INTEGER NOT NULL CHECK (domain_revision >= 1),
    activated_at TEXT NOT NULL,
    UNIQUE (case_file_id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (projection_id, data_space_id, case_file_id) REFERENCES case_projection_revisions(id, data_space_id, case_file_id)
);

CREATE TRIGGER active_case_projection_revision_guard
BEFORE INSERT ON active_case_projections
WHEN NOT EXISTS (
    SELECT 1 FROM case_projection_revisions r
    WHERE r.id = NEW.projection_id
      AND r.data_space_id = NEW.data_space_id
      AND r.case_file_id = NEW.case_file_id
      AND r.domain_revision = NEW.domain_revision
)
BEGIN
    SELECT RAISE(ABORT, 'active projection revision binding mismatch');
END;

CREATE TRIGGER active_case_projection_update_guard
BEFORE UPDATE ON active_case_projections
WHEN NOT EXISTS (
    SELECT 1 FROM case_projection_revisions r
    WHERE r.id = NEW.projection_id
      AND r.data_space_id = NEW.data_space_id
      AND r.case_file_id = NEW.case_file_id
      AND r.domain_revision = NEW.domain_revision
)
BEGIN
    SELECT RAISE(ABORT, 'active projection revision binding mismatch');
END;

-- Created last so that it fires first: a moved pointer is reported as an identity change.
CREATE TRIGGER active_case_projection_identity_no_update
BEFORE UPDATE OF case_file_id, data_space_id ON active_case_projections
BEGIN
    SELECT RAISE(ABORT, 'active projection identity is immutable');
END;
