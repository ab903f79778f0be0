// 执行: the execution work report of an enforcement case as
// `get_execution_workspace_v5` shows it (its board, or the notice that the
// board is still owed), and what 补填 (`refill_execution_board_projection_v5`)
// came to. The rest of the workspace is in executionWorkspace.ts.
import { errorText, invoke } from '../../ipc';

export interface ExecutionBoardProjection {
  projectionId: string;
  board: Record<string, string | null>;
  zeroReason: string | null;
  sourceDocumentId: string;
  sourceDocumentVersion: number;
  createdAt: string;
}

export interface ExecutionBoardPendingNotice {
  reasonCode: string;
  message: string;
  sourceDocumentId: string;
  sourceDocumentVersion: number;
}

// The board's part of the workspace; the report state needs no more.
export interface ExecutionBoardSections {
  board?: ExecutionBoardProjection | null;
  boardPending?: ExecutionBoardPendingNotice | null;
  hasExecutionReport?: boolean;
}

// The thirteen cells of the board, in the report's cover order.
export const BOARD_FIELDS: ReadonlyArray<{ key: string; label: string }> = [
  { key: 'enforcementCaseNumber', label: '执行案号' },
  { key: 'enforcementAuthority', label: '执行法院' },
  { key: 'enforcementHandler', label: '执行承办人' },
  { key: 'enforcementHandlerPhone', label: '承办人电话' },
  { key: 'enforcementFiledAt', label: '执行立案日期' },
  { key: 'enforcementStage', label: '当前执行阶段' },
  { key: 'applicant', label: '申请执行人' },
  { key: 'respondent', label: '被执行人' },
  { key: 'enforcementTitle', label: '执行依据' },
  { key: 'claimAmount', label: '申请执行标的' },
  { key: 'repaidAmount', label: '已回款金额' },
  { key: 'outstandingAmount', label: '未清余额' },
  { key: 'closingKind', label: '结案方式' },
];

export type ReportState =
  | { kind: 'none' }
  | { kind: 'pending'; version: number; message: string }
  | { kind: 'projected'; version: number }
  | { kind: 'no_board' };

// The owed board first: it is what the lawyer can act on.
export function reportState(view: ExecutionBoardSections): ReportState {
  if (view.boardPending) {
    return { kind: 'pending', version: view.boardPending.sourceDocumentVersion, message: view.boardPending.message };
  }
  if (!view.hasExecutionReport) return { kind: 'none' };
  if (view.board) return { kind: 'projected', version: view.board.sourceDocumentVersion };
  return { kind: 'no_board' };
}

export function reportStateText(state: ReportState): string {
  switch (state.kind) {
    case 'none':
      return '本案还没有执行助手保存的执行工作报告。';
    case 'pending':
      return `执行工作报告第 ${state.version} 版：${state.message}`;
    case 'projected':
      return `执行工作报告第 ${state.version} 版的执行看板已投影。`;
    case 'no_board':
      return '已有执行工作报告，但它没有按新流程生成执行看板。';
  }
}

// The board's cells in order; an empty cell shows as a dash.
export function boardRows(board: ExecutionBoardProjection): Array<{ key: string; label: string; value: string }> {
  return BOARD_FIELDS.map((f) => ({ key: f.key, label: f.label, value: board.board[f.key] ?? '—' }));
}

export type RefillOutcome = { ok: true; projection: ExecutionBoardProjection } | { ok: false; text: string };

// A refused refill shows the command's own sentence as it is.
// 补填: one refill turn for the case's owed board, answered as its outcome.
export async function refillBoard(caseId: string): Promise<RefillOutcome> {
  try {
    const projection = await invoke<ExecutionBoardProjection>('refill_execution_board_projection_v5', { caseFileId: caseId });
    return { ok: true, projection };
  } catch (err) {
    return { ok: false, text: errorText(err) };
  }
}

// A refusal that needs a conversation of the case's workbench first.
export function needsConversation(outcome: RefillOutcome | null): boolean {
  return !!outcome && !outcome.ok && /会话|对话/.test(outcome.text);
}

export function refillOutcomeText(outcome: RefillOutcome): string {
  if (outcome.ok) return `补填完成：执行工作报告第 ${outcome.projection.sourceDocumentVersion} 版的执行看板已投影。`;
  return outcome.text;
}
