import { describe, expect, it } from 'vitest';
import { canArchiveReport, freshnessText, reportVersions } from './reports';
import type { CaseReport } from './types';

function report(over: Partial<CaseReport>): CaseReport {
  return { id: 'r', sourceKind: 'workbench_document', title: '代理词', reportType: '工作台文稿', currentVersion: 2, freshness: 'current', ...over };
}

describe('the report chain', () => {
  it('lets only the workbench documents leave it', () => {
    expect(canArchiveReport(report({}))).toBe(true);
    expect(canArchiveReport(report({ reportType: '案件总览报告' }))).toBe(false);
    expect(canArchiveReport(report({ sourceKind: 'workbench_artifact', reportType: '报告' }))).toBe(false);
  });

  it('offers every version newest first with the current one marked', () => {
    const versions = [
      { versionId: 'r:2', version: 2, createdAt: '', summary: '当前版本' },
      { versionId: 'r:1', version: 1, createdAt: '', summary: '历史版本' },
    ];
    expect(reportVersions(report({ versions }))).toEqual([
      { value: 2, label: '第 2 版（当前）' },
      { value: 1, label: '第 1 版' },
    ]);
    expect(reportVersions(report({ currentVersion: 5 }))).toEqual([{ value: 5, label: '第 5 版（当前）' }]);
  });

  it('says when a report is behind its materials', () => {
    expect(freshnessText('current')).toBeNull();
    expect(freshnessText('stale')).toBe('材料已变化，报告待更新');
  });
});
