// 尽调 → 工作计划: the shapes the plan commands answer, and the small rules
// the panel shows them by. The plan keeps China's time (UTC+08:00): due dates
// are calendar days there, and every time is shown there too.
import { parseRfc3339 } from '../../lib/format';

export interface PlanActivity {
  activityType: string;
  occurredAt: string;
  title: string;
  isNewThisWeek: boolean;
}

export interface PlanActivitySummary {
  total: number;
  recent: PlanActivity[];
}

export interface PlanItem {
  itemId: string;
  nodeId: string;
  title: string;
  done: boolean;
  doneAt: string | null;
  sortOrder: number;
}

export interface PlanNode {
  nodeId: string;
  nodeKey: string;
  title: string;
  sortOrder: number;
  dueOn: string | null;
  completedAt: string | null;
  completedByPrincipalId: string | null;
  overdue: boolean;
  isCurrent: boolean;
  items: PlanItem[];
  activity: PlanActivitySummary;
}

export interface PlanView {
  initialized: boolean;
  nodes: PlanNode[];
  suggested: { nodeKey: string; title: string; sortOrder: number }[];
  unassigned: PlanActivitySummary;
  currentNodeKey: string | null;
  currentNodeTitle: string | null;
  deliverDueOn: string | null;
  daysToDeliver: number | null;
  deliverOverdue: boolean;
}

// A node holds at most this many items.
export const planItemLimit = 12;

const pad = (n: number) => String(n).padStart(2, '0');

// "2026-03-02 09:05" at UTC+08:00, whatever offset the text carries; a text
// that is no time is shown as it stands.
export function planTime(text: string | null | undefined): string {
  if (!text) return '—';
  const date = parseRfc3339(text);
  if (!date) return text;
  const at = new Date(date.getTime() + 8 * 3600 * 1000);
  return `${at.getUTCFullYear()}-${pad(at.getUTCMonth() + 1)}-${pad(at.getUTCDate())} ${pad(at.getUTCHours())}:${pad(at.getUTCMinutes())}`;
}

// "交稿日 2026-03-01 · 还有 12 天"
export function deliverLine(view: PlanView): string {
  if (!view.deliverDueOn) return '交稿日未定';
  const days = view.daysToDeliver;
  let rest = '';
  if (view.nodes.some((n) => n.nodeKey === 'deliver' && n.completedAt)) rest = ' · 已交稿';
  else if (days != null) {
    if (days > 0) rest = ` · 还有 ${days} 天`;
    else if (days === 0) rest = ' · 今天交稿';
    else rest = ` · 已逾期 ${-days} 天`;
  }
  return `交稿日 ${view.deliverDueOn}${rest}`;
}

export function currentLine(view: PlanView): string {
  if (!view.currentNodeTitle) return '';
  return view.currentNodeKey ? `当前阶段：${view.currentNodeTitle}` : `全部阶段${view.currentNodeTitle}`;
}

// "共 3 条动态，本周 2 条". The back end sends the 20 newest of a stage with
// whether each falls in this week (from Monday at UTC+08:00); with more
// than those, the line says it speaks of the newest only.
export function activityLine(summary: PlanActivitySummary): string {
  const fresh = summary.recent.filter((a) => a.isNewThisWeek).length;
  const week = fresh > 0 ? `本周 ${fresh} 条` : '本周没有新动态';
  if (summary.total > summary.recent.length) return `共 ${summary.total} 条动态，最近 ${summary.recent.length} 条中${week}`;
  return `共 ${summary.total} 条动态，${week}`;
}

// What a node edit sends: only what changed, and a due date made blank
// clears it (null) while an unchanged one is left out.
export function nodeChanges(node: PlanNode, form: { title: string; dueOn: string }): { title?: string; dueOn?: string | null } {
  const out: { title?: string; dueOn?: string | null } = {};
  if (form.title !== node.title) out.title = form.title;
  const due = form.dueOn.trim() === '' ? null : form.dueOn;
  if (due !== node.dueOn) out.dueOn = due;
  return out;
}

export type PlanAction = 'init' | 'node' | 'item' | 'toggle' | 'delete';

// The plan commands' refusals in the lawyer's words; any other text (the
// host's own, for one) as the command gave it.
export function planErrorText(text: string, action: PlanAction): string {
  switch (text) {
    case 'diligence_plan_invalid_input':
      if (action === 'init') return '交稿日有误：请按 2026-03-01 的格式填写一个真实的日期。';
      if (action === 'node') return '节点有误：名称须为 1 到 80 个字，截止日须按 2026-03-01 的格式填写一个真实的日期。';
      return '事项有误：须填写 1 到 80 个字。';
    case 'diligence_plan_not_found':
      return '没有找到这个项目的计划节点或事项，请刷新后重试。';
    case 'diligence_plan_state_conflict':
      return '这个项目已经有工作计划了，请刷新后查看。';
    case 'diligence_plan_limit_exceeded':
      return `每个节点最多 ${planItemLimit} 项事项，这个节点已经满了。`;
    case 'diligence_plan_persistence_failed':
      return '保存失败，请稍后重试。';
    default:
      return text;
  }
}
