import { describe, expect, it } from 'vitest';
import {
  answerComplete, answerInput, answerText, emptyChat, foldEvent, markAnswered, messageInput, outcomeNote, quickActionInput, runsOf, sessionRunControl,
  runStateText, withPendingQuestions, type ChatState, type MessageOutcome, type PendingUserInput, type QuestionCard,
} from './composer';

const cards = (s: ChatState) => s.entries.flatMap((x) => (x.kind === 'question' ? [x.card] : []));

const target = { workspaceId: 'w', workspaceRevision: 7, sessionId: 's1', sessionRevision: 3 };

describe('the message input', () => {
  it('carries the revisions seen and leaves out what was not given', () => {
    expect(messageInput(target, { content: ' 你好 ', referencedItemIds: [], quote: null }, 'r1')).toEqual({
      workspaceId: 'w', expectedWorkspaceRevision: 7, sessionId: 's1', expectedSessionRevision: 3, requestId: 'r1', content: ' 你好 ',
    });
  });
  it('names each reference once, and the quote by its document, which becomes the editing target', () => {
    const input = messageInput(target, { content: 'x', referencedItemIds: ['a', 'b', 'a'], quote: { documentId: 'd', documentTitle: '代理词', text: '租金' } }, 'r');
    expect(input.referencedItemIds).toEqual(['a', 'b']);
    expect(input.inlineQuote).toEqual({ documentId: 'd', text: '租金' });
    expect(input.editingTargetId).toBe('d');
    expect(Object.keys(input.inlineQuote!)).toEqual(['documentId', 'text']);
  });
  it('sends a quick action alone, by its name, with blank content', () => {
    expect(quickActionInput(target, { name: 'deep_analysis', label: '请求权论证' }, 'r2')).toEqual({
      workspaceId: 'w', expectedWorkspaceRevision: 7, sessionId: 's1', expectedSessionRevision: 3, requestId: 'r2', content: '', quickAction: 'deep_analysis',
    });
  });
  it('answers a card with its id and revision', () => {
    const card: QuestionCard = { userInputRequestId: 'q', revision: 2, runId: 'r', questions: [], answered: false };
    expect(answerInput(card, '继续', 'a1')).toEqual({ pendingRequestId: 'q', expectedPendingRevision: 2, requestId: 'a1', content: '继续' });
  });
});

describe('outcome notes', () => {
  const cases: Array<[MessageOutcome, ReturnType<typeof outcomeNote>]> = [
    [{ status: 'accepted' }, null],
    [{ status: 'accepted', notice: '材料文件夹当前读不到，请到材料页重新扫描后再引用' }, { tone: 'warning', text: '已发出。材料文件夹当前读不到，请到材料页重新扫描后再引用', keepInput: false }],
    [{ status: 'rejected', code: 'workbench_message_revision_stale', reason: '工作台刚刚更新过，请刷新后再发送' }, { tone: 'error', text: '未发送：工作台刚刚更新过，请刷新后再发送', keepInput: true }],
    [{ status: 'rejected', code: 'x' }, { tone: 'error', text: '未发送：这次没有发出去，请稍后重试', keepInput: true }],
    [{ status: 'unavailable', code: 'workbench_message_dispatch_unavailable', reason: '尚未验证' }, { tone: 'error', text: '尚未验证', keepInput: true }],
    [
      { status: 'unavailable', code: 'workbench_message_dispatch_unavailable', reason: '本对话消息数已达上限（200 条），无法继续发送。请新开一个对话继续；已有内容和成果不会丢失，仍可随时查看。' },
      { tone: 'error', text: '本对话消息数已达上限（200 条），无法继续发送。请新开一个对话继续；已有内容和成果不会丢失，仍可随时查看。', keepInput: true },
    ],
    [{ status: 'unavailable', code: 'workbench_message_dispatch_unavailable' }, { tone: 'error', text: '消息已记录，但没能交给助手：这次没有发出去，请稍后重试', keepInput: true }],
  ];
  it.each(cases)('%j', (outcome, note) => expect(outcomeNote(outcome)).toEqual(note));
  it('an uncertain turn keeps the text and says it may have gone', () => {
    const n = outcomeNote({ status: 'uncertain', code: 'workbench_message_dispatch_uncertain' })!;
    expect(n.keepInput).toBe(true);
    expect(n.text).toMatch(/可能已经交给助手/);
  });
});

