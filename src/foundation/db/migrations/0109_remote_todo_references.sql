-- Opaque references may now stand for to-dos. A CHECK cannot be widened in
-- place, so the table is rebuilt with every row; nothing references it.
CREATE TABLE remote_opaque_references_next (
    opaque_ref TEXT PRIMARY KEY CHECK (length(opaque_ref) >= 32),
    binding_id TEXT NOT NULL REFERENCES remote_channel_bindings(id),
    binding_revision INTEGER NOT NULL CHECK (binding_revision >= 1),
    scope_snapshot_id TEXT NOT NULL REFERENCES remote_scope_snapshots(snapshot_id),
    entity_kind TEXT NOT NULL CHECK (entity_kind IN ('case', 'workspace', 'material', 'citation', 'todo')),
    entity_id TEXT NOT NULL,
    locator_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(locator_json)),
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

INSERT INTO remote_opaque_references_next (
    opaque_ref, binding_id, binding_revision, scope_snapshot_id, entity_kind, entity_id,
    locator_json, expires_at, created_at)
SELECT opaque_ref, binding_id, binding_revision, scope_snapshot_id, entity_kind, entity_id,
       locator_json, expires_at, created_at
FROM remote_opaque_references;

DROP TABLE remote_opaque_references;

ALTER TABLE remote_opaque_references_next RENAME TO remote_opaque_references;

CREATE INDEX idx_remote_refs_binding
    ON remote_opaque_references (binding_id, expires_at);
