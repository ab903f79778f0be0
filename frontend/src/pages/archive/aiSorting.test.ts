import { describe, expect, it } from 'vitest';
import { applySuggestion, spanPagesText, uncoveredText } from './aiSorting';
import type { ArchiveUnit, Coverage } from './units';

function unit(unitId: string, relPath: string, coverage: Coverage): ArchiveUnit {
  return {
    unitId,
    sources: [{ relPath, contentSha256: 'a'.repeat(64), sourceVerified: true, contentKey: 'k', coverage }],
    code: 'unclassified',
    confidence: 0,
    reason: '',
    normalizedName: relPath,
    procedureStage: 'unknown',
    categorySource: '',
    stageSource: '',
    suggestedStage: '',
    sourceRole: 'unknown',
    sourceRoleSource: '',
    reviewState: 'pending',
    duplicateGroupId: '',
    sourceReviewRequired: false,
    suggestionStale: false,
    exclusionReason: '',
  };
}

describe('AI sorting texts', () => {
  it('names the pages of a span', () => {
    const cases: [number | null, number | null, string][] = [
      [null, null, '整份'],
      [3, null, '整份'],
      [2, 2, '第 2 页'],
      [2, 3, '第 2–3 页'],
    ];
    for (const [start, end, text] of cases) expect(spanPagesText({ start, end })).toBe(text);
  });

  it('lists the uncovered pages', () => {
    expect(uncoveredText({ uncoveredPages: [] })).toBe('');
    expect(uncoveredText({ uncoveredPages: [{ start: 1, end: 1 }, { start: 4, end: 5 }] })).toBe('1、4–5');
  });

  it('takes only a confirmed suggestion, into the unit it covers exactly or the picture group holding it', () => {
    const units = [
      unit('u1', '证据.pdf', { kind: 'pdf_pages', start: 1, end: 3 }),
      unit('u2', '证据.pdf', { kind: 'pdf_pages', start: 4, end: 10 }),
      unit('u3', '说明.docx', { kind: 'file' }),
      {
        ...unit('u4', '截图1.png', { kind: 'image', index: 1 }),
        sources: [
          ...unit('', '截图1.png', { kind: 'image', index: 1 }).sources,
          ...unit('', '截图2.png', { kind: 'image', index: 2 }).sources,
        ],
      },
      unit('u5', '截图3.png', { kind: 'image', index: 0 }),
    ];
    const cases: { path: string; code: string; confirmed: boolean; start: number | null; end: number | null; changed: string[] }[] = [
      { path: '证据.pdf', code: 'lt_7', confirmed: true, start: 1, end: 3, changed: ['u1'] },
      { path: '证据.pdf', code: 'lt_7', confirmed: true, start: 2, end: 3, changed: [] },
      { path: '证据.pdf', code: 'lt_7', confirmed: true, start: null, end: null, changed: [] },
      { path: '说明.docx', code: 'lt_10', confirmed: true, start: null, end: null, changed: ['u3'] },
      { path: '说明.docx', code: 'lt_10', confirmed: false, start: null, end: null, changed: [] },
      { path: '说明.docx', code: 'unclassified', confirmed: true, start: null, end: null, changed: [] },
      { path: '截图2.png', code: 'lt_10', confirmed: true, start: null, end: null, changed: ['u4'] },
      { path: '截图1.png', code: 'lt_10', confirmed: true, start: 1, end: 1, changed: [] },
      { path: '截图3.png', code: 'lt_10', confirmed: true, start: null, end: null, changed: ['u5'] },
    ];
    for (const c of cases) {
      const next = applySuggestion(units, c.path, c);
      const changed = next.filter((u, i) => u !== units[i]);
      expect(changed.map((u) => u.unitId)).toEqual(c.changed);
      for (const u of changed) {
        expect(u.code).toBe(c.code);
        expect(u.reviewState).toBe('confirmed');
      }
    }
  });
});
