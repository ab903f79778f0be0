import { describe, expect, it } from 'vitest';
import { citationStatus, draftingCheckArgs, missingElementsText, purityKindLabel, reportIsClean, type DraftingCheckReport } from './draftingCheck';

describe('drafting check', () => {
  it('leaves blank context out of the arguments', () => {
    expect(draftingCheckArgs('正文', { title: ' 民事起诉状 ', docType: '', workspaceId: 'w1' }))
      .toEqual({ markdown: '正文', title: '民事起诉状', workspaceId: 'w1' });
  });
  it('names the codes in Chinese', () => {
    expect(purityKindLabel('legacyCaseNumber')).toBe('旧式案号');
    expect(citationStatus('not_found')).toEqual({ label: '法条库里没有', tone: 'danger' });
    expect(missingElementsText(['court', 'gist'])).toBe('缺法院、裁判观点');
    expect(missingElementsText(undefined)).toBe('');
  });
  it('tells a clean report', () => {
    const base: DraftingCheckReport = {
      placeholders: [], missingSections: [], evidenceTableMissing: false, lawCitations: [{ text: '《民法典》第一条', status: 'present' }],
      caseCitations: [], caseTruncated: false, caseTotal: 0, caseIncomplete: 0, caseRetrieved: 0, lawSource: '本机法条库',
      lawTruncated: false, purity: [], summary: '没有发现占位、必备段或法条问题',
    };
    expect(reportIsClean(base)).toBe(true);
    expect(reportIsClean({ ...base, lawCitations: [{ text: 'x', status: 'unverified' }] })).toBe(false);
  });
});
