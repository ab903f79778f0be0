-- A due-diligence project is a case file of its own matter kind. Existing cases
-- are litigation matters; enforcement cases keep their own scenario.
ALTER TABLE case_files ADD COLUMN matter_kind TEXT;
ALTER TABLE case_files ADD COLUMN scenario TEXT;

UPDATE case_files
SET matter_kind = 'litigation',
    scenario = CASE WHEN primary_classification = 'enforcement' THEN 'enforcement' ELSE 'litigation' END
WHERE matter_kind IS NULL;

-- The diligence tables pin the exact generation of a source view by foreign key.
CREATE UNIQUE INDEX IF NOT EXISTS idx_source_views_scoped_revision_identity
    ON source_views(id, data_space_id, revision);

-- The project's profile: target company, deal, base date and review focus.
CREATE TABLE diligence_profile (
    case_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    target_name TEXT NOT NULL CHECK (length(trim(target_name)) > 0),
    deal_type TEXT CHECK (deal_type IS NULL OR length(trim(deal_type)) > 0),
    base_date TEXT CHECK (base_date IS NULL OR length(trim(base_date)) > 0),
    ts_summary TEXT,
    review_focus TEXT,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (case_id, data_space_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

-- The project's checklist: template items and the items the lawyer adds.
-- Round items point here, so the table is only ever extended, never rebuilt.
CREATE TABLE diligence_checklist_item (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    group_name TEXT NOT NULL CHECK (length(trim(group_name)) > 0),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    requirement TEXT NOT NULL CHECK (length(trim(requirement)) > 0),
    source TEXT NOT NULL CHECK (source IN ('template', 'custom', 'followup', 'interview')),
    template_key TEXT,
    template_version INTEGER CHECK (template_version IS NULL OR template_version >= 1),
    sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE INDEX idx_diligence_checklist_item_case
    ON diligence_checklist_item(data_space_id, case_id, archived_at, sort_order, id);

-- Request rounds: the first round, then supplements of earlier rounds.
CREATE TABLE diligence_round (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    round_no INTEGER NOT NULL CHECK (round_no >= 1),
    kind TEXT NOT NULL CHECK (kind IN ('initial', 'supplement', 'interview')),
    state TEXT NOT NULL CHECK (state IN ('draft', 'sent', 'received', 'closed')),
    supersedes_round_id TEXT,
    sent_at TEXT,
    replied_at TEXT,
    due_at TEXT,
    closed_at TEXT,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, case_id, round_no),
    CHECK (supersedes_round_id IS NULL OR round_no > 1),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (supersedes_round_id, data_space_id, case_id) REFERENCES diligence_round(id, data_space_id, case_id)
);

CREATE INDEX idx_diligence_round_case
    ON diligence_round(data_space_id, case_id, round_no DESC);

-- A round is supplemented at most once, and a project has at most one supplement draft.
CREATE UNIQUE INDEX idx_diligence_supplement_source_round
    ON diligence_round(data_space_id, case_id, supersedes_round_id)
    WHERE kind = 'supplement';

CREATE UNIQUE INDEX idx_diligence_single_supplement_draft
    ON diligence_round(data_space_id, case_id)
    WHERE kind = 'supplement' AND state = 'draft';

-- The request of one checklist item in one round, as it was sent.
CREATE TABLE diligence_round_item (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    round_id TEXT NOT NULL,
    item_id TEXT NOT NULL,
    requested_text TEXT NOT NULL CHECK (length(trim(requested_text)) > 0),
    carry_from_round_item_id TEXT,
    request_status TEXT NOT NULL DEFAULT 'draft' CHECK (request_status IN ('draft', 'requested', 'received', 'waived')),
    resolution TEXT NOT NULL DEFAULT 'open' CHECK (resolution IN ('open', 'closed', 'not_applicable')),
    note TEXT,
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, round_id, item_id),
    FOREIGN KEY (round_id, data_space_id, case_id) REFERENCES diligence_round(id, data_space_id, case_id),
    FOREIGN KEY (item_id, data_space_id, case_id) REFERENCES diligence_checklist_item(id, data_space_id, case_id),
    FOREIGN KEY (carry_from_round_item_id, data_space_id, case_id) REFERENCES diligence_round_item(id, data_space_id, case_id)
);

CREATE INDEX idx_diligence_round_item_round
    ON diligence_round_item(data_space_id, case_id, round_id, request_status, resolution);

-- One material (a source view of a linked document) answering one round item.
CREATE TABLE diligence_item_material_match (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    round_item_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 0),
    evidence_anchor TEXT,
    match_method TEXT NOT NULL CHECK (match_method IN ('ai', 'manual')),
    model_version TEXT,
    confidence REAL CHECK (confidence IS NULL OR (confidence >= 0 AND confidence <= 1)),
    reason TEXT,
    disposition TEXT NOT NULL CHECK (disposition IN ('candidate', 'confirmed', 'rejected')),
    created_by TEXT NOT NULL,
    reviewed_by TEXT,
    reviewed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (round_item_id, source_view_id),
    CHECK (match_method <> 'ai' OR (model_version IS NOT NULL AND confidence IS NOT NULL)),
    CHECK (
        (disposition = 'candidate' AND reviewed_by IS NULL AND reviewed_at IS NULL)
        OR (disposition IN ('confirmed', 'rejected') AND reviewed_by IS NOT NULL AND reviewed_at IS NOT NULL)
    ),
    FOREIGN KEY (round_item_id, data_space_id, case_id) REFERENCES diligence_round_item(id, data_space_id, case_id),
    FOREIGN KEY (document_link_id, data_space_id, case_id) REFERENCES document_links(id, data_space_id, case_file_id),
    FOREIGN KEY (source_view_id, data_space_id, source_view_revision) REFERENCES source_views(id, data_space_id, revision)
);

