// The conversation as the snapshot holds it: its stored messages with the
// trace of each turn (the tool calls as their display records give them),
// the overlay of a run still going, and the quick tasks the snapshot offers.
import type { QuickAction, TranscriptEntry } from './composer';

// The parts of a call's result preview this page shows: the articles a law
// tool returned and what it says about the law name it was given.
export interface LawHitPreview {
  law: string;
  article: string;
  excerpt?: string;
  non_current?: boolean;
}
export interface LawNameNotePreview {
  law: string;
  article?: string;
  status: string;
  resolved_law?: string;
  article_count?: number;
  candidates?: string[];
  yuandian_reason?: string;
}
export interface ToolResultPreview {
  status?: string;
  laws?: LawHitPreview[];
  law_name_notes?: LawNameNotePreview[];
  // The legal-data tools: a call stopped for the lawyer's consent, the
  // service out of reach, where company data came from.
  reason_code?: string;
  estimatedCredits?: number;
  yuandian_unavailable?: boolean;
  source?: string;
  fallback_reason?: string;
  entity_unresolved?: boolean;
  // Stopped by the monthly credit limit, with the calls whose outcome is unknown.
  monthly_limit?: boolean;
  unknown_reserved_calls?: number;
  // The web research tools: the pages a search or a read returned.
  results?: WebLinkPreview[];
  // The enforcement person lookup: its subjects with their pages, the
  // documents it saved (count) and its archive folder (relative_location).
  lookup_people?: LookupPersonPreview[];
  count?: number;
  relative_location?: string;
}
export interface LookupPagePreview {
  page: string;
  label: string;
  status: string;
  reason: string;
  total: number;
  truncated?: boolean;
}
export interface LookupPersonPreview {
  name: string;
  credential_masked?: string;
  status: string;
  pages: LookupPagePreview[];
}
export interface WebLinkPreview {
  title: string;
  url: string;
  snippet?: string | null;
  published_at?: string | null;
}

export interface ToolCallRecord {
  tool_call_id?: string;
  tool: string;
  outcome: string;
  args?: Record<string, unknown>;
  kb_hit?: boolean;
  credits_used?: number;
  success?: boolean;
  error_short?: string;
  result_preview?: ToolResultPreview | null;
  started_at_ms?: number;
  finished_at_ms?: number;
}

// One citation of an answer; `linkable`: backed by what the turn read.
export interface TurnCitation {
  citationId: string;
  title: string;
  quote: string;
  verified: boolean;
  kind?: string;
  linkable?: boolean;
  nonCurrent?: boolean;
}

export interface TurnTrace {
  runId: string;
  state: string;
  model: string | null;
  inputTokens: number | null;
  outputTokens: number | null;
  elapsedMs: number | null;
  toolCalls: ToolCallRecord[];
  citations: TurnCitation[];
}

export interface TranscriptMessage {
  id: string;
  role: string;
  text: string;
  turnTrace: TurnTrace | null;
  inlineQuote?: { documentId: string; documentTitle: string; text: string };
}

export interface LiveToolCall {
  toolCallId: string;
  tool: string;
  label: string;
  summary: string | null;
  status: string;
}

export interface LiveOverlay {
  runId: string;
  observedState: string;
  reasoningCharCount: number;
  activities: Array<{ eventId: string; label: string; detail: string | null; status: string }>;
  toolCalls: LiveToolCall[];
  frozen: boolean;
  truncated: boolean;
}

// The argument keys worth a glance, in the order they are shown.
const ARG_KEYS = ['query', 'keyword', 'law_name', 'article_number', 'fgmc', 'ftnum', 'ah', 'name', 'dataset', 'title', 'relative_path', 'url', 'site', 'region', 'from', 'to', 'as_of_date', 'refer_date'];

