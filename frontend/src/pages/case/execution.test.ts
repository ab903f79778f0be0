import { describe, expect, it } from 'vitest';
import { boardRows, needsConversation, refillOutcomeText, reportState, reportStateText, type ExecutionBoardProjection } from './execution';

const board: ExecutionBoardProjection = {
  projectionId: 'bp-1',
  board: { enforcementCaseNumber: '（2025）沪0101执123号', applicant: '张三', respondent: null },
  zeroReason: null,
  sourceDocumentId: 'doc-1',
  sourceDocumentVersion: 2,
  createdAt: '2026-01-02T08:00:00Z',
};
const owed = '执行看板待填：执行工作报告已保存，但封面「一、执行要素」未能投影，且尚未提交执行看板 JSON。';

describe('the execution work report', () => {
  it('puts the owed board before everything else', () => {
    const pending = { reasonCode: 'execution_board_projection_pending', message: owed, sourceDocumentId: 'doc-1', sourceDocumentVersion: 3 };
    expect(reportState({ board, boardPending: pending, hasExecutionReport: true })).toEqual({ kind: 'pending', version: 3, message: owed });
    expect(reportStateText(reportState({ boardPending: pending, hasExecutionReport: true }))).toBe(`执行工作报告第 3 版：${owed}`);
  });

  it('tells a projected board from a report without one and from no report', () => {
    expect(reportState({ board, boardPending: null, hasExecutionReport: true })).toEqual({ kind: 'projected', version: 2 });
    expect(reportState({ board: null, boardPending: null, hasExecutionReport: true })).toEqual({ kind: 'no_board' });
    // An older case's board with no run-made report left is not this report's.
    expect(reportState({ board, boardPending: null, hasExecutionReport: false })).toEqual({ kind: 'none' });
    expect(reportStateText({ kind: 'none' })).toBe('本案还没有执行助手保存的执行工作报告。');
  });

  it('lists the thirteen cells in the cover order, a dash for an empty one', () => {
    const rows = boardRows(board);
    expect(rows).toHaveLength(13);
    expect(rows[0]).toEqual({ key: 'enforcementCaseNumber', label: '执行案号', value: '（2025）沪0101执123号' });
    expect(rows.find((r) => r.key === 'respondent')?.value).toBe('—');
    expect(rows.at(-1)?.label).toBe('结案方式');
  });

  it('shows a refused refill in the command\'s own words', () => {
    expect(refillOutcomeText({ ok: false, text: '补填未能写入执行看板，请再试一次。' })).toBe('补填未能写入执行看板，请再试一次。');
    expect(refillOutcomeText({ ok: true, projection: board })).toBe('补填完成：执行工作报告第 2 版的执行看板已投影。');
  });
});

describe('a refill that needs a conversation', () => {
  it('is told by its refusal', () => {
    expect(needsConversation({ ok: false, text: '没有可用的执行会话，请先打开执行助手再补填' })).toBe(true);
    expect(needsConversation({ ok: false, text: '没有已保存的执行工作报告，不能补填执行看板' })).toBe(false);
    expect(needsConversation(null)).toBe(false);
  });
});
