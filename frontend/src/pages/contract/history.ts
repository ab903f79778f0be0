// 审查历史: how the page names a review record's outcome, its risk counts
// and the state of the file it was reviewed from.

export interface ReviewRecordItem {
  id: string;
  contractName: string;
  contractType: string;
  verdict: string;
  reviewerName: string;
  p0Count: number;
  p1Count: number;
  p2Count: number;
  paragraphCount: number;
  createdAt: string;
  deletedAt: string | null;
  sourceAvailable: boolean;
  status: string;
  failureReason: string | null;
}

export interface ReviewRecordList {
  records: ReviewRecordItem[];
  truncated: boolean;
}

export interface ReviewRisk {
  level?: string;
  title?: string;
  clause_ref?: string;
  consequence?: string;
  suggestion?: string;
}

export interface ReviewRecordDetail {
  id: string;
  createdAt: string;
  deletedAt: string | null;
  response: {
    contract_name: string;
    paragraph_count: number;
    reviewer_name: string;
    result: { conclusion?: { verdict?: string; summary?: string }; risks?: ReviewRisk[] };
    opinion_md: string;
  };
  sourcePath: string;
  sourceState: string;
  sourceMessage: string;
  originalFileName: string;
  originalPath: string;
  status: string;
  failureReason: string | null;
}

export const HISTORY_CHANGED_EVENT = 'contract-review-history-changed';
export const LIST_LIMIT = 200;

const STATUS: Record<string, string> = { completed: '已完成', failed: '未完成', cancelled: '已停止' };

export function statusLabel(status: string): string {
  return STATUS[status] ?? status;
}

// The verdict of a finished review; for an unfinished one why it ended.
export function outcomeLine(item: Pick<ReviewRecordItem, 'status' | 'verdict' | 'failureReason'>): string {
  if (item.status === 'completed') return item.verdict.trim() || '（无结论）';
  const reason = (item.failureReason ?? '').trim();
  return reason ? `${statusLabel(item.status)}：${reason}` : statusLabel(item.status);
}

export function riskCounts(item: Pick<ReviewRecordItem, 'p0Count' | 'p1Count' | 'p2Count'>): string {
  return `P0 ${item.p0Count} · P1 ${item.p1Count} · P2 ${item.p2Count}`;
}

const SOURCE: Record<string, string> = {
  available: '原合同可用',
  missing: '原合同已不在',
  changed: '原合同已变化',
  unavailable: '原合同无法核对',
};

// The state's name, then the back end's message when it has one.
export function sourceLine(detail: Pick<ReviewRecordDetail, 'sourceState' | 'sourceMessage'>): string {
  const name = SOURCE[detail.sourceState] ?? detail.sourceState;
  const message = detail.sourceMessage.trim();
  return message ? `${name}：${message}` : name;
}

export function truncatedNote(list: ReviewRecordList): string {
  return list.truncated ? `只列出最近的 ${LIST_LIMIT} 条，更早的记录未显示。` : '';
}