describe('event folding', () => {
  const delta = (text: string, messageId = 'm1', sessionId = 's1') => ({ kind: 'assistant-delta', runId: 'r1', sessionId, runEpoch: 1, requestId: 'q', messageId, text });
  it('joins the deltas of one message and starts another for a new message', () => {
    let s = emptyChat('s1');
    for (const e of [delta('借款'), delta('事实清楚'), delta('。', 'm2')]) s = foldEvent(s, e);
    expect(s.entries).toEqual([
      { kind: 'assistant', runId: 'r1', messageId: 'm1', text: '借款事实清楚' },
      { kind: 'assistant', runId: 'r1', messageId: 'm2', text: '。' },
      { kind: 'run', run: { runId: 'r1', state: 'running', error: null, waiting: false } },
    ]);
  });
  it('ignores other sessions, unknown kinds and junk', () => {
    const s = emptyChat('s1');
    for (const e of [delta('x', 'm1', 's2'), { kind: 'pi-plan', runId: 'r1', sessionId: 's1' }, null, 'text', { kind: 'run-state' }])
      expect(foldEvent(s, e)).toBe(s);
  });
  it('keeps one state line per run, updated in place below what the run said', () => {
    const state = (runId: string, st: string, error?: string) => ({ kind: 'run-state', runId, sessionId: 's1', runEpoch: 1, requestId: 'q', state: st, error });
    let s = emptyChat('s1');
    s = foldEvent(s, state('r1', 'running'));
    s = foldEvent(s, delta('借款'));
    s = foldEvent(s, state('r1', 'failed', '模型服务不可用'));
    s = foldEvent(s, state('r2', 'running'));
    s = foldEvent(s, state('r2', 'cancelled'));
    expect(s.entries.map((x) => x.kind)).toEqual(['assistant', 'run', 'run']);
    expect(runsOf(s).map(runStateText)).toEqual(['失败：模型服务不可用', '已停止']);
    expect(runStateText(runsOf(foldEvent(s, state('r1', 'succeeded')))[0])).toBe('已完成');
  });
  it('says the run waits for the lawyer while its question is open', () => {
    const required = { kind: 'user-input-required', runId: 'r1', sessionId: 's1', userInputRequestId: 'u1', userInputRequestRevision: 1, request: [] };
    let s = foldEvent(foldEvent(emptyChat('s1'), { kind: 'run-state', runId: 'r1', sessionId: 's1', state: 'running' }), required);
    expect(s.entries.map((x) => x.kind)).toEqual(['question', 'run']);
    expect(runStateText(runsOf(s)[0])).toBe('等待你的回答');
    // A running state that arrives meanwhile does not hide the wait …
    s = foldEvent(s, { kind: 'run-state', runId: 'r1', sessionId: 's1', state: 'running' });
    expect(runStateText(runsOf(s)[0])).toBe('等待你的回答');
    // … the answer and a final state do.
    expect(runStateText(runsOf(markAnswered(s, 'u1'))[0])).toBe('助手正在回答…');
    expect(runStateText(runsOf(foldEvent(s, { kind: 'run-state', runId: 'r1', sessionId: 's1', state: 'failed', error: '已超时' }))[0])).toBe('失败：已超时');
  });
  it('draws a question card once per request and marks it answered', () => {
    const required = {
      kind: 'user-input-required', runId: 'r1', sessionId: 's1', runEpoch: 1, requestId: 'q', userInputRequestId: 'u1', userInputRequestRevision: 1,
      request: [{ question: '是否继续核验？', options: ['继续核验', '暂不核验'], allow_input: false, multiple: false }],
    };
    let s = foldEvent(foldEvent(emptyChat('s1'), required), { ...required, userInputRequestRevision: 2 });
    expect(cards(s)).toHaveLength(1);
    const card = cards(s)[0];
    expect(card).toMatchObject({ userInputRequestId: 'u1', revision: 2, answered: false });
    expect(card.questions[0]).toEqual({ question: '是否继续核验？', options: ['继续核验', '暂不核验'], allowInput: false, multiple: false });
    s = foldEvent(s, { kind: 'user-input-answered', runId: 'r1', sessionId: 's1', runEpoch: 1, requestId: 'q', userInputRequestId: 'u1', userInputRequestRevision: 2 });
    expect(cards(s)[0].answered).toBe(true);
    expect(markAnswered(s, 'u1')).toBe(s);
  });
});

