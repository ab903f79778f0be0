// What the TickTick settings show: the answers of `ticktick_call` in the
// shapes the program sends them, and the few texts the page words itself.

export interface TickTickStatus {
  connected: boolean;
  projectId: string | null;
  projectName: string | null;
  cutoffMs: number;
  lastSyncMs: number;
  itemCount: number;
  autoSync: boolean;
  lastError: string | null;
}

export interface MirrorItem {
  id: string;
  ticktickId: string | null;
  title: string;
  done: boolean;
  due: string | null;
  createdAtMs: number;
  updatedAtMs: number;
  deleted: boolean;
  dirty: boolean;
}

export interface CaseSyncStatus {
  enabled: boolean;
  projectName: string | null;
  isOwnerDevice: boolean;
  lastSyncAt: string | null;
  reviewCount: number;
  lastError: string | null;
}

export interface CaseSyncPreview {
  count: number;
  items: { title: string; dueDate: string | null }[];
  recreateMissingProject: boolean;
}

export interface ReminderSyncStatus {
  enabled: boolean;
  projectName: string | null;
  isOwnerDevice: boolean;
  lastSyncAt: string | null;
  lastError: string | null;
}

export interface ReminderSyncPreview {
  count: number;
  items: { title: string; dueDate: string }[];
}

export interface MirrorRoundResult {
  pulled: number;
  pushed: number;
  completedRemote: number;
  deletedRemote: number;
  errors: string[];
}

export const SERVERS = [
  { value: 'dida365', label: '滴答清单（国内版）' },
  { value: 'ticktick', label: 'TickTick（国际版）' },
];

export function formatMs(ms: number): string {
  if (!ms || ms <= 0) return '从未';
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function roundSummary(r: MirrorRoundResult): string {
  const parts = [`拉取 ${r.pulled} 条`, `推送 ${r.pushed} 条`];
  if (r.completedRemote) parts.push(`滴答端完成 ${r.completedRemote} 条`);
  if (r.deletedRemote) parts.push(`删除 ${r.deletedRemote} 条`);
  const text = `同步完成：${parts.join('，')}。`;
  return r.errors.length ? `${text}${r.errors.length} 项失败。` : text;
}

export function caseSyncSummary(s: CaseSyncStatus): string {
  if (!s.enabled) return '案件待办同步未开启。';
  const owner = s.isOwnerDevice ? '由本机同步' : '由另一台电脑同步（本机只查看）';
  const last = s.lastSyncAt ? `，上次同步 ${s.lastSyncAt.slice(0, 16).replace('T', ' ')}` : '';
  return `已同步到清单「${s.projectName ?? ''}」，${owner}${last}。`;
}

export function reminderSyncSummary(s: ReminderSyncStatus): string {
  if (!s.enabled) return '开庭与期限同步未开启。';
  const owner = s.isOwnerDevice ? '由本机推送' : '由另一台电脑推送（本机只查看）';
  const last = s.lastSyncAt ? `，上次同步 ${s.lastSyncAt.slice(0, 16).replace('T', ' ')}` : '';
  return `开庭与期限推送到清单「${s.projectName ?? ''}」，${owner}${last}。`;
}

// The review reasons of a case to-do link, as the lawyer reads them.
const REASONS: Record<string, string> = {
  conflict_local_wins: '两边都改了，已以本地为准',
  missing_remote_id: '缺少滴答任务编号',
  remote_moved: '滴答任务已移走或删除',
  remote_deleted: '滴答任务疑似已删除',
  missing_baseline: '缺少上次同步的记录',
  unknown_remote_status: '滴答任务状态无法识别',
  unsupported_local_transition: '这项改动无法套用到待办',
  invalid_remote_title: '标题为空或过长',
  remote_metadata_unavailable: '滴答任务内容不完整',
  partial_remote_update: '滴答任务只更新了一部分',
  invalid_create_attempt: '创建记录无法识别',
  duplicate_marker: '滴答中有多条对应任务',
  remote_missing_on_reclaim: '找不到对应的滴答任务',
  uncertain_create_conflict: '找到的滴答任务与待办不一致',
};

export function reviewReasonText(reason: string | null): string {
  if (!reason) return '需要核对';
  return REASONS[reason] ?? reason;
}
