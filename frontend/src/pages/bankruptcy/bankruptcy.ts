// 破产工作台: the shapes the local workbench answers and the labels the pages
// show its flags by.

export type TaskStatus = '未开始' | '办理中' | '已完成' | '挂起';
export const TASK_STATUSES: TaskStatus[] = ['未开始', '办理中', '已完成', '挂起'];

export interface Person {
  id: string | null;
  name: string;
}

export interface LocalProject {
  id: string;
  revision: number;
  name: string;
  projectType: string | null;
  phase: string | null;
  owners: Person[];
  keyDates: { label: string; value: string | null }[];
  note: string | null;
  caseId: string | null;
  caseTitle: string | null;
  caseAvailable: boolean;
  readableTaskCount: number;
  completedTaskCount: number;
  nextNode: { name: string; date: string | null; taskId: string | null } | null;
}

export interface LocalTask {
  id: string;
  revision: number;
  name: string;
  projectIds: string[];
  category: string | null;
  owners: Person[];
  sourceStatus: TaskStatus | null;
  requirements: string | null;
  deadlineNotes: string | null;
  startDate: string | null;
  plannedCompletionDate: string | null;
  actualCompletionDate: string | null;
  progressNotes: string | null;
  reportedAt: string | null;
  attention: string[];
  latestProgressNote: string | null;
  warnings: string[];
}

export type ItemType = '重大疑难' | '协调' | '个别提醒';
export const ITEM_TYPES: ItemType[] = ['重大疑难', '协调', '个别提醒'];
export type ItemStatus = '待处理' | '跟进中' | '已解决';
export const ITEM_STATUSES: ItemStatus[] = ['待处理', '跟进中', '已解决'];

export interface LocalItem {
  id: string;
  revision: number;
  projectIds: string[];
  taskIds: string[];
  title: string;
  itemType: ItemType;
  status: ItemStatus;
  owners: Person[];
  note: string | null;
  nextStep: string | null;
  followupAt: string | null;
  blocked: boolean;
  blockedReason: string | null;
  followUpDue: boolean;
}

export interface LocalSnapshot {
  projects: LocalProject[];
  tasks: LocalTask[];
  managementItems: LocalItem[];
  dueSoonDays: number | null;
}

export interface TrashEntry {
  kind: 'project' | 'task' | 'item';
  id: string;
  name: string;
  projectName?: string | null;
  deletedAt: string;
}

export interface ProgressRecord {
  id: string;
  sessionId: string | null;
  caseId: string;
  note: string;
  files: string[];
  markedCompleted: boolean;
  actualCompletionDate: string | null;
  reportedAt: string | null;
  createdAt: string;
}

export interface OutputFile {
  relativePath: string;
  name: string;
  size: number;
  modifiedAt: string | null;
}

const FLAG_LABELS: Record<string, string> = {
  overdue: '已逾期',
  dueSoon: '临期',
  suspended: '挂起',
  missingOwner: '未定经办人',
  arrangementUnverified: '安排未核实',
  missingReportTime: '缺汇报时间',
};

export function flagLabel(flag: string): string {
  return FLAG_LABELS[flag] ?? flag;
}

export function tasksOf(snapshot: LocalSnapshot, projectId: string): LocalTask[] {
  return snapshot.tasks.filter((t) => t.projectIds.includes(projectId));
}