describe('card answers', () => {
  const card = (n: number): QuestionCard => ({
    userInputRequestId: 'u', revision: 1, runId: 'r', answered: false,
    questions: Array.from({ length: n }, (_, i) => ({ question: `问题${i + 1}`, options: ['甲', '乙'], allowInput: true, multiple: true })),
  });
  it('names each question with its answer, one line a question', () => {
    expect(answerText(card(1), [['甲']], [''])).toBe('问题1 → 甲');
    expect(answerText(card(2), [['甲', '乙'], []], ['', ' 另议 '])).toBe('问题1 → 甲、乙\n问题2 → 另议');
  });
  it('is complete only when every question has an answer', () => {
    expect(answerComplete(card(2), [['甲'], []], ['', '  '])).toBe(false);
    expect(answerComplete(card(2), [['甲'], []], ['', '丙'])).toBe(true);
  });
});

describe('questions still waiting', () => {
  const pending = (over: Partial<PendingUserInput> = {}): PendingUserInput => ({
    id: 'u1', revision: 1, state: 'pending', workspaceId: 'w', sessionId: 's1', runId: 'r1',
    questions: [{ question: '选哪份借条？', options: [], allow_input: true, multiple: false }], ...over,
  });
  it('draws this session\'s waiting questions once, and only those', () => {
    const list = [pending(), pending({ id: 'u2', sessionId: 's2' }), pending({ id: 'u3', workspaceId: 'x' }), pending({ id: 'u4', state: 'claimed' })];
    const s = withPendingQuestions(emptyChat('s1'), list, 'w');
    expect(cards(s).map((c) => c.userInputRequestId)).toEqual(['u1']);
    expect(cards(s)[0].questions[0]).toEqual({ question: '选哪份借条？', options: [], allowInput: true, multiple: false });
    expect(runStateText(runsOf(s)[0])).toBe('等待你的回答');
    expect(withPendingQuestions(s, list, 'w')).toBe(s);
    const newer = withPendingQuestions(s, [pending({ revision: 3 })], 'w');
    expect(cards(newer)).toHaveLength(1);
    expect(cards(newer)[0].revision).toBe(3);
  });
});

describe('the run control of the chat', () => {
  const session = (run: unknown) => ({ sessionId: 's', conversationId: 'c', label: '对话', sessionRevision: 2, sessionState: 'active', run } as never);
  it('pauses a running run and continues a paused one of a task', () => {
    expect(sessionRunControl('w', 5, session({ runId: 'r', runEpoch: 1, state: 'running', taskId: 't' }))?.action).toBe('pause');
    const paused = sessionRunControl('w', 5, session({ runId: 'r', runEpoch: 3, state: 'paused', taskId: 't' }));
    expect(paused?.action).toBe('resume');
    expect(paused?.target).toEqual({ workspaceId: 'w', expectedWorkspaceRevision: 5, sessionId: 's', runId: 'r', runEpoch: 3, taskId: 't' });
  });
  it('offers nothing for a finished run, a run of no task or no run', () => {
    expect(sessionRunControl('w', 5, session({ runId: 'r', runEpoch: 1, state: 'succeeded', taskId: 't' }))).toBeNull();
    expect(sessionRunControl('w', 5, session({ runId: 'r', runEpoch: 1, state: 'paused', taskId: null }))).toBeNull();
    expect(sessionRunControl('w', 5, session(null))).toBeNull();
    expect(sessionRunControl('w', 5, null)).toBeNull();
  });
});
