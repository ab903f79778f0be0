import { describe, expect, it } from 'vitest';
import { caseNumberLines, hitIdentity } from './lawQuick';

describe('quick search and local cases rules', () => {
  it('reads one case number a line, blanks dropped', () => {
    expect(caseNumberLines(' （2023）京01民终123号 \n\n(2024)京02民终7号\r\n')).toEqual(['（2023）京01民终123号', '(2024)京02民终7号']);
    expect(caseNumberLines('   ')).toEqual([]);
  });
  it('opens a hit by its identity', () => {
    expect(
      hitIdentity({
        law_name: '中华人民共和国民法典',
        article_number: '第五百八十五条',
        article_suffix: '',
        effective_date: '2021-01-01',
        status: 'effective',
        status_label: '现行有效',
        law_type: '法律',
        excerpt: null,
        excerpt_truncated: false,
        score: null,
      }),
    ).toEqual({ law_name: '中华人民共和国民法典', article_number: '第五百八十五条', article_suffix: '', effective_date: '2021-01-01' });
  });
});
