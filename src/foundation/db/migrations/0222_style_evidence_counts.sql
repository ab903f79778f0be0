-- The writing-style trigger runs after every document save and needs three
-- figures of the data space since the profile's observation start: how
-- many live documents (not archived, not holding a material's recognised
-- text) have a version saved since then, how many of them have their
-- current (newest) version saved since then, and how many such versions
-- came from an AI run. Counting them meant reading every live document on
-- every save. They are kept here instead, one row per profile, by the triggers
-- below, inside the very statement that changes a version, a document or a
-- recognition link, so the figures never lag behind the rows they count.
-- A change of the observation start (creating or clearing the profile)
-- counts the data space afresh.

CREATE TABLE assistant_style_evidence_counts (
    data_space_id TEXT PRIMARY KEY REFERENCES assistant_style_profiles(data_space_id) ON DELETE CASCADE,
    document_count INTEGER NOT NULL DEFAULT 0,
    current_count INTEGER NOT NULL DEFAULT 0,
    adoption_count INTEGER NOT NULL DEFAULT 0
);

-- The newest saved versions first, for the choice of the recent documents.
CREATE INDEX idx_workbench_document_versions_created
    ON workbench_document_versions (created_at, document_id, version);

-- The digest of a saved version's body, as its save recorded it, so that
-- choosing the recent documents need not read their bodies again.
CREATE INDEX idx_workbench_document_save_operations_version
    ON workbench_document_save_operations (document_id, saved_version, payload_sha256);

INSERT INTO assistant_style_evidence_counts (data_space_id, document_count, current_count, adoption_count)
SELECT p.data_space_id,
        (SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = p.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)
            AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = d.id
                AND v.created_at >= p.observation_started_at)),
        (SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = p.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)
            AND (SELECT v.created_at FROM workbench_document_versions v WHERE v.document_id = d.id
                ORDER BY v.version DESC LIMIT 1) >= p.observation_started_at),
        (SELECT count(*) FROM workbench_document_versions v JOIN workbench_documents d ON d.id = v.document_id
            WHERE d.data_space_id = p.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id) AND v.source_run_id IS NOT NULL AND v.created_at >= p.observation_started_at)
FROM assistant_style_profiles p;

-- A new profile, or a new observation start: count the data space afresh.
CREATE TRIGGER trg_style_evidence_profile_insert AFTER INSERT ON assistant_style_profiles
BEGIN
    INSERT OR REPLACE INTO assistant_style_evidence_counts (data_space_id, document_count, current_count,
        adoption_count) VALUES (NEW.data_space_id,
        (SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)
            AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = d.id
                AND v.created_at >= NEW.observation_started_at)),
        (SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)
            AND (SELECT v.created_at FROM workbench_document_versions v WHERE v.document_id = d.id
                ORDER BY v.version DESC LIMIT 1) >= NEW.observation_started_at),
        (SELECT count(*) FROM workbench_document_versions v JOIN workbench_documents d ON d.id = v.document_id
            WHERE d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id) AND v.source_run_id IS NOT NULL AND v.created_at >= NEW.observation_started_at));
END;

CREATE TRIGGER trg_style_evidence_profile_restart AFTER UPDATE OF observation_started_at ON assistant_style_profiles
WHEN OLD.observation_started_at IS NOT NEW.observation_started_at
BEGIN
    INSERT OR REPLACE INTO assistant_style_evidence_counts (data_space_id, document_count, current_count,
        adoption_count) VALUES (NEW.data_space_id,
        (SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)
            AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = d.id
                AND v.created_at >= NEW.observation_started_at)),
        (SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)
            AND (SELECT v.created_at FROM workbench_document_versions v WHERE v.document_id = d.id
                ORDER BY v.version DESC LIMIT 1) >= NEW.observation_started_at),
        (SELECT count(*) FROM workbench_document_versions v JOIN workbench_documents d ON d.id = v.document_id
            WHERE d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id) AND v.source_run_id IS NOT NULL AND v.created_at >= NEW.observation_started_at));
END;

