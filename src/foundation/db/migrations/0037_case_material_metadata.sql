-- Governance fields the lawyer keeps on a material of a case. They hang on the
-- material's document link; the file on disk is never touched.
CREATE TABLE case_material_metadata (
    data_space_id TEXT NOT NULL,
    case_file_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    display_name TEXT CHECK (display_name IS NULL OR (
        length(display_name) <= 120
        AND display_name NOT GLOB ('*[' || char(1) || '-' || char(31) || char(127) || '-' || char(159) || ']*')
    )),
    importance TEXT CHECK (importance IS NULL OR importance IN ('high', 'normal', 'low')),
    category TEXT CHECK (category IS NULL OR category IN (
        '起诉状/申请书', '答辩状/代理词', '证据材料', '法院文书', '合同协议', '沟通记录', '其他'
    )),
    evidence_attitude TEXT CHECK (evidence_attitude IS NULL OR evidence_attitude IN ('有利', '不利', '中性')),
    submission_stage TEXT CHECK (submission_stage IS NULL OR submission_stage IN (
        '立案/受理', '举证期限内', '庭前/开庭', '庭后补充', '执行阶段'
    )),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, document_link_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (document_link_id, data_space_id) REFERENCES document_links(id, data_space_id)
);

CREATE INDEX idx_case_material_metadata_case
    ON case_material_metadata(data_space_id, case_file_id, updated_at);

-- Party sides of a material; they live only beside its metadata row.
CREATE TABLE case_material_party_sides (
    data_space_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    party_side TEXT NOT NULL CHECK (party_side IN ('原告', '被告', '第三人')),
    created_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, document_link_id, party_side),
    FOREIGN KEY (data_space_id, document_link_id)
        REFERENCES case_material_metadata(data_space_id, document_link_id) ON DELETE CASCADE
);

-- Metadata may only be kept for a linked material of the named case.
CREATE TRIGGER case_material_metadata_scope_insert_guard
BEFORE INSERT ON case_material_metadata
WHEN NOT EXISTS (
    SELECT 1 FROM document_links
    WHERE id = NEW.document_link_id
      AND data_space_id = NEW.data_space_id
      AND case_file_id = NEW.case_file_id
      AND unlinked_at IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'case_material_metadata_scope_mismatch');
END;

CREATE TRIGGER case_material_metadata_scope_update_guard
BEFORE UPDATE ON case_material_metadata
WHEN NEW.data_space_id IS NOT OLD.data_space_id
    OR NEW.case_file_id IS NOT OLD.case_file_id
    OR NEW.document_link_id IS NOT OLD.document_link_id
BEGIN
    SELECT RAISE(ABORT, 'case_material_metadata_identity_immutable');
END;
