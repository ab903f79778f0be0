// The share package of the legal-data cache as the two commands answer it,
// the three conflict policies, and the summary lines the page shows.

export interface KbZipExportResult {
  output_path: string;
  total_items: number;
  total_size_bytes: number;
}

export interface KbZipConflict {
  path: string;
  action: 'fail' | 'skip' | 'overwrite';
  reason: string;
}

export interface KbZipImportResult {
  total_in_zip: number;
  added: number;
  skipped: number;
  overwritten: number;
  failed: number;
  conflicts: KbZipConflict[];
}

export type KbZipConflictPolicy = 'skip' | 'overwrite_older' | 'always_overwrite';

export const CONFLICT_POLICIES: { value: KbZipConflictPolicy; label: string }[] = [
  { value: 'skip', label: '保留本机已有的（跳过）' },
  { value: 'overwrite_older', label: '共享包里的更新时才覆盖' },
  { value: 'always_overwrite', label: '一律用共享包里的覆盖' },
];

export const ACTION_LABELS: Record<KbZipConflict['action'], string> = {
  fail: '未导入',
  skip: '跳过',
  overwrite: '已覆盖',
};

export function exportSummary(r: KbZipExportResult): string {
  return `已导出 ${r.total_items} 条缓存（${r.total_size_bytes} 字节）到 ${r.output_path}`;
}

export function importSummary(r: KbZipImportResult): string {
  return `共享包 ${r.total_in_zip} 条：新增 ${r.added}，跳过 ${r.skipped}，覆盖 ${r.overwritten}，失败 ${r.failed}`;
}
