-- The one-row compliance register of the case purge: whether a case may be purged
-- and what happens to its audit records. Only this migration writes it.
CREATE TABLE case_purge_policies (
    policy_id TEXT PRIMARY KEY CHECK (policy_id = 'case_file'),
    policy_version INTEGER NOT NULL CHECK (policy_version >= 1),
    audit_disposition TEXT NOT NULL CHECK (audit_disposition IN (
        'delete_with_case', 'retain_sanitized_residual', 'export_then_delete', 'pending_author_confirmation'
    )),
    status TEXT NOT NULL CHECK (status IN ('pending_author_confirmation', 'approved')),
    rationale TEXT NOT NULL CHECK (length(trim(rationale)) > 0),
    decided_by_principal_id TEXT,
    decided_at TEXT,
    CHECK ((status = 'pending_author_confirmation' AND audit_disposition = 'pending_author_confirmation'
                AND decided_by_principal_id IS NULL AND decided_at IS NULL)
        OR (status = 'approved' AND audit_disposition <> 'pending_author_confirmation'
                AND decided_by_principal_id IS NOT NULL AND decided_at IS NOT NULL))
);

-- Sanitized residue that a purge keeps when the policy asks for it.
CREATE TABLE case_purge_audit_residuals (
    residual_id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    policy_version INTEGER NOT NULL CHECK (policy_version >= 1),
    audit_disposition TEXT NOT NULL CHECK (audit_disposition = 'retain_sanitized_residual'),
    source_table_counts_json TEXT NOT NULL
        CHECK (json_valid(source_table_counts_json) AND json_type(source_table_counts_json) = 'object'),
    created_at TEXT NOT NULL
);

INSERT INTO case_purge_policies (
    policy_id, policy_version, audit_disposition, status, rationale, decided_by_principal_id, decided_at
) VALUES (
    'case_file',
    1,
    'delete_with_case',
    'approved',
    '作者于2026-08-02拍板：案件已在回收站完成一次删除确认，回收站内再次删除即表示确确定彻底不要；审计记录随案件一并物理删除，不导出。',
    'system:quillmark',
    '2026-08-02T00:00:00+08:00'
);
