// The phone's work as the desk shows it: the "远程对话" of a workspace as
// `list_remote_conversations_v5` answers them, each run with the phone task
// it came from, the questions still waiting in them, and the withdrawal of a
// question through `workbench_cancel_user_input_v5`; one conversation's
// messages as `read_remote_conversation_v5` answers them (to read: the desk
// writes nothing into a conversation of the phone but the answer to the
// question its run asked, through `workbench_answer_user_input_v5`).
import { DEFAULT_REASON, questionsOf, type MessageOutcome, type PendingUserInput, type QuestionCard } from './composer';

export interface RemoteTask {
  taskId: string;
  kind: string;
  state: string;
  errorCode: string | null;
  resultKind: string | null;
  resultCode: string | null;
  text: string | null;
  createdAt: string;
  runId: string | null;
  runEpoch: number | null;
}

export interface RemoteRun {
  runId: string;
  runEpoch: number;
  state: string;
  createdAt: string;
}

export interface RemoteConversation {
  conversationId: string;
  sessionId: string | null;
  title: string;
  createdAt: string;
  tasks: RemoteTask[];
  runs: RemoteRun[];
}

export interface RemoteConversationsView {
  workspaceId: string;
  title: string;
  conversations: RemoteConversation[];
}

const TASK_KIND_TEXT: Record<string, string> = {
  send_message: '提问',
  continue_conversation: '继续对话',
  create_conversation: '新建对话',
  run_governed_skill: '运行技能',
  create_document: '新建文稿',
  save_document_version: '保存新版本',
  view_document_version: '查看文稿版本',
  view_final_result: '查看最终结果',
  query_run_progress: '查询进度',
  answer_ask_user: '回答提问',
  approve_restricted_action: '批准操作',
  pause_run: '暂停运行',
  resume_run: '恢复运行',
  steer_run: '补充指令',
  cancel_run: '取消运行',
};

export function taskKindText(kind: string): string {
  return TASK_KIND_TEXT[kind] ?? kind;
}

const TASK_STATE_TEXT: Record<string, string> = {
  queued: '排队中',
  running: '执行中',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
  uncertain: '状态待确认',
};

// What became of a question the task's run asked, when it asked one.
const RESULT_TEXT: Record<string, string> = {
  waiting_user_input: '等待回答',
  desktop_action_required: '需在桌面回答',
  answer_accepted: '已接收回答',
  answer_failed: '回答未被接收',
  timed_out: '等待已超时',
};

// "已完成 · 等待已超时", "失败（remote_run_failed）", …
export function taskStateText(task: RemoteTask): string {
  const state = TASK_STATE_TEXT[task.state] ?? task.state;
  const result = task.resultKind ? RESULT_TEXT[task.resultKind] ?? task.resultKind : null;
  const withResult = result ? `${state} · ${result}` : state;
  return task.errorCode ? `${withResult}（${task.errorCode}）` : withResult;
}

const RUN_STATE_TEXT: Record<string, string> = {
  accepted: '已受理',
  running: '运行中',
  completed: '已完成',
  failed: '失败',
  cancelled: '已停止',
};

export function runStateText(state: string): string {
  return RUN_STATE_TEXT[state] ?? state;
}

// The line naming a task: its kind and, when typed on the phone, its words
// (long ones cut at 40 characters).
export function taskLabel(task: RemoteTask): string {
  const kind = taskKindText(task.kind);
  if (!task.text) return kind;
  const chars = [...task.text];
  const text = chars.length > 40 ? `${chars.slice(0, 40).join('')}…` : task.text;
  return `${kind}：${text}`;
}

export interface RunWithTask {
  run: RemoteRun;
  // The task that started or continued this epoch of the run; null when
  // none of the listed tasks names it.
  task: RemoteTask | null;
}

// Each run epoch with the task bound to exactly that run and epoch.
export function runsWithTasks(c: RemoteConversation): RunWithTask[] {
  return c.runs.map((run) => ({
    run,
    task: c.tasks.find((t) => t.runId === run.runId && t.runEpoch === run.runEpoch) ?? null,
  }));
}

// The tasks no run is listed for (queued, refused before a run, or a
// control of a run).
export function tasksWithoutRun(c: RemoteConversation): RemoteTask[] {
  return c.tasks.filter((t) => !c.runs.some((r) => r.runId === t.runId && r.runEpoch === t.runEpoch));
}

// ------------------------------------------------ withdrawing a question

export interface CancelInput {
  workspaceId: string;
  sessionId: string;
  pendingRequestId: string;
  expectedPendingRevision: number;
}

export function cancelInput(workspaceId: string, sessionId: string, requestId: string, revision: number): CancelInput {
  return { workspaceId, sessionId, pendingRequestId: requestId, expectedPendingRevision: revision };
}

// What the lawyer is told after a withdrawal: nothing when it went through
// (the question shows as withdrawn); otherwise the command's own reason,
// which it gives for every code it refuses with.
export function cancelNote(o: MessageOutcome): string | null {
  switch (o.status) {
    case 'accepted':
      return null;
    case 'rejected':
      return `未能取消：${o.reason || DEFAULT_REASON}`;
    case 'unavailable':
      return `未能取消：${o.reason || DEFAULT_REASON}`;
    case 'uncertain':
      return '未能确认是否已取消，请刷新后查看。';
  }
}

// The questions of one session still waiting, as
// `workbench_list_pending_user_inputs_v5` lists them (of every workspace).
export type PendingQuestion = PendingUserInput;

export function pendingOfSession<T extends PendingQuestion>(list: T[], workspaceId: string, sessionId: string | null): T[] {
  if (!sessionId) return [];
  return list.filter((p) => p.workspaceId === workspaceId && p.sessionId === sessionId && (p.state === 'pending' || p.state === 'claimed'));
}

export function questionStateText(p: PendingQuestion): string {
  return p.state === 'claimed' ? '回答正在提交' : '等待回答（可在这里或手机卡片上回答）';
}

// The question texts of a request, one per question.
export function questionTexts(questions: unknown): string[] {
  if (!Array.isArray(questions)) return [];
  return questions.map((q) => (q && typeof q === 'object' && typeof (q as { question?: unknown }).question === 'string'
    ? (q as { question: string }).question : '')).filter((x) => x !== '');
}

// ------------------------------------------------ reading a conversation

export interface RemoteMessage {
  id: string;
  role: string;
  text: string;
}

export interface RemoteTranscript {
  workspaceId: string;
  conversationId: string;
  sessionId: string | null;
  title: string;
  messages: RemoteMessage[];
}

// Who said it: the lawyer's words came from the phone.
export function speakerText(role: string): string {
  return role === 'user' ? '手机' : role === 'assistant' ? '助手' : role;
}

// ------------------------------------------------ answering at the desk

// The question as the chat's question card holds it, so that the desk
// answers it the way the chat does (`answerText`, `answerInput`).
export function questionCardOf(p: PendingQuestion): QuestionCard {
  return { userInputRequestId: p.id, revision: p.revision, runId: p.runId, questions: questionsOf(p.questions), answered: false };
}

// What the lawyer is told after a desk answer: nothing when it was taken
// without a notice; otherwise the command's own reason.
export function deskAnswerNote(o: MessageOutcome): string | null {
  switch (o.status) {
    case 'accepted':
      return o.notice ? `已回答。${o.notice}` : null;
    case 'rejected':
    case 'unavailable':
      return `未能回答：${o.reason || DEFAULT_REASON}`;
    case 'uncertain':
      return '未能确认回答是否已交给助手，请稍后刷新查看。';
  }
}