CREATE INDEX idx_diligence_match_round_item
    ON diligence_item_material_match(data_space_id, case_id, round_item_id, disposition);

-- Interview questions, kept per supplement round.
CREATE TABLE diligence_interview_item (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    round_id TEXT NOT NULL,
    question TEXT NOT NULL CHECK (length(trim(question)) > 0),
    status TEXT NOT NULL CHECK (status IN ('draft', 'confirmed', 'asked', 'answered', 'closed')),
    answer TEXT,
    followup TEXT,
    owner TEXT,
    sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    FOREIGN KEY (round_id, data_space_id, case_id) REFERENCES diligence_round(id, data_space_id, case_id)
);

CREATE INDEX idx_diligence_interview_item_round
    ON diligence_interview_item(data_space_id, case_id, round_id, sort_order, id);

-- Index cards: one per source view revision of a material of the project.
-- The match ledger points here, so the table is only ever extended.
CREATE TABLE diligence_material_index (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 0),
    summary TEXT,
    status TEXT NOT NULL CHECK (status IN ('pending', 'ok', 'failed')),
    error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, case_id, document_link_id, source_view_id, source_view_revision),
    CHECK (
        (status = 'pending' AND summary IS NULL AND error IS NULL)
        OR (status = 'ok' AND summary IS NOT NULL AND length(trim(summary)) > 0 AND error IS NULL)
        OR (status = 'failed' AND summary IS NULL AND error IS NOT NULL AND length(trim(error)) > 0)
    ),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id, case_id) REFERENCES document_links(id, data_space_id, case_file_id),
    FOREIGN KEY (source_view_id, data_space_id, source_view_revision) REFERENCES source_views(id, data_space_id, revision)
);

CREATE INDEX idx_diligence_material_index_status
    ON diligence_material_index(data_space_id, case_id, status, updated_at DESC);

-- A custom item that a round has requested keeps the text that was sent.
CREATE TRIGGER diligence_custom_checklist_snapshot_guard
BEFORE UPDATE OF data_space_id, case_id, group_name, title, requirement, source,
                 template_key, template_version
ON diligence_checklist_item
WHEN OLD.source = 'custom'
 AND EXISTS (
    SELECT 1 FROM diligence_round_item ri
    WHERE ri.item_id = OLD.id
      AND ri.data_space_id = OLD.data_space_id
      AND ri.case_id = OLD.case_id
)
BEGIN
    SELECT RAISE(ABORT, 'custom checklist snapshot is immutable');
END;

CREATE TRIGGER diligence_round_item_snapshot_guard
BEFORE UPDATE OF id, data_space_id, case_id, round_id, item_id, requested_text,
                 carry_from_round_item_id, created_at
ON diligence_round_item
BEGIN
    SELECT RAISE(ABORT, 'diligence round item snapshot is immutable');
END;

CREATE TRIGGER diligence_match_source_scope_guard
BEFORE INSERT ON diligence_item_material_match
WHEN NOT EXISTS (
    SELECT 1 FROM source_views sv
    WHERE sv.id = NEW.source_view_id
      AND sv.data_space_id = NEW.data_space_id
      AND sv.document_link_id = NEW.document_link_id
      AND sv.revision = NEW.source_view_revision
)
BEGIN
    SELECT RAISE(ABORT, 'diligence match source view does not belong to document link');
END;

CREATE TRIGGER diligence_match_identity_guard
BEFORE UPDATE OF id, data_space_id, case_id, round_item_id, document_link_id,
                 source_view_id, source_view_revision, created_by, created_at
ON diligence_item_material_match
BEGIN
    SELECT RAISE(ABORT, 'diligence match identity and source binding are immutable');
END;

-- An AI proposal never turns a reviewed match back into a candidate.
CREATE TRIGGER diligence_match_human_disposition_guard
BEFORE UPDATE OF disposition ON diligence_item_material_match
WHEN OLD.disposition IN ('confirmed', 'rejected') AND NEW.disposition = 'candidate'
BEGIN
    SELECT RAISE(ABORT, 'AI candidate cannot overwrite reviewed diligence match');
END;

CREATE TRIGGER diligence_material_index_source_scope_guard
BEFORE INSERT ON diligence_material_index
WHEN NOT EXISTS (
    SELECT 1 FROM source_views sv
    WHERE sv.id = NEW.source_view_id
      AND sv.data_space_id = NEW.data_space_id
      AND sv.document_link_id = NEW.document_link_id
      AND sv.revision = NEW.source_view_revision
)
BEGIN
    SELECT RAISE(ABORT, 'diligence index source view does not belong to document link');
END;

CREATE TRIGGER diligence_material_index_identity_guard
BEFORE UPDATE OF id, data_space_id, case_id, document_link_id, source_view_id,
                 source_view_revision, created_at
ON diligence_material_index
BEGIN
    SELECT RAISE(ABORT, 'diligence material index identity and source binding are immutable');
END;
