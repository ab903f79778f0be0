import { describe, expect, it } from 'vitest';
import type { BoardProject } from './teamProjects';
import { chosenProject, createTaskArgs, emptyTaskForm, nodeTitle, stateMoves, taskColumns, type TeamTaskView } from './teamTasks';

function task(over: Partial<TeamTaskView>): TeamTaskView {
  return {
    taskId: 't', teamProjectId: 'p', projectDisplayName: '甲公司尽调', title: '调取工商档案', assigneeMemberId: null,
    assigneeDisplayName: null, assigneeColor: null, dueOn: null, overdue: false, state: 'todo', outputKind: null,
    nodeKey: null, createdByMemberId: 'L', createdAt: '2026-04-01T00:00:00+00:00', updatedAt: '2026-04-01T00:00:00+00:00',
    canAssign: false, canClaim: true, canEdit: false, ...over,
  };
}

const board = (ids: string[]) => ids.map((id) => ({ teamProjectId: id }) as BoardProject);

describe('team tasks', () => {
  it('puts each task in the column of its state, keeping the list order, and a state it does not know after the four', () => {
    const tasks = [
      task({ taskId: 'a', state: 'doing' }),
      task({ taskId: 'b', state: 'todo' }),
      task({ taskId: 'c', state: 'on_hold' }),
      task({ taskId: 'd', state: 'doing' }),
      task({ taskId: 'e', state: 'done' }),
    ];
    expect(taskColumns(tasks).map((c) => [c.state, c.tasks.map((t) => t.taskId)])).toEqual([
      ['todo', ['b']], ['doing', ['a', 'd']], ['submitted', []], ['done', ['e']], ['on_hold', ['c']],
    ]);
    expect(taskColumns([]).map((c) => c.label)).toEqual(['待办', '进行中', '已提交', '已完成']);
  });

  it.each([
    { state: 'todo', moves: ['doing', 'submitted', 'done'] },
    { state: 'doing', moves: ['submitted', 'done', 'todo'] },
    { state: 'submitted', moves: ['doing', 'done', 'todo'] },
    { state: 'done', moves: ['doing', 'submitted', 'todo'] },
  ])('offers the other states of a $state task to whom may change it', ({ state, moves }) => {
    expect(stateMoves(task({ state, canEdit: true })).map((m) => m.state)).toEqual(moves);
    expect(stateMoves(task({ state, canEdit: false }))).toEqual([]);
  });

  it('sends the fields filled in as typed and leaves the empty ones out', () => {
    expect(createTaskArgs('p', emptyTaskForm())).toEqual({ projectId: 'p', title: '' });
    // A refused due date goes as it was typed: the back end says what is wrong.
    expect(createTaskArgs('p', { title: ' 调取工商档案 ', assigneeMemberId: 'M1', dueOn: '2024-2-3', outputKind: '  ', nodeKey: 'collect_review' }))
      .toEqual({ projectId: 'p', title: ' 调取工商档案 ', assigneeMemberId: 'M1', dueOn: '2024-2-3', nodeKey: 'collect_review' });
  });

  it('opens on the project the address names when it is on the board, else on the first', () => {
    expect(chosenProject(board(['a', 'b']), 'b')?.teamProjectId).toBe('b');
    expect(chosenProject(board(['a', 'b']), 'gone')?.teamProjectId).toBe('a');
    expect(chosenProject(board(['a']), undefined)?.teamProjectId).toBe('a');
    expect(chosenProject([], 'a')).toBeNull();
  });

  it('names the plan node of a task, and shows a key it does not know as it is', () => {
    expect(nodeTitle('interview')).toBe('访谈');
    expect(nodeTitle('Interview')).toBe('Interview');
    expect(nodeTitle(null)).toBeNull();
  });
});
