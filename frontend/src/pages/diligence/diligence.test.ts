import { describe, expect, it } from 'vitest';
import { correctionChanges, diligenceErrorText, draftStatus, duplicateLabel, outlineRows, processingStateLabel, profileChanges, projectItemKindLabel, projectSummaryForReading, rescanSummary, sectionHeading, type OutlineNode } from './diligence';

describe('diligence page words', () => {
  it('names the states, the rescan counts and the coded refusals', () => {
    expect(processingStateLabel('paused')).toBe('已暂停');
    expect(processingStateLabel('odd')).toBe('odd');
    expect(rescanSummary({ jobId: null, addedCount: 2, modifiedCount: 1, unchangedCount: 5, missingCount: 1 })).toBe(
      '新增 2 份，修改 1 份，删除 1 份，未变 5 份',
    );
    expect(diligenceErrorText('diligence_project_invalid_input')).toContain('目标公司名称不能为空');
    expect(diligenceErrorText('AnalysisJob 当前状态不允许该动作')).toBe('AnalysisJob 当前状态不允许该动作');
  });

  it('names the copy that carries the card on a duplicate', () => {
    const shown = [
      { documentLinkId: 'l1', relativePath: 'b.txt' },
      { documentLinkId: 'l2', relativePath: '营业执照副本.txt' },
    ];
    expect(duplicateLabel({ duplicateOf: 'l1' }, shown)).toBe('与「b.txt」重复');
    expect(duplicateLabel({ duplicateOf: 'l9' }, shown)).toBe('与另一份材料重复');
    expect(duplicateLabel({ duplicateOf: null }, shown)).toBeNull();
  });

  it('reads the stored project summary in plain words', () => {
    const stored =
      '目标公司：甲公司；交易类型：未填写；基准日：未填写；材料 3 份；SourceView 成功 2 份、部分读取 0 份、失败 1 份、排除 0 份；索引成功 2 份、失败 0 份；共 4 页。';
    const read = projectSummaryForReading(stored);
    expect(read).toBe(
      '目标公司：甲公司；交易类型：未填写；基准日：未填写；材料 3 份；读出文字 2 份、部分读取 0 份、失败 1 份、排除 0 份；生成材料卡片 2 份、未能生成 0 份；共 4 页。',
    );
    expect(read).not.toMatch(/SourceView|索引/);
  });
});

describe('diligence edits', () => {
  const card = {
    indexId: 'i1', documentLinkId: 'l1', sourceViewId: 'v1', recognizable: true, relativePath: 'a.txt', summary: '摘要',
    status: 'ok', error: null, subject: null, materialType: 'ip', importance: null, duplicateOf: null,
    modelLine: 'deterministic-material-index-v1', userLocked: false, enrichmentError: null, enrichmentRetryable: false,
    skipped: false,
  };
  it('sends only what changed, never a field the card lacked as blank', () => {
    const same = { subject: '', materialType: 'ip', summary: '摘要', importance: null, duplicateOf: null };
    expect(correctionChanges(card, same)).toEqual({});
    expect(correctionChanges(card, { ...same, importance: 'high' })).toEqual({ importance: 'high' });
    expect(correctionChanges(card, { ...same, summary: '', duplicateOf: 'l2' })).toEqual({ summary: '', duplicateOf: 'l2' });
    const project = {
      projectId: 'p', targetName: '甲公司', dealType: '股权收购', baseDate: null, reviewFocus: null, materialPath: '/x',
      workspaceId: 'w', revision: 3, archivedAt: null, createdAt: '', updatedAt: '',
    };
    expect(profileChanges(project, { targetName: '甲公司', dealType: '', baseDate: '2026-12-31', reviewFocus: '' })).toEqual({
      dealType: '', baseDate: '2026-12-31',
    });
  });
  it('words the prefixed refusals', () => {
    expect(diligenceErrorText('diligence_index_card_state_conflict')).toContain('还在索引中');
    expect(diligenceErrorText('diligence_profile_stale_revision')).toBe('项目已被修改，请刷新后重试。');
    expect(diligenceErrorText('diligence_project_state_conflict:已有排队或正在处理的材料任务，请等')).toBe('已有排队或正在处理的材料任务，请等');
    expect(diligenceErrorText('diligence_index_retry_failed:disk I/O error')).toBe('diligence_index_retry_failed:disk I/O error');
  });
});

describe('diligence report outline', () => {
  const node = (key: string, writable: boolean, children: OutlineNode[] = []): OutlineNode => ({
    key, level: 1, number: ' 一、', title: key, writable, factDraft: null, evaluationDraft: null, children,
  });
  it('lists each node before its children and names the drafts', () => {
    const rows = outlineRows([node('part', false, [node('a', true, [node('a1', true)]), node('b', true)])]);
    expect(rows.map((r) => `${r.node.key}:${r.depth}`)).toEqual(['part:0', 'a:1', 'a1:2', 'b:1']);
    expect(sectionHeading(node('设立', true))).toBe('一、设立');
    const drafted = { ...node('c', true), factDraft: { documentId: 'd', title: 't', documentRevision: 2 } };
    expect(draftStatus(node('c', true))).toBe('事实稿未写');
    expect(draftStatus(drafted)).toBe('事实稿第2版');
    expect(draftStatus({ ...drafted, evaluationDraft: { documentId: 'e', title: 't', documentRevision: 1 } })).toBe(
      '事实稿第2版，评价稿第1版',
    );
  });
});

describe('diligence project items', () => {
  it.each([['artifact', '文稿'], ['source', '材料'], ['other', 'other']])('names the kind %s', (kind, label) => {
    expect(projectItemKindLabel(kind)).toBe(label);
  });
});
