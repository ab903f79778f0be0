// 成果: the case's report chain as `load_case_detail_v5` lists it, and what
// the lawyer may do with each report.
import type { CaseReport } from './types';

const OVERVIEW_REPORT = '案件总览报告';

// Only the lawyer's and the agent's documents leave the chain here: the
// overview report is renewed by 重新分析, and run artifacts stay.
export function canArchiveReport(r: CaseReport): boolean {
  return r.sourceKind === 'workbench_document' && r.reportType !== OVERVIEW_REPORT;
}

export function freshnessText(freshness: string): string | null {
  switch (freshness) {
    case 'current':
      return null;
    case 'stale':
      return '材料已变化，报告待更新';
    default:
      return freshness;
  }
}

// The versions offered for reading, newest first; a report listed without
// its versions offers its current one.
export function reportVersions(r: CaseReport): Array<{ value: number; label: string }> {
  const list = r.versions?.length ? r.versions : [{ versionId: '', version: r.currentVersion, createdAt: '', summary: '当前版本' }];
  return list.map((v) => ({ value: v.version, label: `第 ${v.version} 版${v.version === r.currentVersion ? '（当前）' : ''}` }));
}
