// The task center's own logic: its cards as `list_task_center_items`
// answers them, and what they mean in words.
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
