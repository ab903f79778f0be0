-- The writing-style evidence is counted after every document save: the
-- data space's live documents and the times of their versions. Without
-- these the counts read every document and version row, bodies included,
-- so a save grew slower with every document the lawyer had written.
-- What the counts find is unchanged.

CREATE INDEX idx_workbench_documents_style_evidence
    ON workbench_documents (data_space_id, archived_at, id, current_version);

CREATE INDEX idx_workbench_document_versions_style_evidence
    ON workbench_document_versions (document_id, created_at, version, source_run_id);
