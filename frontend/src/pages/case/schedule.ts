// 庭期 and 保全: the lists' shapes, their labels, and the review requests
// built from what the lawyer entered.

export type Temporal =
  | { temporalPrecision: 'date_time'; startsAtUtc: string; timezone: string }
  | { temporalPrecision: 'date_only'; localDate: string; timezone: string }
  | { temporalPrecision: 'unknown'; originalTimeText: string };

export interface SchedulePayload {
  eventKind: 'hearing';
  title: string;
  procedureId: string;
  temporal: Temporal;
  venue: string | null;
  courtroom: string | null;
  originalTimeText: string;
}

export interface ScheduleEventView {
  eventId: string;
  procedureId: string;
  procedureLabel: string;
  eventVersion: number;
  status: 'confirmed' | 'cancelled';
  title: string;
  originalTimeText: string;
  temporal: Temporal;
  isPast: boolean;
  venue: string | null;
  courtroom: string | null;
  evidenceAnchorIds: string[];
  auditProvenance: 'material' | 'lawyer_direct';
}

export interface ScheduleCandidateView {
  candidateId: string;
  prospectiveEventId: string;
  procedureId: string;
  procedureLabel: string;
  payloadJson: string;
  title: string;
  originalTimeText: string;
  temporal: Temporal;
  isPast: boolean;
  venue: string | null;
  courtroom: string | null;
  evidenceAnchorIds: string[];
}

export interface EvidenceAnchorView {
  id: string;
  documentId: string;
  sourceViewRevision: number;
  displayName: string | null;
  pageNumber: number;
  matchedFragment: string;
}

export interface CaseScheduleEventList {
  caseFileId: string;
  domainRevision: number;
  events: ScheduleEventView[];
  pendingCandidates: ScheduleCandidateView[];
  availableEvidenceAnchors: EvidenceAnchorView[];
}

export interface PreservationPayload {
  assetKind: string;
  measureKind: string;
  assetLabel: string;
  startedOn: string;
  renewalStatus: string;
  originalTimeText: string;
}

export interface PreservationMeasureView extends PreservationPayload {
  measureId: string;
  measureVersion: number;
  status: 'confirmed' | 'cancelled';
  durationYears: number;
  ruleVersion: string;
  expiresOn: string;
  evidenceAnchorIds: string[];
  hasOwnEvidence: boolean;
  auditProvenance: 'material' | 'lawyer_direct';
}

export interface PreservationCandidateView extends PreservationPayload {
  candidateId: string;
  prospectiveMeasureId: string;
  payloadJson: string;
  durationYears: number;
  ruleVersion: string;
  expiresOn: string;
  evidenceAnchorIds: string[];
  hasOwnEvidence: boolean;
}

export interface CasePreservationList {
  caseFileId: string;
  domainRevision: number;
  measures: PreservationMeasureView[];
  pendingCandidates: PreservationCandidateView[];
  availableEvidenceAnchors: EvidenceAnchorView[];
}

export const assetKinds: Array<{ value: string; label: string }> = [
  { value: 'bank_account', label: '银行账户' },
  { value: 'vehicle', label: '车辆' },
  { value: 'real_estate', label: '不动产' },
  { value: 'other_property', label: '其他财产' },
];
export const measureKinds: Array<{ value: string; label: string }> = [
  { value: 'freeze', label: '冻结' },
  { value: 'seal', label: '查封' },
  { value: 'seize', label: '扣押' },
  { value: 'other', label: '其他保全' },
];
export const renewalStatuses: Array<{ value: string; label: string }> = [
  { value: 'not_renewed', label: '未续封' },
  { value: 'renewed', label: '已续封' },
  { value: 'released', label: '已解除' },
];
export function labelOf(list: Array<{ value: string; label: string }>, value: string): string {
  return list.find((x) => x.value === value)?.label ?? value;
}

