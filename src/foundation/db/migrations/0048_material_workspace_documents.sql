-- Which workbench document is the editable recognition draft of which source view.
CREATE TABLE material_workspace_documents (
    data_space_id TEXT NOT NULL,
    analysis_job_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    document_id TEXT NOT NULL,
    source_sha256 TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, source_view_id),
    UNIQUE (data_space_id, document_id),
    FOREIGN KEY (data_space_id, analysis_job_id) REFERENCES analysis_jobs(data_space_id, id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id),
    FOREIGN KEY (document_id, data_space_id) REFERENCES workbench_documents(id, data_space_id)
);

CREATE INDEX idx_material_workspace_documents_job
    ON material_workspace_documents(data_space_id, analysis_job_id, updated_at, source_view_id);
