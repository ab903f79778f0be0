// 我的电脑（设备同步）: the answers of the premium_device_sync commands in
// the shapes the program sends them, and the words the page shows for the
// program's failure codes ("device_sync:" and a category).

export interface DeviceSyncPeer {
  id: string;
  name: string;
  lastSyncedAt: string | null;
}

export interface DeviceSyncStatus {
  configured: boolean;
  group: { name: string } | null;
  localDevice: { id: string; name: string } | null;
  peers: DeviceSyncPeer[];
  sync: { completed: number; lastSyncedAt: string | null };
  runtimeIssue: { category: string; reason: string | null; occurredAt: string | null } | null;
}

// What a removal did with the new group key, by computer name.
export interface KeyChange {
  handedTo: string[];
  waiting: string[];
  needsPairing: string[];
}

export interface RemovalAnswer extends DeviceSyncStatus {
  keyChange: KeyChange;
}

export interface PairingWindow {
  oneTimeCode: string;
  expiresAt: string;
  manualJoinTicket: string | null;
}

export interface PairingCandidate {
  id: string;
  name: string;
}

export interface ReceivedItem {
  id: string;
  title: string;
  fromDevice: string;
  receivedAt: string;
}

export interface ReceivedContent {
  id: string;
  title: string;
  content: string;
}

const categoryWords: Record<string, string> = {
  removed: '本机已被设备组中的另一台电脑移除，不能再与它同步；如需继续同步，请退出设备组后重新配对',
  keyChanged: '设备组的同步密钥已更换，本机正在等待已更新的电脑转交新密钥（两台电脑都在线时，它下次同步即转交）',
  repairNeeded: '设备组的同步密钥已更换，但这台电脑是在旧版本中配对的，无法安全转交新密钥；请在它上面退出设备组后重新配对',
  busy: '设备同步正在本机另一个程序窗口中运行，请先关闭它',
  vault: '本机凭据库读写失败，请稍后重试',
  listen: '无法在局域网上开启同步服务（端口或 mDNS 广播不可用）',
  discovery: '局域网内没有找到已配对的电脑',
  payload: '同步内容无效或过大',
  notPaired: '尚未创建设备组，或还没有其他电脑加入',
  network: '连接对方电脑失败，请确认两台电脑在同一局域网',
  data: '本机数据库读写失败',
  ticketInvalid: '手动配对信息无效，请重新复制',
  pairingClosed: '对方电脑的配对已关闭或已过期，请在对方电脑重新开启配对',
  pairingUsed: '配对码已被使用，请在对方电脑重新开启配对',
  rateLimited: '请求过于频繁，请稍后再试',
  pairingAuth: '配对码不正确',
  targetMismatch: '对方电脑的身份与预期不符',
  alreadyConfigured: '本机已加入设备组',
  identityMismatch: '设备身份不一致',
  protocol: '对方电脑的版本不兼容',
  stopped: '设备同步正在停止，请稍后再试',
  unknown: '设备同步出现未知问题',
};

const reasonWords: Record<string, string> = {
  noPeerFound: '没有发现已配对的电脑',
  connectRefused: '对方拒绝连接',
  connectTimeout: '连接超时',
  connectFailed: '无法连接对方',
  portOpenFailed: '无法打开同步端口',
  mdnsFailed: 'mDNS 服务不可用',
};

// The words of a category code, with or without the "device_sync:" prefix.
export function deviceSyncWords(code: string): string {
  const category = code.startsWith('device_sync:') ? code.slice('device_sync:'.length) : code;
  return categoryWords[category] ?? code;
}

export function issueWords(issue: DeviceSyncStatus['runtimeIssue']): string {
  if (!issue) return '';
  const reason = issue.reason ? reasonWords[issue.reason] : undefined;
  return reason ? `${deviceSyncWords(issue.category)}（${reason}）` : deviceSyncWords(issue.category);
}

// Whole seconds left until `expiresAt`, never below 0.
export function secondsLeft(expiresAt: string, nowMs: number): number {
  const end = Date.parse(expiresAt);
  if (Number.isNaN(end)) return 0;
  return Math.max(0, Math.floor((end - nowMs) / 1000));
}

export function countdownText(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, '0')}`;
}

// What the confirmation of 移除设备 says before anything happens.
export function removalQuestion(name: string): string {
  return `移除“${name}”后，它不能再与本组的电脑同步，已收到的文稿留在各自电脑上。` +
    '本机会更换设备组的同步密钥，并把新密钥转交给其他已配对的电脑：在线的立即转交，离线的在下次与本机同步时取得；' +
    '在旧版本中配对的电脑无法安全取得新密钥，需要重新配对。确定移除吗？';
}

// The note after a removal: who has the new key, who gets it later, who
// must pair again.
export function removalNote(name: string, change: KeyChange): string {
  const parts = [`已移除“${name}”，同步密钥已更换`];
  if (change.handedTo.length) parts.push(`已转交给：${change.handedTo.join('、')}`);
  if (change.waiting.length) parts.push(`下次同步时转交给：${change.waiting.join('、')}`);
  if (change.needsPairing.length) parts.push(`需要重新配对：${change.needsPairing.join('、')}`);
  return parts.join('；');
}
