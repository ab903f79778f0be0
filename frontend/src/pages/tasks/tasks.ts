// The task center's own logic: its cards as `list_task_center_items`
// answers them, and what they mean in words.
import type { RunControlTarget } from '../../lib/run-control';
import type { FriendlyMessage } from '../../lib/messages';
import { lastFailureMessage, type CoverageFailure } from '../import/importing';
export interface TaskCenterItem {
  id: string;
  runId: string | null;
  title: string;
  status: string;
  scope: { kind: string; label: string };
  source: { label: string; location: { kind?: string; caseId?: string; taskId?: string; projectId?: string; tab?: string } };
  createdAt: string;
  updatedAt: string;
  summary: string | null;
  error: string | null;
  availableActions: string[];
  lastEventSequence: number | null;
  actionRevision: number;
  // A paused workbench run: what its control needs to continue it.
  workbenchResume?: RunControlTarget | null;
}

export interface TaskCenterOutcome {
  status: 'accepted' | 'rejected';
  task?: TaskCenterItem | null;
  reason?: string;
}

const STATUS_TEXTS: Record<string, string> = {
  queued: '排队中',
  running: '进行中',
  paused: '已暂停',
  waiting: '等待中',
  awaiting_provider: '等待 AI 服务',
  succeeded: '已完成',
  completed: '已完成',
  partial: '部分完成',
  failed: '失败',
  cancelled: '已取消',
};

export function taskStatusText(status: string): string {
  return STATUS_TEXTS[status] ?? status;
}

export const ACTION_TEXTS: Record<string, string> = {
  pause: '暂停',
  resume: '继续',
  cancel: '取消',
  retry: '重试',
  dismiss: '移出列表',
};

// The page a card's source leads to, or null when there is none to open.
export function taskLocationPath(item: TaskCenterItem): string | null {
  const loc = item.source?.location;
  if (loc && loc.kind === 'case-detail' && loc.caseId) return `/case/${encodeURIComponent(loc.caseId)}`;
  return null;
}

// Replaces one card with its newer form (an action's answer); a card whose
// revision went backwards is an older answer and is ignored.
export function replaceTask(items: TaskCenterItem[], next: TaskCenterItem): TaskCenterItem[] {
  return items.map((t) => (t.id === next.id && next.actionRevision >= t.actionRevision ? next : t));
}

// The line under a card's title: where the task belongs, said once. The
// source label of a case card repeats the case title ("<案件> · 任务").
export function taskOriginLine(item: TaskCenterItem): string {
  const scope = item.scope?.label ?? '';
  const source = item.source?.label ?? '';
  if (item.scope?.kind === 'case') return scope ? `案件：${scope}` : '案件任务';
  if (item.scope?.kind === 'system') return scope || '系统任务';
  if (!source || source === scope) return scope;
  return scope ? `${scope} · ${source}` : source;
}

// The title a lawyer reads. Tasks of the program itself may carry an
// internal name; those get a Chinese one from what they are.
const SYSTEM_TITLES: Array<[RegExp, string]> = [
  [/overview.*(refill|projection)|projection.*refill/i, '案件总览整理'],
  [/case[_ -]?overview|reporter/i, '案件总览分析'],
  [/material|ocr|recogni/i, '材料识别'],
  [/import/i, '案件导入'],
  [/rescan|scan/i, '材料扫描'],
  [/timeline|hearing/i, '开庭日期提取'],
];
export function taskTitleText(item: TaskCenterItem): string {
  const title = (item.title ?? '').trim();
  if (/[\u4e00-\u9fff]/.test(title)) return title;
  for (const [pattern, label] of SYSTEM_TITLES) if (pattern.test(title)) return label;
  if (item.summary && /[\u4e00-\u9fff]/.test(item.summary)) return item.summary.replace(/\(.*\)$/, '');
  return item.scope?.kind === 'system' ? '系统任务' : '后台任务';
}

// The case whose analysis a card's error is about. Its failures, read with
// the case, name a material's cause as the import page does.
export function errorCaseId(item: TaskCenterItem): string | null {
  return item.error && item.source?.location?.caseId ? item.source.location.caseId : null;
}

// A card's error as the lawyer reads it: a material's failure by that
// material's own cause (from the case's failures, when they are read), any
// other error as the shared messages say.
export function taskErrorMessage(item: TaskCenterItem, failures?: CoverageFailure[]): FriendlyMessage {
  return lastFailureMessage({ message: item.error ?? '' }, failures);
}
