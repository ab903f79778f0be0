import { describe, expect, it } from 'vitest';
import { applicable, ceilingOf, progressText, usageText, type RecheckBatchView, type RecheckPlanItem } from './webRecheck';

const item = (itemKey: string, estimatedCredits: number): RecheckPlanItem => ({
  itemKey, kind: 'law', label: itemKey, source: 'cache', status: 'reviewable', estimatedCredits, applied: false,
});

describe('web re-check checklist', () => {
  it('adds up the ticked items only', () => {
    expect(ceilingOf([item('a', 2), item('b', 5), item('c', 1)], ['a', 'c'])).toBe(3);
  });
  it('says the month usage with or without a limit', () => {
    expect(usageText({ used: 95, limit: 100 })).toBe('本月已用 95 积分，上限 100');
    expect(usageText({ used: 0, limit: null })).toBe('本月已用 0 积分（未设月度上限）');
  });
  it('counts finished items and offers only new content not yet applied', () => {
    const batch: RecheckBatchView = {
      batchId: 'b', runId: 'r', state: 'running', creditsUsed: 3, startedAt: '',
      items: [
        { itemKey: 'a', kind: 'law', label: 'a', source: 'cache', status: 'changed', creditsUsed: 1, apply: 'cache', applied: false },
        { itemKey: 'b', kind: 'law', label: 'b', source: 'cache', status: 'running', creditsUsed: 0, apply: 'none', applied: false },
        { itemKey: 'c', kind: 'law', label: 'c', source: 'cache', status: 'pending', creditsUsed: 0, apply: 'none', applied: false },
      ],
    };
    expect(progressText(batch)).toBe('复核中：1/3，已花 3 积分');
    expect(applicable(batch)).toEqual([]);
    const done = { ...batch, state: 'finished', items: batch.items.map((i) => ({ ...i, status: i.status === 'changed' ? 'changed' : 'unchanged' })) };
    expect(applicable(done).map((i) => i.itemKey)).toEqual(['a']);
    expect(progressText({ ...done, state: 'cancelled' })).toBe('已取消：完成 3/3，已花 3 积分');
  });
});
