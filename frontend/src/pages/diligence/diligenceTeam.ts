// 尽调项目 → 团队 beyond the link: what the team did on the project, where
// each member stands, how the project's synchronisation is doing, and the
// checklist items teammates confirmed that this computer may take over.
import { formatDateTime } from '../../lib/format';

export interface ActivityItem {
  memberId: string;
  displayName: string;
  color: string;
  eventType: string;
  objectKind: string;
  objectKey: string;
  summary: string;
  occurredAt: string;
  aligned: boolean;
  origin: string;
  nodeKey: string | null;
  removed: boolean;
  materialSha256: string | null;
}

export interface MemberProgress {
  memberId: string;
  displayName: string;
  color: string;
  removed: boolean;
  latestNodeKey: string | null;
  latestNodeTitle: string;
  lastOutputAt: string | null;
  recent: ActivityItem[];
}

export interface DiligenceTeamOverview {
  configured: boolean;
  link: { teamProjectId: string; displayName: string } | null;
  activity: ActivityItem[];
  rejectedCount: number;
  lastSyncedAt: string | null;
  unreachablePeerCount: number;
  indexSyncError: string | null;
  memberProgress: MemberProgress[];
  currentNodeKey: string | null;
  currentNodeTitle: string | null;
  currentNodeOverdue: boolean;
}

export interface PeerConfirmation {
  checklistItemId: string;
  objectKey: string;
  memberId: string;
  displayName: string;
  color: string;
  materialSha256: string | null;
  localMaterialName: string | null;
  canAdopt: boolean;
  adoptBlockReason: string | null;
  removed: boolean;
}

export interface AdoptAllResult {
  adopted: number;
  skipped: { checklistItemId: string; reason: string }[];
}

export interface SyncLine {
  tone: 'info' | 'warning';
  text: string;
  id: string;
}

// The state of the project's synchronisation, one line per fact worth
// telling; problems are warnings.
export function syncLines(o: DiligenceTeamOverview): SyncLine[] {
  const lines: SyncLine[] = [
    { id: 'last', tone: 'info', text: o.lastSyncedAt ? `上次同步：${formatDateTime(o.lastSyncedAt)}` : '本次启动后还没有同步过' },
  ];
  if (o.unreachablePeerCount > 0) lines.push({ id: 'unreachable', tone: 'warning', text: `${o.unreachablePeerCount} 台队友电脑暂时连不上` });
  if (o.indexSyncError) lines.push({ id: 'index', tone: 'warning', text: `成果同步出错：${o.indexSyncError}` });
  lines.push({
    id: 'rejected',
    tone: o.rejectedCount > 0 ? 'warning' : 'info',
    text: o.rejectedCount > 0 ? `本机拒收了 ${o.rejectedCount} 条团队事件（签名或内容核对不上）` : '没有拒收的团队事件',
  });
  return lines;
}

// A teammate's event that names something this computer's copy of the
// project does not hold is shown, but marked.
export function activityMark(item: ActivityItem): string | null {
  if (item.removed) return '已退出';
  if (item.origin === 'remote' && !item.aligned) return '本机未对上';
  return null;
}

// What adopt-all did, with the reasons of the skipped items by their titles
// (the checklist item id when the title is not at hand).
export function adoptAllNote(result: AdoptAllResult, titles: Record<string, string> = {}): string {
  const head = `已采纳 ${result.adopted} 项`;
  if (result.skipped.length === 0) return head;
  const reasons = result.skipped.map((s) => `${titles[s.checklistItemId] ?? s.checklistItemId}：${s.reason}`);
  return `${head}，跳过 ${result.skipped.length} 项（${reasons.join('；')}）`;
}

// The title of each checklist item by its id, from the project's checklist.
export function checklistTitles(view: { groups: { items: { checklistItemId: string; title: string }[] }[] } | null): Record<string, string> {
  const out: Record<string, string> = {};
  for (const g of view?.groups ?? []) for (const i of g.items) out[i.checklistItemId] = i.title;
  return out;
}
