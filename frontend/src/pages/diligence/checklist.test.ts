import { describe, expect, it } from 'vitest';
import {
  canSupplement, checklistErrorText, customItems, matchFinished, matchPercent, matchProgressLine, matchStartLines, nextTransition,
  roundItemInput, roundLabel, type ChecklistRow, type ChecklistView, type MatchProgress, type RoundRecord,
} from './checklist';

const round = (no: number, state: string, kind = 'initial'): RoundRecord => ({ roundId: `r${no}`, roundNo: no, kind, state, revision: 1 });
const view = (shown: RoundRecord, catalog: RoundRecord[]): ChecklistView => ({
  round: shown, groups: [], prioritiesCurated: true, missingCounts: { required: 0, recommended: 0, optional: 0 }, roundCatalog: catalog,
});

describe('checklist rounds', () => {
  it('steps draft → sent → received → closed, one at a time', () => {
    expect(['draft', 'sent', 'received', 'closed', 'odd'].map((s) => nextTransition(s)?.transition ?? null)).toEqual([
      'sent', 'received', 'closed', null, null,
    ]);
    expect(roundLabel(round(2, 'draft', 'supplement'))).toBe('第 2 轮 · 补充 · 草稿');
  });

  it('offers a supplement only for the latest round once it came back', () => {
    const cases: [RoundRecord, RoundRecord[], boolean][] = [
      [round(1, 'received'), [round(1, 'received')], true],
      [round(1, 'closed'), [round(1, 'closed')], true],
      [round(1, 'sent'), [round(1, 'sent')], false],
      [round(1, 'received'), [round(1, 'received'), round(2, 'draft', 'supplement')], false],
    ];
    for (const [shown, catalog, offered] of cases) expect(canSupplement(view(shown, catalog))).toBe(offered);
  });
});

describe('checklist edits', () => {
  const row = { roundItemId: 'ri', revision: 4 } as ChecklistRow;
  it('sends a judgement without blank texts, at the revision shown', () => {
    expect(roundItemInput('p', row, { status: 'provided', note: '  ', responseText: '' })).toEqual({
      projectId: 'p', roundItemId: 'ri', status: 'provided', expectedRevision: 4,
    });
    expect(roundItemInput('p', row, { status: 'missing', note: '对方称无', responseText: '无' })).toMatchObject({ note: '对方称无', responseText: '无' });
  });

  it('drops wholly empty request rows and keeps half-filled ones for the command to judge', () => {
    expect(customItems([
      { groupName: '', title: ' ', requestedText: '' },
      { groupName: '财务', title: '', requestedText: '' },
      { groupName: '财务', title: '审计报告', requestedText: '近三年审计报告' },
    ])).toHaveLength(2);
  });

  it('says a refusal in the lawyer’s words and keeps the start’s own sentences', () => {
    expect(checklistErrorText('diligence_followup_state_conflict')).toContain('草稿 → 已发出 → 已收回 → 已关闭');
    expect(checklistErrorText('diligence_checklist_match_state_conflict')).toContain('设置 → AI');
    const sentence = '材料索引还没跑完，AI 匹配暂时开不了。';
    expect(checklistErrorText(sentence)).toBe(sentence);
  });
});

describe('material match', () => {
  it('tells the tally, and the warning only when there is one', () => {
    const start = {
      jobId: 'j', batchId: 'b', roundId: 'r', roundRevision: 1, ledgerCount: 12, providedConfirmed: 1, candidate: 5, unmatched: 20,
      uncertain: 8, notIndexed: 0,
    };
    expect(matchStartLines(start)).toHaveLength(2);
    const warned = matchStartLines({ ...start, notIndexed: 3, notIndexedWarning: '3 份材料尚未完成索引卡，候选可能不全' });
    expect(warned[2]).toBe('3 份材料尚未完成索引卡，候选可能不全');
  });

  it('follows the ledger to the end of the run', () => {
    const p: MatchProgress = {
      batchId: 'b', jobId: 'j', roundId: 'r', state: 'running', jobState: 'running', createdAt: '', total: 8, pending: 4, running: 1,
      succeeded: 2, failed: 1, candidates: 2,
    };
    expect(matchProgressLine(p)).toBe('匹配中：已判断 3 / 8 组，候选 2 条，1 组未能判断');
    expect(matchPercent(p)).toBe(38);
    expect(matchFinished(p)).toBe(false);
    expect(matchFinished({ ...p, state: 'partial', jobState: 'partial', pending: 0, running: 0 })).toBe(true);
    expect(matchFinished({ ...p, state: 'prepared', jobState: 'queued', pending: 8, running: 0, succeeded: 0, failed: 0 })).toBe(false);
    expect(matchPercent({ ...p, total: 0 })).toBe(0);
  });
});
