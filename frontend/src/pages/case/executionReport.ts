// 执行 → 报告 and 线索: the turns that have the execution assistant write a
// report (a work report, a lead verification report) or correct the saved
// work report, what `execution_report_run_outcome_v5` says came of a run,
// and the target `prepare_execution_report_correction_v5` hands back.
import { runStateText } from '../workbench/composer';
import type { ExecutionBoardSections } from './execution';

export type ReportKind = 'execution_report' | 'execution_leads_report';

export interface RunReceipt {
  documentId: string;
  documentVersion: number;
  documentRevision: number;
  title: string;
  sourceAppendixValid: boolean;
}

export interface ReportRunOutcome {
  kind: ReportKind;
  runId: string;
  state: 'running' | 'succeeded' | 'partial' | 'failed' | 'cancelled' | string;
  receipt: RunReceipt | null;
  reasonCode: string | null;
  lastFailureMessage: string | null;
}

export interface CorrectionTarget {
  documentId: string;
  revision: number;
  documentVersion: number;
  updatedAt: string;
}

// Where a turn of the case's workbench goes: its workspace and session at
// the revisions the admission checks.
export interface CaseTurnTarget {
  workspaceId: string;
  workspaceRevision: number;
  sessionId: string;
  sessionRevision: number;
}

export const REPORT_TITLES: Record<ReportKind, string> = {
  execution_report: '执行工作报告',
  execution_leads_report: '执行线索核验报告',
};

function base(target: CaseTurnTarget, requestId: string, content: string) {
  return {
    workspaceId: target.workspaceId,
    expectedWorkspaceRevision: target.workspaceRevision,
    sessionId: target.sessionId,
    expectedSessionRevision: target.sessionRevision,
    requestId,
    content,
  };
}

// A report run is bound to its page: the work report to 报告, the lead
// verification report to 线索.
export function reportRunInput(target: CaseTurnTarget, kind: ReportKind, requestId: string) {
  return {
    ...base(target, requestId, `生成${REPORT_TITLES[kind]}`),
    pageContext: kind === 'execution_report' ? 'execution-report' : 'execution-leads',
    executionReportKind: kind,
  };
}

export function correctionInput(target: CaseTurnTarget, report: CorrectionTarget, instruction: string, requestId: string) {
  return {
    ...base(target, requestId, instruction),
    pageContext: 'execution-report',
    editingTargetId: report.documentId,
    executionReportCorrection: { ...report },
  };
}

// The report the 报告 page shows: the version its board (or the owed board)
// belongs to; none for a report the page cannot place.
export function visibleReport(view: ExecutionBoardSections): { documentId: string; version: number } | null {
  if (view.boardPending) return { documentId: view.boardPending.sourceDocumentId, version: view.boardPending.sourceDocumentVersion };
  if (view.board) return { documentId: view.board.sourceDocumentId, version: view.board.sourceDocumentVersion };
  return null;
}

// A correction turn's run goes on while it is in one of these states.
export const RUN_IN_FLIGHT: ReadonlyArray<string> = ['accepted', 'queued', 'running', 'pausing', 'resuming'];

// What the page says once the correction's run has left them.
export function correctionEndNote(run: { runId: string; state: string; error?: string | null } | null): { tone: 'success' | 'warning'; text: string } {
  if (run?.state === 'succeeded') return { tone: 'success', text: '修改已完成，请在工作台核对报告。' };
  const state = run ? runStateText({ runId: run.runId, state: run.state, error: run.error ?? null, waiting: false }) : '未知状态';
  return { tone: 'warning', text: `修改未完成：${state}` };
}

// The banner over a finished run: the back end's own reason where it gives one.
export function outcomeBanner(outcome: ReportRunOutcome): { tone: 'success' | 'warning' | 'error' | 'info'; text: string } {
  const title = outcome.receipt?.title ?? REPORT_TITLES[outcome.kind as ReportKind] ?? '执行报告';
  const version = outcome.receipt ? `第 ${outcome.receipt.documentVersion} 版` : '';
  switch (outcome.state) {
    case 'running':
      return { tone: 'info', text: `执行助手正在生成${title}…` };
    case 'succeeded':
      return { tone: 'success', text: `${title}${version}已保存。` };
    case 'partial':
      return { tone: 'warning', text: outcome.lastFailureMessage ?? `${title}${version}已保存，但还有未完成的部分。` };
    case 'cancelled':
      return { tone: 'warning', text: `${title}的生成已取消。` };
    default:
      return { tone: 'error', text: outcome.lastFailureMessage ?? `${title}未能生成。` };
  }
}

// 案件目录: one litigation case of `list_case_catalog_v5`.
export interface CatalogBoardSummary {
  enforcementCaseNumber: string | null;
  enforcementAuthority: string | null;
  enforcementHandler: string | null;
  enforcementStage: string | null;
  claimAmount: string | null;
  outstandingAmount: string | null;
  repaidAmount: string | null;
  sourceDocumentId: string;
  createdAt: string;
}
export interface CatalogProcedure {
  label?: string | null;
  caseNo?: string | null;
  domain?: string | null;
}
export interface CatalogEntry {
  caseId: string;
  title: string;
  primaryClassification: string;
  projectProcedureStage: string | null;
  currentProcedure: CatalogProcedure | null;
  executionProcedure: CatalogProcedure | null;
  materialRootConfirmed: boolean;
  executionBoard: CatalogBoardSummary | null;
}

// The board's summary as one line: the cells it holds, in order.
export function boardSummaryText(board: CatalogBoardSummary | null): string {
  if (!board) return '';
  const cells: Array<[string, string | null]> = [
    ['执行案号', board.enforcementCaseNumber],
    ['执行法院', board.enforcementAuthority],
    ['承办人', board.enforcementHandler],
    ['阶段', board.enforcementStage],
    ['标的', board.claimAmount],
    ['已回款', board.repaidAmount],
    ['未清', board.outstandingAmount],
  ];
  return cells.filter(([, v]) => v !== null && v !== '').map(([k, v]) => `${k}：${v}`).join(' · ');
}
