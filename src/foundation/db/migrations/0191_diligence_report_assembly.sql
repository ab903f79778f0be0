-- The diligence report is written section by section. Each section's fact
-- draft and legal evaluation is an ordinary workbench document of the
-- project's workspace; this binds the latest one of each section and kind to
-- the report structure (the document keeps every version).
CREATE TABLE diligence_section_draft (
    case_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    node_key TEXT NOT NULL CHECK (length(trim(node_key)) > 0),
    kind TEXT NOT NULL CHECK (kind IN ('fact', 'evaluation')),
    template_key TEXT NOT NULL CHECK (length(trim(template_key)) > 0),
    template_version INTEGER NOT NULL CHECK (template_version >= 1),
    document_id TEXT NOT NULL,
    document_revision INTEGER NOT NULL CHECK (document_revision >= 1),
    title TEXT NOT NULL CHECK (length(trim(title)) > 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (case_id, node_key, kind),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_id, data_space_id) REFERENCES workbench_documents(id, data_space_id)
);

CREATE INDEX idx_diligence_section_draft_case
    ON diligence_section_draft(data_space_id, case_id, updated_at DESC);

-- The assembled report of a project: one document, a new version on every
-- assembly.
CREATE TABLE diligence_report_document (
    case_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    document_id TEXT NOT NULL,
    document_revision INTEGER NOT NULL CHECK (document_revision >= 1),
    template_key TEXT NOT NULL CHECK (length(trim(template_key)) > 0),
    template_version INTEGER NOT NULL CHECK (template_version >= 1),
    assembled_at TEXT NOT NULL,
    UNIQUE (case_id, data_space_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_id, data_space_id) REFERENCES workbench_documents(id, data_space_id)
);