// The zone's offset from UTC at `utcMillis`, in milliseconds.
function zoneOffset(utcMillis: number, zone: string): number {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: zone,
    hourCycle: 'h23',
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  }).formatToParts(new Date(utcMillis));
  const n = (t: string) => Number(parts.find((p) => p.type === t)?.value ?? 0);
  return Date.UTC(n('year'), n('month') - 1, n('day'), n('hour'), n('minute'), n('second')) - utcMillis;
}

// The local date and "HH:MM" of an instant in a zone.
export function localParts(startsAtUtc: string, zone: string): { date: string; time: string } | null {
  const t = Date.parse(startsAtUtc);
  if (Number.isNaN(t)) return null;
  try {
    const local = new Date(t + zoneOffset(t, zone));
    const iso = local.toISOString();
    return { date: iso.slice(0, 10), time: iso.slice(11, 16) };
  } catch {
    return null;
  }
}

// How a hearing's time reads on the page.
export function temporalText(t: Temporal): string {
  if (t.temporalPrecision === 'date_only') return `${t.localDate}（全天）`;
  if (t.temporalPrecision === 'unknown') return `${t.originalTimeText}（时间待定）`;
  const p = localParts(t.startsAtUtc, t.timezone);
  return p ? `${p.date} ${p.time}` : t.startsAtUtc;
}

// The instant of a local date and time in `zone`, as RFC 3339 in UTC.
export function zonedInstant(date: string, time: string, zone: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const h = /^(\d{1,2}):(\d{2})$/.exec(time);
  if (!m || !h) return null;
  const guess = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(h[1]), Number(h[2]));
  if (Number.isNaN(guess)) return null;
  let utc = guess - zoneOffset(guess, zone);
  utc = guess - zoneOffset(utc, zone);
  return new Date(utc).toISOString().replace('.000Z', 'Z');
}

export interface HearingForm {
  title: string;
  date: string;
  time: string;
  courtroom: string;
  venue: string;
  reason: string;
}

export function hearingForm(p: { title: string; temporal: Temporal; courtroom: string | null; venue: string | null }): HearingForm {
  let date = '';
  let time = '';
  if (p.temporal.temporalPrecision === 'date_only') date = p.temporal.localDate;
  if (p.temporal.temporalPrecision === 'date_time') {
    const parts = localParts(p.temporal.startsAtUtc, p.temporal.timezone);
    date = parts?.date ?? '';
    time = parts?.time ?? '';
  }
  return { title: p.title, date, time, courtroom: p.courtroom ?? '', venue: p.venue ?? '', reason: '' };
}

// The corrected payload, or the text that says what is missing.
export function correctedHearing(base: SchedulePayload, f: HearingForm): SchedulePayload | string {
  const zone = base.temporal.temporalPrecision === 'unknown' ? 'Asia/Shanghai' : base.temporal.timezone;
  const date = f.date.trim();
  const time = f.time.trim();
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return '请填写开庭日期（YYYY-MM-DD）';
  let temporal: Temporal;
  if (time) {
    const at = zonedInstant(date, time, zone);
    if (!at) return '开庭时间请写成 HH:MM';
    temporal = { temporalPrecision: 'date_time', startsAtUtc: at, timezone: zone };
  } else {
    temporal = { temporalPrecision: 'date_only', localDate: date, timezone: zone };
  }
  const blankToNull = (s: string) => (s.trim() ? s.trim() : null);
  return {
    eventKind: 'hearing',
    title: f.title.trim() || base.title,
    procedureId: base.procedureId,
    temporal,
    venue: blankToNull(f.venue),
    courtroom: blankToNull(f.courtroom),
    originalTimeText: time ? `${date} ${time}` : date,
  };
}

// The payload of a listed event, from its current version.
export function eventPayload(e: ScheduleEventView): SchedulePayload {
  return {
    eventKind: 'hearing',
    title: e.title,
    procedureId: e.procedureId,
    temporal: e.temporal,
    venue: e.venue,
    courtroom: e.courtroom,
    originalTimeText: e.originalTimeText,
  };
}
