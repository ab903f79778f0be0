// 执行: the execution workspace of an enforcement case as
// `get_execution_workspace_v5` answers it, and the small rules its pages
// apply before they call the ledger commands: amounts typed in yuan, the
// open part of a receipt, which progress events a later one corrected, and
// the inputs the repayment commands take.
import type { ExecutionBoardSections } from './execution';
import type { LookupCandidateList, LookupPersonSnapshot } from './enforcementLookup';

export interface ProcedureHandler {
  name: string;
  role: string;
  phone: string | null;
}

export interface ExecutionOverview {
  caseFileId: string;
  caseTitle: string | null;
  primaryClassification: string | null;
  procedureId: string | null;
  procedureLabel: string | null;
  procedureCaseNo: string | null;
  procedureAuthority: string | null;
  procedureLifecycleState: string | null;
  procedureHandlers: ProcedureHandler[];
}

export interface SourceCandidate {
  documentLinkId: string;
  sourceViewId: string;
  sourceViewRevision: number;
  displayName: string;
  category?: string;
  submissionStage?: string | null;
}

export interface EnforcementTitle {
  id: string;
  instrumentKind: string;
  displayName: string;
  instrumentNumber: string | null;
  effectiveState: string;
  effectiveOn: string | null;
}

export interface MonetaryObligation {
  id: string;
  titleId: string;
  obligationLabel: string;
  originalMinor: number;
  currency: string;
  performanceDueOn: string | null;
}

export interface LegacyMonetaryObligation {
  id: string;
  originalMinor: number;
  currency: string;
}

export interface NonMonetaryObligation {
  id: string;
  obligationKind: string;
  obligationLabel: string;
  obligationDetails: string;
  performanceDueOn: string | null;
}

export interface ProcedureParty {
  procedureId: string;
  partyEntityId: string;
  partyDisplayName: string;
  legalRole: string;
}

export interface ObligationParty {
  id: string;
  obligationKind: string;
  obligationId: string;
  partyEntityId: string;
  partyDisplayName: string;
  partyRole: string;
  liabilityKind: string;
  shareText: string | null;
}

export interface ExecutionBaseline {
  caseFileId: string;
  titleCandidates: SourceCandidate[];
  evidenceCandidates: SourceCandidate[];
  titles: EnforcementTitle[];
  monetaryObligations: MonetaryObligation[];
  legacyMonetaryObligations: LegacyMonetaryObligation[];
  nonMonetaryObligations: NonMonetaryObligation[];
  procedureParties: ProcedureParty[];
  obligationParties: ObligationParty[];
}

export interface RepaymentEvidence {
  id: string;
  documentLinkId: string;
  sourceViewId: string;
  sourceViewRevision: number;
  createdAt: string;
}

export interface RepaymentAllocation {
  id: string;
  obligationId: string | null;
  bucketKind: string;
  amountMinor: number;
  createdAt: string;
}

export interface ExecutionRepayment {
  id: string;
  caseFileId: string;
  procedureId: string | null;
  paidOn: string;
  amountMinor: number;
  payerPartyId: string | null;
  payeePartyId: string | null;
  channel: string;
  performanceKind: string;
  confirmationState: string;
  note: string | null;
  revision: number;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  evidence: RepaymentEvidence[];
  allocations: RepaymentAllocation[];
}

export interface ExecutionProgressEvent {
  id: string;
  caseFileId: string;
  procedureId: string | null;
  occurredOn: string | null;
  label: string;
  summary: string;
  nextAction: string | null;
  dueOn: string | null;
  sourceKind: string;
  sourceReference: string | null;
  supersedesEventId: string | null;
  createdAt: string;
}

export interface ExecutionWorkRecord {
  id: string;
  caseFileId: string;
  occurredAt: string;
  content: string;
  createdAt: string;
}

export interface ExecutionGap {
  code: string;
  severity: 'blocking' | 'warning' | string;
  page: string;
  reason: string;
  objectId: string | null;
}

export interface CoverageRow {
  id: string;
  label: string;
  state: 'verified' | 'not_checked' | 'not_public' | string;
  count: number | null;
  source: string | null;
  observedOn: string | null;
  reason: string | null;
  direction: string | null;
}

export interface DebtorCoverage {
  debtor: string;
  rows: CoverageRow[];
}

