import { describe, expect, it } from 'vitest';
import { flagLabel, sizeText, tasksOf, type LocalSnapshot } from './bankruptcy';

describe('破产工作台 labels', () => {
  it('names the flags and keeps an unknown one', () => {
    expect(['missingOwner', 'overdue', 'arrangementUnverified'].map(flagLabel)).toEqual(['未定经办人', '已逾期', '安排未核实']);
    expect(flagLabel('later')).toBe('later');
  });
  it('picks a project tasks and writes sizes', () => {
    const snap = {
      projects: [],
      managementItems: [],
      dueSoonDays: null,
      tasks: [{ id: 't1', projectIds: ['p1'] }, { id: 't2', projectIds: ['p2'] }],
    } as unknown as LocalSnapshot;
    expect(tasksOf(snap, 'p1').map((t) => t.id)).toEqual(['t1']);
    expect([sizeText(10), sizeText(2048), sizeText(3 * 1024 * 1024)]).toEqual(['10 B', '2.0 KB', '3.0 MB']);
  });
});
