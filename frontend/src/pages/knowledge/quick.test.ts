import { describe, expect, it } from 'vitest';
import { matchLabel, quickTerms, semanticNote } from './quick';

describe('quick search wording', () => {
  it('splits the query into terms', () => {
    expect(quickTerms('  违约金   调整 ')).toEqual(['违约金', '调整']);
    expect(quickTerms('   ')).toEqual([]);
  });
  it('names how an entry was found', () => {
    expect(matchLabel(['literal', 'semantic'])).toBe('字面命中，词频统计（LSA）也相近');
    expect(matchLabel(['semantic'])).toBe('词频统计（LSA）相近');
    expect(matchLabel(['literal'])).toBe('字面命中');
  });
  it('says why the search by meaning is missing', () => {
    expect(semanticNote({ timedOut: false, dropped: 0 })).toBe('');
    expect(semanticNote({ unavailable: '本机语义检索服务没开', unavailableCode: 'semantic_not_running', timedOut: false, dropped: 0 }))
      .toBe('本机语义检索服务没开，下面只有字面命中。');
    expect(semanticNote({ timedOut: true, dropped: 0 })).toBe('本机语义检索服务这次没有及时回答，下面只有字面命中。');
  });
});