export interface DeadlineRuleNote {
  ruleVersion: string;
  title: string;
  summary: string;
  sourceLabel: string;
  sourceUrl: string;
  checkedOn: string;
}

export interface ExecutionDeadline {
  dueOn: string;
  title: string;
  sourceKind: string;
  sourceRef: string;
  feedId: string;
  sourceDocumentVersion: number | null;
}

export interface PreservationMeasure {
  measureId: string;
  assetKind: string;
  measureKind: string;
  assetLabel: string;
  startedOn: string;
  renewalStatus: string;
  durationYears: number;
  expiresOn: string;
  evidenceAnchorIds: string[];
}

export interface PreservationAnchor {
  id: string;
  displayName: string | null;
  pageNumber: number;
  matchedFragment: string;
}

export interface ExecutionWorkspaceView extends ExecutionBoardSections {
  overview: ExecutionOverview;
  baseline: ExecutionBaseline;
  repayments: ExecutionRepayment[];
  workRecords: ExecutionWorkRecord[];
  progressEvents: ExecutionProgressEvent[];
  preservations: { measures: PreservationMeasure[]; sourceAnchors: PreservationAnchor[] };
  gaps: ExecutionGap[];
  coverage: DebtorCoverage[];
  deadlineRuleNotes: DeadlineRuleNote[];
  upcomingDeadlines: ExecutionDeadline[];
  canRegisterProgress: boolean;
  progressRegistrationNote: string | null;
  // Each person's latest stored enforcement information lookup, and the
  // case's parties that can be checked (the command adds these).
  enforcementLookup: LookupPersonSnapshot[];
  lookupCandidates?: LookupCandidateList;
}

export interface AwardHit {
  id: string;
  identityKey: string;
  debtorName: string;
  awardId: string;
  title: string;
  sourceUrl: string;
  purchaserName: string | null;
  winnerName: string | null;
  awardDate: string | null;
  awardAmountCents: number | null;
  matchBasis: string;
  source: string;
  firstSeenAt: string;
  seen: boolean;
}

export interface AwardHitList {
  hits: AwardHit[];
  unseen: number;
}

export interface IdentityDecision {
  id: string;
  identityKey: string;
  decision: string;
  externalEntityId: string | null;
  externalDisplayName: string | null;
  createdAt: string;
}

type Choice = { value: string; label: string };

export const repaymentChannels: Choice[] = [
  { value: 'court_disbursement', label: '法院划付' },
  { value: 'direct_payment', label: '被执行人直接支付' },
  { value: 'third_party_payment', label: '第三人代为支付' },
  { value: 'other', label: '其他' },
  { value: 'unspecified', label: '未说明' },
];

export const performanceKinds: Choice[] = [
  { value: 'enforcement_collection', label: '强制执行到款' },
  { value: 'settlement_performance', label: '和解履行' },
  { value: 'voluntary_performance', label: '自动履行' },
  { value: 'other', label: '其他' },
];

export const allocationBuckets: Choice[] = [
  { value: 'principal', label: '本金' },
  { value: 'interest', label: '利息' },
  { value: 'fee', label: '费用' },
  { value: 'other', label: '其他' },
];

export const progressSources: Choice[] = [
  { value: 'manual', label: '手动登记' },
  { value: 'material', label: '案件材料' },
  { value: 'report', label: '总览报告' },
];

export const confirmationStates: Choice[] = [
  { value: 'confirmed', label: '已确认' },
  { value: 'legacy_unreviewed', label: '旧版待复核' },
];

export const identityDecisions: Choice[] = [
  { value: 'enterprise', label: '是这家企业' },
  { value: 'natural_person', label: '是自然人' },
  { value: 'skip', label: '跳过此人' },
];

export const coverageStates: Choice[] = [
  { value: 'verified', label: '已核验' },
  { value: 'not_checked', label: '未核验' },
  { value: 'not_public', label: '不公开' },
];

export function choiceLabel(list: Choice[], value: string | null | undefined): string {
  if (value === null || value === undefined || value === '') return '—';
  return list.find((c) => c.value === value)?.label ?? value;
}

// An amount typed in yuan ("100", "1,250.5", "60.05") in fen; null when it
// is no positive amount with at most two decimals or would lose digits.
export function yuanToMinor(text: string): number | null {
  const t = text.trim().replace(/[,，]/g, '');
  const m = /^(\d+)(?:\.(\d{1,2}))?$/.exec(t);
  if (!m) return null;
  const minor = Number(m[1]) * 100 + Number((m[2] ?? '').padEnd(2, '0'));
  if (!Number.isSafeInteger(minor) || minor <= 0) return null;
  return minor;
}

