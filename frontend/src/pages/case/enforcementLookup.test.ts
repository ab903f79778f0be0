import { describe, expect, it } from 'vitest';
import {
  budgetText,
  candidateCredentialText,
  candidateNameText,
  candidateNoteText,
  countdownText,
  currentStepText,
  lookupRunning,
  pageText,
  pagesDone,
  snapshotPageText,
  unknownIdentityText,
  type LookupCandidate,
  type LookupCandidateList,
  type LookupProgress,
} from './enforcementLookup';

const pages = (states: Array<[string, string, string | undefined, number | undefined]>) =>
  states.map(([page, state, status, total]) => ({ page, label: { shixin: '失信', xgl: '限高', zhcx: '执行案件' }[page] ?? page, state, status, total }));

const progress = (over: Partial<LookupProgress> = {}): LookupProgress => ({
  runId: 'r1',
  caseFileId: 'c1',
  phase: 'querying',
  people: [
    { ordinal: 1, name: '张三', pages: pages([['shixin', 'ok', 'ok', 25], ['xgl', 'running', undefined, undefined], ['zhcx', 'pending', undefined, undefined]]) },
    { ordinal: 2, name: '某某有限公司', pages: pages([['shixin', 'failed', 'blocked', 3], ['xgl', 'failed', 'cancelled', undefined], ['zhcx', 'pending', undefined, undefined]]) },
  ],
  elapsedSecs: 65,
  budgetSecs: 480,
  ...over,
});

describe('enforcement lookup progress', () => {
  it('says what each page came to', () => {
    const cases: Array<[Parameters<typeof pageText>[0], string]> = [
      [{ page: 'shixin', label: '失信', state: 'pending' }, '等待查询'],
      [{ page: 'shixin', label: '失信', state: 'running' }, '查询中'],
      [{ page: 'shixin', label: '失信', state: 'ok', status: 'ok', total: 25 }, '共 25 条'],
      [{ page: 'xgl', label: '限高', state: 'ok', status: 'ok', total: 0 }, '没有记录'],
      [{ page: 'xgl', label: '限高', state: 'failed', status: 'verification-timeout' }, '等待人工完成验证超时'],
      [{ page: 'xgl', label: '限高', state: 'failed', status: 'blocked', total: 3 }, '被网站拦截（网站报 3 条）'],
      [{ page: 'xgl', label: '限高', state: 'failed', status: 'something-new' }, '未取到结果'],
      [{ page: 'xgl', label: '限高', state: 'failed' }, '未取到结果'],
    ];
    for (const [page, text] of cases) expect(pageText(page), JSON.stringify(page)).toBe(text);
  });

  it('names the step under way by the person and the page label', () => {
    expect(currentStepText(progress({ current: { ordinal: 1, name: 'xgl', stage: 'captcha-need-human' } }))).toBe('张三 · 限高 · 等待你完成网站验证');
    expect(currentStepText(progress({ current: { ordinal: 2, name: 'zhcx', stage: 'query' } }))).toBe('某某有限公司 · 执行案件 · query');
    // A step the snapshot's people do not hold is still shown, by position.
    expect(currentStepText(progress({ current: { ordinal: 5, name: 'other', stage: '' } }))).toBe('第 5 位 · other');
    expect(currentStepText(progress())).toBeNull();
  });

  it('counts the verification wait down and stops at its deadline', () => {
    const cases: Array<[number | undefined, number, string | null]> = [
      [undefined, 0, null],
      [100_000, 0, '1:40'],
      [100_000, 99_001, '0:01'],
      [100_000, 100_000, null],
      [100_000, 200_000, null],
    ];
    for (const [deadline, now, text] of cases) expect(countdownText(deadline, now), `${deadline} at ${now}`).toBe(text);
  });

  it('counts finished pages and tells a running lookup from an ended one', () => {
    expect(pagesDone(progress())).toEqual({ done: 3, all: 6 });
    expect(pagesDone(progress({ people: [] }))).toEqual({ done: 0, all: 0 });
    for (const [phase, running] of [['preparing', true], ['querying', true], ['archiving', true], ['finished', false], ['cancelled', false]] as const)
      expect(lookupRunning(progress({ phase })), phase).toBe(running);
    expect(budgetText(progress())).toBe('已用 1 分 05 秒 / 限时 8 分');
    expect(budgetText(progress({ elapsedSecs: 0, budgetSecs: 90 }))).toBe('已用 0 分 00 秒 / 限时 1 分 30 秒');
  });
});

