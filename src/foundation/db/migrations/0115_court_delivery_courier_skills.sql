-- Court deliveries taken in: one confirmation record per delivery, bound by
-- digests to the program's secret key, to the window that showed it and to
-- the exact document set. The raw SMS and the platform's signed fields never
-- enter the database.
CREATE TABLE court_delivery_confirmations (
    confirmation_digest TEXT PRIMARY KEY
        CHECK (length(confirmation_digest) = 64 AND confirmation_digest NOT GLOB '*[^0-9a-f]*'),
    confirmation_digest_version TEXT NOT NULL CHECK (confirmation_digest_version = 'hmac-sha256-v1'),
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    case_scope_revision INTEGER NOT NULL CHECK (case_scope_revision >= 1),
    delivery_ref TEXT NOT NULL CHECK (length(delivery_ref) = 64),
    document_set_digest TEXT NOT NULL CHECK (length(document_set_digest) = 64),
    managed_ingress_id TEXT NOT NULL CHECK (length(managed_ingress_id) >= 32),
    surface_window_label TEXT NOT NULL CHECK (length(surface_window_label) BETWEEN 1 AND 128),
    surface_epoch_digest TEXT NOT NULL
        CHECK (length(surface_epoch_digest) = 64 AND surface_epoch_digest NOT GLOB '*[^0-9a-f]*'),
    state TEXT NOT NULL CHECK (state IN ('pending', 'consumed', 'completed', 'cancelled')),
    result_status TEXT CHECK (result_status IS NULL OR result_status IN ('succeeded', 'partial', 'failed')),
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    consumed_at TEXT,
    completed_at TEXT,
    cancelled_at TEXT,
    updated_at TEXT NOT NULL,
    UNIQUE (confirmation_digest, managed_ingress_id),
    CHECK (
        (state = 'pending' AND consumed_at IS NULL AND completed_at IS NULL AND cancelled_at IS NULL
            AND result_status IS NULL)
        OR (state = 'consumed' AND consumed_at IS NOT NULL AND completed_at IS NULL AND cancelled_at IS NULL
            AND result_status IS NULL)
        OR (state = 'completed' AND consumed_at IS NOT NULL AND completed_at IS NOT NULL AND cancelled_at IS NULL
            AND result_status IS NOT NULL)
        OR (state = 'cancelled' AND consumed_at IS NULL AND completed_at IS NULL AND cancelled_at IS NOT NULL
            AND result_status IS NULL)
    ),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (session_id, data_space_id) REFERENCES agent_sessions(id, data_space_id),
    FOREIGN KEY (run_id, data_space_id) REFERENCES agent_runs(id, data_space_id)
) STRICT;

CREATE INDEX idx_court_delivery_confirmation_expiry
    ON court_delivery_confirmations (state, expires_at);

-- A confirmation is made only for the live user workspace of an active case
-- at its current revision, by a principal of the data space, from an active
-- session bound to exactly one live user conversation of that workspace and a
-- run of that session that is still going.
CREATE TRIGGER court_delivery_confirmation_scope_guard
BEFORE INSERT ON court_delivery_confirmations
WHEN NOT EXISTS (
    SELECT 1
    FROM workbench_workspaces w
    JOIN case_files c
      ON c.id = NEW.case_file_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL
    JOIN case_domain_revisions r
      ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id
     AND r.current_revision = NEW.case_scope_revision
    JOIN execution_principals p
      ON p.id = NEW.principal_id AND p.data_space_id = w.data_space_id
    JOIN agent_sessions s
      ON s.id = NEW.session_id AND s.data_space_id = w.data_space_id AND s.state = 'active'
    JOIN agent_runs ar
      ON ar.id = NEW.run_id AND ar.data_space_id = w.data_space_id
     AND ar.session_id = s.id AND ar.principal_id = NEW.principal_id
     AND ar.state IN ('accepted', 'running')
    WHERE w.id = NEW.workspace_id
      AND w.data_space_id = NEW.data_space_id
      AND w.scope_kind = 'case'
      AND w.workspace_purpose = 'user'
      AND w.case_id = NEW.case_file_id
      AND w.case_series_id IS NULL
      AND w.archived_at IS NULL
      AND (SELECT count(*)
           FROM workbench_conversation_sessions cs
           JOIN workbench_conversations cv ON cv.id = cs.conversation_id
           WHERE cs.session_id = s.id
             AND cv.data_space_id = w.data_space_id
             AND cv.workspace_id = w.id
             AND cv.purpose = 'user'
             AND cv.archived_at IS NULL) = 1
)
BEGIN
    SELECT RAISE(ABORT, 'court delivery confirmation scope must be exact and active');
END;

