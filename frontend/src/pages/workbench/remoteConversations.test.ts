import { describe, expect, it } from 'vitest';
import { answerText, emptyChat, foldEvent, markCancelled, type ChatState } from './composer';
import {
  cancelInput, cancelNote, deskAnswerNote, pendingOfSession, questionCardOf, speakerText, questionStateText, questionTexts, runsWithTasks, taskLabel, taskStateText, tasksWithoutRun,
  type RemoteConversation, type RemoteTask,
} from './remoteConversations';

const task = (over: Partial<RemoteTask>): RemoteTask => ({
  taskId: 't', kind: 'send_message', state: 'completed', errorCode: null, resultKind: null, resultCode: null, text: null,
  createdAt: '2026-01-01T00:00:00Z', runId: null, runEpoch: null, ...over,
});

describe('the runs of a remote conversation', () => {
  const conversation: RemoteConversation = {
    conversationId: 'c', sessionId: 's', title: '远程对话', createdAt: 'x',
    tasks: [
      task({ taskId: 'ask', runId: 'r1', runEpoch: 1, text: '我手上有哪些案子？' }),
      task({ taskId: 'answer', kind: 'answer_ask_user', runId: 'r1', runEpoch: 2 }),
      task({ taskId: 'progress', kind: 'query_run_progress' }),
      task({ taskId: 'other', runId: 'r9', runEpoch: 1 }),
    ],
    runs: [
      { runId: 'r1', runEpoch: 1, state: 'completed', createdAt: 'x' },
      { runId: 'r1', runEpoch: 2, state: 'running', createdAt: 'y' },
      { runId: 'r2', runEpoch: 3, state: 'failed', createdAt: 'z' },
    ],
  };
  it('pairs each epoch with the task bound to exactly that run and epoch', () => {
    expect(runsWithTasks(conversation).map((x) => [x.run.runEpoch, x.task?.taskId ?? null])).toEqual([[1, 'ask'], [2, 'answer'], [3, null]]);
  });
  it('lists the tasks no listed run came from on their own', () => {
    expect(tasksWithoutRun(conversation).map((t) => t.taskId)).toEqual(['progress', 'other']);
  });
});

describe('what a phone task says', () => {
  it.each([
    [task({}), '已完成'],
    [task({ resultKind: 'waiting_user_input' }), '已完成 · 等待回答'],
    [task({ resultKind: 'timed_out', resultCode: 'request_timed_out' }), '已完成 · 等待已超时'],
    [task({ state: 'failed', errorCode: 'remote_run_failed' }), '失败（remote_run_failed）'],
    [task({ state: 'uncertain' }), '状态待确认'],
    [task({ state: 'later_state', resultKind: 'new_result' }), 'later_state · new_result'],
  ])('%#: %s', (t, text) => {
    expect(taskStateText(t)).toBe(text);
  });
  it('names the kind and the words typed, cut after 40 characters', () => {
    expect(taskLabel(task({ text: '你好' }))).toBe('提问：你好');
    expect(taskLabel(task({ kind: 'pause_run' }))).toBe('暂停运行');
    expect(taskLabel(task({ text: '案'.repeat(41) }))).toBe(`提问：${'案'.repeat(40)}…`);
  });
});

describe('withdrawing a question', () => {
  it('names the question by its id and the revision shown', () => {
    expect(cancelInput('w', 's', 'q', 3)).toEqual({ workspaceId: 'w', sessionId: 's', pendingRequestId: 'q', expectedPendingRevision: 3 });
  });
  it('says nothing when it went through and the command\'s own reason otherwise', () => {
    expect(cancelNote({ status: 'accepted' })).toBeNull();
    expect(cancelNote({ status: 'rejected', code: 'workbench_user_input_cancel_claimed', reason: '这个问题的回答正在提交，请稍等片刻再试' }))
      .toBe('未能取消：这个问题的回答正在提交，请稍等片刻再试');
    expect(cancelNote({ status: 'unavailable', code: 'workbench_user_input_cancel_unavailable', reason: '这次取消没有完成，请稍后重试' }))
      .toBe('未能取消：这次取消没有完成，请稍后重试');
    expect(cancelNote({ status: 'rejected', code: 'x' })).toBe('未能取消：这次没有发出去，请稍后重试');
  });
  it('keeps only the open questions of the session and workspace', () => {
    const p = (id: string, over: object) => ({ id, revision: 1, state: 'pending', workspaceId: 'w', sessionId: 's', runId: 'r', questions: [], ...over });
    const list = [p('a', {}), p('b', { sessionId: 'other' }), p('c', { workspaceId: 'other' }), p('d', { state: 'claimed' }), p('e', { state: 'answered' })];
    expect(pendingOfSession(list, 'w', 's').map((x) => [x.id, questionStateText(x)]))
      .toEqual([['a', '等待回答（可在这里或手机卡片上回答）'], ['d', '回答正在提交']]);
    expect(pendingOfSession(list, 'w', null)).toEqual([]);
  });
  it('reads the question texts, skipping what is not one', () => {
    expect(questionTexts([{ question: '是否约定利息？' }, { options: [] }, 'x'])).toEqual(['是否约定利息？']);
    expect(questionTexts(null)).toEqual([]);
  });
  it('settles a withdrawn card as withdrawn, and the event that follows leaves it so', () => {
    let s: ChatState = emptyChat('s');
    s = foldEvent(s, { kind: 'user-input-required', sessionId: 's', runId: 'r', userInputRequestId: 'q', userInputRequestRevision: 1, request: [{ question: '?' }] });
    s = markCancelled(s, 'q');
    s = foldEvent(s, { kind: 'user-input-answered', sessionId: 's', runId: 'r', userInputRequestId: 'q' });
    const card = s.entries.flatMap((x) => (x.kind === 'question' ? [x.card] : []))[0];
    expect([card.answered, card.cancelled]).toEqual([true, true]);
    const run = s.entries.flatMap((x) => (x.kind === 'run' ? [x.run] : []))[0];
    expect(run.waiting).toBe(false);
  });
});

describe('answering a phone question at the desk', () => {
  it('answers it the way the chat card does', () => {
    const card = questionCardOf({ id: 'q-1', revision: 2, state: 'pending', workspaceId: 'w', sessionId: 's', runId: 'r',
      questions: [{ question: '要先看哪一件？', options: ['甲案', '都看一下'], allow_input: false, multiple: false }] });
    expect(card).toMatchObject({ userInputRequestId: 'q-1', revision: 2, runId: 'r', answered: false });
    expect(answerText(card, [['都看一下']], [''])).toBe('要先看哪一件？ → 都看一下');
  });
  it('tells the command\'s own reason for a refusal', () => {
    expect(deskAnswerNote({ status: 'accepted' })).toBeNull();
    expect(deskAnswerNote({ status: 'accepted', notice: '总览暂不可写，请稍后或重新分析' })).toBe('已回答。总览暂不可写，请稍后或重新分析');
    expect(deskAnswerNote({ status: 'rejected', code: 'workbench_user_input_not_pending', reason: '这个问题已经答过或已过期，直接在输入框里发新消息即可' }))
      .toBe('未能回答：这个问题已经答过或已过期，直接在输入框里发新消息即可');
    expect(deskAnswerNote({ status: 'unavailable', code: 'x' })).toBe('未能回答：这次没有发出去，请稍后重试');
    expect(deskAnswerNote({ status: 'uncertain', code: 'x' })).toMatch(/未能确认/);
  });
  it('names who spoke', () => {
    expect([speakerText('user'), speakerText('assistant')]).toEqual(['手机', '助手']);
  });
});
