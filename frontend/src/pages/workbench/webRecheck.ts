// The 联网复核 checklist of one answer: what the plan and the batch status
// say, in the lawyer's words.

export interface RecheckPlanItem {
  itemKey: string;
  kind: 'law' | 'case';
  label: string;
  source: 'local_file' | 'cache' | 'external' | 'law_db';
  status: string;
  statusText?: string;
  fetchedAt?: string;
  estimatedCredits: number;
  applied: boolean;
  lastCheckedAt?: string;
  lastStatus?: string;
}
export interface RecheckPlan {
  runId: string;
  items: RecheckPlanItem[];
  usage: { used: number; limit: number | null };
}
export interface DiffSegment { kind: 'same' | 'del' | 'add'; text: string }
export interface RecheckItemView {
  itemKey: string;
  kind: string;
  label: string;
  source: string;
  status: string;
  creditsUsed: number;
  validityText?: string;
  implementDate?: string;
  newText?: string;
  diff?: DiffSegment[];
  error?: string;
  apply: 'none' | 'cache' | 'file';
  updateCredits?: number;
  applied: boolean;
}
export interface RecheckBatchView {
  batchId: string;
  runId: string;
  state: string;
  stopReason?: string;
  creditsUsed: number;
  startedAt: string;
  finishedAt?: string;
  items: RecheckItemView[];
}
export interface RecheckApplyResult { itemKey: string; ok: boolean; message?: string; creditsUsed: number }

const SOURCES: Record<string, string> = { local_file: '本机文件', cache: '元典缓存', external: '本轮联网', law_db: '法条库' };
const STATUSES: Record<string, string> = {
  pending: '等待中',
  running: '复核中…',
  unchanged: '没有变化',
  changed: '有变化',
  revised: '已有新版本',
  invalid: '已失效',
  not_found: '元典查不到',
  failed: '未能复核',
  over_limit: '超出本月积分上限，未查询',
  cancelled: '已取消',
};

export function sourceText(source: string): string { return SOURCES[source] ?? source; }
export function statusText(status: string): string { return STATUSES[status] ?? status; }
export function isRunning(batch: RecheckBatchView | null): boolean {
  return !!batch && (batch.state === 'starting' || batch.state === 'running');
}
// The most credits the ticked items can cost.
export function ceilingOf(items: RecheckPlanItem[], keys: string[]): number {
  const chosen = new Set(keys);
  return items.filter((i) => chosen.has(i.itemKey)).reduce((sum, i) => sum + i.estimatedCredits, 0);
}
export function usageText(usage: RecheckPlan['usage']): string {
  return usage.limit === null ? `本月已用 ${usage.used} 积分（未设月度上限）` : `本月已用 ${usage.used} 积分，上限 ${usage.limit}`;
}
export function progressText(batch: RecheckBatchView): string {
  const done = batch.items.filter((i) => i.status !== 'pending' && i.status !== 'running').length;
  const head = isRunning(batch) ? `复核中：${done}/${batch.items.length}` :
    batch.state === 'cancelled' ? `已取消：完成 ${done}/${batch.items.length}` :
    batch.state === 'stopped' ? '复核已停止' : batch.state === 'failed' ? '复核异常中止' : `复核完成：${batch.items.length} 条`;
  return `${head}，已花 ${batch.creditsUsed} 积分`;
}
// Items whose fresh version can be taken into the knowledge base.
export function applicable(batch: RecheckBatchView | null): RecheckItemView[] {
  if (!batch || isRunning(batch)) return [];
  return batch.items.filter((i) => (i.status === 'changed' || i.status === 'revised') && i.apply !== 'none' && !i.applied);
}
export function applyLabel(item: RecheckItemView): string {
  if (item.apply === 'cache') return '更新缓存（不花积分）';
  return item.updateCredits === undefined ? '更新此文件' : `更新此文件（约 ${item.updateCredits} 积分）`;
}
