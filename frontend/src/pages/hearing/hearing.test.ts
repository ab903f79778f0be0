import { describe, expect, it } from 'vitest';
import { hintLine, rebuttalText, turnLabel, type OpposingPointView, sideOfStance } from './hearing';

describe('hearing labels', () => {
  it('labels turns and stage marks', () => {
    expect(turnLabel({ speaker: 'opposing', text: '借条是伪造的' })).toBe('对方');
    expect(turnLabel({ speaker: 'stage', text: 'debate' })).toBe('阶段：法庭辩论');
    expect(turnLabel({ speaker: 'stage', text: 'recess' })).toBe('阶段：recess');
  });
  it('puts a hint on one line', () => {
    expect(hintLine(null)).toBe('');
    expect(hintLine({ risk: '自认风险', proceduralMove: 'demand_original', hint: '要求原件', keywords: [], sources: [],
      kind: 'opposing_argument', difficulty: 'direct', stageSuggestion: null })).toBe('要求原件；风险：自认风险；要求出示原件');
  });
  it('reads a written rebuttal only', () => {
    const point = { rebuttal: { rebuttal: '有转账记录' } } as OpposingPointView;
    expect(rebuttalText(point)).toBe('有转账记录');
    expect(rebuttalText({ rebuttal: [] } as unknown as OpposingPointView)).toBe('');
  });
});

describe('the seat of the recorded side', () => {
  it.each([
    ['原告方', 'plaintiff'], ['申请执行人', 'plaintiff'], ['被告方', 'defendant'], ['被告人', 'defendant'],
    ['第三人', null], ['上诉人', null], [null, null],
  ])('%s → %s', (stance, side) => {
    expect(sideOfStance(stance)).toBe(side);
  });
});