// The law and legal-data tools' names as the lawyer reads them; other
// tools keep theirs.
const TOOL_LABELS: Record<string, string> = {
  law_db_get_article: '法条库取条',
  law_db_get_articles: '法条库取多条',
  law_db_search: '法条库检索',
  law_db_verify: '法条库核验引文',
  law_semantic_search: '法条库按意思检索',
  search_laws: '元典·检索法律法规',
  get_law_article: '元典·读取法条',
  search_regulations: '元典·检索行政法规',
  get_regulation_detail: '元典·读取法规详情',
  law_vector_search: '元典·法律语义检索',
  search_cases_normal: '元典·检索普通案例',
  search_cases_authority: '元典·检索权威案例',
  get_case_detail: '元典·读取案例详情',
  case_vector_search: '元典·案例语义检索',
  enterprise_search: '企业检索',
  enterprise_dataset: '企业信息取数',
  search_securities_laws: '元典·证券法规检索',
  search_securities_disclosures: '元典·证券监管与公告检索',
  verify_legal_citations: '元典·核验法律引用',
  web_search: '联网搜索',
  web_fetch: '读取网页',
  exa_search: 'Exa 搜索',
  exa_contents: 'Exa 正文读取',
  exa_find_similar: 'Exa 相似页面',
  firecrawl_search: 'Firecrawl 搜索',
  firecrawl_scrape: 'Firecrawl 正文抓取',
  cloud_browser_quick_action: '云浏览器快速操作',
  cloud_browser_session: '云浏览器交互会话',
  trace_judge_appeals: '承办法官裁判参考',
  scout_opposing_lawyer: '对方律师战力',
  run_execution_lead_research: '执行线索核查',
  enforcement_person_lookup: '执行信息核查',
  inspect_court_delivery: '法院送达',
  query_and_track_courier: '快递查询',
  get_case_courier_tracks: '本案快递',
  adversarial_review: '对抗审查',
  list_dingtalk_minutes: '钉钉听记·列出录音',
  import_dingtalk_minute: '钉钉听记·导入录音',
};

const WEB_TOOLS = new Set(['web_search', 'web_fetch', 'exa_search', 'exa_contents', 'exa_find_similar', 'firecrawl_search', 'firecrawl_scrape']);

// The cloud browser's steps as the lawyer reads them.
const CLOUD_BROWSER_STEPS: Record<string, string> = {
  open: '打开', navigate: '转到', observe: '查看页面', click: '点击', type: '输入', scroll: '滚动', wait: '等待',
  back: '后退', forward: '前进', reload: '刷新', screenshot: '截图', close: '关闭',
};
const CLOUD_BROWSER_ACTIONS: Record<string, string> = {
  screenshot: '截图', content: '读取网页', pdf: '存为 PDF', markdown: '读取正文', snapshot: '页面快照',
  accessibility_tree: '读取页面结构', links: '列出链接',
};

// A cloud browser call: its steps, and where a screenshot or page went.
function cloudBrowserParts(call: ToolCallRecord, ok: boolean): { parts: string[]; notes: string[] } {
  const args = call.args ?? {};
  const parts: string[] = [];
  const notes: string[] = [];
  if (call.tool === 'cloud_browser_quick_action') {
    const action = typeof args.action === 'string' ? args.action : '';
    parts.push(CLOUD_BROWSER_ACTIONS[action] ?? action);
    if (typeof args.url === 'string') parts.push(args.url);
    if (ok) notes.push(action === 'screenshot' ? '截图已保存为本地产物' : '结果已保存为本地产物');
    return { parts, notes };
  }
  // The stored record keeps the steps as "action" or "action address".
  const stored = Array.isArray(args.steps) ? (args.steps as unknown[]).filter((x): x is string => typeof x === 'string') : null;
  const ops: { action: string; url?: string; text?: string }[] = stored
    ? stored.map((s) => {
        const space = s.indexOf(' ');
        return space < 0 ? { action: s } : { action: s.slice(0, space), url: s.slice(space + 1) };
      })
    : (Array.isArray(args.operations) ? args.operations : []).map((op: unknown) => {
        const o = (op ?? {}) as Record<string, unknown>;
        return {
          action: String(o.action ?? ''),
          url: typeof o.url === 'string' ? o.url : undefined,
          text: typeof o.text === 'string' ? o.text : undefined,
        };
      });
  const steps = ops.map((o) => {
    const name = CLOUD_BROWSER_STEPS[o.action] ?? o.action;
    if (o.url) return `${name} ${o.url}`;
    if (o.text) return `${name}“${o.text}”`;
    return name;
  });
  if (steps.length) parts.push(steps.join('、'));
  if (ok && ops.some((o) => o.action === 'screenshot')) notes.push('截图已保存为本地产物');
  return { parts, notes };
}

