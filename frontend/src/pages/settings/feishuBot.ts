// What the Feishu bot's settings panel shows: the bot's status as the
// program answers it, the write grant's setup and state, and their texts.

export interface BotStatus {
  running: boolean;
  paired: boolean;
  pairingCode: string | null;
  pairingExpiresAt: string | null;
  pendingIdentity: string | null;
  boundIdentity: string | null;
  appId: string | null;
  registrationUrl: string | null;
  registrationExpiresAt: string | null;
  registrationState: string;
  permissionMissing: string[];
  verifiedAt: string | null;
  connectionState: string;
  lastOutboundError: {
    commandType: string;
    httpStatus: number | null;
    feishuCode: number | null;
    definitive: boolean;
    occurredAt: string;
  } | null;
}

export type GrantTtl = '24h' | '7d' | '30d';

export interface GrantStatus {
  enabled: boolean;
  confirmedAt: string | null;
  expiresAt: string | null;
  selectedCaseCount: number;
  selectedWorkspaceCount: number;
  allowedSkillCount: number;
  paidLimit: number;
}

export interface GrantChoice {
  id: string;
  label: string;
}

export interface GrantSetup {
  cases: GrantChoice[];
  workspaces: GrantChoice[];
  skills: GrantChoice[];
  status: GrantStatus;
}

const connectionTexts: Record<string, string> = {
  connected: '已连接',
  disconnected: '未连接',
  awaiting_smoke: '已连接，等待首次收发验证',
  permission_incomplete: '已连接，应用权限不全',
};

export function connectionText(state: string): string {
  return connectionTexts[state] ?? state;
}

const registrationTexts: Record<string, string> = {
  idle: '未开始',
  starting: '正在准备',
  waiting_scan: '等待扫码',
  cancelled: '已取消',
  connecting: '正在连接',
  verifying: '正在核验权限',
  permission_incomplete: '权限不全',
  awaiting_smoke: '权限齐全',
};

export function registrationText(state: string): string {
  if (state.startsWith('failed:')) return `失败（${state.slice('failed:'.length)}）`;
  return registrationTexts[state] ?? state;
}

// The status's permission list holds the missing scopes, and besides them
// the platform's remediation ("提示:…") and what is still to be seen
// ("smoke:…"); the panel shows each where it belongs.
export function permissionParts(list: string[]): { missing: string[]; hints: string[]; pending: string[] } {
  const missing: string[] = [];
  const hints: string[] = [];
  const pending: string[] = [];
  for (const item of list) {
    if (item.startsWith('提示:')) hints.push(item.slice('提示:'.length));
    else if (item.startsWith('smoke:')) pending.push(item.slice('smoke:'.length));
    else missing.push(item);
  }
  return { missing, hints, pending };
}

export function grantSummary(grant: GrantStatus | null): string {
  if (!grant || !grant.enabled) return '未启用：手机端只能配对，不能查看或处理案件。';
  return `已启用，至 ${grant.expiresAt ?? '—'}：案件 ${grant.selectedCaseCount} 个，工作区 ${grant.selectedWorkspaceCount} 个，技能 ${grant.allowedSkillCount} 个，付费额度 ${grant.paidLimit}。`;
}
