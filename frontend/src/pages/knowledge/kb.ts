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
