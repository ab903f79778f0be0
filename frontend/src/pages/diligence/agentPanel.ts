// The project's agent panel: the receipts of the session's tool calls as
// its events report them, and the words of the cards the calls left.
import type { IndependentEvent } from '../independent/independent';

export interface CardReceipt {
  toolCallId: string;
  cardKind: string;
  payload: Record<string, unknown>;
  createdAt: string;
}

export interface ToolReceipt {
  toolCallId: string;
  tool: string;
  state: 'running' | 'ok' | 'error';
  preview: string;
}

const toolLabels: Record<string, string> = {
  get_diligence_checklist_status: '清单核对',
  read_diligence_section_template: '章节模板',
  search_case_docs: '检索材料',
  request_manual_lookup: '请你手动查',
  read_diligence_playbook: '团队做法',
  save_diligence_section_draft: '保存章节稿',
  propose_diligence_profile: '开案确认',
  propose_diligence_round_resolution: '缺料确认',
  append_diligence_playbook_rule: '记入团队做法',
  extract_diligence_section_table: '要素表',
};

export function toolLabel(tool: string): string {
  return toolLabels[tool] ?? tool;
}

// Folds one event of the session into its receipts: a call that starts
// joins the list, one that ends gets its outcome; other events change
// nothing. A call is one receipt however often it is reported.
export function applyToolEvent(receipts: ToolReceipt[], e: IndependentEvent): ToolReceipt[] {
  if ((e.kind !== 'tool_start' && e.kind !== 'tool_complete') || !e.toolCallId) return receipts;
  const at = receipts.findIndex((r) => r.toolCallId === e.toolCallId);
  if (e.kind === 'tool_start') {
    if (at >= 0) return receipts;
    return [...receipts, { toolCallId: e.toolCallId, tool: e.tool ?? '', state: 'running', preview: '' }];
  }
  const done: ToolReceipt = {
    toolCallId: e.toolCallId,
    tool: e.tool ?? (at >= 0 ? receipts[at].tool : ''),
    state: e.isError ? 'error' : 'ok',
    preview: e.resultPreview ?? '',
  };
  if (at < 0) return [...receipts, done];
  const next = [...receipts];
  next[at] = done;
  return next;
}

const count = (payload: Record<string, unknown>, key: string): string => {
  const v = payload[key];
  return typeof v === 'number' ? String(v) : '—';
};

// One line of a card that is not the manual-lookup card.
export function cardLine(card: CardReceipt): string {
  const p = card.payload;
  if (card.cardKind === 'checklist_status') {
    return `第${count(p, 'round_no')}轮清单：已提供 ${count(p, 'provided_confirmed')} 项，候选 ${count(p, 'candidate')} 项，` +
      `待确认 ${count(p, 'uncertain')} 项，未匹配 ${count(p, 'unmatched')} 项；未索引材料 ${count(p, 'not_indexed')} 份`;
  }
  if (card.cardKind === 'material_locate') {
    const items = Array.isArray(p.items) ? (p.items as { name?: unknown }[]) : [];
    const names = items.map((i) => (typeof i.name === 'string' ? i.name : '')).filter(Boolean);
    return `命中 ${count(p, 'total_hits')} 份材料${names.length ? `：${names.join('、')}` : ''}`;
  }
  const message = typeof p.message === 'string' ? p.message : '';
  return message || card.cardKind;
}

export interface ManualLookup {
  siteName: string;
  siteUrl: string;
  siteHint: string;
  subject: string;
  items: string[];
}

// The manual-lookup card as the panel shows it; none when the card is of
// another kind or its address is not a secure web address.
export function manualLookupOf(card: CardReceipt | null | undefined): ManualLookup | null {
  if (!card || card.cardKind !== 'manual_lookup') return null;
  const p = card.payload;
  const text = (key: string) => (typeof p[key] === 'string' ? (p[key] as string) : '');
  const siteUrl = text('site_url');
  if (!siteUrl.startsWith('https://')) return null;
  const items = Array.isArray(p.items) ? p.items.filter((i): i is string => typeof i === 'string') : [];
  return { siteName: text('site_name'), siteUrl, siteHint: text('site_hint'), subject: text('subject'), items };
}

export interface PublicQueryItem {
  title: string;
  date: string;
  summary: string;
}
export interface PublicQuery {
  sourceLabel: string;
  subject: string;
  hitCount: number;
  queriedAt: string;
  items: PublicQueryItem[];
}

// The public-query card as the panel shows it: the source, the subject, the
// hit count, when it was queried and at most five items with a title; none
// for a card of another kind.
export function publicQueryOf(card: CardReceipt | null | undefined): PublicQuery | null {
  if (!card || card.cardKind !== 'public_query_result') return null;
  const p = card.payload;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const items: PublicQueryItem[] = [];
  for (const raw of Array.isArray(p.items) ? p.items : []) {
    if (!raw || typeof raw !== 'object') continue;
    const item = raw as Record<string, unknown>;
    const title = text(item.title).trim();
    if (title) items.push({ title, date: text(item.date), summary: text(item.summary) });
    if (items.length === 5) break;
  }
  return {
    sourceLabel: text(p.source_label),
    subject: text(p.subject),
    hitCount: typeof p.hit_count === 'number' ? p.hit_count : 0,
    queriedAt: text(p.queried_at),
    items,
  };
}

// A question the project's agent put to the lawyer, waiting on the page.
export interface AskQuestion {
  question: string;
  options?: unknown[];
}
export interface PendingQuestion {
  requestId: string;
  sessionId: string;
  tool: string;
  createdAt: string;
  questions: AskQuestion[];
}

// The option texts of a question: plain texts or objects with a label.
export function optionLabels(q: AskQuestion): string[] {
  const out: string[] = [];
  for (const o of q.options ?? []) {
    const label = typeof o === 'string' ? o : o && typeof o === 'object' && typeof (o as { label?: unknown }).label === 'string'
      ? (o as { label: string }).label : '';
    if (label.trim()) out.push(label);
  }
  return out;
}

// The lawyer's answer as the host reads it: one line "{question} → {choice}"
// per question, numbered when there are several; a question left open is
// answered "跳过". Empty when the questionnaire is malformed.
export function answerText(questions: AskQuestion[], chosen: (string | undefined)[]): string {
  if (!questions.length || questions.some((q) => typeof q?.question !== 'string')) return '';
  const lines = questions.map((q, i) => `${q.question} → ${(chosen[i] ?? '').trim() || '跳过'}`);
  return lines.length === 1 ? lines[0] : lines.map((l, i) => `${i + 1}. ${l}`).join('\n');
}
