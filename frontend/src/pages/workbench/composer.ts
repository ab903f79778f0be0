// The chat column's own logic: the `input` of `workbench_send_message_v5`
// and `workbench_answer_user_input_v5`, what each outcome of a turn says to
// the lawyer, and the "workbench-event" items folded into the transcript of
// the current session.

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
      return { tone: 'error', text: `消息已记录，但没能交给助手：${o.reason || DEFAULT_REASON}`, keepInput: true };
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
}

export type TranscriptEntry =
  | { kind: 'user'; requestId: string; content: string; quote: string | null; referenceTitles: string[] }
  | { kind: 'assistant'; runId: string; messageId: string; text: string }
  | { kind: 'question'; card: QuestionCard };

export interface RunView {
  runId: string;
  state: string;
  error: string | null;
}

export interface ChatState {
  sessionId: string;
  entries: TranscriptEntry[];
  // The newest run of the session, for its state line.
  run: RunView | null;
}

export function emptyChat(sessionId: string): ChatState {
  return { sessionId, entries: [], run: null };
}

export function addUserTurn(state: ChatState, turn: Extract<TranscriptEntry, { kind: 'user' }>): ChatState {
  return { ...state, entries: [...state.entries, turn] };
}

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
  const text = RUN_STATE_TEXT[run.state] ?? run.state;
  return run.error ? `${text}：${run.error}` : text;
}

export function runActive(run: RunView | null): boolean {
  return !!run && ['queued', 'running', 'pausing', 'paused', 'resuming'].includes(run.state);
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function questionsOf(request: unknown): AskQuestion[] {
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
      const error = typeof e.error === 'string' && e.error !== '' ? e.error : null;
      return { ...state, run: { runId, state: str(e.state), error } };
    }
    case 'assistant-delta': {
      const messageId = str(e.messageId);
      const text = str(e.text);
      const entries = [...state.entries];
      const at = entries.findIndex((x) => x.kind === 'assistant' && x.runId === runId && x.messageId === messageId);
      if (at >= 0) {
        const prev = entries[at] as Extract<TranscriptEntry, { kind: 'assistant' }>;
        entries[at] = { ...prev, text: prev.text + text };
      } else {
        entries.push({ kind: 'assistant', runId, messageId, text });
      }
      const run = state.run?.runId === runId ? state.run : { runId, state: 'running', error: null };
      return { ...state, entries, run };
    }
    case 'user-input-required': {
      const id = str(e.userInputRequestId);
      const revision = typeof e.userInputRequestRevision === 'number' ? e.userInputRequestRevision : 0;
      const card: QuestionCard = { userInputRequestId: id, revision, runId, questions: questionsOf(e.request), answered: false };
      const entries = state.entries.filter((x) => !(x.kind === 'question' && x.card.userInputRequestId === id));
      return { ...state, entries: [...entries, { kind: 'question', card }] };
    }
    case 'user-input-answered':
      return markAnswered(state, str(e.userInputRequestId));
    default:
      return state;
  }
}

export function markAnswered(state: ChatState, userInputRequestId: string): ChatState {
  let changed = false;
  const entries = state.entries.map((x) => {
    if (x.kind !== 'question' || x.card.userInputRequestId !== userInputRequestId || x.card.answered) return x;
    changed = true;
    return { kind: 'question' as const, card: { ...x.card, answered: true } };
  });
  return changed ? { ...state, entries } : state;
}

// The answer text of a card: one line per question, each the option(s)
// chosen or the words typed.
export function answerText(card: QuestionCard, chosen: string[][], typed: string[]): string {
  const parts = card.questions.map((q, i) => {
    const picks = (chosen[i] ?? []).filter((x) => x !== '');
    const own = (typed[i] ?? '').trim();
    const answer = [...picks, ...(own ? [own] : [])].join('、');
    return card.questions.length > 1 ? `${q.question}：${answer}` : answer;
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
      next = { ...next, entries: [...next.entries, { kind: 'question', card }] };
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
