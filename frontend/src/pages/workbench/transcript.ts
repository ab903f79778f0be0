// The conversation as the snapshot holds it: its stored messages with the
// trace of each turn (the tool calls as their display records give them),
// the overlay of a run still going, and the quick tasks the snapshot offers.
import type { QuickAction, TranscriptEntry } from './composer';

export interface ToolCallRecord {
  tool_call_id?: string;
  tool: string;
  outcome: string;
  args?: Record<string, unknown>;
  kb_hit?: boolean;
  credits_used?: number;
  success?: boolean;
  error_short?: string;
  started_at_ms?: number;
  finished_at_ms?: number;
}

export interface TurnTrace {
  runId: string;
  state: string;
  model: string | null;
  inputTokens: number | null;
  outputTokens: number | null;
  elapsedMs: number | null;
  toolCalls: ToolCallRecord[];
  citations: Array<{ citationId: string; title: string; quote: string; verified: boolean }>;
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
const ARG_KEYS = ['query', 'keyword', 'law_name', 'article_number', 'title', 'relative_path', 'url', 'site', 'region', 'from', 'to', 'as_of_date'];

export interface ToolCallLine {
  tool: string;
  ok: boolean;
  detail: string;
}

// One line of a tool call: its name, whether it went through, and what it
// was about (its main arguments, the short error of a failure, the credits
// it used).
export function toolCallLine(call: ToolCallRecord): ToolCallLine {
  const ok = call.success ?? (call.outcome !== 'failed' && call.outcome !== 'cancelled');
  const parts: string[] = [];
  const args = call.args ?? {};
  for (const key of ARG_KEYS) {
    const v = args[key];
    if (typeof v === 'string' && v.trim() !== '') parts.push(v.trim());
  }
  for (const key of ['citations', 'articles']) {
    const v = args[key];
    if (Array.isArray(v) && v.length) parts.push(v.filter((x) => typeof x === 'string').join('、'));
  }
  if (call.kb_hit) parts.push('命中知识库');
  if (call.credits_used) parts.push(`用去 ${call.credits_used} 积分`);
  if (!ok && call.error_short) parts.push(`失败：${call.error_short}`);
  else if (!ok) parts.push(call.outcome === 'cancelled' ? '已取消' : '失败');
  return { tool: call.tool, ok, detail: parts.join(' · ') };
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