// What a legal-data call's preview says, as notes under the call.
function legalDataNotes(p: ToolResultPreview): string[] {
  const notes: string[] = [];
  if (p.status === 'authorization_required') {
    if (p.reason_code === 'credit_confirmation')
      notes.push(`等待你在确认条里确认${p.estimatedCredits != null ? `（约需 ${p.estimatedCredits} 积分）` : ''}，本次没有外调`);
    else if (p.reason_code === 'credit_confirmation_next_turn') notes.push('已确认，从下一轮起查询元典；本轮没有外调');
    else if (p.reason_code === 'credit_declined') notes.push('本轮选择不查元典，没有外调');
    else if (p.monthly_limit)
      notes.push(`本次预计消耗将越过元典月度积分上限，没有外调${p.unknown_reserved_calls ? `（本月有 ${p.unknown_reserved_calls} 次调用没有返回结果，预留积分仍计入）` : ''}`);
  }
  if (p.yuandian_unavailable) {
    if (p.reason_code === 'all_keys_exhausted') notes.push('元典积分已用完（已配置的 Key 今天都不可用），本次没有取到结果');
    else if (p.reason_code === 'key_switch_limit') notes.push('已连续更换多把元典 Key 仍不可用，本次没有取到结果');
    else notes.push('元典暂不可用，本次没有取到结果');
  }
  if (p.source === 'qcc') notes.push('来源：企查查');
  else if (p.source === 'yuandian') notes.push('来源：元典');
  if (p.fallback_reason) notes.push('企查查未能回答，已改用元典');
  if (p.entity_unresolved) notes.push('未能确定是哪一家企业');
  return notes;
}

// Why a lookup did not start, as the lawyer reads it.
const LOOKUP_NOT_STARTED: Record<string, string> = {
  id_required: '没有校验位正确的身份证号或统一社会信用代码，这次没有查询',
  enforcement_lookup_id_required: '没有校验位正确的身份证号或统一社会信用代码，这次没有查询',
  browser_missing: '本机没有找到 Chrome 或 Edge，这次没有查询',
  case_material_root_missing: '本案还没有关联案件材料文件夹，这次没有查询',
};
const LOOKUP_SUBJECT_STATUS: Record<string, string> = {
  queried: '已查询',
  id_required: '缺少有效证件号码，未查询',
  id_ambiguous: '证件号码不唯一，未查询',
};

// A person lookup's receipt: one result per subject (its pages with their
// outcome and count), the notes on what did not run or was not saved.
export function lookupReceiptParts(p: ToolResultPreview): { results: ToolCallResult[]; notes: string[] } {
  const results: ToolCallResult[] = [];
  const notes: string[] = [];
  if (p.status === 'not_started') notes.push(LOOKUP_NOT_STARTED[p.reason_code ?? ''] ?? '这次没有查询');
  if (p.status === 'report_not_saved') notes.push('查询已执行，但有核查报告没能保存，可以重试');
  let unreached = false;
  for (const person of p.lookup_people ?? []) {
    const who = person.credential_masked ? `${person.name}（${person.credential_masked}）` : person.name;
    const pages = person.pages.map((g) => {
      if (g.status !== 'ok') unreached = true;
      if (g.status !== 'ok') return `${g.label}：${g.reason}`;
      return `${g.label}：${g.total > 0 ? `${g.total} 条${g.truncated ? '（只取了一部分）' : ''}` : '没有记录'}`;
    });
    const text = pages.length ? pages.join('；') : (LOOKUP_SUBJECT_STATUS[person.status] ?? person.status);
    results.push({ title: who, text });
  }
  if (unreached) notes.push('未取到结果的页面不得据此认定无记录');
  if (p.count) notes.push(`核查报告已保存为 ${p.count} 份文稿`);
  if (p.relative_location) notes.push(`截图和报告已存到「${p.relative_location}」`);
  return { results, notes };
}

