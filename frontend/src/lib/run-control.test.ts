import { describe, expect, it } from 'vitest';
import { runControlInput, runControlNote } from './run-control';

describe('run control', () => {
  it('sends exactly the nine keys of the command', () => {
    const input = runControlInput(
      { workspaceId: 'w', expectedWorkspaceRevision: 3, sessionId: 's', runId: 'r', runEpoch: 2, taskId: 't' }, 'resume', 'q');
    expect(Object.keys(input).sort()).toEqual(
      ['action', 'content', 'expectedWorkspaceRevision', 'requestId', 'runEpoch', 'runId', 'sessionId', 'taskId', 'workspaceId']);
    expect(input).toMatchObject({ action: 'resume', content: null, runEpoch: 2, taskId: 't' });
    expect(runControlInput({ workspaceId: 'w', expectedWorkspaceRevision: 3, sessionId: 's', runId: 'r', runEpoch: 2, taskId: 't' }, 'pause', 'q'))
      .toMatchObject({ action: 'pause', taskId: null });
  });

  it('says the back end\'s reason, else what the code means', () => {
    expect(runControlNote({ status: 'accepted', action: 'resume' }, 'resume')).toBeNull();
    expect(runControlNote({ status: 'unavailable', code: 'workbench_control_c036_unavailable', reason: '当前工作区已经变化或不唯一，请回到原来的页面再继续' }, 'resume'))
      .toBe('未能继续：当前工作区已经变化或不唯一，请回到原来的页面再继续');
    expect(runControlNote({ status: 'rejected', code: 'workbench_control_workspace_revision_stale' }, 'pause'))
      .toBe('未能暂停：工作台已有新的变化，请刷新后再试');
    expect(runControlNote({ status: 'rejected', code: 'something_new' }, 'resume')).toBe('未能继续：操作没有完成（something_new）');
  });
});
