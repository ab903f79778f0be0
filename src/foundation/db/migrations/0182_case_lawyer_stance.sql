-- The lawyer's stance: the side the lawyer declared for the case, kept in a
-- single store. It is recorded at import, by a manual edit on the overview
-- card, or when the lawyer confirms an assistant confirmation card. The host
-- hands it to the model when the case overview is generated and corrects the
-- parties' our-side marks by it; a later write overrides an earlier one.
CREATE TABLE case_lawyer_stance (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    our_side TEXT NOT NULL CHECK (our_side IN ('原告方', '被告方', '申请人', '被申请人', '申请执行人', '被执行人', '上诉人', '被上诉人', '公诉机关', '被告人', '第三人')),
    source TEXT NOT NULL CHECK (source IN ('import', 'overview_edit', 'assistant_confirm')),
    revision INTEGER NOT NULL CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, case_file_id),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id) ON DELETE CASCADE
);
