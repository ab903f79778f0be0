import { describe, expect, it } from 'vitest';
import { activityLine, currentLine, deliverLine, nodeChanges, planErrorText, planTime, type PlanNode, type PlanView } from './workPlan';

const node = (over: Partial<PlanNode> = {}): PlanNode => ({
  nodeId: 'n', nodeKey: 'deliver', title: '交稿', sortOrder: 5, dueOn: '2026-03-01', completedAt: null, completedByPrincipalId: null,
  overdue: false, isCurrent: false, items: [], activity: { total: 0, recent: [] }, ...over,
});
const view = (over: Partial<PlanView> = {}): PlanView => ({
  initialized: true, nodes: [node()], suggested: [], unassigned: { total: 0, recent: [] }, currentNodeKey: 'open',
  currentNodeTitle: '开案', deliverDueOn: '2026-03-01', daysToDeliver: 3, deliverOverdue: false, ...over,
});

describe('work plan times', () => {
  it('shows every time at UTC+08:00, whatever offset it carries', () => {
    const cases: [string | null, string][] = [
      ['2026-03-01T16:30:00Z', '2026-03-02 00:30'],
      ['2026-03-01T16:30:00.123456+00:00', '2026-03-02 00:30'],
      ['2026-03-02T00:30:00+08:00', '2026-03-02 00:30'],
      ['2026-03-01T12:00:00-05:00', '2026-03-02 01:00'],
      ['不是时间', '不是时间'],
      [null, '—'],
    ];
    for (const [text, shown] of cases) expect(planTime(text)).toBe(shown);
  });

  it('tells the delivery date and how far it is', () => {
    expect(deliverLine(view())).toBe('交稿日 2026-03-01 · 还有 3 天');
    expect(deliverLine(view({ daysToDeliver: 0 }))).toBe('交稿日 2026-03-01 · 今天交稿');
    expect(deliverLine(view({ daysToDeliver: -2, deliverOverdue: true }))).toBe('交稿日 2026-03-01 · 已逾期 2 天');
    expect(deliverLine(view({ daysToDeliver: -2, nodes: [node({ completedAt: '2026-02-28T10:00:00+08:00' })] }))).toBe('交稿日 2026-03-01 · 已交稿');
    expect(deliverLine(view({ deliverDueOn: null, daysToDeliver: null }))).toBe('交稿日未定');
    expect(currentLine(view({ currentNodeKey: null, currentNodeTitle: '已完成' }))).toBe('全部阶段已完成');
    const entry = (isNewThisWeek: boolean) => ({ activityType: 'interview_recorded', occurredAt: '', title: 'a', isNewThisWeek });
    expect(activityLine({ total: 2, recent: [entry(true), entry(false)] })).toBe('共 2 条动态，本周 1 条');
    expect(activityLine({ total: 1, recent: [entry(false)] })).toBe('共 1 条动态，本周没有新动态');
    expect(activityLine({ total: 25, recent: Array.from({ length: 20 }, () => entry(true)) })).toBe('共 25 条动态，最近 20 条中本周 20 条');
  });
});

describe('work plan edits', () => {
  it('sends only what changed; a blank due date clears it', () => {
    const n = node({ title: '访谈', dueOn: '2026-03-01' });
    expect(nodeChanges(n, { title: '访谈', dueOn: '2026-03-01' })).toEqual({});
    expect(nodeChanges(n, { title: '访谈', dueOn: '2026-03-05' })).toEqual({ dueOn: '2026-03-05' });
    expect(nodeChanges(n, { title: '访谈', dueOn: '  ' })).toEqual({ dueOn: null });
    expect(nodeChanges(node({ dueOn: null }), { title: '交稿（终稿）', dueOn: '' })).toEqual({ title: '交稿（终稿）' });
  });

  it('says a refusal in the lawyer’s words and keeps any other text', () => {
    expect(planErrorText('diligence_plan_invalid_input', 'init')).toContain('交稿日有误');
    expect(planErrorText('diligence_plan_invalid_input', 'node')).toContain('截止日');
    expect(planErrorText('diligence_plan_limit_exceeded', 'item')).toBe('每个节点最多 12 项事项，这个节点已经满了。');
    expect(planErrorText('没有可用的主机身份', 'item')).toBe('没有可用的主机身份');
  });
});
