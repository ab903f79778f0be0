import { describe, expect, it } from 'vitest';
import type { IndependentEvent } from '../independent/independent';
import {
  answerText, applyToolEvent, cardLine, manualLookupOf, optionLabels, publicQueryOf, type CardReceipt, type ToolReceipt,
} from './agentPanel';

const event = (kind: string, extra: Partial<IndependentEvent> = {}): IndependentEvent => ({ sessionId: 's', requestId: 'r', kind, ...extra });

describe('the agent panel receipts', () => {
  it('keeps one receipt per call with its outcome, whatever the order of its events', () => {
    const cases: { name: string; events: IndependentEvent[]; want: ToolReceipt[] }[] = [
      {
        name: 'a call that starts and answers',
        events: [event('tool_start', { tool: 'read_diligence_playbook', toolCallId: 'c1' }),
          event('tool_complete', { tool: 'read_diligence_playbook', toolCallId: 'c1', isError: false, resultPreview: '{"empty":true}' })],
        want: [{ toolCallId: 'c1', tool: 'read_diligence_playbook', state: 'ok', preview: '{"empty":true}' }],
      },
      {
        name: 'a start reported twice and a refused call',
        events: [event('tool_start', { tool: 'search_case_docs', toolCallId: 'c1' }), event('tool_start', { tool: 'search_case_docs', toolCallId: 'c1' }),
          event('tool_complete', { toolCallId: 'c1', isError: true, resultPreview: '参数错误:mode' })],
        want: [{ toolCallId: 'c1', tool: 'search_case_docs', state: 'error', preview: '参数错误:mode' }],
      },
      {
        name: 'an answer without its start, a running call, other events',
        events: [event('delta', { content: '好' }), event('tool_complete', { tool: 'a', toolCallId: 'c2', isError: false }),
          event('tool_start', { tool: 'b', toolCallId: 'c3' }), event('tool_start', { tool: 'no id' })],
        want: [{ toolCallId: 'c2', tool: 'a', state: 'ok', preview: '' }, { toolCallId: 'c3', tool: 'b', state: 'running', preview: '' }],
      },
    ];
    for (const c of cases) expect(c.events.reduce(applyToolEvent, [] as ToolReceipt[]), c.name).toEqual(c.want);
  });

  it('shows a manual-lookup card only with a secure address, and words for the other cards', () => {
    const card = (cardKind: string, payload: Record<string, unknown>): CardReceipt => ({ toolCallId: 'c', cardKind, payload, createdAt: '' });
    const lookup = { kind: 'manual_lookup', site_name: '国家企业信用信息公示系统', site_url: 'https://www.gsxt.gov.cn/', site_hint: '查企业登记', subject: '甲公司', items: ['股东', 3] };
    expect(manualLookupOf(card('manual_lookup', lookup))).toEqual({
      siteName: '国家企业信用信息公示系统', siteUrl: 'https://www.gsxt.gov.cn/', siteHint: '查企业登记', subject: '甲公司', items: ['股东'],
    });
    for (const bad of [card('manual_lookup', { ...lookup, site_url: 'javascript:alert(1)' }), card('material_locate', lookup), null])
      expect(manualLookupOf(bad)).toBeNull();
    expect(cardLine(card('checklist_status', { round_no: 2, provided_confirmed: 3, candidate: 1, uncertain: 0, unmatched: 4, not_indexed: 2 })))
      .toBe('第2轮清单：已提供 3 项，候选 1 项，待确认 0 项，未匹配 4 项；未索引材料 2 份');
    expect(cardLine(card('material_locate', { total_hits: 7, items: [{ name: '采购合同.txt' }, { name: '' }] }))).toBe('命中 7 份材料：采购合同.txt');
    expect(cardLine(card('material_locate', { total_hits: 0, items: [] }))).toBe('命中 0 份材料');
  });
});

describe('the public-query card', () => {
  const card = (cardKind: string, payload: Record<string, unknown>): CardReceipt => ({ toolCallId: 'c', cardKind, payload, createdAt: '' });
  const base = { kind: 'public_query_result', source_label: '元典·企业工商', subject: '甲公司', hit_count: 7, queried_at: '2025-03-04T08:00:00Z' };
  it('keeps the items with a title, at most five, and reads nothing of another kind', () => {
    const cases: { name: string; card: CardReceipt | null; want: ReturnType<typeof publicQueryOf> }[] = [
      {
        name: 'items without a title or not objects are left out',
        card: card('public_query_result', { ...base, items: [{ title: '甲公司', date: '2015-01-01', summary: '存续' }, { title: '  ' }, 'x', { title: '乙公司', date: 3 }] }),
        want: { sourceLabel: '元典·企业工商', subject: '甲公司', hitCount: 7, queriedAt: '2025-03-04T08:00:00Z',
          items: [{ title: '甲公司', date: '2015-01-01', summary: '存续' }, { title: '乙公司', date: '', summary: '' }] },
      },
      {
        name: 'more than five items',
        card: card('public_query_result', { ...base, items: Array.from({ length: 7 }, (_, i) => ({ title: `第${i}条` })) }),
        want: { sourceLabel: '元典·企业工商', subject: '甲公司', hitCount: 7, queriedAt: '2025-03-04T08:00:00Z',
          items: Array.from({ length: 5 }, (_, i) => ({ title: `第${i}条`, date: '', summary: '' })) },
      },
      {
        name: 'no items and a count that is not a number',
        card: card('public_query_result', { ...base, hit_count: '7' }),
        want: { sourceLabel: '元典·企业工商', subject: '甲公司', hitCount: 0, queriedAt: '2025-03-04T08:00:00Z', items: [] },
      },
      { name: 'a material search card', card: card('material_locate', { ...base, items: [] }), want: null },
      { name: 'no card', card: null, want: null },
    ];
    for (const c of cases) expect(publicQueryOf(c.card), c.name).toEqual(c.want);
  });
});

describe('the questions of the project agent', () => {
  it('answers each question on its own line the way the host reads it', () => {
    const playbook = { question: '要把这条记入本项目团队做法吗？', options: [{ label: '记下' }, { label: '不记' }] };
    const profile = [{ question: '目标公司是哪家？', options: ['甲公司', '跳过'] }, { question: '交易类型与我方代表谁？', options: ['股权投资', '跳过'] }];
    const cases: { name: string; questions: { question: string; options?: unknown[] }[]; chosen: (string | undefined)[]; want: string }[] = [
      { name: 'one question: no number', questions: [playbook], chosen: ['记下'], want: '要把这条记入本项目团队做法吗？ → 记下' },
      { name: 'several: numbered, an open one skipped', questions: profile, chosen: [undefined, ' 股权投资（投资人） '],
        want: '1. 目标公司是哪家？ → 跳过\n2. 交易类型与我方代表谁？ → 股权投资（投资人）' },
      { name: 'no question', questions: [], chosen: [], want: '' },
      { name: 'a question without its text', questions: [{ options: ['a'] } as unknown as { question: string }], chosen: ['a'], want: '' },
    ];
    for (const c of cases) expect(answerText(c.questions, c.chosen), c.name).toEqual(c.want);
  });

  it('shows the options whether plain texts or labelled objects', () => {
    expect(optionLabels({ question: 'q', options: ['算收齐', { label: '转访谈' }, { value: 'x' }, 3, ' '] })).toEqual(['算收齐', '转访谈']);
    expect(optionLabels({ question: 'q' })).toEqual([]);
  });
});