// What a court delivery call did, by the status its stored record keeps.
const COURT_DELIVERY_STATUS: Record<string, string> = {
  ingested: '文书已存入本案「法院送达」文件夹，没有自动重新分析',
  already_ingested: '本案已有这些文书',
  partial: '部分文书没能取回，其余已存入本案「法院送达」文件夹',
  failed: '文书没能取回',
  inspection_complete: '这条短信里没有可取的文书，没有入库',
};
export function courtDeliveryNote(p: ToolResultPreview): string | null {
  return (p.status && COURT_DELIVERY_STATUS[p.status]) ?? null;
}

// A note under a call still going, where the lawyer has something to do
// or to watch elsewhere: a person lookup may open a browser window for the
// site's verification, and in a case its progress is on 线索.
const FINISHED_CALL = new Set(['succeeded', 'completed', 'failed', 'cancelled']);
export function liveToolNote(tool: string, status: string, inCase: boolean): string | null {
  if (tool !== 'enforcement_person_lookup' || FINISHED_CALL.has(status)) return null;
  const verify = '网站要求验证时会弹出浏览器窗口，请在其中完成验证';
  return inCase ? `正在核查；进度见案件页「执行 → 线索」，${verify}` : `正在核查；${verify}`;
}

export function toolLabel(tool: string): string {
  return TOOL_LABELS[tool] ?? tool;
}

// The name a running call is shown under: its own label, unless that only
// says the call is starting and the tool has a name the lawyer reads.
const STARTING_LABELS = new Set(['准备调用', '调用已批准']);
export function liveCallLabel(c: LiveToolCall): string {
  if (c.label && c.label !== c.tool && !(STARTING_LABELS.has(c.label) && c.tool in TOOL_LABELS)) return c.label;
  return toolLabel(c.tool);
}

export interface ToolCallResult {
  title: string;
  text: string;
}

export interface ToolCallLine {
  tool: string;
  // The call's id, for what the page reads back by it (the lawyer's card).
  callId: string | null;
  label: string;
  ok: boolean;
  detail: string;
  // The articles the call returned, each with its text.
  results: ToolCallResult[];
  // What the call says about the name it was given, or that it found nothing.
  notes: string[];
}

function lawNameNote(n: LawNameNotePreview): string | null {
  let text: string | null = null;
  if (n.status === 'resolved_as' && n.resolved_law) text = `按《${n.resolved_law}》取条（原写《${n.law}》）`;
  else if (n.status === 'name_candidates') text = `法名待确认：《${n.law}》${n.candidates?.length ? `，候选：${n.candidates.map((c) => `《${c}》`).join('、')}` : ''}`;
  else if (n.status === 'law_not_in_library') text = `法条库里没有《${n.law}》`;
  else if (n.status === 'article_not_in_law') {
    const count = n.article_count != null ? `（现收 ${n.article_count} 条）` : '';
    text = `《${n.law}》在法条库内${count}，${n.article ?? '这一条'}未取到`;
  }
  if (text && n.yuandian_reason) text += `；${n.yuandian_reason}`;
  return text;
}

