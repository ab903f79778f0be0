// A local project's team Base as its pages show it: the collaboration
// switches, the contact directory and invitations, publishing and the
// material inbox.

export interface CollaborationSettings {
  projectLibrariesEnabled: boolean;
  teamMembersEnabled: boolean;
  teamTransferEnabled: boolean;
  materialInboxEnabled: boolean;
}

export const SETTING_SWITCHES: { key: keyof CollaborationSettings; label: string; hint: string }[] = [
  { key: 'projectLibrariesEnabled', label: '项目飞书库', hint: '连接或生成本机项目自己的飞书多维表格。' },
  { key: 'teamMembersEnabled', label: '项目成员', hint: '在飞书通讯录中核对联系人，绑定经办人，邀请同事访问项目库。' },
  { key: 'teamTransferEnabled', label: '项目发布与材料上传', hint: '把本机项目、任务和成果文件发布到项目库，并采用团队在飞书里的修改。' },
  { key: 'materialInboxEnabled', label: '材料接收', hint: '把项目库里的附件接收到关联案件的「飞书收件」文件夹。' },
];

// ---- people ----

export interface Contact {
  openId: string;
  name: string;
  email: string | null;
  department: string | null;
  isCrossTenant: boolean;
  isSelf: boolean;
}

export interface PersonRef {
  openId: string;
  name: string;
}

export interface InviteRecipient {
  openId: string | null;
  email: string | null;
  confirmedName: string;
}

export interface InvitePreview {
  confirmationId: string;
  projectId: string;
  baseUrl: string;
  recipients: InviteRecipient[];
  permission: 'view' | 'edit';
}

export interface InviteResult {
  recipient: InviteRecipient;
  status: string;
  message: string;
}

export interface InviteOperation {
  operationId: string;
  recipient: InviteRecipient;
  permission: 'view' | 'edit';
  status: string;
}

// Lines of "邮箱 姓名" typed by the lawyer: each a colleague outside the
// directory, the name as the lawyer checked it. Blank lines are skipped;
// a line without a name keeps an empty one for the program to refuse.
export function emailRecipients(text: string): InviteRecipient[] {
  const out: InviteRecipient[] = [];
  for (const line of text.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (!trimmed) continue;
    const [email, ...rest] = trimmed.split(/[\s,，]+/);
    out.push({ openId: null, email, confirmedName: rest.join(' ') });
  }
  return out;
}

export function recipientLabel(r: InviteRecipient): string {
  return r.email ? `${r.confirmedName}（${r.email}）` : r.confirmedName;
}

const INVITE_STATUS: Record<string, string> = {
  pending: '发送中',
  unknown: '结果待核对',
  success: '已授权',
  verified: '已核对授权',
  failed: '未成功',
  not_sent: '未发送',
};

export function inviteStatusLabel(status: string): string {
  return INVITE_STATUS[status] ?? status;
}

// ---- publishing ----

export interface TransferProgressFiles {
  progressId: string;
  taskName: string;
  note: string;
  files: string[];
}

export interface TransferChange {
  field: string;
  before: unknown;
  after: unknown;
}

export interface TransferRecord {
  key: string;
  name: string;
  action: string;
  changes: TransferChange[];
  issue: string | null;
  issueKind: string | null;
  warning: string | null;
}

export interface TransferFile {
  relativePath: string;
  name: string;
  size: number;
  sha256: string;
  destination: string;
  fieldCreation: boolean;
}

export interface TransferPreview {
  confirmationId: string;
  baseUrl: string;
  projectName: string;
  records: TransferRecord[];
  files: TransferFile[];
  canConfirm: boolean;
  expiresInSeconds: number;
}

export interface TransferItem {
  key: string;
  status: string;
  message: string;
}

const ENTITIES: Record<string, string> = {
  project: '项目记录',
  task: '任务记录',
  item: '事项记录',
  progress: '办理记录',
};

// The names a preview showed, by item key: its rows, and its files as
// "file:<relative path>".
export function itemNames(preview: TransferPreview): Record<string, string> {
  const names: Record<string, string> = {};
  for (const r of preview.records) names[r.key] = r.name;
  for (const f of preview.files) names[`file:${f.relativePath}`] = f.name;
  return names;
}

// A result's item as the lawyer knows it: the name a preview showed, else the
// file or the kind of record (a settled send may come without a preview on
// this page).
export function itemName(key: string, names: Record<string, string>): string {
  const known = names[key];
  if (known) return known;
  // A settled upload names its record, column and file; a settled column
  // its record and column.
  const upload = /^file:(?:project|progress):[^:]*:[^:]*:(.+)$/.exec(key);
  if (upload) return upload[1];
  const column = /^schema:(?:project|progress):[^:]*:(.+)$/.exec(key);
  if (column) return `附件列 ${column[1]}`;
  const at = key.indexOf(':');
  const kind = at < 0 ? '' : key.slice(0, at);
  if (kind === 'file') return key.slice(at + 1);
  return ENTITIES[kind] ?? key;
}

const ACTIONS: Record<string, string> = {
  create: '新建',
  update: '更新',
  unchanged: '无变化',
};

export function actionLabel(action: string): string {
  return ACTIONS[action] ?? action;
}

// A cell change as one line: the column, what Feishu holds and what goes there.
export function changeText(change: TransferChange): string {
  const show = (v: unknown) =>
    v === null || v === undefined || v === '' ? '（空）' : typeof v === 'string' ? v : JSON.stringify(v);
  return `${change.field}：${show(change.before)} → ${show(change.after)}`;
}

// The files chosen for one publish, each once: a progress record's output
// file carries that record's id.
export function chosenFiles(picked: Record<string, boolean>): { path: string; progressId: string | null }[] {
  const out: { path: string; progressId: string | null }[] = [];
  for (const [key, on] of Object.entries(picked)) {
    if (!on) continue;
    const at = key.indexOf('\n');
    out.push(at < 0 ? { path: key, progressId: null } : { progressId: key.slice(0, at) || null, path: key.slice(at + 1) });
  }
  return out;
}

export function fileKey(progressId: string | null, path: string): string {
  return `${progressId ?? ''}\n${path}`;
}
