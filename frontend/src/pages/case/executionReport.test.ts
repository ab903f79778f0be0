import { describe, expect, it } from 'vitest';
import { boardSummaryText, correctionEndNote, correctionInput, outcomeBanner, reportRunInput, visibleReport, type ReportRunOutcome } from './executionReport';

const target = { workspaceId: 'w', workspaceRevision: 3, sessionId: 's', sessionRevision: 7 };
const run = (o: Partial<ReportRunOutcome>): ReportRunOutcome => ({
  kind: 'execution_report', runId: 'r', state: 'running', receipt: null, reasonCode: null, lastFailureMessage: null, ...o,
});
const receipt = { documentId: 'd', documentVersion: 4, documentRevision: 5, title: '执行工作报告', sourceAppendixValid: true };

describe('the execution report turns', () => {
  it('binds each report kind to its page', () => {
    expect(reportRunInput(target, 'execution_report', 'q')).toEqual({
      workspaceId: 'w', expectedWorkspaceRevision: 3, sessionId: 's', expectedSessionRevision: 7, requestId: 'q',
      content: '生成执行工作报告', pageContext: 'execution-report', executionReportKind: 'execution_report',
    });
    expect(reportRunInput(target, 'execution_leads_report', 'q').pageContext).toBe('execution-leads');
    const report = { documentId: 'd', revision: 5, documentVersion: 4, updatedAt: 't' };
    const c = correctionInput(target, report, '改正案号', 'q');
    expect(c.editingTargetId).toBe('d');
    expect(c.executionReportCorrection).toEqual(report);
    expect(c).not.toHaveProperty('executionReportKind');
  });

  it('shows the back end\'s reason in the banner', () => {
    const cases: Array<[Partial<ReportRunOutcome>, string, string]> = [
      [{ state: 'succeeded', receipt }, 'success', '执行工作报告第 4 版已保存。'],
      [{ state: 'partial', receipt, lastFailureMessage: '执行看板待填' }, 'warning', '执行看板待填'],
      [{ state: 'failed', lastFailureMessage: '本轮 AI 未产出报告' }, 'error', '本轮 AI 未产出报告'],
      [{ state: 'failed' }, 'error', '执行工作报告未能生成。'],
      [{ state: 'running', kind: 'execution_leads_report' }, 'info', '执行助手正在生成执行线索核验报告…'],
    ];
    for (const [o, tone, text] of cases) expect(outcomeBanner(run(o))).toEqual({ tone, text });
  });

  it('targets the report the board belongs to, the owed one first', () => {
    const board = { projectionId: 'p', board: {}, zeroReason: null, sourceDocumentId: 'b', sourceDocumentVersion: 2, createdAt: 't' };
    const pending = { reasonCode: 'x', message: 'm', sourceDocumentId: 'p', sourceDocumentVersion: 3 };
    expect(visibleReport({ board, boardPending: pending })).toEqual({ documentId: 'p', version: 3 });
    expect(visibleReport({ board })).toEqual({ documentId: 'b', version: 2 });
    expect(visibleReport({ hasExecutionReport: true })).toBeNull();
  });

  it('sums up a board with the cells it holds', () => {
    expect(boardSummaryText(null)).toBe('');
    expect(boardSummaryText({
      enforcementCaseNumber: '（2025）京0105执123号', enforcementAuthority: null, enforcementHandler: '', enforcementStage: '财产调查',
      claimAmount: '100元', outstandingAmount: null, repaidAmount: null, sourceDocumentId: 'd', createdAt: 't',
    })).toBe('执行案号：（2025）京0105执123号 · 阶段：财产调查 · 标的：100元');
  });

  it('says how a correction run ended', () => {
    expect(correctionEndNote({ runId: 'r', state: 'succeeded' })).toEqual({ tone: 'success', text: '修改已完成，请在工作台核对报告。' });
    expect(correctionEndNote({ runId: 'r', state: 'failed', error: '第 1 处原文未精确匹配' })).toEqual({ tone: 'warning', text: '修改未完成：失败：第 1 处原文未精确匹配' });
    expect(correctionEndNote({ runId: 'r', state: 'paused' }).text).toBe('修改未完成：已暂停');
    expect(correctionEndNote(null).text).toBe('修改未完成：未知状态');
  });
});
