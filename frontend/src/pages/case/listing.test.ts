import { describe, expect, it } from 'vitest';
import { exclusionReasonText, recognitionState, sortMaterials } from './materials';
import { analysisStateLabel, overviewReportRef } from './overview';
import type { MaterialExclusion, MaterialItem } from './types';

function item(relativePath: string, over: Partial<MaterialItem> = {}): MaterialItem {
  return {
    inventoryRef: relativePath,
    documentLinkId: `link:${relativePath}`,
    relativePath,
    fileName: relativePath.split('/').pop()!,
    accessState: 'accessible',
    observationState: 'processable',
    observationReasonCode: null,
    legacyDeferred: false,
    qualityState: 'verified',
    processingState: 'completed',
    contentKey: 'ck',
    hasDerivedText: true,
    displayName: null,
    summary: null,
    materialType: null,
    ...over,
  };
}

describe('the material list', () => {
  it('puts folders before the files beside them, then names, and excluded rows last', () => {
    const rows = ['案情摘要.txt', '证据/转账/说明.txt', '起诉状.pdf', '证据/借条10.pdf', '证据/借条2.pdf', 'B.txt', '附件/被排除.pdf'].map((p) =>
      item(p),
    );
    const sorted = sortMaterials(rows, (i) => i.relativePath === '附件/被排除.pdf' || i.relativePath === 'B.txt');
    expect(sorted.map((i) => i.relativePath)).toEqual([
      '证据/转账/说明.txt',
      '证据/借条2.pdf',
      '证据/借条10.pdf',
      '案情摘要.txt',
      '起诉状.pdf',
      '附件/被排除.pdf',
      'B.txt',
    ]);
    expect(rows[0]!.relativePath).toBe('案情摘要.txt');
  });

  it.each([
    ['案情摘要.txt', { processingState: 'partial', qualityState: 'partial' }, '待复核'],
    ['笔记.MD', { processingState: 'partial', qualityState: 'partial' }, '待复核'],
    ['案情摘要.txt', { processingState: 'partial', hasDerivedText: false }, '部分识别'],
    ['借条.pdf', { processingState: 'partial', qualityState: 'partial' }, '部分识别'],
    ['借条.pdf', { processingState: 'completed', qualityState: 'partial' }, '部分识别'],
  ])('labels %s with %o as %s', (path, over, label) => {
    expect(recognitionState(item(path, over as Partial<MaterialItem>), false).label).toBe(label);
  });

  it('says why a row is excluded', () => {
    const e = (source: string, reasonCode: string): MaterialExclusion => ({
      id: 'x', targetKind: 'document', documentLinkId: 'l', relativePath: null, source, state: 'active', reasonCode, revision: 1, createdAt: '',
    });
    expect(exclusionReasonText(e('user', 'user_excluded'))).toBe('律师手动排除');
    expect(exclusionReasonText(e('import_rule', 'intermediate_file'))).toBe('按导入规则排除：临时或未下载完的文件');
    expect(exclusionReasonText(e('ai_suggest', 'something_new'))).toBe('按助手建议排除');
  });
});

describe('the overview report', () => {
  it('reads the version the board came from, else the newest of the report list', () => {
    expect(overviewReportRef({ overview: { reportProjection: { reportDocumentId: 'doc', reportVersion: 2 } }, reports: [] })).toEqual({
      reportId: 'doc', sourceKind: 'workbench_document', version: 2,
    });
    const reports = [
      { id: 'draft', sourceKind: 'workbench_document', reportType: '工作台文稿', currentVersion: 4 },
      { id: 'doc', sourceKind: 'workbench_document', reportType: '案件总览报告', currentVersion: 3 },
    ];
    expect(overviewReportRef({ overview: { reportProjection: null }, reports })).toEqual({ reportId: 'doc', sourceKind: 'workbench_document', version: 3 });
    expect(overviewReportRef({ overview: null, reports: [reports[0]!] })).toBeNull();
  });

  it('labels the job states as the case detail does', () => {
    expect(analysisStateLabel('awaiting_provider')).toBe('等待分析服务');
    expect(analysisStateLabel('weird')).toBe('材料分析状态待核对');
  });
});
