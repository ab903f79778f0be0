// 设置 → 飞书接入: what the status answer of the Feishu command-line tool
// means to the lawyer, and which progress events belong to the panel.

export type CliSource = 'configured' | 'managed' | 'path' | 'missing';

export interface CliStatus {
  source: CliSource;
  version?: string;
  appConfigured: boolean | null;
  loggedIn: boolean | null;
  accountName: string | null;
  tenantName: string | null;
  appName: string | null;
  permissions: { contact: boolean | null; base: boolean | null; drive: boolean | null };
}

export interface CliProgress {
  kind: string;
  requestId?: string;
  step: string;
  done: number;
  total: number;
  url?: string;
  userCode?: string;
}

export function sourceText(source: CliSource): string {
  switch (source) {
    case 'configured':
      return '设置中指定的程序';
    case 'managed':
      return '卷宗台安装的官方版本';
    case 'path':
      return '系统路径中的程序';
    default:
      return '尚未安装';
  }
}

// true / false / null as the lawyer reads them.
export function triText(value: boolean | null | undefined, yes: string, no: string): string {
  if (value === true) return yes;
  if (value === false) return no;
  return '暂不可判定';
}

export const permissionLabels: [keyof CliStatus['permissions'], string][] = [
  ['contact', '通讯录'],
  ['base', '多维表格'],
  ['drive', '云文档'],
];

// A request id of the wizard: letters, digits and "-" only.
export function newRequestId(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return 'setup-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The install's share done, in percent.
export function installPercent(event: CliProgress | null): number {
  if (!event || event.total <= 0) return 0;
  return Math.round((100 * event.done) / event.total);
}

// Only the panel's own events: the install's, and the running request's.
export function isOwnProgress(payload: unknown, requestId: string | null): payload is CliProgress {
  if (!payload || typeof payload !== 'object') return false;
  const p = payload as CliProgress;
  if (p.kind === 'cliInstall') return true;
  return p.kind === 'cliSetup' && requestId !== null && p.requestId === requestId;
}