-- A version saved since the observation start of a counted document: one
-- more AI output when it came from a run, one more document when it is the
-- document's first such version. A document's current version is always
-- its newest: a newer version moves the document in or out of the recent
-- ones by its own time against that of the version before it.
CREATE TRIGGER trg_style_evidence_version_insert AFTER INSERT ON workbench_document_versions
BEGIN
    UPDATE assistant_style_evidence_counts SET
        adoption_count = adoption_count + (NEW.source_run_id IS NOT NULL),
        document_count = document_count + NOT EXISTS (SELECT 1 FROM workbench_document_versions o
            WHERE o.document_id = NEW.document_id AND o.version <> NEW.version AND o.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = (SELECT d.data_space_id FROM workbench_documents d WHERE d.id = NEW.document_id
            AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m
                WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id))
        AND NEW.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id);
    UPDATE assistant_style_evidence_counts SET
        current_count = current_count + (NEW.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
            - COALESCE((SELECT o.created_at FROM workbench_document_versions o WHERE o.document_id = NEW.document_id
                AND o.version < NEW.version ORDER BY o.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0)
    WHERE data_space_id = (SELECT d.data_space_id FROM workbench_documents d WHERE d.id = NEW.document_id
            AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m
                WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id))
        AND NOT EXISTS (SELECT 1 FROM workbench_document_versions o WHERE o.document_id = NEW.document_id
            AND o.version > NEW.version);
END;

CREATE TRIGGER trg_style_evidence_version_delete AFTER DELETE ON workbench_document_versions
BEGIN
    UPDATE assistant_style_evidence_counts SET
        adoption_count = adoption_count - (OLD.source_run_id IS NOT NULL),
        document_count = document_count - NOT EXISTS (SELECT 1 FROM workbench_document_versions o
            WHERE o.document_id = OLD.document_id AND o.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = (SELECT d.data_space_id FROM workbench_documents d WHERE d.id = OLD.document_id
            AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m
                WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id))
        AND OLD.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id);
    UPDATE assistant_style_evidence_counts SET
        current_count = current_count - (OLD.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
            + COALESCE((SELECT o.created_at FROM workbench_document_versions o WHERE o.document_id = OLD.document_id
                ORDER BY o.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p
                WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0)
    WHERE data_space_id = (SELECT d.data_space_id FROM workbench_documents d WHERE d.id = OLD.document_id
            AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m
                WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id))
        AND NOT EXISTS (SELECT 1 FROM workbench_document_versions o WHERE o.document_id = OLD.document_id
            AND o.version > OLD.version);
END;

-- A document archived, restored or deleted takes all its counted versions
-- out or brings them back.
CREATE TRIGGER trg_style_evidence_document_update AFTER UPDATE OF archived_at, data_space_id ON workbench_documents
WHEN (OLD.archived_at IS NULL) <> (NEW.archived_at IS NULL) OR OLD.data_space_id IS NOT NEW.data_space_id
BEGIN
    UPDATE assistant_style_evidence_counts SET
        document_count = document_count - EXISTS (SELECT 1 FROM workbench_document_versions v
            WHERE v.document_id = OLD.id AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id)),
        current_count = current_count - COALESCE((SELECT v.created_at FROM workbench_document_versions v
            WHERE v.document_id = OLD.id ORDER BY v.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0),
        adoption_count = adoption_count - (SELECT count(*) FROM workbench_document_versions v
            WHERE v.document_id = OLD.id AND v.source_run_id IS NOT NULL AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = OLD.data_space_id AND OLD.archived_at IS NULL
        AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = OLD.data_space_id
            AND m.document_id = OLD.id);
    UPDATE assistant_style_evidence_counts SET
        document_count = document_count + EXISTS (SELECT 1 FROM workbench_document_versions v
            WHERE v.document_id = NEW.id AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id)),
        current_count = current_count + COALESCE((SELECT v.created_at FROM workbench_document_versions v
            WHERE v.document_id = NEW.id ORDER BY v.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0),
        adoption_count = adoption_count + (SELECT count(*) FROM workbench_document_versions v
            WHERE v.document_id = NEW.id AND v.source_run_id IS NOT NULL AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = NEW.data_space_id AND NEW.archived_at IS NULL
        AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = NEW.data_space_id
            AND m.document_id = NEW.id);
END;

CREATE TRIGGER trg_style_evidence_document_delete AFTER DELETE ON workbench_documents
BEGIN
    UPDATE assistant_style_evidence_counts SET
        document_count = document_count - EXISTS (SELECT 1 FROM workbench_document_versions v
            WHERE v.document_id = OLD.id AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id)),
        current_count = current_count - COALESCE((SELECT v.created_at FROM workbench_document_versions v
            WHERE v.document_id = OLD.id ORDER BY v.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0),
        adoption_count = adoption_count - (SELECT count(*) FROM workbench_document_versions v
            WHERE v.document_id = OLD.id AND v.source_run_id IS NOT NULL AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = OLD.data_space_id AND OLD.archived_at IS NULL
        AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = OLD.data_space_id
            AND m.document_id = OLD.id);
END;

-- A document that comes to hold a material's recognised text stops being
-- the lawyer's writing; losing that link makes it count again.
CREATE TRIGGER trg_style_evidence_recognition_insert AFTER INSERT ON material_workspace_documents
BEGIN
    UPDATE assistant_style_evidence_counts SET
        document_count = document_count - EXISTS (SELECT 1 FROM workbench_document_versions v
            WHERE v.document_id = NEW.document_id AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id)),
        current_count = current_count - COALESCE((SELECT v.created_at FROM workbench_document_versions v
            WHERE v.document_id = NEW.document_id ORDER BY v.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0),
        adoption_count = adoption_count - (SELECT count(*) FROM workbench_document_versions v
            WHERE v.document_id = NEW.document_id AND v.source_run_id IS NOT NULL AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = NEW.data_space_id
        AND EXISTS (SELECT 1 FROM workbench_documents d WHERE d.id = NEW.document_id
            AND d.data_space_id = NEW.data_space_id AND d.archived_at IS NULL)
        AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = NEW.data_space_id
            AND m.document_id = NEW.document_id AND m.source_view_id <> NEW.source_view_id);
END;

CREATE TRIGGER trg_style_evidence_recognition_delete AFTER DELETE ON material_workspace_documents
BEGIN
    UPDATE assistant_style_evidence_counts SET
        document_count = document_count + EXISTS (SELECT 1 FROM workbench_document_versions v
            WHERE v.document_id = OLD.document_id AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id)),
        current_count = current_count + COALESCE((SELECT v.created_at FROM workbench_document_versions v
            WHERE v.document_id = OLD.document_id ORDER BY v.version DESC LIMIT 1) >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id), 0),
        adoption_count = adoption_count + (SELECT count(*) FROM workbench_document_versions v
            WHERE v.document_id = OLD.document_id AND v.source_run_id IS NOT NULL AND v.created_at >= (SELECT p.observation_started_at FROM assistant_style_profiles p WHERE p.data_space_id = assistant_style_evidence_counts.data_space_id))
    WHERE data_space_id = OLD.data_space_id
        AND EXISTS (SELECT 1 FROM workbench_documents d WHERE d.id = OLD.document_id
            AND d.data_space_id = OLD.data_space_id AND d.archived_at IS NULL)
        AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = OLD.data_space_id
            AND m.document_id = OLD.document_id);
END;
