// 外部服务 → 钉钉 AI 听记: the status the sign-in commands answer and the
// line the page shows for it.
import { formatDateTime } from '../../lib/format';

export interface MinutesStatus {
  connected: boolean;
  verified_at: string | null;
}

// "已登录 · 验证于 2027-01-02 20:05", "已登录" without a recorded time, or "未登录".
export function minutesStatusLine(status: MinutesStatus | null): string {
  if (!status) return '';
  if (!status.connected) return '未登录';
  return status.verified_at ? `已登录 · 验证于 ${formatDateTime(status.verified_at)}` : '已登录';
}

// A sign-in the lawyer stopped is not a failure to warn about.
export function isCancelledLogin(text: string): boolean {
  return text === '已取消登录';
}