// One line of a tool call: its name, whether it went through, what it was
// about (its main arguments, the short error of a failure, the credits it
// used) and, for the law tools, what it returned.
export function toolCallLine(call: ToolCallRecord): ToolCallLine {
  const ok = call.success ?? (call.outcome !== 'failed' && call.outcome !== 'cancelled');
  const parts: string[] = [];
  const args = call.args ?? {};
  const cloud = call.tool === 'cloud_browser_session' || call.tool === 'cloud_browser_quick_action' ? cloudBrowserParts(call, ok) : null;
  if (cloud) parts.push(...cloud.parts);
  else
    for (const key of ARG_KEYS) {
      const v = args[key];
      if (typeof v === 'string' && v.trim() !== '') parts.push(v.trim());
    }
  if (call.tool === 'adversarial_review') {
    // What the review was asked to look at, and from whose side.
    const goal = typeof args.goal === 'string' ? args.goal.trim() : '';
    const stance = typeof args.stance === 'string' ? args.stance.trim() : '';
    if (goal) parts.push(`审查目标：${goal}`);
    if (stance) parts.push(`我方立场：${stance}`);
  }
  for (const key of ['citations', 'articles']) {
    const v = args[key];
    if (Array.isArray(v) && v.length) parts.push(v.filter((x) => typeof x === 'string').join('、'));
  }
  if (call.kb_hit) parts.push('命中知识库');
  if (call.credits_used) parts.push(`用去 ${call.credits_used} 积分`);
  if (!ok && call.error_short) parts.push(`失败：${call.error_short}`);
  else if (!ok) parts.push(call.outcome === 'cancelled' ? '已取消' : '失败');
  const preview = call.result_preview ?? {};
  const results = (preview.laws ?? []).map((h) => ({
    title: `《${h.law}》${h.article}${h.non_current ? '（非现行）' : ''}`,
    text: h.excerpt ?? '',
  }));
  if (WEB_TOOLS.has(call.tool)) {
    // The pages found or read: title, then the address (and date) under it.
    for (const link of preview.results ?? []) {
      if (!link || typeof link.url !== 'string') continue;
      const when = link.published_at ? ` · ${link.published_at}` : '';
      results.push({ title: link.title || link.url, text: `${link.url}${when}` });
    }
  }
  const notes = (preview.law_name_notes ?? []).flatMap((n) => lawNameNote(n) ?? []);
  notes.push(...legalDataNotes(preview));
  if (cloud) notes.push(...cloud.notes);
  if (call.tool === 'enforcement_person_lookup') {
    const receipt = lookupReceiptParts(preview);
    results.push(...receipt.results);
    notes.push(...receipt.notes);
  }
  if (call.tool === 'inspect_court_delivery') {
    const note = courtDeliveryNote(preview);
    if (note) notes.push(note);
  }
  if (preview.status === 'not_found' && notes.length === 0) notes.push('未取到条文');
  return { tool: call.tool, callId: call.tool_call_id ?? null, label: toolLabel(call.tool), ok, detail: parts.join(' · '), results, notes };
}

const TRACE_STATE: Record<string, string> = {
  running: '进行中',
  waiting_for_user: '等待你的回答',
  succeeded: '已完成',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
  interrupted: '已中断',
};

// The line under an answer: the run's state, its model, its tokens and time.
export function traceSummary(t: TurnTrace): string {
  const parts = [TRACE_STATE[t.state] ?? t.state];
  if (t.model) parts.push(t.model);
  if (t.inputTokens != null || t.outputTokens != null) parts.push(`输入 ${t.inputTokens ?? 0} / 输出 ${t.outputTokens ?? 0} tokens`);
  if (t.elapsedMs != null) parts.push(`${(t.elapsedMs / 1000).toFixed(1)} 秒`);
  return parts.join(' · ');
}

// The overlay's headline while the run goes on.
export function overlayHeadline(o: LiveOverlay): string {
  const state = TRACE_STATE[o.observedState] ?? o.observedState;
  const calls = o.toolCalls.length ? `，已调用 ${o.toolCalls.length} 个工具` : '';
  const thinking = o.reasoningCharCount > 0 ? `，思考 ${o.reasoningCharCount} 字` : '';
  return `${state}${calls}${thinking}${o.truncated ? '（过程较长，只显示一部分）' : ''}`;
}

