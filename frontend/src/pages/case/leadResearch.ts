// The lead research run of an enforcement case as the 线索 view shows it:
// the subject tree, the findings by channel, the failures and notes, the
// queue waiting for the lawyer, and what the lawyer can do next.

export interface LeadIdentityCandidate {
  externalEntityId: string;
  displayName: string;
  identityReference: string;
  creditCode?: string;
  registeredAddress?: string;
}

export interface LeadSubject {
  subjectId: string;
  parentSubjectId: string | null;
  identityKey: string;
  displayName: string;
  subjectKind: 'enterprise' | 'natural_person' | 'unknown' | string;
  externalEntityId: string | null;
  depth: number;
  identityState: string;
  identityCandidates: LeadIdentityCandidate[];
  valueBand: string;
  valueSignals: string[];
  expansionState: string;
  sourceReference: string | null;
}

export interface LeadFinding {
  id: string;
  subjectId: string;
  channel: string;
  factText: string;
  sourceReference: string;
  observedAt: string;
  identityMatch: string;
  evidenceStrength: string;
  executabilityRisk: string;
  competitionRisk: string;
  suggestedAction: string | null;
  riskNote: string | null;
}

export interface LeadFailure {
  subjectId: string;
  capability: string;
  code: string;
  message: string;
  observedAt: string;
}

export interface LeadResearchView {
  id: string;
  caseFileId: string;
  state: string;
  rootSubjectId: string | null;
  candidates: LeadSubject[];
  findings: LeadFinding[];
  failures: LeadFailure[];
  deferredQueue: LeadSubject[];
  expandedSubjectIds: string[];
  reportDocumentId: string | null;
  markers: string[];
  skippedSubjects: { identityKey: string; displayName: string }[];
  createdAt: string;
  updatedAt: string;
}

const stateTexts: Record<string, string> = {
  awaiting_identity_confirmation: '等待确认被执行人身份',
  running: '核查中',
  partial: '部分完成（有查询失败）',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
};

// What became of the research one agent run started, and the receipt of
// the report saved for it.
export interface LeadResearchOutcome {
  runId: string | null;
  state: string | null;
  reportSaveReceipt: {
    receiptId: string;
    documentId: string;
    version: number;
    documentRevision: number;
    runRevision: number;
    requestId: string;
  } | null;
}

// Where a run was started: the workbench conversation's workspace, agent
// session and agent run, as the outcome is read for them.
export interface LeadResearchSource {
  workspaceId: string;
  sessionId: string;
  sourceAgentRunId: string;
}

export function outcomeReceiptText(outcome: LeadResearchOutcome): string {
  const r = outcome.reportSaveReceipt;
  if (!r) return '报告尚未保存';
  return `报告已保存：第 ${r.version} 版（回执 ${r.receiptId.slice(0, 8)}，核查第 ${r.runRevision} 轮）`;
}

export function runStateText(state: string): string {
  return stateTexts[state] ?? state;
}

// The run's own changes come as the case's execution notices; the saved
// report (and so the report link) comes after them, as its documents' one.
export function leadViewReadsAgainOn(payload: unknown, caseId: string): boolean {
  const p = payload as { kind?: unknown; scope?: unknown; caseFileId?: unknown } | null;
  return p?.kind === 'case-data-changed' && (p.scope === 'execution' || p.scope === 'artifacts') && p.caseFileId === caseId;
}

// The lawyer's cancel applies to a run still open.
export function canCancel(state: string): boolean {
  return state === 'awaiting_identity_confirmation' || state === 'running' || state === 'partial';
}

export const channels: { key: string; title: string }[] = [
  { key: 'direct_lock', title: '一、直接锁定' },
  { key: 'investigation', title: '二、调查追踪' },
  { key: 'receivable', title: '三、债权拦截' },
  { key: 'association', title: '四、关联穿透' },
];

export function findingsByChannel(view: LeadResearchView): { key: string; title: string; findings: LeadFinding[] }[] {
  return channels.map((c) => ({ ...c, findings: view.findings.filter((f) => f.channel === c.key) }));
}

export interface SubjectNode {
  subject: LeadSubject;
  children: SubjectNode[];
}

// Roots in the view's order, each child under its parent; a subject whose
// parent is not in the run is shown as a root rather than lost.
export function subjectTree(view: LeadResearchView): SubjectNode[] {
  const nodes = new Map<string, SubjectNode>();
  for (const s of view.candidates) nodes.set(s.subjectId, { subject: s, children: [] });
  const roots: SubjectNode[] = [];
  for (const s of view.candidates) {
    const node = nodes.get(s.subjectId)!;
    const parent = s.parentSubjectId ? nodes.get(s.parentSubjectId) : undefined;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  return roots;
}

const identityTexts: Record<string, string> = {
  pending: '待查询',
  confirmed: '已确认',
  ambiguous: '待判定（多个或零个同名候选）',
  manual_required: '需律师判定',
  rejected: '已排除',
};

export function identityText(s: LeadSubject): string {
  if (s.subjectKind === 'natural_person') return '自然人（不自动外查）';
  return identityTexts[s.identityState] ?? s.identityState;
}

const expansionTexts: Record<string, string> = {
  root: '根主体',
  queued: '排队中',
  expanding: '展开中',
  expanded: '已展开',
  deferred: '待决定',
  failed: '查询失败',
};

export function expansionText(state: string): string {
  return expansionTexts[state] ?? state;
}

// The enterprise roots the lawyer must decide: ambiguous ones with the
// candidates the search found.
export function identityDecisions(view: LeadResearchView): LeadSubject[] {
  return view.candidates.filter((s) => s.depth === 0 && s.subjectKind !== 'natural_person' && s.identityState === 'ambiguous');
}

export function subjectName(view: LeadResearchView, subjectId: string): string {
  return view.candidates.find((s) => s.subjectId === subjectId)?.displayName ?? '—';
}

export function failureText(f: LeadFailure): string {
  const what = f.capability === 'enterprise_search' ? '企业检索' : '企业聚合查询';
  return `${what}：${f.message || f.code || '未知原因'}`;
}