describe('enforcement lookup candidates and stored results', () => {
  const person = (over: Partial<LookupCandidate> = {}): LookupCandidate => ({
    name: '张三', role: '被执行人', subjectKind: 'natural_person', relation: 'debtor', hasValidCredential: true, idCardMasked: '110105********002X', ...over,
  });
  const list = (over: Partial<LookupCandidateList> = {}): LookupCandidateList => ({
    naturalPersonCount: 0, enterpriseCount: 0, candidates: [], unknownIdentityCount: 0, unknownIdentityNames: [], ...over,
  });

  it('shows a credential only when it is valid, and names a legal representative', () => {
    expect(candidateCredentialText(person())).toBe('110105********002X');
    expect(candidateCredentialText(person({ hasValidCredential: false, idCardMasked: undefined }))).toBe('没有校验正确的身份证号，核查前需提供');
    expect(candidateCredentialText(person({ subjectKind: 'enterprise', idCardMasked: undefined, orgCodeMasked: undefined, hasValidCredential: false }))).toBe('没有校验正确的统一社会信用代码，核查前需提供');
    // A mask of the other kind is not this candidate's credential.
    expect(candidateCredentialText(person({ subjectKind: 'enterprise', orgCodeMasked: undefined }))).toBe('没有校验正确的统一社会信用代码，核查前需提供');
    expect(candidateNameText(person({ relation: 'legal_representative' }))).toBe('张三（法定代表人）');
  });

  it('turns the list\'s note into what the lawyer reads', () => {
    const cases: Array<[string | undefined, string | null]> = [
      [undefined, null],
      ['本案总览还没生成，现在列不出对方主体。请告诉律师……', '本案总览还没生成，暂时列不出对方主体；先分析案件，也可以在对话里直接说出名称和证件号。'],
      ['本案总览正在更新，现在列不出对方主体。', '本案总览正在更新，暂时列不出对方主体，请稍后再看；也可以在对话里直接说出名称和证件号。'],
      ['读取本案当事人信息失败，这次没能列出名单；可以直接说出要核查的人。', '读取本案当事人信息失败，这次没能列出对方主体。'],
      ['本案我方代理的是被执行人一侧，已按代理立场扣下 2 名未明确标注为对方的主体，避免……', '本案我方代理被执行人一侧，已扣下 2 名未明确标注为对方的主体，不列入名单。'],
    ];
    for (const [note, want] of cases) expect(candidateNoteText(list({ note }))).toBe(want);
    expect(unknownIdentityText(list())).toBeNull();
    expect(unknownIdentityText(list({ unknownIdentityCount: 7, unknownIdentityNames: ['甲', '乙'] }))).toBe('另有 7 名当事人身份判断不了（甲、乙 等），如需核查可在对话里直接说出名称和证件号。');
    expect(unknownIdentityText(list({ unknownIdentityCount: 1, unknownIdentityNames: ['甲'] }))).toBe('另有 1 名当事人身份判断不了（甲），如需核查可在对话里直接说出名称和证件号。');
  });

  it('says what a stored page came to', () => {
    const page = (status: string, total: number, truncated = false, rows = 0) =>
      ({ page: 'shixin', label: '失信', status, total, truncated, rows: Array.from({ length: rows }, () => ({ caseNo: 'x' })) });
    expect(snapshotPageText(page('ok', 0))).toBe('没有记录');
    expect(snapshotPageText(page('ok', 25, false, 25))).toBe('共 25 条');
    expect(snapshotPageText(page('ok', 40, true, 20))).toBe('共 40 条（只存了前 20 条）');
    expect(snapshotPageText(page('verification-timeout', 0))).toBe('等待人工完成验证超时');
    expect(snapshotPageText(page('CANCELLED', 0))).toBe('未取到结果');
  });
});
