import { describe, expect, it } from 'vitest';
import type { TranscriptEntry } from './composer';
import {
  answerlessRunTurns, liveCallLabel, liveToolNote, messageRunId, overlayHeadline, quickActionsOf, toolCallLine, traceSummary, unstoredEntries,
  type TranscriptMessage,
} from './transcript';

describe('turn traces', () => {
  it('names a running call by its tool while its label only says it is starting', () => {
    const call = (tool: string, label: string) => ({ toolCallId: 'c', tool, label, summary: null, status: 'active' });
    expect(liveCallLabel(call('adversarial_review', '准备调用'))).toBe('对抗审查');
    expect(liveCallLabel(call('adversarial_review', '正在审查起诉状'))).toBe('正在审查起诉状');
    expect(liveCallLabel(call('some_tool', '准备调用'))).toBe('准备调用');
    expect(liveCallLabel(call('adversarial_review', 'adversarial_review'))).toBe('对抗审查');
    const line = toolCallLine({ tool: 'adversarial_review', outcome: 'succeeded', success: true, args: { goal: ' 看请求权基础 ', stance: '原告', target_text: '起诉状全文' } });
    expect(line.label).toBe('对抗审查');
    expect(line.detail).toBe('审查目标：看请求权基础 · 我方立场：原告');
  });
  it.each([
    [{ tool: 'list_dingtalk_minutes', outcome: 'succeeded', success: true, args: { query: ' 借款 ' } }, '钉钉听记·列出录音', true, '借款'],
    [{ tool: 'list_dingtalk_minutes', outcome: 'failed', success: false, args: {}, error_short: '还没有登录钉钉 AI 听记（或登录已失效）。' }, '钉钉听记·列出录音', false, '失败：还没有登录钉钉 AI 听记（或登录已失效）。'],
    [{ tool: 'import_dingtalk_minute', outcome: 'succeeded', success: true, args: { uuid: 'minute-1' } }, '钉钉听记·导入录音', true, ''],
  ])('shows a minutes tool call as its line: %j', (call, label, ok, detail) => {
    expect(toolCallLine(call)).toMatchObject({ label, ok, detail });
  });
  it('points a running person lookup to its progress and to the verification window', () => {
    expect(liveToolNote('enforcement_person_lookup', 'running', true)).toBe('正在核查；进度见案件页「执行 → 线索」，网站要求验证时会弹出浏览器窗口，请在其中完成验证');
    expect(liveToolNote('enforcement_person_lookup', 'running', false)).toBe('正在核查；网站要求验证时会弹出浏览器窗口，请在其中完成验证');
    for (const status of ['succeeded', 'failed', 'cancelled']) expect(liveToolNote('enforcement_person_lookup', status, true), status).toBeNull();
    expect(liveToolNote('web_search', 'running', true)).toBeNull();
  });

  it('shows a person lookup\'s receipt: each subject with its pages, what did not run, what was saved', () => {
    const page = (p: string, label: string, status: string, reason: string, total: number, truncated = false) => ({ page: p, label, status, reason, total, truncated });
    expect(toolCallLine({ tool: 'enforcement_person_lookup', outcome: 'succeeded', success: true, result_preview: {
      status: 'completed', count: 1, relative_location: '执行信息核查/2027-01-01_张三_002X',
      lookup_people: [{ name: '张三', credential_masked: '110105********002X', status: 'queried', pages: [
        page('shixin', '失信', 'ok', '已取到结果', 25),
        page('xgl', '限高', 'ok', '已取到结果', 0),
        page('zhcx', '执行案件', 'cancelled', '用户已取消，未查询', 0),
      ] }],
    } })).toMatchObject({
      label: '执行信息核查',
      ok: true,
      results: [{ title: '张三（110105********002X）', text: '失信：25 条；限高：没有记录；执行案件：用户已取消，未查询' }],
      notes: ['未取到结果的页面不得据此认定无记录', '核查报告已保存为 1 份文稿', '截图和报告已存到「执行信息核查/2027-01-01_张三_002X」'],
    });
    const notStarted = (reason_code: string) => toolCallLine({ tool: 'enforcement_person_lookup', outcome: 'succeeded', success: true, result_preview: {
      status: 'not_started', reason_code, lookup_people: [{ name: '李四', status: 'id_required', pages: [] }] } });
    expect(notStarted('id_required')).toMatchObject({
      results: [{ title: '李四', text: '缺少有效证件号码，未查询' }],
      notes: ['没有校验位正确的身份证号或统一社会信用代码，这次没有查询'],
    });
    expect(notStarted('browser_missing').notes).toEqual(['本机没有找到 Chrome 或 Edge，这次没有查询']);
    expect(notStarted('something_else').notes).toEqual(['这次没有查询']);
    expect(toolCallLine({ tool: 'enforcement_person_lookup', outcome: 'succeeded', success: true, result_preview: {
      status: 'report_not_saved', lookup_people: [{ name: '张三', status: 'queried', pages: [page('shixin', '失信', 'ok', '已取到结果', 30, true)] }] } }))
      .toMatchObject({ results: [{ text: '失信：30 条（只取了一部分）' }], notes: ['查询已执行，但有核查报告没能保存，可以重试'] });
  });

  it('draws a tool call from its display record', () => {
    expect(toolCallLine({ tool: 'search_case_docs', outcome: 'succeeded', success: true, args: { query: '借条', iteration: 1 }, kb_hit: true, credits_used: 2 }))
      .toEqual({ tool: 'search_case_docs', callId: null, label: 'search_case_docs', ok: true, detail: '借条 · 命中知识库 · 用去 2 积分', results: [], notes: [] });
    expect(toolCallLine({ tool: 'read_law', outcome: 'failed', success: false, args: { law_name: '民法典', article_number: '667' }, error_short: '超时' }))
      .toMatchObject({ tool: 'read_law', ok: false, detail: '民法典 · 667 · 失败：超时' });
    expect(toolCallLine({ tool: 'cloud_browser_session', outcome: 'succeeded', success: true,
      args: { operations: [{ action: 'open', url: 'http://site.test/' }, { action: 'type', ref: 'e1n3', text: '民事判决' }, { action: 'screenshot' }] } }))
      .toMatchObject({ label: '云浏览器交互会话', ok: true, detail: '打开 http://site.test/、输入“民事判决”、截图', notes: ['截图已保存为本地产物'] });
    expect(toolCallLine({ tool: 'cloud_browser_session', outcome: 'failed', success: false,
      args: { operations: [{ action: 'click', ref: 'e3n9' }] }, error_short: 'cloud_browser_external_action_unsupported' }))
      .toMatchObject({ ok: false, detail: '点击 · 失败：cloud_browser_external_action_unsupported', notes: [] });
    expect(toolCallLine({ tool: 'cloud_browser_session', outcome: 'succeeded', success: true, args: { steps: ['open http://site.test/', 'screenshot'] } }))
      .toMatchObject({ detail: '打开 http://site.test/、截图', notes: ['截图已保存为本地产物'] });
    expect(toolCallLine({ tool: 'cloud_browser_quick_action', outcome: 'succeeded', success: true, args: { url: 'https://a.example/', action: 'markdown' } }))
      .toMatchObject({ label: '云浏览器快速操作', detail: '读取正文 · https://a.example/', notes: ['结果已保存为本地产物'] });
    expect(toolCallLine({ tool: 'x', outcome: 'cancelled' })).toMatchObject({ tool: 'x', ok: false, detail: '已取消' });
  });

  it('names the judge and lawyer tools in Chinese and keeps the call id', () => {
    expect(toolCallLine({ tool: 'trace_judge_appeals', tool_call_id: 'c1', outcome: 'succeeded', success: true, credits_used: 120 }))
      .toMatchObject({ label: '承办法官裁判参考', callId: 'c1', ok: true, detail: '用去 120 积分' });
    expect(toolCallLine({ tool: 'scout_opposing_lawyer', tool_call_id: 'c2', outcome: 'failed', success: false, error_short: '元典调用失败' }))
      .toMatchObject({ label: '对方律师战力', callId: 'c2', ok: false, detail: '失败：元典调用失败' });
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

  it.each([
    ['a paid search', { tool: 'search_laws', outcome: 'succeeded', success: true, args: { keyword: '违约责任' }, credits_used: 5 },
      { label: '元典·检索法律法规', ok: true, detail: '违约责任 · 用去 5 积分', notes: [] }],
    ['a call stopped for consent', { tool: 'search_laws', outcome: 'succeeded', args: { keyword: '定金' },
      result_preview: { status: 'authorization_required', reason_code: 'credit_confirmation', estimatedCredits: 5 } },
      { label: '元典·检索法律法规', detail: '定金', notes: ['等待你在确认条里确认（约需 5 积分），本次没有外调'] }],
    ['consent for the next turn', { tool: 'get_regulation_detail', outcome: 'succeeded', args: { fgmc: '民法典' },
      result_preview: { status: 'authorization_required', reason_code: 'credit_confirmation_next_turn' } },
      { label: '元典·读取法规详情', detail: '民法典', notes: ['已确认，从下一轮起查询元典；本轮没有外调'] }],
    ['declined', { tool: 'law_vector_search', outcome: 'succeeded', result_preview: { status: 'authorization_required', reason_code: 'credit_declined' } },
      { label: '元典·法律语义检索', notes: ['本轮选择不查元典，没有外调'] }],
    ['a refused call', { tool: 'get_law_article', outcome: 'failed', success: false, args: { fgmc: '民法典', ftnum: '第五百七十七条' }, error_short: '元典法律检索凭据缺失' },
      { label: '元典·读取法条', ok: false, detail: '民法典 · 第五百七十七条 · 失败：元典法律检索凭据缺失' }],
    ['company data by fallback', { tool: 'enterprise_dataset', outcome: 'succeeded', args: { name: '某某科技有限公司', dataset: 'basic' },
      result_preview: { source: 'yuandian', fallback_reason: 'credits_exhausted' } },
      { label: '企业信息取数', detail: '某某科技有限公司 · basic', notes: ['来源：元典', '企查查未能回答，已改用元典'] }],
    ['the service out of reach', { tool: 'search_cases_normal', outcome: 'succeeded', result_preview: { status: 'unavailable', yuandian_unavailable: true } },
      { label: '元典·检索普通案例', notes: ['元典暂不可用，本次没有取到结果'] }],
    ['every key used up today', { tool: 'search_laws', outcome: 'succeeded',
      result_preview: { status: 'unavailable', yuandian_unavailable: true, reason_code: 'all_keys_exhausted' } },
      { label: '元典·检索法律法规', notes: ['元典积分已用完（已配置的 Key 今天都不可用），本次没有取到结果'] }],
    ['the monthly limit', { tool: 'search_laws', outcome: 'succeeded',
      result_preview: { status: 'authorization_required', monthly_limit: true, unknown_reserved_calls: 1 } },
      { label: '元典·检索法律法规', notes: ['本次预计消耗将越过元典月度积分上限，没有外调（本月有 1 次调用没有返回结果，预留积分仍计入）'] }],
    ['an Exa search on the connector road', { tool: 'exa_search', outcome: 'succeeded', args: { query: '违约金 调整' },
      result_preview: { results: [{ title: '违约金调整规则', url: 'https://a.cn/1', snippet: '要点', published_at: '2025-01-02' }] } },
      { label: 'Exa 搜索', ok: true, detail: '违约金 调整', results: [{ title: '违约金调整规则', text: 'https://a.cn/1 · 2025-01-02' }], notes: [] }],
    ['a Firecrawl read that failed', { tool: 'firecrawl_scrape', outcome: 'failed', success: false, args: { url: 'https://b.cn/' },
      error_short: 'Connector 执行未成功（Failed）：network_quota_exhausted（不可重试）' },
      { label: 'Firecrawl 正文抓取', ok: false, detail: 'https://b.cn/ · 失败：Connector 执行未成功（Failed）：network_quota_exhausted（不可重试）', results: [] }],
  ])('draws a legal-data call: %s', (_name, record, expected) => {
    expect(toolCallLine(record as Parameters<typeof toolCallLine>[0])).toMatchObject(expected);
  });

  it('sums up a turn and a live run', () => {
    const trace = { runId: 'r', state: 'succeeded', model: 'fake-chat', inputTokens: 10, outputTokens: 5, elapsedMs: 1500, toolCalls: [], citations: [] };
    expect(traceSummary(trace)).toBe('已完成 · fake-chat · 输入 10 / 输出 5 tokens · 1.5 秒');
    const overlay = { runId: 'r', observedState: 'running', reasoningCharCount: 0, activities: [], toolCalls: [{ toolCallId: 't', tool: 'x', label: 'x', summary: null, status: 'running' }], frozen: false, truncated: true };
    expect(overlayHeadline(overlay)).toBe('进行中，已调用 1 个工具（过程较长，只显示一部分）');
  });
});

describe('delivery tools in the conversation', () => {
  it('name the court delivery and courier calls and say what the delivery call did', () => {
    const court = (status: string) => toolCallLine({ tool: 'inspect_court_delivery', outcome: 'succeeded', success: true, result_preview: { status } });
    expect(court('partial')).toMatchObject({ label: '法院送达', notes: ['部分文书没能取回，其余已存入本案「法院送达」文件夹'] });
    expect(court('inspection_complete').notes).toEqual(['这条短信里没有可取的文书，没有入库']);
    expect(court('something_else').notes).toEqual([]);
    expect(toolCallLine({ tool: 'query_and_track_courier', outcome: 'succeeded' }).label).toBe('快递查询');
    expect(toolCallLine({ tool: 'get_case_courier_tracks', outcome: 'succeeded' }).label).toBe('本案快递');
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

describe('runs without a stored answer', () => {
  const trace = (runId: string) => ({ runId, state: 'succeeded', model: null, inputTokens: null, outputTokens: null, elapsedMs: null, toolCalls: [], citations: [] });
  const user = (runId: string, text = '') => ({ id: `message:${runId}:user`, role: 'user', text, turnTrace: null });
  it('reads the run from a stored message id, and none from a steering echo', () => {
    expect(messageRunId(user('6f1c2d9e-0b7a-4c1e-9a55-3f2b1d0c8e7a'))).toBe('6f1c2d9e-0b7a-4c1e-9a55-3f2b1d0c8e7a');
    expect(messageRunId({ id: 'control:req-1', role: 'user', text: '先停一下', turnTrace: null })).toBeNull();
    expect(messageRunId({ id: 'm1', role: 'user', text: '', turnTrace: null })).toBeNull();
  });
  it('names each answerless run once, at its last lawyer message, and leaves answered runs and drawn cards', () => {
    const messages: TranscriptMessage[] = [
      user('r-asked', '启动'),
      { id: 'control:c1', role: 'user', text: '补充一句', turnTrace: null },
      user('r-asked', '再补充'),
      user('r-answered', '继续'),
      { id: 'message:r-answered:assistant', role: 'assistant', text: '已继续。', turnTrace: trace('r-answered') },
      user('r-failed', '再查一次'),
      user('r-card', '问我'),
      // An answer whose turn was not recorded carries nothing.
      user('r-untraced', '说一句'),
      { id: 'message:r-untraced:assistant', role: 'assistant', text: '好的。', turnTrace: null },
    ];
    expect([...answerlessRunTurns(messages, new Set(['r-card']))]).toEqual([
      [2, 'r-asked'],
      [5, 'r-failed'],
      [7, 'r-untraced'],
    ]);
  });
});
