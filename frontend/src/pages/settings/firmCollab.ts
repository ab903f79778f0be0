// 设置 → 所内协同: the account view the back end answers and how its poll
// state is worded.
export interface FirmPollStatus {
  state: 'idle' | 'ok' | 'offline' | 'error' | string;
  lastOkAt?: string;
  unread: number;
  byCase: Record<string, number>;
  message?: string;
}

export interface FirmAccountView {
  loggedIn: boolean;
  server?: string;
  login?: string;
  display?: string;
  deviceName?: string;
  poll: FirmPollStatus;
}

export interface FirmAvailability {
  enabled: boolean;
  platformSupported: boolean;
}

export function pollStateText(poll: FirmPollStatus | undefined): string {
  if (!poll) return '';
  switch (poll.state) {
    case 'idle':
      return '未在检查新留言';
    case 'ok':
      return poll.unread > 0 ? `有 ${poll.unread} 条未读留言` : '没有未读留言';
    case 'offline':
      return poll.message ?? '连不上协同服务器，稍后自动重试';
    default:
      return poll.message ?? '检查新留言时出错';
  }
}
