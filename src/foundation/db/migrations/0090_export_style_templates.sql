-- 用户学习的 Word 排版模板只属于当前 v5 data space；不保存原文件路径或正文。
CREATE TABLE export_style_templates (
    id TEXT PRIMARY KEY NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id) ON DELETE CASCADE,
    name TEXT NOT NULL CHECK (trim(name) <> ''),
    description TEXT,
    profile_json TEXT NOT NULL CHECK (json_valid(profile_json)),
    source_file_name TEXT CHECK (
        source_file_name IS NULL
        OR (instr(source_file_name, '/') = 0 AND instr(source_file_name, char(92)) = 0)
    ),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (data_space_id, name)
);

CREATE INDEX idx_export_style_templates_space_updated
    ON export_style_templates(data_space_id, updated_at DESC, id DESC);
