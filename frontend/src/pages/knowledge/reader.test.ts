import { describe, expect, it } from 'vitest';
import { headerRows, lawRefText, readFailureText } from './reader';

describe('entry reader wording', () => {
  it('words the codes and keeps other texts', () => {
    expect(readFailureText('kb_path_unsafe')).toBe('这个路径不在知识库里，或者是一个链接，不能打开（kb_path_unsafe）');
    expect(readFailureText('invalid args `relativePath`')).toBe('invalid args `relativePath`');
  });
  it('lists the header facts that are there', () => {
    expect(lawRefText({ law: '民法典', article: '第五百六十五条', suffix: '', effective: '2021-01-01' })).toBe('《民法典》第五百六十五条（2021-01-01）');
    expect(headerRows({ zone: 'knowledge', kind: 'research_note', verified: true, nonCurrent: false, question: '能否调整', issueTopics: ['违约', '解除'] })).toEqual([
      ['类别', '研究笔记（自有知识）'],
      ['问题', '能否调整'],
      ['律师核对', '已核对'],
      ['争点', '违约、解除'],
    ]);
  });
});
