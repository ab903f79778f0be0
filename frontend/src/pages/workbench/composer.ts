// The chat column's own logic: the `input` of `workbench_send_message_v5`
// (typed, or one quick action) and `workbench_answer_user_input_v5`, what
// each outcome of a turn says to the lawyer, and the "workbench-event" items
// folded into the transcript of the current session.

import type { RunControlAction, RunControlTarget } from '../../lib/run-control';
import type { WorkbenchSession } from './workbench';

// ------------------------------------------------ the message sent

export interface InlineQuote {
  documentId: string;
  documentTitle: string;
  text: string;
}

export interface Draft {
  content: string;
  referencedItemIds: string[];
  quote: InlineQuote | null;
}

export interface TurnTarget {
  workspaceId: string;
  workspaceRevision: number;
  sessionId: string;
  sessionRevision: number;
}

export interface MessageInput {
  workspaceId: string;
  expectedWorkspaceRevision: number;
  sessionId: string;
  expectedSessionRevision: number;
  requestId: string;
  content: string;
  editingTargetId?: string;
  referencedItemIds?: string[];
  inlineQuote?: { documentId: string; text: string };
  quickAction?: string;
}

// The text goes as typed: the back end checks its length and trims it for
// its own digest. Keys with nothing to say are left out. A quoted passage
// makes its document the turn's editing target, which the back end
// requires of a quote.
export function messageInput(target: TurnTarget, draft: Draft, requestId: string): MessageInput {
  const input: MessageInput = {
    workspaceId: target.workspaceId,
    expectedWorkspaceRevision: target.workspaceRevision,
    sessionId: target.sessionId,
    expectedSessionRevision: target.sessionRevision,
    requestId,
    content: draft.content,
  };
  const refs = [...new Set(draft.referencedItemIds)];
  if (refs.length) input.referencedItemIds = refs;
  if (draft.quote && draft.quote.text !== '') {
    input.editingTargetId = draft.quote.documentId;
    input.inlineQuote = { documentId: draft.quote.documentId, text: draft.quote.text };
  }
  return input;
}

export function canSend(draft: Draft): boolean {
  return draft.content.trim() !== '';
}

// A quick task the snapshot offers: its name (the snapshot's key), and the
// label the button shows and the transcript keeps as the lawyer's turn.
export interface QuickAction {
  name: string;
  label: string;
}

// A quick action goes alone: blank content (the back end refuses a quick
// action with text, references or a quote) and nothing of the draft, which
// stays in the box as typed.
export function quickActionInput(target: TurnTarget, action: QuickAction, requestId: string): MessageInput {
  return {
    workspaceId: target.workspaceId,
    expectedWorkspaceRevision: target.workspaceRevision,
    sessionId: target.sessionId,
    expectedSessionRevision: target.sessionRevision,
    requestId,
    content: '',
    quickAction: action.name,
  };
}

export interface AnswerInput {
  pendingRequestId: string;
  expectedPendingRevision: number;
  requestId: string;
  content: string;
}

export function answerInput(card: QuestionCard, content: string, requestId: string): AnswerInput {
  return { pendingRequestId: card.userInputRequestId, expectedPendingRevision: card.revision, requestId, content };
}

// ------------------------------------------------ the outcome of a turn

export type MessageOutcome =
  | { status: 'accepted'; notice?: string }
  | { status: 'rejected'; code: string; reason?: string }
  | { status: 'unavailable'; code: string; reason?: string }
  | { status: 'uncertain'; code: string };

export interface OutcomeNote {
  tone: 'success' | 'warning' | 'error';
  text: string;
  // Whether the composer keeps what was typed: everything but a turn handed
  // to the agent.
  keepInput: boolean;
}

// The sentence the back end gives a code it has no reason for.
export const DEFAULT_REASON = '这次没有发出去，请稍后重试';

// What the lawyer is told; null for a plain acceptance (the answer itself
// is the sign it went through).
export function outcomeNote(o: MessageOutcome): OutcomeNote | null {
  switch (o.status) {
    case 'accepted':
      return o.notice ? { tone: 'warning', text: `已发出。${o.notice}`, keepInput: false } : null;
    case 'rejected':
      return { tone: 'error', text: `未发送：${o.reason || DEFAULT_REASON}`, keepInput: true };
    case 'unavailable':
      // The run's own refusal (a conversation over its cap, no AI service)
      // is a whole sentence for the lawyer and is shown as it stands.
      return { tone: 'error', text: o.reason || `消息已记录，但没能交给助手：${DEFAULT_REASON}`, keepInput: true };
    case 'uncertain':
      return {
        tone: 'warning',
        text: '这条消息可能已经交给助手，也可能没有。请稍等看助手是否回答，没有回答再重新发送。',
        keepInput: true,
      };
  }
}

// ------------------------------------------------ the transcript

export interface AskQuestion {
  question: string;
  options: string[];
  allowInput: boolean;
  multiple: boolean;
}

