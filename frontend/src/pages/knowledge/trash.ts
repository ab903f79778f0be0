// The knowledge base's trash (最近删除) and the tidy of single-article
// legal-data caches (整理元典缓存) as their commands answer them, and how the
// pages word them.

export interface KbTrashListItem {
  trashId: string;
  originalRelative: string;
  title: string;
  deletedAt: string;
  source: string;
  reason: string;
  batchTotal: number;
}

export interface KbTrashList {
  items: KbTrashListItem[];
  sizeBytes: number;
  total: number;
  truncated: boolean;
}

export interface KbRestoreResult {
  restored: number;
  skipped: number;
}

export interface KbCacheTidyEntry {
  key: string;
  path: string;
  title: string;
  article: string;
}

export interface KbCacheTidyPreview {
  removable: { lawName: string; lawKey: string; count: number; entries: KbCacheTidyEntry[] }[];
  retained: (KbCacheTidyEntry & { lawName: string; reason: string })[];
  supplements: { lawName: string; lawKey: string; singleCount: number; estimatedCredits: number }[];
}

// One law of fetch_v5_kb_yuandian_whole_regulations.
export interface KbWholeRegulationResult {
  lawName: string;
  status: 'fetched' | 'not_candidate' | 'name_mismatch' | 'validity_blocked' | 'no_body' | 'unavailable';
  returnedName?: string;
  message: string;
  credits: number;
}

// "补取完成：取到 2 部，1 部未取，花费 10 积分。"
export function wholeRegulationSummary(results: KbWholeRegulationResult[]): string {
  const fetched = results.filter((r) => r.status === 'fetched').length;
  const credits = results.reduce((sum, r) => sum + r.credits, 0);
  const parts = [`取到 ${fetched} 部`];
  if (results.length > fetched) parts.push(`${results.length - fetched} 部未取`);
  return `补取完成：${parts.join('，')}，花费 ${credits} 积分。`;
}

export interface KbCacheTidyMoveResult {
  moved: { key: string; path: string; lawName: string; article: string }[];
  skipped: { key: string; reason: string }[];
  failed: { key: string; reason: string }[];
}

// The trash commands answer bare codes; the page says what they mean.
const manageCodes: Record<string, string> = {
  kb_not_configured: '还没有配置知识库，请到「设置 → 知识库」选择或创建知识库目录。',
  internal: '操作没有完成，请重试。',
  invalid_input: '请求不合法（操作不认识，或一次选了超过 100 条）。',
  kb_path_unsafe: '这个位置不在知识库里，或者不能这样访问。',
  not_found: '找不到这个文件或这条删除记录（可能已经恢复过了）。',
  not_trashable: '这类条目不能删除。',
  not_pending: '这条资料不在待整理状态。',
  restore_conflict: '原位置已经有同名文件，没有恢复任何文件。请先移走或改名那个文件再试。',
  too_big: '文件太大，无法处理。',
  unsupported: '不支持这种文件。',
  io_error: '读写文件失败，已经撤回本次操作。',
};

export function kbManageText(code: string): string {
  return manageCodes[code] ?? code;
}

export function sourceText(source: string): string {
  return source === 'ai' ? 'AI' : '我';
}

export function reasonText(reason: string): string {
  return reason === 'overwritten' ? '被覆盖的旧版本' : '删除';
}

export function restoreResultText(result: KbRestoreResult): string {
  const base = `已恢复 ${result.restored} 项`;
  if (!result.skipped) return `${base}。`;
  return `${base}；${result.skipped} 项已经重新存在，留在最近删除里。`;
}

export function trashSummaryText(list: KbTrashList, size: string): string {
  if (list.total === 0) return '最近删除是空的。';
  const shown = list.truncated ? `，只列出最新的 ${list.items.length} 条` : '';
  return `共 ${list.total} 条，占用 ${size}${shown}。`;
}

const retainReasons: Record<string, string> = {
  no_whole: '没有整部',
  whole_inactive: '整部非现行',
  whole_mismatch: '整部不对应',
  content_mismatch: '整部里这一条与单条不同',
  historical: '历史版本',
  whole_without_effective_date: '整部没写施行日期',
  unreadable: '读不出',
};

export function retainReasonText(code: string): string {
  return retainReasons[code] ?? code;
}

export function tidyMoveText(result: KbCacheTidyMoveResult): string {
  const parts = [`移走 ${result.moved.length} 条单条缓存`];
  if (result.skipped.length) parts.push(`跳过 ${result.skipped.length} 条`);
  if (result.failed.length) parts.push(`失败 ${result.failed.length} 条`);
  return `${parts.join('，')}${result.moved.length ? '（在最近删除里，可恢复）' : ''}。`;
}

// What trash_v5_kb_entry and batch_v5_kb_entries answer.
export interface KbTrashResult {
  trashId: string;
  alsoTrashed: string[];
}

export type KbBatchAction = 'trash' | 'skip' | 'unskip';

export interface KbBatchResult {
  action: string;
  results: { relativePath: string; ok: boolean; code: string }[];
  trashId?: string;
  alsoTrashed?: string[];
}

// The most paths one batch takes.
export const kbBatchLimit = 100;

export function trashedText(result: KbTrashResult): string {
  const cards = result.alsoTrashed.length ? `，连同 ${result.alsoTrashed.length} 张来源卡` : '';
  return `已移到最近删除${cards}。可以从最近删除恢复。`;
}

const batchVerbs: Record<KbBatchAction, string> = { trash: '移到最近删除', skip: '跳过', unskip: '取消跳过' };

export function batchActionLabel(action: KbBatchAction): string {
  return batchVerbs[action];
}

// One line for the batch, then the paths it could not take with the reason.
export function batchResultText(action: KbBatchAction, result: KbBatchResult): string {
  const done = result.results.filter((r) => r.ok).length;
  const failed = result.results.length - done;
  const cards = result.alsoTrashed?.length ? `，连同 ${result.alsoTrashed.length} 张来源卡` : '';
  const rest = failed ? `；${failed} 条没有处理` : '';
  return `${batchVerbs[action]} ${done} 条${cards}${rest}。`;
}

export function batchFailureLines(result: KbBatchResult): string[] {
  return result.results.filter((r) => !r.ok).map((r) => `${r.relativePath}：${kbManageText(r.code)}`);
}
