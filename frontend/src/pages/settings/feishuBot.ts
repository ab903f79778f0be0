// What the Feishu bot's settings panel shows: the bot's status as the
// program answers it, the write grant's setup and state, and their texts.
import { formatDateTime } from '../../lib/format';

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

// Why a registration (or the saving of an application's id and secret)
// failed, by the code the bot records after "failed:".
const registrationFailures: Record<string, string> = {
  register_app_unavailable: '当前版本不能扫码创建飞书应用，请填写已有应用的 App ID 和 App Secret',
  invalid_secret: 'App Secret 为空或无效',
  vault_unavailable: '本机凭据库不可用',
  vault_write_failed: 'App Secret 未能存入本机凭据库',
  metadata_write_failed: '飞书应用信息未能写入设置',
  remote_state_purge_failed: '未能清除旧应用的手机联动数据',
  sidecar_unavailable: '飞书连接进程已退出',
};

export function registrationFailure(state: string): string | null {
  if (!state.startsWith('failed:')) return null;
  const code = state.slice('failed:'.length);
  return registrationFailures[code] ?? `注册失败（${code}）`;
}

export function registrationText(state: string): string {
  const failure = registrationFailure(state);
  if (failure) return `失败：${failure}`;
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
  return `已启用，至 ${formatDateTime(grant.expiresAt)}：案件 ${grant.selectedCaseCount} 个，工作区 ${grant.selectedWorkspaceCount} 个，技能 ${grant.allowedSkillCount} 个，付费额度 ${grant.paidLimit}。`;
}
