// 团队 (the LAN team channel): the answers of the team commands in the shapes
// the program sends them, and what the page makes of them — a member's
// presence, the ticket's countdown, the words after a removal, the hint for
// a channel problem, and the arguments of a join.
import { countdownText, secondsLeft } from '../settings/devices';

export interface TeamMemberEntry {
  memberId: string;
  displayName: string;
  color: string;
  role: string;
  lastSeenAt: string | null;
  isSelf: boolean;
}

export interface TeamRuntimeIssue {
  kind: string;
  message: string;
}

// What the user can do about a recorded channel problem, by the kind the
// program filed it under; a kind this page does not know reads as unknown.
const RUNTIME_ISSUE_HINTS: Record<string, string> = {
  firewall: '对方拒绝了连接，或连接被防火墙拦下：请在双方电脑的防火墙（如 ufw、firewalld）里放行卷宗台的团队通道。',
  permission: '本机没有可用的局域网地址，或系统拒绝了卷宗台的网络操作：请先连上办公室的局域网（有线或 Wi-Fi），确认 avahi-daemon 服务正在运行、防火墙放行了局域网连接，再打开本页重试。',
  apIsolation: '对方在局域网里却连不上：无线路由器可能开启了 AP 隔离（客户端隔离），请在路由器里关闭它，或改用有线连接。',
  listen: '本机的团队通道没能开始监听或在局域网登记：请确认 avahi-daemon 服务正在运行、防火墙没有拦截本机端口，再打开本页重试。',
  network: '连接团队成员时失败或超时：请确认双方电脑都已开机、连在同一个局域网里。',
  unknown: '团队通道遇到了未归类的问题：详细原因见诊断日志中以「[team]」开头的记录。',
};

export function runtimeIssueHint(kind: string): string {
  return RUNTIME_ISSUE_HINTS[kind] ?? RUNTIME_ISSUE_HINTS.unknown;
}

export interface TeamChannelStatus {
  configured: boolean;
  teamId: string | null;
  teamName: string | null;
  role: string | null;
  localMemberId: string | null;
  localDisplayName: string | null;
  localColor: string | null;
  members: TeamMemberEntry[];
  leavePending: boolean;
  runtimeIssue: TeamRuntimeIssue | null;
  windowsNetworkHint: string | null;
  rotationDelivered: number;
  rotationPending: number;
}

// What "sync now" reached, beside the status it answers with.
export interface TeamSyncResult {
  reached: number;
  unreached: number;
  removed: boolean;
  message: string;
}

export interface TeamSyncNowAnswer extends TeamChannelStatus {
  syncResult: TeamSyncResult;
}

// A round that reached nobody it tried, or whose teammates no longer count
// this device, is shown as a failure.
export function syncFailed(result: TeamSyncResult): boolean {
  return result.removed || (result.reached === 0 && result.unreached > 0);
}

export interface IssuedJoinTicket {
  ticket: string;
  secret: string;
  expiresAt: string;
}

export interface DiscoveredTeam {
  teamIdHash: string;
  endpoint: string;
  protocolVersion: number;
}

// A teammate heard from this recently counts as online; presence comes with
// every round either side runs.
export const ONLINE_WITHIN_MS = 5 * 60 * 1000;

export function roleLabel(role: string | null): string {
  if (role === 'leader') return '团队长';
  if (role === 'member') return '成员';
  return role ?? '';
}

function clock(d: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export type Presence = { state: 'self' | 'online' | 'away' | 'never'; text: string };

// What the members list says of a member's presence at `nowMs`.
export function presenceOf(member: TeamMemberEntry, nowMs: number): Presence {
  if (member.isSelf) return { state: 'self', text: '本机' };
  const seen = member.lastSeenAt ? Date.parse(member.lastSeenAt) : NaN;
  if (Number.isNaN(seen)) return { state: 'never', text: '尚未联系上' };
  if (nowMs - seen <= ONLINE_WITHIN_MS) return { state: 'online', text: '在线' };
  return { state: 'away', text: `最后在线 ${clock(new Date(seen))}` };
}

// The ticket's countdown, "已过期" once it has run out.
export function ticketCountdown(expiresAt: string, nowMs: number): string {
  const left = secondsLeft(expiresAt, nowMs);
  return left > 0 ? countdownText(left) : '已过期';
}

// What the page says once a member is removed: the new team key reached
// `rotationDelivered` devices and is still owed to `rotationPending`.
export function removalNote(name: string, status: Pick<TeamChannelStatus, 'rotationDelivered' | 'rotationPending'>): string {
  const head = `已移出${name}`;
  if (status.rotationDelivered === 0 && status.rotationPending === 0) return `${head}，团队里已没有其他设备需要新密钥`;
  const owed = status.rotationPending > 0 ? `，${status.rotationPending} 台待送达（对方上线后同步时补发）` : '';
  return `${head}：新的团队密钥已送达 ${status.rotationDelivered} 台设备${owed}`;
}

// The standing line about rotations still owed, or '' when none are.
export function pendingRotationText(pending: number): string {
  return pending > 0 ? `还有 ${pending} 台设备未收到新的团队密钥，下次同步时重试` : '';
}

export function isFullTicket(text: string): boolean {
  return text.trim().startsWith('QMT0.');
}

export interface JoinForm {
  ticketOrSecret: string;
  displayName: string;
  color: string;
}

// The arguments of team_join_v5: a full ticket names its own leader; a
// bare secret goes with the nearby team picked for it.
export function joinArgs(form: JoinForm, picked: DiscoveredTeam | null): Record<string, unknown> {
  const args: Record<string, unknown> = {
    ticketOrSecret: form.ticketOrSecret,
    displayName: form.displayName,
    color: form.color,
  };
  if (picked && !isFullTicket(form.ticketOrSecret)) args.discoveredTeam = picked;
  return args;
}

// The colours offered beside the colour field.
export const TEAM_COLORS = ['#2563EB', '#16A34A', '#DC2626', '#D97706', '#7C3AED', '#0891B2'];
