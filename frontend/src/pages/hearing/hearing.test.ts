import { describe, expect, it } from 'vitest';
import { hintLine, rebuttalText, turnLabel, type OpposingPointView } from './hearing';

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
