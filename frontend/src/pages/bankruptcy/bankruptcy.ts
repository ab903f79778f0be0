// 破产工作台: the shapes the local workbench answers and the labels the pages
// show its flags by.

export type TaskStatus = '未开始' | '办理中' | '已完成' | '挂起';
export const TASK_STATUSES: TaskStatus[] = ['未开始', '办理中', '已完成', '挂起'];

export interface LocalProject {
  id: string;
  revision: number;
  name: string;
  projectType: string | null;
  phase: string | null;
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
  sourceStatus: TaskStatus | null;
  plannedCompletionDate: string | null;
  requirements: string | null;
  attention: string[];
  latestProgressNote: string | null;
}

export interface LocalItem {
  id: string;
  projectId: string;
  title: string;
  itemType: string;
  status: string;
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