export interface QuestionCard {
  userInputRequestId: string;
  revision: number;
  runId: string;
  questions: AskQuestion[];
  answered: boolean;
  // Withdrawn by the lawyer at the desk (then also `answered`: settled).
  cancelled?: boolean;
}

export interface RunView {
  runId: string;
  state: string;
  error: string | null;
  // An ask-user card of the run is open.
  waiting: boolean;
}

// Each run has one state line, drawn below what the run has said so far and
// updated in place.
export type TranscriptEntry =
  | { kind: 'user'; requestId: string; content: string; quote: string | null; referenceTitles: string[] }
  | { kind: 'assistant'; runId: string; messageId: string; text: string }
  | { kind: 'question'; card: QuestionCard }
  | { kind: 'run'; run: RunView };

export interface ChatState {
  sessionId: string;
  entries: TranscriptEntry[];
}

export function emptyChat(sessionId: string): ChatState {
  return { sessionId, entries: [] };
}

export function addUserTurn(state: ChatState, turn: Extract<TranscriptEntry, { kind: 'user' }>): ChatState {
  return { ...state, entries: [...state.entries, turn] };
}

const FINAL_STATES = ['partial', 'succeeded', 'failed', 'cancelled'];

const RUN_STATE_TEXT: Record<string, string> = {
  queued: '排队中',
  running: '助手正在回答…',
  pausing: '正在暂停…',
  paused: '已暂停',
  resuming: '正在继续…',
  partial: '部分完成',
  succeeded: '已完成',
  failed: '失败',
  cancelled: '已停止',
};

export function runStateText(run: RunView | null): string {
  if (!run) return '';
  if (run.waiting && !FINAL_STATES.includes(run.state)) return '等待你的回答';
  const text = RUN_STATE_TEXT[run.state] ?? run.state;
  return run.error ? `${text}：${run.error}` : text;
}

// The state lines of the session's runs, oldest first.
export function runsOf(state: ChatState): RunView[] {
  return state.entries.flatMap((x) => (x.kind === 'run' ? [x.run] : []));
}

function runIndex(entries: TranscriptEntry[], runId: string): number {
  return entries.findIndex((x) => x.kind === 'run' && x.run.runId === runId);
}

// The run's line changed (or drawn, at the end, when first seen).
function withRun(entries: TranscriptEntry[], runId: string, change: (run: RunView) => RunView): TranscriptEntry[] {
  const at = runIndex(entries, runId);
  if (at < 0) return [...entries, { kind: 'run', run: change({ runId, state: 'running', error: null, waiting: false }) }];
  const next = [...entries];
  next[at] = { kind: 'run', run: change((entries[at] as Extract<TranscriptEntry, { kind: 'run' }>).run) };
  return next;
}

// A new entry of a run goes just above the run's state line.
function addRunEntry(entries: TranscriptEntry[], runId: string, entry: TranscriptEntry): TranscriptEntry[] {
  if (runId === '') return [...entries, entry];
  const at = runIndex(entries, runId);
  if (at < 0) return withRun([...entries, entry], runId, (r) => r);
  return [...entries.slice(0, at), entry, ...entries.slice(at)];
}

