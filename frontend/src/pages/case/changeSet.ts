// What a rescan of the material folder found, as the lawyer reads it.

import type { RescanOutcome } from './types';
import { scanWarningLines, unreadableFolderOf, type UnreadableFolder } from './scanWarnings';

export interface ChangeSetSummary {
  headline: string;
  lines: string[];
  changed: boolean;
  // Changes that only a new analysis round takes in.
  pending: number;
  tone: 'success' | 'warning' | 'info';
}

// `folders`: the unreadable folders with why, as the case detail says.
export function summarizeRescan(o: RescanOutcome, folders: UnreadableFolder[] = []): ChangeSetSummary {
  if (o.status === 'throttled') {
    return { headline: '刚刚已扫描过，请稍后再试。', lines: [], changed: false, pending: 0, tone: 'info' };
  }
  const parts: string[] = [];
  const counts: Array<[number, string]> = [
    [o.addedCount, '新增'],
    [o.modifiedCount, '修改'],
    [o.movedCount, '移动或改名'],
    [o.missingCount, '缺失'],
  ];
  for (const [n, word] of counts) if (n > 0) parts.push(`${word} ${n} 份`);
  const changed = parts.length > 0;
  const lines: string[] = [];
  if (changed) lines.push(parts.join('，'));
  const pending = o.pendingAddedCount + o.pendingModifiedCount + o.pendingMissingCount;
  if (pending > 0) lines.push(`${pending} 份变化等待下一轮分析处理`);
  if (o.legacyDeferredCount > 0) lines.push(`${o.legacyDeferredCount} 份材料的路径无法确认，暂不处理`);
  // The deferred materials have their line above.
  const codes = (o.warningCodes ?? []).filter((c) => c !== 'legacy_projection_deferred' || o.legacyDeferredCount <= 0);
  lines.push(...scanWarningLines(codes, folders));
  const unread = codes.some((c) => unreadableFolderOf(c) !== null);
  let headline: string;
  let tone: ChangeSetSummary['tone'];
  if (o.scanCompleteness === 'failed') {
    headline = '扫描未能完成，材料列表未更新。';
    tone = 'warning';
  } else if (o.scanCompleteness === 'partial') {
    headline = changed ? '扫描部分完成，已发现变化。' : '扫描部分完成，未发现变化。';
    tone = 'warning';
  } else if (unread) {
    headline = changed ? '已发现材料变化，但有文件夹读不了。' : '有文件夹读不了，其余材料没有变化。';
    tone = 'warning';
  } else {
    headline = changed ? '已发现材料变化。' : '材料文件夹没有变化。';
    tone = changed ? 'success' : 'info';
  }
  return { headline, lines, changed, pending, tone };
}
