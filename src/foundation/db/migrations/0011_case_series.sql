-- Case series: the series and its member cases, scope revisions, frozen
-- member selections, series material roots and the document links a series
-- root is granted.

-- A case series; its scope revision advances with every member or root change.
CREATE TABLE case_series (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    scope_revision INTEGER NOT NULL CHECK (scope_revision >= 1),
    archived_at TEXT,
    UNIQUE (id, data_space_id)
);

-- One member case of a series; removed_at ends the membership.
CREATE TABLE case_series_members (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_series_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    confirmed_at TEXT NOT NULL,
    removed_at TEXT,
    FOREIGN KEY (case_series_id, data_space_id) REFERENCES case_series(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TRIGGER case_series_members_no_delete
BEFORE DELETE ON case_series_members
BEGIN
    SELECT RAISE(ABORT, 'case_series_members is append-only');
END;

CREATE TABLE case_series_scope_invalidations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_series_id TEXT NOT NULL,
    previous_scope_revision INTEGER NOT NULL CHECK (previous_scope_revision >= 1),
    new_scope_revision INTEGER NOT NULL CHECK (new_scope_revision = previous_scope_revision + 1),
    reason TEXT NOT NULL CHECK (reason IN ('member_added', 'member_removed', 'root_bound', 'root_unbound')),
    subject_id TEXT NOT NULL CHECK (length(trim(subject_id)) > 0),
    invalidated_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    invalidated_at TEXT NOT NULL,
    UNIQUE (case_series_id, new_scope_revision),
    FOREIGN KEY (case_series_id, data_space_id) REFERENCES case_series(id, data_space_id)
);

CREATE TRIGGER case_series_scope_invalidations_no_delete
BEFORE DELETE ON case_series_scope_invalidations
BEGIN
    SELECT RAISE(ABORT, 'case series scope invalidations are append-only');
END;

CREATE TRIGGER case_series_scope_invalidations_no_update
BEFORE UPDATE ON case_series_scope_invalidations
BEGIN
    SELECT RAISE(ABORT, 'case series scope invalidations are append-only');
END;

CREATE TRIGGER case_series_scope_invalidations_principal_space_guard
BEFORE INSERT ON case_series_scope_invalidations
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals ep
    WHERE ep.id = NEW.invalidated_by_principal_id
      AND ep.data_space_id = NEW.data_space_id
)
BEGIN
    SELECT RAISE(ABORT, 'case series scope invalidation crosses data space');
END;

-- A frozen selection of a series' members at one scope revision.
CREATE TABLE case_series_member_selections (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_series_id TEXT NOT NULL,
    scope_revision INTEGER NOT NULL CHECK (scope_revision >= 1),
    frozen_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    frozen_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_series_id),
    FOREIGN KEY (case_series_id, data_space_id) REFERENCES case_series(id, data_space_id)
);

CREATE TRIGGER case_series_member_selections_guard
BEFORE INSERT ON case_series_member_selections
WHEN NOT (
    EXISTS (
        SELECT 1 FROM case_series cs
        WHERE cs.id = NEW.case_series_id
          AND cs.data_space_id = NEW.data_space_id
          AND cs.archived_at IS NULL
          AND cs.scope_revision = NEW.scope_revision
    )
    AND EXISTS (
        SELECT 1 FROM execution_principals ep
        WHERE ep.id = NEW.frozen_by_principal_id
          AND ep.data_space_id = NEW.data_space_id
    )
)
BEGIN
    SELECT RAISE(ABORT, 'member selection does not match active series scope');
END;

CREATE TRIGGER case_series_member_selections_no_delete
BEFORE DELETE ON case_series_member_selections
BEGIN
    SELECT RAISE(ABORT, 'member selection is frozen');
END;

CREATE TRIGGER case_series_member_selections_no_update
BEFORE UPDATE ON case_series_member_selections
BEGIN
    SELECT RAISE(ABORT, 'member selection is frozen');
END;

CREATE TABLE case_series_member_selection_items (
    member_selection_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_series_id TEXT NOT NULL,
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    case_file_id TEXT NOT NULL,
    PRIMARY KEY (member_selection_id, ordinal),
    UNIQUE (member_selection_id, case_file_id),
    FOREIGN KEY (member_selection_id, data_space_id, case_series_id) REFERENCES case_series_member_selections(id, data_space_id, case_series_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TRIGGER case_series_member_selection_items_guard
BEFORE INSERT ON case_series_member_selection_items
WHEN NOT EXISTS (
    SELECT 1 FROM case_series_members m
    WHERE m.case_series_id = NEW.case_series_id
      AND m.data_space_id = NEW.data_space_id
      AND m.case_file_id = NEW.case_file_id
      AND m.removed_at IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'member selection contains an inactive case');
END;

CREATE TRIGGER case_series_member_selection_items_no_delete
BEFORE DELETE ON case_series_member_selection_items
BEGIN
    SELECT RAISE(ABORT, 'member selection items are frozen');
END;

CREATE TRIGGER case_series_member_selection_items_no_update
BEFORE UPDATE ON case_series_member_selection_items
BEGIN
    SELECT RAISE(ABORT, 'member selection items are frozen');
END;

-- A material root bound to a series (the root's own owner is the series);
-- unbound_at ends the binding.
CREATE TABLE series_material_roots (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    material_root_id TEXT NOT NULL,
    unbound_at TEXT,
    UNIQUE (id, data_space_id),
    FOREIGN KEY (material_root_id, data_space_id) REFERENCES material_roots(id, data_space_id)
);

-- A case's document link granted to a series root; unbound_at and
-- unbound_reason end the grant.
CREATE TABLE series_document_link_bindings (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    series_material_root_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    unbound_at TEXT,
    unbound_reason TEXT,
    FOREIGN KEY (series_material_root_id, data_space_id) REFERENCES series_material_roots(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id)
);

CREATE TRIGGER series_document_link_bindings_no_delete
BEFORE DELETE ON series_document_link_bindings
BEGIN
    SELECT RAISE(ABORT, 'series_document_link_bindings is append-only');
END;

-- A series' grant of a link ends as soon as the link is replaced, moved or
-- ended.
CREATE TRIGGER series_document_link_binding_reconcile
AFTER UPDATE OF document_id, case_file_id, source_path, canonical_path, file_identity, unlinked_at ON document_links
WHEN (OLD.unlinked_at IS NULL AND NEW.unlinked_at IS NOT NULL)
  OR NEW.document_id IS NOT OLD.document_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.source_path IS NOT OLD.source_path
  OR NEW.canonical_path IS NOT OLD.canonical_path
  OR NEW.file_identity IS NOT OLD.file_identity
BEGIN
    UPDATE series_document_link_bindings
    SET unbound_reason = 'link_reconciled',
        unbound_at = COALESCE(NEW.unlinked_at, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
    WHERE document_link_id = OLD.id
      AND unbound_at IS NULL;
END;
