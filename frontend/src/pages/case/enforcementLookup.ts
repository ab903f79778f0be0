// 执行信息核查 on 线索: the progress of the case's person lookup as the back
// end publishes it (people × pages, the step under way, the lawyer's
// verification and its deadline, the wait for the engine) and what the page
// says about each part of it.

export type LookupPageState = 'pending' | 'running' | 'ok' | 'failed';
export type LookupPhase = 'preparing' | 'querying' | 'archiving' | 'finished' | 'cancelled';

export interface LookupPageProgress {
  page: string;
  label: string;
  state: LookupPageState | string;
  status?: string;
  total?: number;
}
export interface LookupPersonProgress {
  ordinal: number;
  name: string;
  pages: LookupPageProgress[];
}
export interface LookupProgress {
  runId: string;
  caseFileId: string;
  phase: LookupPhase | string;
  queued?: boolean;
  needsHuman?: boolean;
  humanDeadlineMs?: number;
  people: LookupPersonProgress[];
  current?: { ordinal: number; name: string; stage: string };
  elapsedSecs: number;
  budgetSecs: number;
}

const PHASES: Record<string, string> = {
  preparing: '准备中',
  querying: '查询中',
  archiving: '归档中',
  finished: '已完成',
  cancelled: '已取消',
};
export const phaseText = (phase: string) => PHASES[phase] ?? phase;

// A lookup still under way: the page reads again and offers 取消.
export const lookupRunning = (p: LookupProgress) => p.phase !== 'finished' && p.phase !== 'cancelled';

// The page status codes as the lawyer reads them.
const STATUS: Record<string, string> = {
  ok: '已取到结果',
  blocked: '被网站拦截',
  'not-run': '本次未执行到该页',
  cancelled: '用户已取消，未查询',
  'site-error': '网站返回异常',
  'captcha-fail': '验证码环节未通过',
  'page-timeout': '页面超时',
  browser_missing: '本机没有可用的 Chrome / Edge',
  'verification-timeout': '等待人工完成验证超时',
};

// One cell of the people × pages table.
export function pageText(p: LookupPageProgress): string {
  if (p.state === 'pending') return '等待查询';
  if (p.state === 'running') return '查询中';
  if (p.state === 'ok') return p.total ? `共 ${p.total} 条` : '没有记录';
  const reason = p.status ? (STATUS[p.status] ?? '未取到结果') : '未取到结果';
  return p.total ? `${reason}（网站报 ${p.total} 条）` : reason;
}

// The engine's stages as the lawyer reads them; an unknown stage is shown
// as it came.
const STAGES: Record<string, string> = {
  'captcha-need-human': '等待你完成网站验证',
  'captcha-passed': '验证已通过',
};

// The step under way: which person (by name) and page, and the stage.
export function currentStepText(p: LookupProgress): string | null {
  const c = p.current;
  if (!c) return null;
  const person = p.people.find((x) => x.ordinal === c.ordinal);
  const page = person?.pages.find((g) => g.page === c.name);
  const who = person ? person.name : `第 ${c.ordinal} 位`;
  const what = page ? page.label : c.name;
  const stage = STAGES[c.stage] ?? c.stage;
  return `${who} · ${what}${stage ? ` · ${stage}` : ''}`;
}

// What is left of the lawyer's verification wait, at `nowMs`: "m:ss", or
// null when there is no wait or it is over.
export function countdownText(deadlineMs: number | undefined, nowMs: number): string | null {
  if (deadlineMs === undefined || !Number.isFinite(deadlineMs)) return null;
  const left = Math.ceil((deadlineMs - nowMs) / 1000);
  if (left <= 0) return null;
  const m = Math.floor(left / 60);
  const s = left % 60;
  return `${m}:${s.toString().padStart(2, '0')}`;
}

// Pages done out of all of them, for the progress bar.
export function pagesDone(p: LookupProgress): { done: number; all: number } {
  let done = 0;
  let all = 0;
  for (const person of p.people)
    for (const g of person.pages) {
      all += 1;
      if (g.state === 'ok' || g.state === 'failed') done += 1;
    }
  return { done, all };
}