const QUICK_TASK_LABELS: Record<string, string> = {
  compile_legal_basis: '法律依据',
  simulate_opposition: '模拟对抗',
  find_similar_cases: '类案检索',
  build_case_workpaper: '深度分析',
  deep_analysis: '请求权论证',
  write_complaint: '写起诉状',
  write_defense: '写答辩状',
  write_evidence_list: '写证据目录',
  draft_cross_examination: '出质证意见',
  criminal_meeting_notes: '整理会见笔录',
  criminal_bail_application: '写取保申请',
  criminal_appeal_brief: '写上诉状',
  criminal_trial_outline: '庭审提纲',
  criminal_defense_brief: '写辩护词',
  criminal_sentencing_analysis: '量刑分析',
  criminal_deep_analysis: '刑事深度分析',
  criminal_evidence_review: '出质证意见',
  process_court_delivery: '处理法院送达',
  query_courier: '查询快递',
  draw_comparison_table: '画争议对比表',
  draw_relation_tree: '画主体关系树',
  draw_legal_relation: '画法律关系图',
  draw_trial_confrontation: '画庭审对抗图',
  administrative_deep_analysis: '行政深度分析',
  administrative_complaint: '写行政起诉状',
  administrative_defense: '写行政答辩状',
  administrative_reconsideration: '写复议申请书',
  administrative_cross_examination: '出质证意见',
  element_document: '要素式文书',
  judge_reference: '承办法官裁判参考',
  lawyer_power: '对方律师战力',
  diligence_checklist_review: '清单核对',
  diligence_section_facts: '写事实稿',
  diligence_public_compare: '公开信息比对',
  diligence_legal_evaluation: '法律评价',
  diligence_officer_enforcement: '执行信息核查',
  hearing_locate_material: '定位材料',
  hearing_prep_pack_lookup: '翻备庭包',
  hearing_law_lookup: '查法条',
  hearing_counter_new_point: '接新观点',
  hearing_find_cases: '找有利类案',
};

// The composer's buttons for the snapshot's quick tasks, in its order. The
// case review ("criminal_case_review") runs no turn of its own, so it is no
// message button; a key this page does not know is left out rather than
// shown as a bare name.
export function quickActionsOf(keys: string[]): QuickAction[] {
  return keys.flatMap((name) => (QUICK_TASK_LABELS[name] ? [{ name, label: QUICK_TASK_LABELS[name] }] : []));
}

// What this page drew from the events that the stored transcript does not
// hold yet: a lawyer's turn until a stored turn with its words exists, an
// answer until its message or its run's trace is stored. Run lines and
// questions always stay.
export function unstoredEntries(entries: TranscriptEntry[], messages: TranscriptMessage[]): TranscriptEntry[] {
  const userTexts = new Map<string, number>();
  for (const m of messages) if (m.role === 'user') userTexts.set(m.text.trim(), (userTexts.get(m.text.trim()) ?? 0) + 1);
  const storedIds = new Set(messages.map((m) => m.id));
  const storedRuns = new Set(messages.flatMap((m) => (m.turnTrace && m.role !== 'user' ? [m.turnTrace.runId] : [])));
  return entries.filter((e) => {
    if (e.kind === 'assistant') return !storedIds.has(e.messageId) && !storedRuns.has(e.runId);
    if (e.kind === 'user') {
      const left = userTexts.get(e.content.trim()) ?? 0;
      if (left === 0) return true;
      userTexts.set(e.content.trim(), left - 1);
      return false;
    }
    return true;
  });
}

// The run a stored message belongs to: its id is "message:" + run id + ":"
// + role; a steering echo ("control:…") names none.
export function messageRunId(m: TranscriptMessage): string | null {
  const match = /^message:([^:]+):(user|assistant)$/.exec(m.id);
  return match ? match[1] : null;
}

// The stored runs that have no recorded answer (a run that asked the lawyer
// and ended with its question, or one that ended without a word), each at
// its last lawyer's message, by that message's place in the transcript (the
// messages of one run share their id): what such a run started is shown
// there, since no answer of its own carries it. A run whose question card
// the page draws shows it on the card instead.
export function answerlessRunTurns(messages: TranscriptMessage[], cardRuns: ReadonlySet<string>): Map<number, string> {
  const answered = new Set(messages.flatMap((m) => (m.role === 'assistant' && m.turnTrace ? [m.turnTrace.runId] : [])));
  const lastTurn = new Map<string, number>();
  messages.forEach((m, at) => {
    const runId = m.role === 'user' ? messageRunId(m) : null;
    if (runId && !answered.has(runId) && !cardRuns.has(runId)) lastTurn.set(runId, at);
  });
  return new Map([...lastTurn].map(([runId, at]) => [at, runId]));
}
