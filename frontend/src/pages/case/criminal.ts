// The 刑事程序 tab's reading of the criminal view: the wire values in
// Chinese, times shown in Beijing time, and each measure's current kind
// taken from its last change.

export interface CriminalStageOccurrenceView {
  subjectPartyEntityId: string;
  subjectDisplayName: string;
  stageKind: string;
  startedAt: string;
  endedAt: string | null;
}
export interface CustodyChangeView {
  changeKind: string;
  previousMeasureKind: string;
  resultingMeasureKind: string;
  createdAt: string;
}
export interface CustodyMeasureView {
  subjectPartyEntityId: string;
  subjectDisplayName: string;
  measureKind: string;
  custodyPlace: string | null;
  changes: CustodyChangeView[];
}
export interface CustodyDeadlineView {
  subjectPartyEntityId: string;
  subjectDisplayName: string;
  title: string;
  dueAt: string | null;
  timezone: string | null;
  status: string;
}
export interface SupplementaryInvestigationView {
  subjectPartyEntityId: string;
  subjectDisplayName: string;
  roundIndex: number;
  reason: string;
  startedAt: string;
  endedAt: string | null;
}
export interface CriminalStagesView {
  caseFileId: string;
  domainRevision: number;
  stageOccurrences: CriminalStageOccurrenceView[];
  custody: CustodyMeasureView[];
  custodyDeadlines: CustodyDeadlineView[];
  supplementaryInvestigations: SupplementaryInvestigationView[];
}

const stageLabels: Record<string, string> = {
  investigation: '侦查',
  review_prosecution: '审查起诉',
  first_instance: '一审',
  second_instance: '二审',
  supervision_review: '申诉/再审审查',
  retrial: '再审',
};
const measureLabels: Record<string, string> = {
  detention: '刑事拘留',
  arrest: '逮捕',
  bail_pending_trial: '取保候审',
  residential_surveillance: '监视居住',
  released: '已解除',
  other: '其他措施',
};
const changeLabels: Record<string, string> = {
  changed: '变更',
  extended: '延长',
  recalculated: '重新计算',
  released: '解除',
};
const deadlineStatusLabels: Record<string, string> = {
  confirmed: '已确认',
  candidate: '待确认',
  cancelled: '已取消',
  superseded: '已被新日期取代',
};

export const stageLabel = (v: string) => stageLabels[v] ?? v;
export const measureLabel = (v: string) => measureLabels[v] ?? v;
export const changeLabel = (v: string) => changeLabels[v] ?? v;
export const deadlineStatusLabel = (v: string) => deadlineStatusLabels[v] ?? v;

// A recorded instant as the Beijing wall clock: "2026-11-26 00:00"; the
// date alone when it falls on midnight there (dates confirmed without a
// time are stored as that midnight). Unreadable texts are shown as stored.
export function beijingTime(text: string | null): string {
  if (!text) return '';
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return text;
  const d = new Date(ms + 8 * 3600 * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  const date = `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
  const time = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}`;
  return time === '00:00' ? date : `${date} ${time}`;
}

// The kind a measure has now: the result of its last change, else the
// kind it was started with.
export function currentMeasureKind(m: CustodyMeasureView): string {
  return m.changes.length ? m.changes[m.changes.length - 1].resultingMeasureKind : m.measureKind;
}

export function isEmptyView(v: CriminalStagesView): boolean {
  return (
    !v.stageOccurrences.length && !v.custody.length && !v.custodyDeadlines.length && !v.supplementaryInvestigations.length
  );
}
