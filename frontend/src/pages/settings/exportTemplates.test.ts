import { describe, expect, it } from 'vitest';
import { droppedSample, reviewGroups, sourceLabel, sourceSummary, suggestedName } from './exportTemplates';

describe('export templates', () => {
  it('labels each source', () => {
    expect(sourceLabel({ source: 'extracted' })).toBe('取自文档');
    expect(sourceLabel({ source: 'inferred', sample_count: 5 })).toBe('样本推断 5');
    expect(sourceLabel({ source: 'fallback' })).toBe('默认');
  });

  it('groups the rows by topic in key order', () => {
    const groups = reviewGroups({
      'page.width': { group: '页面', label: '页面宽度', value: '21.00 厘米', source: 'extracted' },
      body_alignment: { group: '段落', label: '正文对齐', value: '左对齐', source: 'inferred', sample_count: 4 },
      'page.height': { group: '页面', label: '页面高度', value: '29.70 厘米', source: 'extracted' },
    });
    expect(groups.map((g) => g.group)).toEqual(['段落', '页面']);
    expect(groups[1]!.rows.map((r) => r.key)).toEqual(['page.height', 'page.width']);
  });

  it('takes a dropped Word sample', () => {
    expect(droppedSample({ paths: ['/a/说明.pdf', '/a/样本.DOCX'] })).toBe('/a/样本.DOCX');
    expect(droppedSample({ paths: ['/a/文件夹'] })).toBeNull();
    expect(droppedSample(null)).toBeNull();
  });

  it('sums the sources and suggests a name', () => {
    expect(sourceSummary({ a: 'extracted', b: 'fallback', c: 'fallback' })).toBe('取自文档 1 项，样本推断 0 项，默认 2 项');
    expect(suggestedName('起诉状.DOCX')).toBe('起诉状');
  });
});
