// The knowledge base's status and AI entry as their commands answer them,
// and how the pages word them.

export type KbStatus =
  | { state: 'unbound'; configured_root: string | null }
  | { state: 'permission_denied'; root: string }
  | {
      state: 'bound';
      root: string;
      cache_dir: string;
      cache_count: number;
      cache_breakdown: Record<string, number>;
      content_count: number;
      total_size_bytes: number | null;
      last_write_at: string | null;
    };

export interface KbAiEntry {
  guide_path: string;
  manifest_path: string;
  agents_path: string;
  claude_path: string;
  instruction: string;
}

// One sentence for the state, as the lawyer reads it.
export function statusHeadline(status: KbStatus): string {
  if (status.state === 'bound') return `已绑定：${status.root}`;
  if (status.state === 'permission_denied') return `无法读取知识库目录（没有权限）：${status.root}`;
  if (status.configured_root) return `设置的知识库目录不存在或不是文件夹：${status.configured_root}`;
  return '还没有配置知识库目录';
}

// "1.5 MB" style sizes; null when the size could not be computed.
export function formatBytes(bytes: number | null): string {
  if (bytes === null) return '无法统计';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// The cache's categories in a fixed order, the ones that occur only.
export function breakdownLines(breakdown: Record<string, number>): string[] {
  const order = ['法规', '案例', '企业', '其他'];
  return order.filter((k) => (breakdown[k] ?? 0) > 0).map((k) => `${k} ${breakdown[k]} 条`);
}

// What prune_yuandian_cache answers.
export interface CachePruneResult {
  removed_entries: number;
  removed_files: number;
}

// The days field: a whole number from 0 up, or null when it is not one.
export function parseMaxAgeDays(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,9}$/.test(t)) return null;
  return Number(t);
}

export function pruneResultText(result: CachePruneResult, maxAgeDays: number): string {
  if (result.removed_entries === 0) return `没有超过 ${maxAgeDays} 天的检索缓存，未删除任何文件。`;
  return `已清理 ${result.removed_entries} 条超过 ${maxAgeDays} 天的检索缓存，删除 ${result.removed_files} 个文件。`;
}
