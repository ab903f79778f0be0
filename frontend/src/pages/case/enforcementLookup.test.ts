import { describe, expect, it } from 'vitest';
import { budgetText, countdownText, currentStepText, lookupRunning, pageText, pagesDone, type LookupProgress } from './enforcementLookup';

const pages = (states: Array<[string, string, string | undefined, number | undefined]>) =>
  states.map(([page, state, status, total]) => ({ page, label: { shixin: '失信', xgl: '限高', zhcx: '执行案件' }[page] ?? page, state, status, total }));

const progress = (over: Partial<LookupProgress> = {}): LookupProgress => ({
  runId: 'r1',
  caseFileId: 'c1',
  phase: 'querying',
  people: [
    { ordinal: 1, name: '张三', pages: pages([['shixin', 'ok', 'ok', 25], ['xgl', 'running', undefined, undefined], ['zhcx', 'pending', undefined, undefined]]) },
    { ordinal: 2, name: '某某有限公司', pages: pages([['shixin', 'failed', 'blocked', 3], ['xgl', 'failed', 'cancelled', undefined], ['zhcx', 'pending', undefined, undefined]]) },
  ],
  elapsedSecs: 65,
  budgetSecs: 480,
  ...over,
});

describe('enforcement lookup progress', () => {
  it('says what each page came to', () => {
    const cases: Array<[Parameters<typeof pageText>[0], string]> = [
      [{ page: 'shixin', label: '失信', state: 'pending' }, '等待查询'],
      [{ page: 'shixin', label: '失信', state: 'running' }, '查询中'],
      [{ page: 'shixin', label: '失信', state: 'ok', status: 'ok', total: 25 }, '共 25 条'],
      [{ page: 'xgl', label: '限高', state: 'ok', status: 'ok', total: 0 }, '没有记录'],
      [{ page: 'xgl', label: '限高', state: 'failed', status: 'verification-timeout' }, '等待人工完成验证超时'],
      [{ page: 'xgl', label: '限高', state: 'failed', status: 'blocked', total: 3 }, '被网站拦截（网站报 3 条）'],
      [{ page: 'xgl', label: '限高', state: 'failed', status: 'something-new' }, '未取到结果'],
      [{ page: 'xgl', label: '限高', state: 'failed' }, '未取到结果'],
    ];
    for (const [page, text] of cases) expect(pageText(page), JSON.stringify(page)).toBe(text);
  });

  it('names the step under way by the person and the page label', () => {
    expect(currentStepText(progress({ current: { ordinal: 1, name: 'xgl', stage: 'captcha-need-human' } }))).toBe('张三 · 限高 · 等待你完成网站验证');
    expect(currentStepText(progress({ current: { ordinal: 2, name: 'zhcx', stage: 'query' } }))).toBe('某某有限公司 · 执行案件 · query');
    // A step the snapshot's people do not hold is still shown, by position.
    expect(currentStepText(progress({ current: { ordinal: 5, name: 'other', stage: '' } }))).toBe('第 5 位 · other');
    expect(currentStepText(progress())).toBeNull();
  });

  it('counts the verification wait down and stops at its deadline', () => {
    const cases: Array<[number | undefined, number, string | null]> = [
      [undefined, 0, null],
      [100_000, 0, '1:40'],
      [100_000, 99_001, '0:01'],
      [100_000, 100_000, null],
      [100_000, 200_000, null],
    ];
    for (const [deadline, now, text] of cases) expect(countdownText(deadline, now), `${deadline} at ${now}`).toBe(text);
  });

  it('counts finished pages and tells a running lookup from an ended one', () => {
    expect(pagesDone(progress())).toEqual({ done: 3, all: 6 });
    expect(pagesDone(progress({ people: [] }))).toEqual({ done: 0, all: 0 });
    for (const [phase, running] of [['preparing', true], ['querying', true], ['archiving', true], ['finished', false], ['cancelled', false]] as const)
      expect(lookupRunning(progress({ phase })), phase).toBe(running);
    expect(budgetText(progress())).toBe('已用 1 分 05 秒 / 限时 8 分');
    expect(budgetText(progress({ elapsedSecs: 0, budgetSecs: 90 }))).toBe('已用 0 分 00 秒 / 限时 1 分 30 秒');
  });
});
