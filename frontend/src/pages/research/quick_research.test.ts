import { describe, expect, it } from 'vitest';
import { flagLabel, matchLabels, researchTerms, type QuickResearchItem } from './research';

const item = (over: Partial<QuickResearchItem>): QuickResearchItem => ({
  law_name: '中华人民共和国民法典',
  article_number: '第五百八十五条',
  article_suffix: '',
  effective_date: '2021-01-01',
  status: 'effective',
  status_label: '现行有效',
  excerpt: null,
  score: null,
  matchedBy: ['literal'],
  flag: 'current',
  ...over,
});

describe('quick research', () => {
  it('searches the wording first, then the standard phrasings once each', () => {
    const interpretation = {
      terms: [
        { text: '走账怎么认定', origin: 'original' as const },
        { text: '资金往来', origin: 'glossary' as const, from: '走账' },
        { text: ' ', origin: 'glossary' as const, from: '走账' },
      ],
      notes: [],
    };
    expect(researchTerms(' 走账怎么认定 ', interpretation)).toEqual(['走账怎么认定', '资金往来']);
    expect(researchTerms('  ', null)).toEqual([]);
  });
  it('names a meaning match as word statistics and flags the validity', () => {
    expect(matchLabels(item({ matchedBy: ['literal', 'semantic'] }))).toEqual(['字面命中', '词频统计（LSA）相近']);
    expect(flagLabel(item({ flag: 'amended' }))).toBe('已被新版本修改');
  });
});
