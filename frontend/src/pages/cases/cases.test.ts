import { describe, expect, it } from 'vitest';
import { cardsOfBoard, filterCases, hasActiveProvider, type CaseCard } from './cases';
import { fieldReviewRoute, type BoardCard, type BoardList } from '../home/home';

const card = (caseId: string, title: string, caseNumber: string | null, partySummary: string | null): CaseCard => ({
  caseId, title, caseNumber, partySummary, court: '北京市朝阳区人民法院', status: null, ended: false, awaitsReview: false,
});
const cases = [
  card('a', '张三诉李四买卖合同纠纷', '（2024）京0105民初123号', '张三；李四'),
  card('b', '王五劳动争议', null, '王五；某某科技有限公司'),
  card('c', 'ＡＢＣ公司借款案', '(2023)沪01民终9号', null),
];

describe('the case search', () => {
  it.each([
    ['', ['a', 'b', 'c']],
    ['买卖', ['a']],
    ['李四', ['a']], // a party
    ['科技', ['b']],
    ['2024 京0105', ['a']], // every word must match
    ['(2024)京0105民初123号', ['a']], // number typed with other brackets
    ['〔2023〕沪01', ['c']],
    ['abc', ['c']], // full-width letters and case
    ['朝阳', ['a', 'b', 'c']], // the court
    ['赵六', []],
  ])('%j finds %j', (query, ids) => {
    expect(filterCases(cases, query).map((c) => c.caseId)).toEqual(ids);
  });
});

describe('the provider banner', () => {
  it.each([
    [{ pi_provider_id: 'quillmark-custom', pi_model_id: 'm1' }, true],
    [{ pi_provider_id: 'quillmark-custom', pi_model_id: '  ' }, false],
    [{ pi_provider_id: '', pi_model_id: 'm1' }, false],
    [{}, false],
    [null, false],
  ])('%j → active %s', (settings, active) => {
    expect(hasActiveProvider(settings)).toBe(active);
  });
});

describe('the cards of the case board', () => {
  const board = (eligibility: string, caseId: string): BoardCard => ({
    caseId, title: caseId, classification: 'civil-arbitration', eligibility, partySummary: '张三、李四', courtLabel: '朝阳法院',
    caseNumber: null, stage: 'hearing_trial', currentProcedureLabel: '一审', nextHearing: { state: 'none' },
    preservationRenewals: { state: 'ready', items: [] }, backgroundState: 'ready', backgroundStatusLabel: '材料分析完成',
  });
  const list: BoardList = { projectionVersion: 1, evaluatedAtUtc: 'x', cases: [board('active', 'a'), board('ended_closed', 'b')] };
  it('keeps ended cases only when asked', () => {
    expect(cardsOfBoard(list, true).map((c) => [c.caseId, c.ended, c.court, c.status])).toEqual([
      ['a', false, '朝阳法院', '一审'], ['b', true, '朝阳法院', '一审'],
    ]);
    expect(cardsOfBoard(list, false).map((c) => c.caseId)).toEqual(['a']);
    expect(cardsOfBoard(null, true)).toEqual([]);
  });
  it.each([
    ['a confirmed procedure', {}, '一审', false],
    ['an unconfirmed procedure, no number yet', { currentProcedureLabel: '待核对' }, '待核对', true],
    ['an unconfirmed procedure, no court yet', { currentProcedureLabel: '待核对', caseNumber: '（2026）京0105民初1号', courtLabel: null }, '待核对', true],
    ['an unconfirmed procedure, no parties yet', { currentProcedureLabel: '待核对', caseNumber: '（2026）京0105民初1号', partySummary: null }, '待核对', true],
    // Nothing on the card is left to confirm: no page confirms a procedure,
    // so the card does not say one awaits review.
    ['number, court and parties confirmed', { currentProcedureLabel: '待核对', caseNumber: '（2026）京0105民初1号' }, null, false],
    ['no procedure text', { currentProcedureLabel: '' }, null, false],
  ])('%s: status %j, leads to field review %s', (_name, change, status, leads) => {
    const [c] = cardsOfBoard({ ...list, cases: [{ ...board('active', 'c'), ...change } as BoardCard] }, true);
    expect([c.status, c.awaitsReview]).toEqual([status, leads]);
  });
  it('opens field review by its route', () => {
    expect(fieldReviewRoute('c/1')).toBe('/case/c%2F1?review=fields');
  });
});