// What of a receipt is not yet allocated; never below zero.
export function unallocatedMinor(repayment: Pick<ExecutionRepayment, 'amountMinor' | 'allocations'>): number {
  const allocated = repayment.allocations.reduce((sum, a) => sum + a.amountMinor, 0);
  return Math.max(0, repayment.amountMinor - allocated);
}

// The events a later event corrected: they stay listed, marked as such.
export function supersededIds(events: ExecutionProgressEvent[]): Set<string> {
  const out = new Set<string>();
  for (const e of events) if (e.supersedesEventId) out.add(e.supersedesEventId);
  return out;
}

export interface AllocationDraft {
  bucketKind: string;
  obligationId: string;
  amount: string;
}

export type Allocations = Array<{ obligationId: string | null; bucketKind: string; amountMinor: number }>;

// The drafted allocations as the command takes them, or the first problem
// in the lawyer's words. A bucket other than 其他 names the obligation it pays.
export function allocationInputs(drafts: AllocationDraft[]): { ok: true; allocations: Allocations } | { ok: false; text: string } {
  const allocations: Allocations = [];
  for (const [i, d] of drafts.entries()) {
    const amountMinor = yuanToMinor(d.amount);
    if (amountMinor === null) return { ok: false, text: `第 ${i + 1} 笔分配的金额不是有效金额` };
    if (d.bucketKind !== 'other' && !d.obligationId) return { ok: false, text: `第 ${i + 1} 笔分配需要选择对应的金钱义务` };
    allocations.push({ obligationId: d.obligationId || null, bucketKind: d.bucketKind, amountMinor });
  }
  return { ok: true, allocations };
}

// The chosen evidence candidates as the command takes them.
export function evidenceInputs(candidates: SourceCandidate[], chosen: string[]) {
  return candidates
    .filter((c) => chosen.includes(candidateKey(c)))
    .map((c) => ({ documentLinkId: c.documentLinkId, sourceViewId: c.sourceViewId, sourceViewRevision: c.sourceViewRevision }));
}

export function candidateKey(c: Pick<SourceCandidate, 'sourceViewId' | 'sourceViewRevision'>): string {
  return `${c.sourceViewId}#${c.sourceViewRevision}`;
}

// The name of a receipt's voucher among the case's materials, else its ids.
export function evidenceName(candidates: SourceCandidate[], e: Pick<RepaymentEvidence, 'sourceViewId' | 'sourceViewRevision'>): string {
  return candidates.find((c) => candidateKey(c) === candidateKey(e))?.displayName ?? `材料视图 ${e.sourceViewId}（第 ${e.sourceViewRevision} 版）`;
}

export function obligationName(obligations: MonetaryObligation[], id: string | null): string {
  if (!id) return '—';
  return obligations.find((o) => o.id === id)?.obligationLabel ?? id;
}

// The debtors the award hits name, once each, in the order of the list.
export function hitDebtors(hits: AwardHit[]): Array<{ identityKey: string; debtorName: string }> {
  const seen = new Set<string>();
  const out: Array<{ identityKey: string; debtorName: string }> = [];
  for (const h of hits) {
    if (seen.has(h.identityKey)) continue;
    seen.add(h.identityKey);
    out.push({ identityKey: h.identityKey, debtorName: h.debtorName });
  }
  return out;
}

// Whether the workspace's refusal says the gate is closed for this case
// (the case is no enforcement case), as opposed to a failure to read it.
export function isGateRefusal(text: string): boolean {
  return text.startsWith('execution_workspace_scope_not_found');
}

// The enforcement procedure 总览 offers to link (load_enforcement_procedure_offer_v5).
export interface ProcedureOffer {
  state: 'linked' | 'focus' | 'create' | 'unavailable';
  procedureId: string | null;
  caseNumber: string | null;
  authority: string | null;
  parties: { name: string; legalRole: string; ourSide: boolean }[];
  reason: string | null;
  domainRevision: number;
}
export function offerActionText(offer: Pick<ProcedureOffer, 'state'>): string {
  return offer.state === 'focus' ? '关联执行程序' : '确认并关联执行程序';
}
