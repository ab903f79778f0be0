// The tasks of a team project as 团队任务 shows them: the board's columns by
// state, what a member may do with a task, and the arguments of the task
// commands. Who may do what, the due-date rule and "overdue" (the day at
// UTC+8) are the back end's: the page shows its answer and its refusals.
import type { BoardProject, TeamMember } from './teamProjects';

export interface TeamTaskView {
  taskId: string;
  teamProjectId: string;
  projectDisplayName: string;
  title: string;
  assigneeMemberId: string | null;
  assigneeDisplayName: string | null;
  assigneeColor: string | null;
  dueOn: string | null;
  overdue: boolean;
  state: string;
  outputKind: string | null;
  nodeKey: string | null;
  createdByMemberId: string;
  createdAt: string;
  updatedAt: string;
  canAssign: boolean;
  canClaim: boolean;
  canEdit: boolean;
}

export const TASK_STATES = [
  { value: 'todo', label: '待办' },
  { value: 'doing', label: '进行中' },
  { value: 'submitted', label: '已提交' },
  { value: 'done', label: '已完成' },
] as const;

export function stateLabel(state: string): string {
  return TASK_STATES.find((s) => s.value === state)?.label ?? state;
}

// The diligence plan's nodes a task may belong to, in plan order.
export const PLAN_NODES = [
  { key: 'open', title: '开案' },
  { key: 'send_checklist', title: '发首轮清单' },
  { key: 'collect_review', title: '收料与核对' },
  { key: 'interview', title: '访谈' },
  { key: 'facts_draft', title: '事实稿' },
  { key: 'deliver', title: '交稿' },
] as const;

export function nodeTitle(key: string | null): string | null {
  if (!key) return null;
  return PLAN_NODES.find((n) => n.key === key)?.title ?? key;
}

export interface TaskColumn {
  state: string;
  label: string;
  tasks: TeamTaskView[];
}

// One column per state, in the order of work; the list's own order (due
// dates first) holds inside a column. A state this page does not know yet
// gets a column of its own after the four, so no task goes missing.
export function taskColumns(tasks: TeamTaskView[]): TaskColumn[] {
  const columns: TaskColumn[] = TASK_STATES.map((s) => ({ state: s.value, label: s.label, tasks: [] }));
  for (const task of tasks) {
    let column = columns.find((c) => c.state === task.state);
    if (!column) {
      column = { state: task.state, label: task.state, tasks: [] };
      columns.push(column);
    }
    column.tasks.push(task);
  }
  return columns;
}

// The state buttons of a task its owner or assignee sees: every other
// state, named for what the press does.
const MOVE_LABELS: Record<string, string> = { doing: '开始处理', submitted: '提交', done: '完成', todo: '重新打开' };

export function stateMoves(task: TeamTaskView): { state: string; label: string }[] {
  if (!task.canEdit) return [];
  return ['doing', 'submitted', 'done', 'todo']
    .filter((s) => s !== task.state)
    .map((state) => ({ state, label: MOVE_LABELS[state] }));
}

// Whom the owner may give a task to: the project's members.
export function assigneeChoices(project: BoardProject | null): TeamMember[] {
  return project?.members ?? [];
}

export interface NewTaskForm {
  title: string;
  assigneeMemberId: string;
  dueOn: string;
  outputKind: string;
  nodeKey: string;
}

export function emptyTaskForm(): NewTaskForm {
  return { title: '', assigneeMemberId: '', dueOn: '', outputKind: '', nodeKey: '' };
}

// The create command's arguments; a field left empty is not sent. The text
// goes as typed: the back end trims it and refuses what it cannot take.
export function createTaskArgs(projectId: string, form: NewTaskForm): Record<string, string> {
  const args: Record<string, string> = { projectId, title: form.title };
  for (const key of ['assigneeMemberId', 'dueOn', 'outputKind', 'nodeKey'] as const) {
    if (form[key].trim() !== '') args[key] = form[key];
  }
  return args;
}

// "期限 2026-05-01", or nothing for a task without one.
export function dueText(task: TeamTaskView): string {
  return task.dueOn ? `期限 ${task.dueOn}` : '';
}

// The project the page opens on: the one named in the address when this
// member sees it, else the first of the board.
export function chosenProject(projects: BoardProject[], wanted: string | null | undefined): BoardProject | null {
  return projects.find((p) => p.teamProjectId === wanted) ?? projects[0] ?? null;
}
