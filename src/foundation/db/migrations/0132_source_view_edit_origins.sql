-- Which user action produced an edited source view and on what basis: a
-- forced re-recognition or an added visual description. One row per view,
-- never changed; only a governed purge of the view's case removes it.
CREATE TABLE source_view_edit_origins (
    source_view_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    edit_kind TEXT NOT NULL CHECK (edit_kind IN ('forced_reocr', 'ai_visual')),
    based_on_source_view_id TEXT,
    evidence TEXT CHECK (evidence IS NULL OR length(evidence) <= 200),
    created_at TEXT NOT NULL,
    UNIQUE (source_view_id, data_space_id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id),
    FOREIGN KEY (based_on_source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE INDEX idx_source_view_edit_origins_kind
    ON source_view_edit_origins (data_space_id, edit_kind, created_at);

CREATE TRIGGER source_view_edit_origins_no_update
BEFORE UPDATE ON source_view_edit_origins
BEGIN
    SELECT RAISE(ABORT, 'source view edit origins are immutable');
END;

-- Open only while the case of the view's document link is authorised.
CREATE TRIGGER source_view_edit_origins_no_delete
BEFORE DELETE ON source_view_edit_origins
WHEN NOT EXISTS (
    SELECT 1
    FROM source_views sv
    JOIN document_links dl
      ON dl.id = sv.document_link_id
     AND dl.data_space_id = sv.data_space_id
    JOIN case_purge_authorizations a
      ON a.data_space_id = dl.data_space_id
     AND a.case_file_id = dl.case_file_id
    WHERE sv.id = OLD.source_view_id
      AND sv.data_space_id = OLD.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'source view edit origins are immutable outside governed purge');
END;

-- Marks that make the analysis pipeline recognise one material again (or
-- transcribe one recording) in its ordinary course; the pipeline claims and
-- settles them. document_link_id also holds the "audio:" key of a recording,
-- so it has no foreign key.
CREATE TABLE material_reocr_requests (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'claimed', 'consumed', 'failed')),
    requested_at TEXT NOT NULL,
    claimed_at TEXT,
    settled_at TEXT,
    failure_reason TEXT CHECK (failure_reason IS NULL OR length(failure_reason) <= 300),
    UNIQUE (id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id),
    CHECK ((state IN ('queued', 'claimed') AND settled_at IS NULL)
        OR (state IN ('consumed', 'failed') AND settled_at IS NOT NULL)),
    CHECK (state <> 'queued' OR claimed_at IS NULL),
    CHECK (state <> 'claimed' OR claimed_at IS NOT NULL)
);

-- At most one open request per material, so two quick clicks never run (and
-- pay for) the recognition twice.
CREATE UNIQUE INDEX idx_material_reocr_requests_open
    ON material_reocr_requests (data_space_id, document_link_id)
    WHERE state IN ('queued', 'claimed');

CREATE INDEX idx_material_reocr_requests_queue
    ON material_reocr_requests (data_space_id, material_root_id, state, requested_at);
