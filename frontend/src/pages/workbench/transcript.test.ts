import { describe, expect, it } from 'vitest';
import type { TranscriptEntry } from './composer';
import { overlayHeadline, quickActionsOf, toolCallLine, traceSummary, unstoredEntries, type TranscriptMessage } from './transcript';

describe('turn traces', () => {
  it('draws a tool call from its display record', () => {
    expect(toolCallLine({ tool: 'search_case_docs', outcome: 'succeeded', success: true, args: { query: '借条', iteration: 1 }, kb_hit: true, credits_used: 2 }))
      .toEqual({ tool: 'search_case_docs', label: 'search_case_docs', ok: true, detail: '借条 · 命中知识库 · 用去 2 积分', results: [], notes: [] });
    expect(toolCallLine({ tool: 'read_law', outcome: 'failed', success: false, args: { law_name: '民法典', article_number: '667' }, error_short: '超时' }))
      .toMatchObject({ tool: 'read_law', ok: false, detail: '民法典 · 667 · 失败：超时' });
    expect(toolCallLine({ tool: 'x', outcome: 'cancelled' })).toMatchObject({ tool: 'x', ok: false, detail: '已取消' });
  });

  it('names the law tools in Chinese and shows the articles and name notes of their previews', () => {
    const found = toolCallLine({
      tool: 'law_db_get_article', outcome: 'succeeded', success: true, args: { law_name: '劳动合同法', article_number: '82' },
      result_preview: {
        laws: [{ law: '中华人民共和国劳动合同法', article: '第八十二条', excerpt: '用人单位自用工之日起……', non_current: false }],
        law_name_notes: [{ law: '劳动合同法', resolved_law: '中华人民共和国劳动合同法', status: 'resolved_as' }],
      },
    });
    expect(found).toMatchObject({
      label: '法条库取条',
      results: [{ title: '《中华人民共和国劳动合同法》第八十二条', text: '用人单位自用工之日起……' }],
      notes: ['按《中华人民共和国劳动合同法》取条（原写《劳动合同法》）'],
    });
    const beyond = toolCallLine({
      tool: 'law_db_get_article', outcome: 'succeeded', success: true,
      result_preview: { status: 'not_found', law_name_notes: [{ law: '中华人民共和国劳动合同法', article: '第一百条', status: 'article_not_in_law', article_count: 2, yuandian_reason: '本轮没有可用的元典通道，未转元典。' }] },
    });
    expect(beyond.notes).toEqual(['《中华人民共和国劳动合同法》在法条库内（现收 2 条），第一百条未取到；本轮没有可用的元典通道，未转元典。']);
    expect(toolCallLine({ tool: 'law_db_get_article', outcome: 'succeeded', result_preview: { status: 'not_found' } }).notes).toEqual(['未取到条文']);
    expect(toolCallLine({ tool: 'law_db_search', outcome: 'failed', success: false, error_short: '法条库不可用' }))
      .toMatchObject({ label: '法条库检索', ok: false, detail: '失败：法条库不可用', results: [], notes: [] });
  });

  it('sums up a turn and a live run', () => {
    const trace = { runId: 'r', state: 'succeeded', model: 'fake-chat', inputTokens: 10, outputTokens: 5, elapsedMs: 1500, toolCalls: [], citations: [] };
    expect(traceSummary(trace)).toBe('已完成 · fake-chat · 输入 10 / 输出 5 tokens · 1.5 秒');
    const overlay = { runId: 'r', observedState: 'running', reasoningCharCount: 0, activities: [], toolCalls: [{ toolCallId: 't', tool: 'x', label: 'x', summary: null, status: 'running' }], frozen: false, truncated: true };
    expect(overlayHeadline(overlay)).toBe('进行中，已调用 1 个工具（过程较长，只显示一部分）');
  });
});

describe('quick tasks', () => {
  it('labels the snapshot\'s keys in its order, leaving out the case review and unknown keys', () => {
    expect(quickActionsOf(['deep_analysis', 'criminal_case_review', 'compile_legal_basis', 'no_such_task'])).toEqual([
      { name: 'deep_analysis', label: '请求权论证' },
      { name: 'compile_legal_basis', label: '法律依据' },
    ]);
  });
});

describe('stored and live transcript', () => {
  it('hides what the stored transcript already holds, once per stored turn', () => {
    const messages: TranscriptMessage[] = [
      { id: 'm1', role: 'user', text: '借条日期？', turnTrace: null },
      { id: 'm2', role: 'assistant', text: '三月一日', turnTrace: { runId: 'r1', state: 'succeeded', model: null, inputTokens: null, outputTokens: null, elapsedMs: null, toolCalls: [], citations: [] } },
    ];
    const entries: TranscriptEntry[] = [
      { kind: 'user', requestId: 'q1', content: ' 借条日期？', quote: null, referenceTitles: [] },
      { kind: 'assistant', runId: 'r1', messageId: 'x', text: '三月' },
      { kind: 'run', run: { runId: 'r1', state: 'succeeded', error: null, waiting: false } },
      { kind: 'user', requestId: 'q2', content: '借条日期？', quote: null, referenceTitles: [] },
      { kind: 'assistant', runId: 'r2', messageId: 'y', text: '正在' },
    ];
    expect(unstoredEntries(entries, messages).map((e) => (e.kind === 'user' ? e.requestId : e.kind === 'assistant' ? e.runId : e.kind))).toEqual(['run', 'q2', 'r2']);
  });
});
