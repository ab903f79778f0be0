// 所内协同: the records the collaboration commands answer and how the page
// words them.
export interface FirmUser {
  login: string;
  display: string;
}
export interface FirmMember extends FirmUser {
  role: string;
}
export interface FirmProject {
  id: number;
  name: string;
  role: string;
  owner: FirmUser;
}
export interface FirmMessage {
  id: number;
  project: { id: number; name: string };
  sender: FirmUser | null;
  kind: 'user' | 'system';
  body: string;
  want: 'fyi' | 'look' | 'edit' | null;
  viaAgent: boolean;
  files: { path: string; version: number }[];
  read: boolean;
  createdAt: string;
}
export interface FirmPendingItem {
  id: string;
  sessionId: string | null;
  caseId: string;
  projectName: string;
  createdAt: string;
  expiresAt: string;
  kind: 'send' | 'push_revision';
  recipients: FirmUser[];
  want: string | null;
  body: string;
  attachments: { sourcePath: string; targetRel: string; size: number; sha256: string; copiedIn: boolean }[];
  revision?: { revisedPath: string; targetRel: string; note: string; warnings?: string[] };
}
export interface FirmConfirmResult {
  ok: boolean;
  summary: string;
  warnings: string[];
}

export function senderText(m: FirmMessage): string {
  if (!m.sender) return '系统消息';
  const who = m.sender.display || m.sender.login;
  return m.viaAgent ? `${who}（Agent 代发）` : who;
}

export function wantText(want: FirmMessage['want']): string {
  return want === 'fyi' ? '知悉' : want === 'look' ? '请看一下' : want === 'edit' ? '请帮改' : '';
}

export function roleText(role: string): string {
  return role === 'owner' ? '负责人' : '成员';
}

export function pendingTitle(item: FirmPendingItem): string {
  const names = item.recipients.map((r) => r.display || r.login).join('、');
  if (item.kind === 'push_revision') return `回传修订稿「${item.revision?.targetRel ?? ''}」${names ? `，通知 ${names}` : ''}`;
  return `给 ${names} 的留言${item.attachments.length ? `，附 ${item.attachments.length} 个文件` : ''}`;
}