export function runActive(run: RunView | null): boolean {
  return !!run && ['queued', 'running', 'pausing', 'paused', 'resuming'].includes(run.state);
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function questionsOf(request: unknown): AskQuestion[] {
  const list = Array.isArray(request) ? request : [];
  return list.map((q: Record<string, unknown>) => ({
    question: str(q?.question),
    options: Array.isArray(q?.options) ? q.options.filter((x): x is string => typeof x === 'string') : [],
    allowInput: q?.allow_input === true,
    multiple: q?.multiple === true,
  }));
}

// One "workbench-event" item folded in. Items of other sessions, and kinds
// the chat does not draw, leave the state as it is (the same object).
export function foldEvent(state: ChatState, payload: unknown): ChatState {
  if (!payload || typeof payload !== 'object') return state;
  const e = payload as Record<string, unknown>;
  if (str(e.sessionId) !== state.sessionId) return state;
  const runId = str(e.runId);
  switch (e.kind) {
    case 'run-state': {
      if (runId === '') return state;
      const error = typeof e.error === 'string' && e.error !== '' ? e.error : null;
      const next = str(e.state);
      const entries = withRun(state.entries, runId, (r) => ({
        ...r, state: next, error, waiting: r.waiting && !FINAL_STATES.includes(next),
      }));
      return { ...state, entries };
    }
    case 'assistant-delta': {
      const messageId = str(e.messageId);
      const text = str(e.text);
      const at = state.entries.findIndex((x) => x.kind === 'assistant' && x.runId === runId && x.messageId === messageId);
      if (at >= 0) {
        const entries = [...state.entries];
        const prev = entries[at] as Extract<TranscriptEntry, { kind: 'assistant' }>;
        entries[at] = { ...prev, text: prev.text + text };
        return { ...state, entries };
      }
      return { ...state, entries: addRunEntry(state.entries, runId, { kind: 'assistant', runId, messageId, text }) };
    }
    case 'user-input-required': {
      const id = str(e.userInputRequestId);
      const revision = typeof e.userInputRequestRevision === 'number' ? e.userInputRequestRevision : 0;
      const card: QuestionCard = { userInputRequestId: id, revision, runId, questions: questionsOf(e.request), answered: false };
      const entries = state.entries.filter((x) => !(x.kind === 'question' && x.card.userInputRequestId === id));
      const drawn = addRunEntry(entries, runId, { kind: 'question', card });
      return { ...state, entries: withRun(drawn, runId, (r) => (FINAL_STATES.includes(r.state) ? r : { ...r, waiting: true })) };
    }
    case 'user-input-answered':
      return markAnswered(state, str(e.userInputRequestId));
    default:
      return state;
  }
}

export function markAnswered(state: ChatState, userInputRequestId: string): ChatState {
  const asked = state.entries.find((x) => x.kind === 'question' && x.card.userInputRequestId === userInputRequestId && !x.card.answered);
  if (!asked || asked.kind !== 'question') return state;
  const runId = asked.card.runId;
  let entries = state.entries.map((x) => (x === asked ? { kind: 'question' as const, card: { ...asked.card, answered: true } } : x));
  const open = entries.some((x) => x.kind === 'question' && x.card.runId === runId && !x.card.answered);
  if (!open && runIndex(entries, runId) >= 0) entries = withRun(entries, runId, (r) => ({ ...r, waiting: false }));
  return { ...state, entries };
}

// The card the lawyer withdrew, settled as withdrawn; the event that
// follows (the same as for an answer) leaves it so.
export function markCancelled(state: ChatState, userInputRequestId: string): ChatState {
  const settled = markAnswered(state, userInputRequestId);
  const entries = settled.entries.map((x) => (x.kind === 'question' && x.card.userInputRequestId === userInputRequestId
    ? { kind: 'question' as const, card: { ...x.card, answered: true, cancelled: true } } : x));
  return { ...settled, entries };
}

// The answer text of a card: one line per question, "question → answer"
// with the option(s) chosen or the words typed, the form in which the back
// end recognises the confirmation a question asked for.
export function answerText(card: QuestionCard, chosen: string[][], typed: string[]): string {
  const parts = card.questions.map((q, i) => {
    const picks = (chosen[i] ?? []).filter((x) => x !== '');
    const own = (typed[i] ?? '').trim();
    const answer = [...picks, ...(own ? [own] : [])].join('、');
    return `${q.question} → ${answer}`;
  });
  return parts.join('\n');
}

export function answerComplete(card: QuestionCard, chosen: string[][], typed: string[]): boolean {
  return card.questions.every((_, i) => (chosen[i] ?? []).some((x) => x !== '') || (typed[i] ?? '').trim() !== '');
}

// A question still waiting, as `workbench_list_pending_user_inputs_v5`
// lists it (across all workspaces).
export interface PendingUserInput {
  id: string;
  revision: number;
  state: string;
  workspaceId: string;
  sessionId: string;
  runId: string;
  questions: unknown;
}

// The questions of this session still waiting for the lawyer, drawn as cards
// when the page did not see them asked (opened later, or reloaded). A card
// already drawn keeps its place and takes the newer revision.
export function withPendingQuestions(state: ChatState, pending: PendingUserInput[], workspaceId: string): ChatState {
  let next = state;
  for (const p of pending) {
    if (p.workspaceId !== workspaceId || p.sessionId !== state.sessionId || p.state !== 'pending') continue;
    const at = next.entries.findIndex((x) => x.kind === 'question' && x.card.userInputRequestId === p.id);
    const card: QuestionCard = { userInputRequestId: p.id, revision: p.revision, runId: p.runId, questions: questionsOf(p.questions), answered: false };
    if (at < 0) {
      const drawn = addRunEntry(next.entries, p.runId, { kind: 'question', card });
      next = { ...next, entries: withRun(drawn, p.runId, (r) => (FINAL_STATES.includes(r.state) ? r : { ...r, waiting: true })) };
    } else {
      const old = next.entries[at] as Extract<TranscriptEntry, { kind: 'question' }>;
      if (old.card.answered || old.card.revision === p.revision) continue;
      const entries = [...next.entries];
      entries[at] = { kind: 'question', card };
      next = { ...next, entries };
    }
  }
  return next;
}

// ------------------------------------------------ the run's control

// What the chat offers for the session's newest run: a run going on may be
// paused, a paused one continued; none for a run of no task or in any
// other state.
export function sessionRunControl(workspaceId: string, workspaceRevision: number, session: WorkbenchSession | null):
  { target: RunControlTarget; action: RunControlAction } | null {
  const run = session?.run;
  if (!session || !run || !run.taskId) return null;
  const action: RunControlAction | null = run.state === 'running' ? 'pause' : run.state === 'paused' ? 'resume' : null;
  if (!action) return null;
  return {
    action,
    target: {
      workspaceId, expectedWorkspaceRevision: workspaceRevision, sessionId: session.sessionId,
      runId: run.runId, runEpoch: run.runEpoch, taskId: run.taskId,
    },
  };
}
