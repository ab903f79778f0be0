import { describe, expect, it } from 'vitest';
import { localMinute, occurredText, RequestIds } from './todos';

describe('to-do helpers', () => {
  it('keeps one request id per content until it succeeds', () => {
    let n = 0;
    const ids = new RequestIds(() => `id-${++n}`);
    const first = ids.for({ title: '甲' });
    expect(ids.for({ title: '甲' })).toBe(first);
    expect(ids.for({ title: '乙' })).toBe('id-2');
    ids.done();
    expect(ids.for({ title: '乙' })).toBe('id-3');
  });
  it('writes the local minute the work log stores', () => {
    expect(localMinute(new Date(2026, 2, 5, 9, 7))).toBe('2026-03-05T09:07');
    expect(occurredText('2026-03-05T09:07')).toBe('2026-03-05 09:07');
  });
});