export function trashKindLabel(kind: TrashEntry['kind']): string {
  return kind === 'project' ? '项目' : kind === 'task' ? '任务' : '事项';
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function itemsOf(snapshot: LocalSnapshot, projectId: string): LocalItem[] {
  return snapshot.managementItems.filter((i) => i.projectIds.includes(projectId));
}

// The forms hold plain texts; owners are typed as one line of names.
export function ownersText(owners: Person[]): string {
  return owners.map((o) => o.name).join('、');
}
export function ownerNames(text: string): string[] {
  return text
    .split(/[、,，;；\s]+/)
    .map((n) => n.trim())
    .filter((n) => n !== '');
}
// A blank optional field is sent as null; what the user typed goes as typed,
// the commands trim and check it.
function optional(text: string): string | null {
  return text.trim() === '' ? null : text;
}

export interface ProjectForm {
  name: string;
  projectType: string;
  phase: string;
  owners: string;
  keyDates: { label: string; value: string }[];
  note: string;
}
export function projectForm(p?: LocalProject): ProjectForm {
  return {
    name: p?.name ?? '',
    projectType: p?.projectType ?? '',
    phase: p?.phase ?? '',
    owners: ownersText(p?.owners ?? []),
    keyDates: (p?.keyDates ?? []).map((k) => ({ label: k.label, value: k.value ?? '' })),
    note: p?.note ?? '',
  };
}
export function projectFields(f: ProjectForm) {
  return {
    name: f.name,
    projectType: optional(f.projectType),
    phase: optional(f.phase),
    owners: ownerNames(f.owners),
    // A row left wholly blank is no key date; a half-filled one goes to the check.
    keyDates: f.keyDates
      .filter((k) => k.label.trim() !== '' || k.value.trim() !== '')
      .map((k) => ({ label: k.label, value: optional(k.value) })),
    note: optional(f.note),
  };
}

export interface TaskForm {
  name: string;
  category: string;
  owners: string;
  status: TaskStatus;
  requirements: string;
  deadlineNotes: string;
  startDate: string;
  plannedCompletionDate: string;
  actualCompletionDate: string;
  progressNotes: string;
  reportedAt: string;
}
export function taskForm(t?: LocalTask): TaskForm {
  return {
    name: t?.name ?? '',
    category: t?.category ?? '',
    owners: ownersText(t?.owners ?? []),
    status: t?.sourceStatus ?? '未开始',
    requirements: t?.requirements ?? '',
    deadlineNotes: t?.deadlineNotes ?? '',
    startDate: t?.startDate ?? '',
    plannedCompletionDate: t?.plannedCompletionDate ?? '',
    actualCompletionDate: t?.actualCompletionDate ?? '',
    progressNotes: t?.progressNotes ?? '',
    reportedAt: t?.reportedAt ?? '',
  };
}
export function taskFields(f: TaskForm) {
  return {
    name: f.name,
    category: optional(f.category),
    owners: ownerNames(f.owners),
    status: f.status,
    requirements: optional(f.requirements),
    deadlineNotes: optional(f.deadlineNotes),
    startDate: optional(f.startDate),
    plannedCompletionDate: optional(f.plannedCompletionDate),
    actualCompletionDate: optional(f.actualCompletionDate),
    progressNotes: optional(f.progressNotes),
    reportedAt: optional(f.reportedAt),
  };
}

export interface ItemForm {
  title: string;
  itemType: ItemType;
  status: ItemStatus;
  taskId: string;
  owners: string;
  note: string;
  nextStep: string;
  followupAt: string;
  blocked: boolean;
  blockedReason: string;
}
export function itemForm(i?: LocalItem): ItemForm {
  return {
    title: i?.title ?? '',
    itemType: i?.itemType ?? '重大疑难',
    status: i?.status ?? '待处理',
    taskId: i?.taskIds[0] ?? '',
    owners: ownersText(i?.owners ?? []),
    note: i?.note ?? '',
    nextStep: i?.nextStep ?? '',
    followupAt: i?.followupAt ?? '',
    blocked: i?.blocked ?? false,
    blockedReason: i?.blockedReason ?? '',
  };
}
export function itemFields(f: ItemForm) {
  return {
    title: f.title,
    itemType: f.itemType,
    status: f.status,
    taskId: optional(f.taskId),
    owners: ownerNames(f.owners),
    note: optional(f.note),
    nextStep: optional(f.nextStep),
    followupAt: optional(f.followupAt),
    blocked: f.blocked,
    blockedReason: f.blocked ? optional(f.blockedReason) : null,
  };
}
