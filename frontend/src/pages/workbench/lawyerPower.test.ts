import { describe, expect, it } from 'vitest';
import { casesText, hexagonPoints, lawyerPowerCard, type CardReceipt } from './lawyerPower';

const axes = (scores: number[]) =>
  ['volume', 'focus', 'home', 'depth', 'tenure', 'grit'].map((key, i) => ({ key, label: `轴${i}`, score: scores[i], basis: `依据${i}` }));
const lawyer = (name: string, over: Record<string, unknown> = {}) => ({
  name, firm: '', litigation_cases: 800, estimated: true, sample: 50, years: [2019, 2026], axes: axes([100, 60, 40, 20, 72, 55]),
  overall: 58, tier: 'C', title: '民间借贷专科老炮', notes: ['未填律所，可能混入同名律师'], ...over,
});
const receipt = (payload: unknown, cardKind = 'lawyer_power'): CardReceipt => ({ toolCallId: 'c', cardKind, payload, createdAt: '2026-01-01T00:00:00Z' });

describe('the opposing lawyer card', () => {
  it('reads both sides, or the reason the lawyer\'s own is missing', () => {
    const both = lawyerPowerCard(receipt({ kind: 'lawyer_power', opponent: lawyer('钱律师'), self: lawyer('我', { tier: 'A', estimated: false, years: null }),
      self_source: 'settings', self_missing_reason: '', case: { cause: '民间借贷纠纷', court: '' }, credits_used: 30, display_name: '你' }));
    expect(both).toMatchObject({ opponent: { name: '钱律师', tier: 'C', title: '民间借贷专科老炮' }, self: { name: '我', tier: 'A' }, cause: '民间借贷纠纷', creditsUsed: 30 });
    expect(both!.opponent.axes.map((a) => a.score)).toEqual([100, 60, 40, 20, 72, 55]);
    expect(casesText(both!.opponent)).toBe('诉讼案件约 800 件（估计），2019–2026 年');
    expect(casesText(both!.self!)).toBe('诉讼案件约 800 件');

    const alone = lawyerPowerCard(receipt({ kind: 'lawyer_power', opponent: lawyer('钱律师'), self: null, self_missing_reason: '没找到你的执业姓名' }));
    expect(alone).toMatchObject({ self: null, selfMissingReason: '没找到你的执业姓名', creditsUsed: 0 });
  });

  it('makes no card of what is not a scored card', () => {
    for (const r of [null, receipt({ status: 'choose_opponent' }), receipt({ kind: 'lawyer_power' }), receipt({ kind: 'lawyer_power', opponent: lawyer('钱') }, 'manual_lookup')])
      expect(lawyerPowerCard(r)).toBeNull();
  });

  it('puts each score on its own spoke, clockwise from the top', () => {
    expect(hexagonPoints([100, 0, 0, 0, 0, 0], 10, 50, 50)).toBe('50.0,40.0 50.0,50.0 50.0,50.0 50.0,50.0 50.0,50.0 50.0,50.0');
    expect(hexagonPoints([0, 0, 0, 100, 0, 0], 10, 50, 50).split(' ')[3]).toBe('50.0,60.0');
    // Scores outside 0 to 100 stay on the drawing.
    expect(hexagonPoints([150, -5, 0, 0, 0, 0], 10, 0, 0).split(' ').slice(0, 2)).toEqual(['0.0,-10.0', '0.0,0.0']);
  });
});
