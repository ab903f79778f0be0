import { describe, expect, it } from 'vitest';
import { spanPagesText, uncoveredText } from './aiSorting';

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
});
