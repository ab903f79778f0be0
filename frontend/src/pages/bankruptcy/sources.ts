// 破产 → 数据来源: the shapes the source commands answer (joined Feishu
// Bases, their snapshots, the join preview) and the labels the pages show.

export type TableKind = 'projects' | 'tasks' | 'archives' | 'archiveRequests' | 'drafts' | 'dispatches';
export type ReadStatus = 'notRead' | 'ready' | 'empty' | 'forbidden' | 'failed';

export interface SourceRecord {
  tableKind: TableKind;
  tableId: string;
  recordId: string;
  url: string;
}

export interface Person {
  id: string | null;
  name: string;
}

export interface SourceStatus {
  kind: TableKind;
  tableName: string;
  status: ReadStatus;
  readAt: string | null;
  recordCount: number | null;
  missingFields: string[];
  message: string | null;
}

export interface SourceProject {
  id: string;
  name: string;
  projectType: string | null;
  phase: string | null;
  owners: Person[];
  keyDates: { label: string; value: string | null; rawValue: string | null }[];
  taskReadStatus: ReadStatus;
  readableTaskCount: number | null;
  completedTaskCount: number | null;
  nextNode: { name: string; date: string | null; taskId: string | null } | null;
  workingPaperAvailable: boolean;
  source: SourceRecord;
  warnings: string[];
}

export interface SourceTask {
  id: string;
  name: string;
  projectIds: string[];
  category: string | null;
  owners: Person[];
  sourceStatus: string | null;
  plannedCompletionDate: string | null;
  actualCompletionDate: string | null;
  attention: string[];
  source: SourceRecord;
  warnings: string[];
}

export interface SourceMaterial {
  id: string;
  name: string;
  kind: string;
  projectIds: string[];
  taskIds: string[];
  archiveStatus: string | null;
  source: SourceRecord;
}

export interface ManagementSnapshot {
  baseToken: string;
  accountFingerprint: string;
  refreshedAt: string;
  scopeLabel: string;
  sources: SourceStatus[];
  projects: SourceProject[];
  mirroredProjects?: SourceProject[];
  tasks: SourceTask[];
  materials: SourceMaterial[];
  archivePendingCount: number | null;
  warnings: string[];
}

export interface SourceSummary {
  baseToken: string;
  baseUrl: string;
  accountFingerprint: string;
  projectNames: string[];
  roles: string[];
  ownerName: string | null;
  readAt: string | null;
  paused: boolean;
  sourceTypes: string[];
  projectIds: string[];
  snapshot: ManagementSnapshot | null;
  error: string | null;
}

// Sent back unchanged to confirm the join; the program reads it again.
export interface JoinPreview {
  baseToken: string;
  accountFingerprint: string;
  connection: { baseUrl: string; tableNames: Record<string, string>; dueSoonDays?: number | null };
  projectNames: string[];
  roles: string[];
  ownerName: string | null;
  sources: SourceStatus[];
  fingerprint: string;
}

const SOURCE_TYPES: Record<string, string> = {
  joined: '已加入',
  project: '项目表',
  team: '团队',
  legacy: '旧连接',
  unknown: '状态未知',
};
export function sourceTypeLabel(type: string): string {
  return SOURCE_TYPES[type] ?? type;
}

const TABLE_KINDS: Record<string, string> = {
  projects: '项目表',
  tasks: '任务表',
  archives: '档案表',
  archiveRequests: '归档申请表',
  drafts: '文件起草表',
  dispatches: '发文记录表',
};
export function tableKindLabel(kind: string): string {
  return TABLE_KINDS[kind] ?? kind;
}

const READ_STATUSES: Record<string, string> = {
  notRead: '未读取',
  ready: '已读取',
  empty: '无记录',
  forbidden: '无权读取',
  failed: '读取失败',
};
export function readStatusLabel(status: string): string {
  return READ_STATUSES[status] ?? status;
}

const MATERIAL_KINDS: Record<string, string> = {
  taskOutput: '任务产出',
  taskReference: '任务参考',
  archive: '档案',
  archiveRequest: '归档申请',
  finalDraft: '定稿',
  sealedDraft: '盖章稿',
  dispatchProof: '发文凭证',
  workingPaper: '工作底稿',
};
export function materialKindLabel(kind: string): string {
  return MATERIAL_KINDS[kind] ?? kind;
}

// A joined Base can be viewed, refreshed, paused and left; a legacy
// connection can only be removed.
export function isJoined(s: SourceSummary): boolean {
  return s.sourceTypes.includes('joined');
}
export function isLegacy(s: SourceSummary): boolean {
  return s.sourceTypes.includes('legacy');
}

// One key per entry of the list: the Base and the account, the legacy
// connection (which has no token yet) by its kind.
export function summaryKey(s: SourceSummary): string {
  return s.baseToken === '' ? `legacy:${s.baseUrl}` : `${s.accountFingerprint}:${s.baseToken}`;
}

// The tasks of a project of the snapshot, in the snapshot's order.
export function projectTasks(snapshot: ManagementSnapshot, projectId: string): SourceTask[] {
  return snapshot.tasks.filter((t) => t.projectIds.includes(projectId));
}
// Tasks the projection could not place under a read project.
export function unplacedTasks(snapshot: ManagementSnapshot): SourceTask[] {
  const ids = new Set(allProjects(snapshot).map((p) => p.id));
  return snapshot.tasks.filter((t) => !t.projectIds.some((id) => ids.has(id)));
}
export function allProjects(snapshot: ManagementSnapshot): SourceProject[] {
  return [...snapshot.projects, ...(snapshot.mirroredProjects ?? [])];
}

export function namesText(people: Person[]): string {
  return people.map((p) => p.name).join('、');
}
