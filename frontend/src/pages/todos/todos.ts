// The lawyer's to-dos and work log of a case, as the back end answers them,
// and the little the pages decide themselves: status labels, the request id
// a form keeps while its content is unchanged (so a retry after a lost
// answer replays instead of writing twice), and the local minute a new work
// log entry defaults to.

export type TodoStatus = 'open' | 'in_progress' | 'completed' | 'cancelled';

export interface CaseTodo {
  id: string;
  caseFileId: string;
  title: string;
  status: TodoStatus;
  dueDate: string | null;
  note: string | null;
  completedAt: string | null;
  sourceRevision: number;
  createdAt: string;
  updatedAt: string;
}

export interface CaseTodoList {
  caseFileId: string;
  domainRevision: number;
  todos: CaseTodo[];
}

export interface OpenCaseTodoGroup {
  caseFileId: string;
  caseTitle: string;
  domainRevision: number;
  todos: CaseTodo[];
}

export interface CaseTodoReceipt {
  requestId: string;
  caseFileId: string;
  todo: CaseTodo;
  baseRevision: number;
  resultRevision: number;
  committedAt: string;
}

export interface CaseWorkLog {
  id: string;
  caseFileId: string;
  occurredAt: string;
  content: string;
  source: 'manual' | 'ai';
  sourceDocumentId: string | null;
  sourceRevision: number;
  createdAt: string;
}

export const statusLabels: Record<TodoStatus, string> = {
  open: '待办',
  in_progress: '进行中',
  completed: '已完成',
  cancelled: '已取消',
};

// The statuses an update may ask for; cancelling has its own button.
export const settableStatuses: TodoStatus[] = ['open', 'in_progress', 'completed'];

export function sourceLabel(source: string): string {
  return source === 'ai' ? 'AI 整理' : '手动记录';
}

// "2026-03-02T09:30" as "2026-03-02 09:30".
export function occurredText(occurredAt: string): string {
  return occurredAt.replace('T', ' ');
}

// The current local minute in the form the work log stores.
export function localMinute(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}T${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

// One request id per content: the same content sent again (after a refusal
// of the transport, say) carries the same id, other content a new one.
export class RequestIds {
  private key = '';
  private id = '';
  constructor(private readonly fresh: () => string = () => crypto.randomUUID()) {}
  for(content: unknown): string {
    const key = JSON.stringify(content);
    if (key !== this.key || !this.id) {
      this.key = key;
      this.id = this.fresh();
    }
    return this.id;
  }
  // After a success: the next submission is a new request.
  done(): void {
    this.key = '';
    this.id = '';
  }
}
