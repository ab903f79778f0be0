import { describe, expect, it } from 'vitest';
import { adoptSummary, canAdopt, groupByLaw, markText, type StatuteRow } from './researchBoard';

const row = (lawKey: string, article: string): StatuteRow => ({
  key: `k${lawKey}${article}`,
  targetKeys: [],
  identity: { lawName: lawKey, lawKey, article, suffix: '', articleLabel: `第${article}条`, versionLabel: null, effectiveDate: null },
  text: { excerpt: null, excerptTruncated: false, contentHash: null },
  retrieval: 'search_hit',
  validity: { status: 'unknown', label: '时效未核', warning: null },
  sources: [],
  crossCheck: { state: 'single_source' },
  mark: { state: 'unmarked', note: null, at: null, stale: false, unverifiable: false },
});

describe('research board', () => {
  it('groups articles by law in order of first appearance', () => {
    const groups = groupByLaw([row('民法典', '585'), row('劳动合同法', '10'), row('民法典', '577')]);
    expect(groups.map((g) => [g.lawKey, g.rows.map((r) => r.identity.article)])).toEqual([
      ['民法典', ['585', '577']],
      ['劳动合同法', ['10']],
    ]);
  });
  it('adopts only full texts and names a lapsed mark', () => {
    expect(canAdopt({ retrieval: 'search_hit', text: { contentHash: null } })).toBe(false);
    expect(canAdopt({ retrieval: 'full_text', text: { contentHash: 'a'.repeat(64) } })).toBe(true);
    expect(markText({ state: 'adopted', note: null, at: null, stale: true, unverifiable: false })).toBe('标记后原文已变');
  });
  it('sums up a group adoption', () => {
    expect(adoptSummary({ ledger: {} as never, adopted: 2, alreadyAdopted: 0, kept: 1, skippedNotFullText: 1, skippedNonCurrent: 0, skippedConflict: 0, skippedStale: 0 }))
      .toBe('新采用 2 条，保留原标记 1 条，跳过 1 条（未取回原文 1、非现行 0、原话不一致 0、原文已变 0）');
  });
});
