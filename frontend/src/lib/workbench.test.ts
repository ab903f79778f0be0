import { describe, expect, it } from 'vitest';
import { applyWorkbenchEvent, CoalescingReloader, emptyWorkbenchState, isNewerSummary, mergeSummary, type AnalysisSummary } from './workbench';

function job(id: string, jobRevision: number, taskRevision = 1, createdAt = '2026-03-05T06:00:00Z'): AnalysisSummary {
  return { id, state: 'running', createdAt, jobRevision, taskRevision };
}

describe('analysis summaries never go backwards', () => {
  // The last two: whether the incoming read is newer, and whether the page shows it.
  it.each([
    ['a first summary', null, job('j1', 1), true, true],
    ['a higher job revision', job('j1', 3), job('j1', 4), true, true],
    ['a lower job revision (a late answer)', job('j1', 4), job('j1', 3), false, false],
    ['the same revisions again', job('j1', 4, 2), job('j1', 4, 2), false, true],
    ['a higher task revision', job('j1', 4, 2), job('j1', 4, 3), true, true],
    ['a later job with a lower revision', job('j1', 9, 9), job('j2', 1, 1, '2026-03-05T07:00:00Z'), true, true],
    ['an earlier job', job('j2', 1, 1, '2026-03-05T07:00:00Z'), job('j1', 9, 9), false, false],
    ['no job after a job', job('j1', 1), null, false, false],
    ['no job when there was none', null, null, true, true],
  ])('%s', (_label, current, incoming, newer, shown) => {
    expect(isNewerSummary(current, incoming)).toBe(newer);
    expect(mergeSummary(current, incoming)).toBe(shown ? incoming : current);
  });

  it('shows the counts of a later read at the same revisions', () => {
    const before = { ...job('j1', 4, 2), completedUnits: 1, totalUnits: 10 };
    const after = { ...job('j1', 4, 2), completedUnits: 6, totalUnits: 10, currentSourcePreparation: { fileName: '借条.pdf' } };
    expect(mergeSummary(before, after)).toBe(after);
    expect(mergeSummary(after, { ...job('j1', 3, 2), completedUnits: 0 })).toBe(after);
  });
});

describe('workbench events', () => {
  it('marks a changed case once however often it is told', () => {
    const s = emptyWorkbenchState();
    const e = { kind: 'case-data-changed', caseFileId: 'c1', workspaceId: null, scope: 'processing' };
    expect(applyWorkbenchEvent(s, e)).toBe(true);
    expect(applyWorkbenchEvent(s, e)).toBe(false);
    expect([...s.staleCases]).toEqual(['c1']);
  });

  it('keeps a task ended when an older notice arrives after the end', () => {
    const s = emptyWorkbenchState();
    const seq = [
      ['t1', 'running', true],
      ['t1', 'completed', true],
      ['t1', 'running', false], // out of order
      ['t1', 'completed', false], // duplicate
      ['t2', 'cancelled', true],
    ] as const;
    for (const [taskId, state, changed] of seq) {
      expect(applyWorkbenchEvent(s, { kind: 'task-state', taskId, state })).toBe(changed);
    }
    expect(Object.fromEntries(s.tasks)).toEqual({ t1: 'completed', t2: 'cancelled' });
  });

  it('drops a repeated run event and one from an older epoch', () => {
    const s = emptyWorkbenchState();
    const run = (epoch: number, status: string) => ({
      kind: 'activity', runId: 'r1', runEpoch: epoch, activity: { eventId: 'r1:activity:7', status },
    });
    expect(applyWorkbenchEvent(s, run(2, 'active'))).toBe(true);
    expect(applyWorkbenchEvent(s, run(2, 'active'))).toBe(false);
    expect(applyWorkbenchEvent(s, run(2, 'completed'))).toBe(true);
    expect(applyWorkbenchEvent(s, run(1, 'completed'))).toBe(false);
  });

  it.each([[null], ['text'], [{}], [{ kind: 'task-state' }], [{ kind: 'case-data-changed', caseFileId: '' }]])(
    'ignores a malformed event %j',
    (e) => {
      expect(applyWorkbenchEvent(emptyWorkbenchState(), e)).toBe(false);
    },
  );
});

describe('reloads in answer to events', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((a, b) => { resolve = a; reject = b; });
    return { promise, resolve, reject };
  }

  it('runs one load at a time and one more for events during it', async () => {
    const loads: ReturnType<typeof deferred<number>>[] = [];
    const values: number[] = [];
    const r = new CoalescingReloader(() => { const d = deferred<number>(); loads.push(d); return d.promise; }, (v) => values.push(v));
    const first = r.request();
    void r.request();
    void r.request();
    expect(loads).toHaveLength(1);
    loads[0].resolve(1);
    await Promise.resolve();
    await Promise.resolve();
    expect(loads).toHaveLength(2);
    loads[1].resolve(2);
    await first;
    expect(values).toEqual([1, 2]);
    expect(loads).toHaveLength(2);
  });

  it('keeps going after a failed load and reports the failure', async () => {
    const errors: unknown[] = [];
    const values: number[] = [];
    let n = 0;
    const r = new CoalescingReloader(async () => { n += 1; if (n === 1) throw new Error('读取失败'); return n; }, (v) => values.push(v), (e) => errors.push(e));
    await r.request();
    await r.request();
    expect(errors).toHaveLength(1);
    expect(values).toEqual([2]);
  });

  it('delivers nothing once closed', async () => {
    const d = deferred<number>();
    const values: number[] = [];
    const r = new CoalescingReloader(() => d.promise, (v) => values.push(v));
    const p = r.request();
    r.close();
    d.resolve(5);
    await p;
    expect(values).toEqual([]);
  });
});