CREATE TRIGGER court_delivery_confirmation_identity_no_update
BEFORE UPDATE OF confirmation_digest, confirmation_digest_version, data_space_id, workspace_id,
                 case_file_id, session_id, run_id, principal_id, case_scope_revision, delivery_ref,
                 document_set_digest, managed_ingress_id, surface_window_label, surface_epoch_digest,
                 expires_at, created_at
ON court_delivery_confirmations
BEGIN
    SELECT RAISE(ABORT, 'court delivery confirmation identity is immutable');
END;

CREATE TRIGGER court_delivery_confirmation_state_guard
BEFORE UPDATE OF state ON court_delivery_confirmations
WHEN NOT (
    NEW.state = OLD.state
    OR (OLD.state = 'pending' AND NEW.state IN ('consumed', 'cancelled'))
    OR (OLD.state = 'consumed' AND NEW.state = 'completed')
)
BEGIN
    SELECT RAISE(ABORT, 'court delivery confirmation state transition is invalid');
END;

-- The documents a confirmation covers, each approved once.
CREATE TABLE court_delivery_approved_documents (
    confirmation_digest TEXT NOT NULL,
    managed_ingress_id TEXT NOT NULL,
    document_ref TEXT NOT NULL CHECK (length(document_ref) = 64 AND document_ref NOT GLOB '*[^0-9a-f]*'),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) BETWEEN 1 AND 240),
    media_type TEXT NOT NULL CHECK (media_type = 'application/pdf'),
    PRIMARY KEY (confirmation_digest, document_ref),
    FOREIGN KEY (confirmation_digest, managed_ingress_id)
        REFERENCES court_delivery_confirmations(confirmation_digest, managed_ingress_id) ON DELETE CASCADE
) STRICT;

