import { describe, expect, it } from 'vitest';
import { outcomeLine, riskCounts, sourceLine, statusLabel, truncatedNote } from './history';

describe('review history', () => {
  it.each([
    [{ status: 'completed', verdict: '修改后可签', failureReason: null }, '修改后可签'],
    [{ status: 'completed', verdict: '  ', failureReason: null }, '（无结论）'],
    [{ status: 'cancelled', verdict: '', failureReason: '已停止审查，后台不再调用模型。' }, '已停止：已停止审查，后台不再调用模型。'],
    [{ status: 'failed', verdict: '', failureReason: ' ' }, '未完成'],
    [{ status: 'other', verdict: '', failureReason: null }, 'other'],
  ])('outcome of %j', (item, line) => {
    expect(outcomeLine(item)).toBe(line);
  });

  it.each([
    ['available', '', '原合同可用'],
    ['missing', '原合同文件已不存在。', '原合同已不在：原合同文件已不存在。'],
    ['changed', ' ', '原合同已变化'],
    ['new-state', 'x', 'new-state：x'],
  ])('source state %s', (sourceState, sourceMessage, line) => {
    expect(sourceLine({ sourceState, sourceMessage })).toBe(line);
  });

  it('names counts, statuses and a cut list', () => {
    expect(riskCounts({ p0Count: 1, p1Count: 0, p2Count: 2 })).toBe('P0 1 · P1 0 · P2 2');
    expect(statusLabel('failed')).toBe('未完成');
    expect(truncatedNote({ records: [], truncated: true })).toBe('只列出最近的 200 条，更早的记录未显示。');
    expect(truncatedNote({ records: [], truncated: false })).toBe('');
  });
});
