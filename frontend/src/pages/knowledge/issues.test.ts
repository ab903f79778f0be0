import { describe, expect, it } from 'vitest';
import { isAnnotatable, issueFailureText, lawCheckText } from './issues';

describe('issue panel wording', () => {
  it('words the codes and keeps other texts', () => {
    expect(issueFailureText('expired')).toBe('草稿已超过 30 分钟，请重新预填（expired）');
    expect(issueFailureText('invalid args `input`')).toBe('invalid args `input`');
    expect(lawCheckText({ kind: 'outside_library', source: '本机知识库（法规全文）' })).toBe('法条库外：本机知识库（法规全文）');
  });
  it('offers the panel only on opinion articles', () => {
    const header = { zone: 'raw', kind: 'article', verified: false, nonCurrent: false, sourceLabel: '参考观点' } as never;
    expect(isAnnotatable('raw/notes/a.md', header)).toBe(true);
    expect(isAnnotatable('raw\\notes\\a.md', header)).toBe(true);
    expect(isAnnotatable('raw/notes/[研究笔记]a.md', header)).toBe(false);
    expect(isAnnotatable('wiki/a.md', header)).toBe(false);
  });
});