-- Parcels tracked for a case, on behalf of one principal, in the case's own
-- workspace. Only masked values are kept: the parcel's identity within the
-- case is a keyed digest of carrier and number.
CREATE TABLE case_courier_tracks (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    workspace_id TEXT NOT NULL,
    case_id TEXT NOT NULL,
    principal_id TEXT NOT NULL,
    carrier TEXT NOT NULL CHECK (length(trim(carrier)) BETWEEN 1 AND 64),
    digest_version TEXT NOT NULL CHECK (digest_version = 'hmac-sha256-v1'),
    tracking_digest TEXT NOT NULL CHECK (length(tracking_digest) = 64 AND tracking_digest NOT GLOB '*[^0-9a-f]*'),
    tracking_masked TEXT NOT NULL CHECK (length(trim(tracking_masked)) BETWEEN 4 AND 32),
    phone_suffix_masked TEXT,
    phone_suffix_protected TEXT,
    state TEXT NOT NULL CHECK (length(state) <= 32),
    state_text TEXT NOT NULL CHECK (length(state_text) <= 128),
    delivered INTEGER NOT NULL CHECK (delivered IN (0, 1)),
    latest_nodes_json TEXT NOT NULL CHECK (json_valid(latest_nodes_json)),
    provider_receipt_json TEXT NOT NULL CHECK (json_valid(provider_receipt_json)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_polled_at TEXT NOT NULL,
    UNIQUE (data_space_id, workspace_id, case_id, principal_id, carrier, digest_version, tracking_digest),
    FOREIGN KEY (workspace_id, data_space_id) REFERENCES workbench_workspaces(id, data_space_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (principal_id) REFERENCES execution_principals(id)
) STRICT;

CREATE INDEX idx_case_courier_tracks_exact_scope
    ON case_courier_tracks (data_space_id, workspace_id, case_id, principal_id, updated_at DESC);

-- Runs on every save, since the save is an upsert.
CREATE TRIGGER case_courier_tracks_exact_scope_guard
BEFORE INSERT ON case_courier_tracks
WHEN NOT EXISTS (
    SELECT 1
    FROM workbench_workspaces w
    JOIN case_files c
      ON c.id = NEW.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL
    JOIN execution_principals p
      ON p.id = NEW.principal_id AND p.data_space_id = NEW.data_space_id
    WHERE w.id = NEW.workspace_id
      AND w.data_space_id = NEW.data_space_id
      AND w.scope_kind = 'case'
      AND w.case_id = NEW.case_id
      AND w.archived_at IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'case courier scope must be exact');
END;

CREATE TRIGGER case_courier_tracks_identity_no_update
BEFORE UPDATE OF data_space_id, workspace_id, case_id, principal_id, carrier, tracking_digest
ON case_courier_tracks
BEGIN
    SELECT RAISE(ABORT, 'case courier track identity is immutable');
END;

-- Workspace attachments may now also be documents downloaded from the court
-- e-delivery service into a case workspace.
ALTER TABLE workspace_attachments ADD COLUMN origin_kind TEXT NOT NULL DEFAULT 'user_selected'
    CHECK (origin_kind IN ('user_selected', 'court_delivery'));
ALTER TABLE workspace_attachments ADD COLUMN managed_ingress_ref TEXT;
ALTER TABLE workspace_attachments ADD COLUMN managed_case_id TEXT;
ALTER TABLE workspace_attachments ADD COLUMN managed_principal_id TEXT;
ALTER TABLE workspace_attachments ADD COLUMN managed_document_ref TEXT;
ALTER TABLE workspace_attachments ADD COLUMN media_type TEXT;
ALTER TABLE workspace_attachments ADD COLUMN downloaded_at TEXT;
ALTER TABLE workspace_attachments ADD COLUMN managed_processing_state TEXT
    CHECK (managed_processing_state IS NULL OR managed_processing_state = 'processing_pending');

-- The same delivered content arrives only once per ingress and workspace.
CREATE UNIQUE INDEX idx_workspace_attachments_managed_ingress_content
    ON workspace_attachments (data_space_id, workspace_id, managed_ingress_ref, source_sha256)
    WHERE removed_at IS NULL AND origin_kind = 'court_delivery';

CREATE INDEX idx_workspace_attachments_managed_case
    ON workspace_attachments (data_space_id, managed_case_id, workspace_id, created_at, id)
    WHERE removed_at IS NULL AND origin_kind = 'court_delivery';

DROP TRIGGER workspace_attachments_standalone_guard_insert;

-- A user-selected attachment goes only into an active standalone workspace; a
-- court-delivery attachment only into the live user workspace of its case,
-- for a document approved by a consumed or completed confirmation of the same
-- ingress, data space, workspace, case and principal.
CREATE TRIGGER workspace_attachments_typed_scope_guard_insert
BEFORE INSERT ON workspace_attachments
WHEN NOT (
    (NEW.origin_kind = 'user_selected'
        AND NEW.managed_ingress_ref IS NULL
        AND NEW.managed_case_id IS NULL
        AND NEW.managed_principal_id IS NULL
        AND NEW.managed_document_ref IS NULL
        AND NEW.downloaded_at IS NULL
        AND NEW.managed_processing_state IS NULL
        AND EXISTS (
            SELECT 1 FROM workbench_workspaces w
            WHERE w.id = NEW.workspace_id
              AND w.data_space_id = NEW.data_space_id
              AND w.archived_at IS NULL
              AND w.scope_kind = 'standalone'
              AND w.workspace_purpose = 'user'
              AND w.case_id IS NULL
              AND w.case_series_id IS NULL))
    OR (NEW.origin_kind = 'court_delivery'
        AND COALESCE(length(NEW.managed_ingress_ref), 0) >= 32
        AND COALESCE(length(NEW.managed_document_ref), 0) = 64
        AND NEW.media_type IS 'application/pdf'
        AND NEW.downloaded_at IS NOT NULL
        AND (NEW.managed_processing_state IS NULL OR NEW.managed_processing_state = 'processing_pending')
        AND EXISTS (
            SELECT 1
            FROM workbench_workspaces w
            JOIN case_files c
              ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL
            JOIN execution_principals p
              ON p.id = NEW.managed_principal_id AND p.data_space_id = w.data_space_id
            WHERE w.id = NEW.workspace_id
              AND w.data_space_id = NEW.data_space_id
              AND w.scope_kind = 'case'
              AND w.workspace_purpose = 'user'
              AND w.case_id = NEW.managed_case_id
              AND w.case_series_id IS NULL
              AND w.archived_at IS NULL)
        AND EXISTS (
            SELECT 1
            FROM court_delivery_confirmations cf
            JOIN court_delivery_approved_documents d
              ON d.confirmation_digest = cf.confirmation_digest
             AND d.managed_ingress_id = cf.managed_ingress_id
            WHERE cf.managed_ingress_id = NEW.managed_ingress_ref
              AND cf.data_space_id = NEW.data_space_id
              AND cf.workspace_id = NEW.workspace_id
              AND cf.case_file_id = NEW.managed_case_id
              AND cf.principal_id = NEW.managed_principal_id
              AND cf.state IN ('consumed', 'completed')
              AND d.document_ref = NEW.managed_document_ref
              AND d.media_type = NEW.media_type))
)
BEGIN
    SELECT RAISE(ABORT, 'workspace attachment origin scope is invalid');
END;

CREATE TRIGGER workspace_attachments_managed_identity_no_update
BEFORE UPDATE OF origin_kind, managed_ingress_ref, managed_case_id, managed_principal_id,
                 managed_document_ref, media_type, downloaded_at
ON workspace_attachments
BEGIN
    SELECT RAISE(ABORT, 'workspace attachment managed identity is immutable');
END;
