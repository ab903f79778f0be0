import { describe, expect, it } from 'vitest';
import { applyEvent, type TurnView } from './independent';

const ev = (kind: string, extra: Record<string, unknown> = {}) => ({ sessionId: 's', requestId: 'r1', kind, ...extra });

describe('applyEvent', () => {
  it('streams deltas into one answer and ends the turn on done', () => {
    let v: TurnView = { entries: [{ role: 'user', text: '你好', requestId: 'r1' }], running: 'r1' };
    v = applyEvent(v, ev('delta', { content: '您好，' }));
    v = applyEvent(v, ev('tool_start', { tool: 'ls' }));
    v = applyEvent(v, ev('delta', { content: '律师。' }));
    v = applyEvent(v, ev('done', { content: '您好，律师。' }));
    expect(v.entries).toHaveLength(2);
    expect(v.entries[1].text).toBe('您好，律师。');
    expect(v.entries[1].tools).toEqual(['ls']);
    expect(v.running).toBeNull();
  });
  it('marks a failed turn and a stop differently', () => {
    const failed = applyEvent({ entries: [], running: 'r1' }, ev('error', { code: 'session_error', content: '请先在设置里选择 AI 模型' }));
    expect(failed.entries[0].failed).toBe(true);
    expect(failed.entries[0].text).toContain('请先在设置里选择 AI 模型');
    const stopped = applyEvent({ entries: [], running: 'r1' }, ev('error', { code: 'cancelled', content: '已停止' }));
    expect(stopped.entries[0].failed).toBe(false);
    expect(stopped.running).toBeNull();
  });
  it('keeps the running turn when an older turn ends', () => {
    const v = applyEvent({ entries: [], running: 'r2' }, ev('done'));
    expect(v.running).toBe('r2');
  });
});