// Elapsed against the time budget: "1 分 05 秒 / 限时 8 分".
export function budgetText(p: LookupProgress): string {
  const mm = (secs: number) => `${Math.floor(secs / 60)} 分 ${(secs % 60).toString().padStart(2, '0')} 秒`;
  const limit = p.budgetSecs % 60 === 0 ? `${p.budgetSecs / 60} 分` : mm(p.budgetSecs);
  return `已用 ${mm(p.elapsedSecs)} / 限时 ${limit}`;
}

// The opposing-side parties of the case the lawyer may have checked, as the
// execution workspace lists them with masked credentials.
export interface LookupCandidate {
  name: string;
  role: string;
  subjectKind: 'natural_person' | 'enterprise' | string;
  relation: 'legal_representative' | 'debtor' | string;
  hasValidCredential: boolean;
  idCardMasked?: string;
  orgCodeMasked?: string;
}
export interface LookupCandidateList {
  naturalPersonCount: number;
  enterpriseCount: number;
  candidates: LookupCandidate[];
  unknownIdentityCount: number;
  unknownIdentityNames: string[];
  note?: string;
}

export const candidateKindText = (c: LookupCandidate) => (c.subjectKind === 'enterprise' ? '企业' : '自然人');
export const candidateNameText = (c: LookupCandidate) =>
  c.relation === 'legal_representative' ? `${c.name}（法定代表人）` : c.name;

// The masked credential, or what the lawyer still has to give.
export function candidateCredentialText(c: LookupCandidate): string {
  const masked = c.subjectKind === 'enterprise' ? c.orgCodeMasked : c.idCardMasked;
  if (c.hasValidCredential && masked) return masked;
  return c.subjectKind === 'enterprise' ? '没有校验正确的统一社会信用代码，核查前需提供' : '没有校验正确的身份证号，核查前需提供';
}

// Why the list is empty or short, as the lawyer reads it; null when there is
// nothing to say. The list's own note is written for the assistant.
export function candidateNoteText(list: LookupCandidateList): string | null {
  const note = list.note ?? '';
  if (note.includes('总览还没生成')) return '本案总览还没生成，暂时列不出对方主体；先分析案件，也可以在对话里直接说出名称和证件号。';
  if (note.includes('总览正在更新')) return '本案总览正在更新，暂时列不出对方主体，请稍后再看；也可以在对话里直接说出名称和证件号。';
  if (note.includes('读取本案当事人信息失败')) return '读取本案当事人信息失败，这次没能列出对方主体。';
  const withheld = /已按代理立场扣下 (\d+) 名/.exec(note);
  if (withheld) return `本案我方代理被执行人一侧，已扣下 ${withheld[1]} 名未明确标注为对方的主体，不列入名单。`;
  return null;
}

export function unknownIdentityText(list: LookupCandidateList): string | null {
  if (!list.unknownIdentityCount) return null;
  const names = list.unknownIdentityNames.join('、');
  return `另有 ${list.unknownIdentityCount} 名当事人身份判断不了${names ? `（${names}${list.unknownIdentityCount > list.unknownIdentityNames.length ? ' 等' : ''}）` : ''}，如需核查可在对话里直接说出名称和证件号。`;
}

// The stored result of a person's latest lookup in the case; it outlives
// the program, unlike the progress.
export interface LookupSnapshotRow {
  caseNo?: string | null;
  filedAt?: string | null;
  court?: string | null;
}
export interface LookupSnapshotPage {
  page: string;
  label: string;
  status: string;
  total: number;
  truncated: boolean;
  rows: LookupSnapshotRow[];
}
export interface LookupPersonSnapshot {
  personName: string;
  subjectKind: string;
  idCardMasked: string | null;
  orgCodeMasked: string | null;
  runId: string;
  queriedAt: string;
  pages: LookupSnapshotPage[];
}

// One stored page as a cell: the count, or why there is none.
export function snapshotPageText(p: LookupSnapshotPage): string {
  if (p.status !== 'ok') return STATUS[p.status] ?? '未取到结果';
  if (!p.total) return '没有记录';
  return p.truncated ? `共 ${p.total} 条（只存了前 ${p.rows.length} 条）` : `共 ${p.total} 条`;
}

export const snapshotCredentialText = (s: LookupPersonSnapshot) => s.idCardMasked ?? s.orgCodeMasked ?? '';
