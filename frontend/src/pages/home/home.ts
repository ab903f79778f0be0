// The home page's data as the program answers it: the reminder feed
// (`list_reminder_feed_v5`), the calendar (`list_home_calendar_events_v5`)
// and the case board (`list_home_case_projections_v5`), with the small
// rules the pages draw them by.

import { SHORT_TEXT_REVIEW_LABEL } from '../case/materials';

export interface ExecutionIdentity {
  sourceKind: string;
  sourceRef: string;
  sourceDocumentVersion: number | null;
}

export interface ReminderItem {
  id: string;
  kind: string;
  sourceKind: string;
  caseId: string | null;
  caseTitle: string;
  title: string;
  dueLocalDate: string;
  dueAtUtc: string | null;
  timezone: string;
  temporalPrecision: string;
  daysUntil: number;
  completable: boolean;
  executionIdentity?: ExecutionIdentity;
  hearingCourtroom?: string;
  hearingCourt?: string;
  hearingVenue?: string;
}

export interface ReminderList {
  evaluatedAtUtc: string;
  state: 'ready' | 'partial';
  reasonCodes: string[];
  items: ReminderItem[];
}

export interface CalendarEvent {
  id: string;
  date: string;
  time?: string;
  title: string;
  kind: string;
  caseId: string | null;
  caseTitle: string;
  note?: string;
  manualReminderId?: string;
  hearingCourtroom?: string;
  hearingCourt?: string;
  hearingVenue?: string;
}

export interface CalendarProjection {
  projectionVersion: number;
  state: 'ready' | 'partial';
  reasonCodes: string[];
  items: CalendarEvent[];
}

export interface BoardNextHearing {
  state: string;
  daysUntil?: number;
  schedule?: { temporalPrecision: string; localDate?: string; dueAtUtc?: string; timezone: string };
}

export interface BoardCard {
  caseId: string;
  title: string;
  classification: string;
  eligibility: string;
  partySummary: string | null;
  courtLabel: string | null;
  caseNumber: string | null;
  stage: string;
  currentProcedureLabel: string;
  nextHearing: BoardNextHearing;
  preservationRenewals: { state: string; items?: Array<{ measureId: string; assetLabel: string; expiresOn: string; daysRemaining: number }> };
  backgroundState: string;
  backgroundStatusLabel: string;
  progress?: { completed: number; total: number };
}

export interface BoardList {
  projectionVersion: number;
  evaluatedAtUtc: string;
  cases: BoardCard[];
}

const STAGES: Record<string, string> = {
  intake_filing: '立案',
  hearing_trial: '审理',
  appeal_window: '上诉期',
  second_instance: '二审',
  retrial: '再审',
  enforcement: '执行',
  unknown: '阶段待核对',
};

export function stageLabel(stage: string): string {
  return STAGES[stage] ?? STAGES.unknown;
}

export function isEnded(card: Pick<BoardCard, 'eligibility'>): boolean {
  return card.eligibility.startsWith('ended_');
}

// The board's own text for a card whose procedure nobody has confirmed
// yet. While the card still lacks a confirmed case number, court or
// parties it leads to the case's field review, where those are confirmed.
// Once all three are, nothing the lawyer can confirm is left behind that
// text: no page confirms or focuses a procedure, so the card names none
// rather than saying one awaits review.
export const AWAITS_REVIEW_LABEL = '待核对';

type ReviewedCard = Pick<BoardCard, 'currentProcedureLabel' | 'caseNumber' | 'courtLabel' | 'partySummary'>;

export function awaitsReview(card: ReviewedCard): boolean {
  return card.currentProcedureLabel === AWAITS_REVIEW_LABEL && !(card.caseNumber && card.courtLabel && card.partySummary);
}

// The card's procedure text: the confirmed procedure's name, the 待核对
// that leads to field review, or nothing.
export function procedureText(card: ReviewedCard): string {
  if (card.currentProcedureLabel === AWAITS_REVIEW_LABEL && !awaitsReview(card)) return '';
  return card.currentProcedureLabel;
}

// The case page opened at its field review.
export function fieldReviewRoute(caseId: string): string {
  return `/case/${encodeURIComponent(caseId)}?review=fields`;
}

// The board's progress counts the units of the case's latest analysis (a
// material's reading, and the like) that are settled: read completely, not
// needing a reading, or excluded. A material read only in part, or whose
// reading failed, is not among them, so the count is not one of materials
// analysed and the card does not say so.
export function progressText(p: BoardCard['progress']): string {
  if (!p || p.total <= 0) return '';
  return `已完整处理 ${p.completed}/${p.total} 项`;
}
export const PROGRESS_HINT = `按分析项计：完整识别、无需识别或已排除的算作已完整处理；部分识别、${SHORT_TEXT_REVIEW_LABEL}（不足 300 字的文本文件）、识别失败或尚未处理的不计入。`;

// "今天", "明天", "N 天后".
export function dueText(days: number): string {
  if (days <= 0) return '今天';
  if (days === 1) return '明天';
  return `${days} 天后`;
}

export function nextHearingText(h: BoardNextHearing): string {
  if ((h.state === 'confirmed_upcoming' || h.state === 'ai_upcoming') && typeof h.daysUntil === 'number') {
    const when = dueText(h.daysUntil);
    return h.state === 'ai_upcoming' ? `下一开庭 ${when}（AI 识别，待核对）` : `下一开庭 ${when}`;
  }
  if (h.state === 'partial') return '开庭信息待核对';
  return '暂无开庭';
}

// The place of a hearing reminder or event, court first.
export function placeText(p: { hearingCourt?: string; hearingVenue?: string; hearingCourtroom?: string }): string {
  return [p.hearingCourt, p.hearingVenue, p.hearingCourtroom].filter(Boolean).join(' · ');
}

// Calendar events grouped by day, in the answer's order.
export function groupByDate(events: CalendarEvent[]): Array<{ date: string; events: CalendarEvent[] }> {
  const groups: Array<{ date: string; events: CalendarEvent[] }> = [];
  for (const e of events) {
    const last = groups[groups.length - 1];
    if (last && last.date === e.date) last.events.push(e);
    else groups.push({ date: e.date, events: [e] });
  }
  return groups;
}

// Events from `today` on, at most `limit` of them.
export function upcoming(events: CalendarEvent[], today: string, limit: number): CalendarEvent[] {
  return events.filter((e) => e.date >= today).slice(0, limit);
}

export const EVENT_KINDS: Record<string, string> = {
  hearing: '开庭',
  mediation: '调解',
  preservation_renewal: '保全续封',
  repayment: '还款',
  timeline_node: '时间轴',
  work_item: '待办',
  reminder: '提醒',
};

export const MANUAL_KINDS: Array<{ value: string; label: string }> = [
  { value: 'reminder', label: '提醒' },
  { value: 'hearing', label: '开庭' },
  { value: 'mediation', label: '调解' },
  { value: 'preservation_renewal', label: '保全续封' },
  { value: 'repayment', label: '还款' },
];

// Today's date key in Asia/Shanghai.
export function shanghaiToday(now: Date = new Date()): string {
  return new Intl.DateTimeFormat('en-CA', { timeZone: 'Asia/Shanghai', year: 'numeric', month: '2-digit', day: '2-digit' }).format(now);
}
