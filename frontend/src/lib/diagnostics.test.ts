import { describe, expect, it, vi } from 'vitest';

vi.mock('../ipc', () => ({ invoke: () => Promise.resolve() }));

const { keepConsoleEntry, recentConsoleEntries } = await import('./diagnostics');

describe('the page console kept for feedback', () => {
  it('keeps the latest 50 entries oldest first, each cut to 4000 characters', () => {
    for (let i = 0; i < 60; i += 1) keepConsoleEntry('warn', [`第 ${i} 条`, { i }]);
    keepConsoleEntry('error', ['x'.repeat(5000)]);
    keepConsoleEntry('unhandled', [new Error('加载失败')]);
    const kept = recentConsoleEntries();
    expect(kept).toHaveLength(50);
    expect(kept[0].message).toBe('第 12 条 {"i":12}');
    expect(kept[48]).toMatchObject({ level: 'error' });
    expect(kept[48].message).toHaveLength(4000);
    expect(kept[49].level).toBe('unhandled');
    expect(kept[49].message.split('\n')[0]).toBe('加载失败');
    expect(Number.isNaN(Date.parse(kept[49].at))).toBe(false);
    // Copies: the caller cannot change what is kept.
    kept[0].message = 'changed';
    expect(recentConsoleEntries()[0].message).toBe('第 12 条 {"i":12}');
  });
});
