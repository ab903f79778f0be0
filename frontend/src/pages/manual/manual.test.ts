import { describe, expect, it } from 'vitest';
import { afterAnswer, chapters, chaptersOf, encodeManualLinks, manualTarget, parseChapter, questionChars } from './manual';

describe('the user manual', () => {
  it('holds the fifteen chapters in their order, each with a title and sections', () => {
    expect(chapters.map((c) => c.id)).toEqual([
      '01-what-it-is', '02-install', '03-setup-models', '04-tour', '05-quick-start', '06-cases', '07-case-assistant',
      '08-writing', '09-agent', '10-tools', '11-beta-features', '12-data-security', '13-faq-glossary', '14-how-to',
      '15-knowledge',
    ]);
    expect(chapters[0].title).toBe('卷宗台是什么、不是什么');
    for (const c of chapters) expect(c.sections.length).toBeGreaterThan(0);
  });

  it('reads titles, sections and the manual links', () => {
    const c = parseChapter('x', '# 标题\n\n## 一\n文字\n## 二\n');
    expect(c.title).toBe('标题');
    expect(c.sections.map((s) => s.title)).toEqual(['一', '二']);
    expect(chaptersOf({ '/a/02-b.md': '# B', '/a/01-a.md': '# A' }).map((x) => x.id)).toEqual(['01-a', '02-b']);
    expect(manualTarget('manual:03-setup-models#配置 AI 模型')).toEqual({ chapter: '03-setup-models', section: '配置 AI 模型' });
    expect(manualTarget('manual:09-agent')).toEqual({ chapter: '09-agent', section: null });
    expect(manualTarget('https://example.com')).toBeNull();
    const encoded = encodeManualLinks('见 [配置 AI 模型](manual:03-setup-models#配置 AI 模型)。');
    expect(encoded).toBe('见 [配置 AI 模型](manual:03-setup-models#%E9%85%8D%E7%BD%AE%20AI%20%E6%A8%A1%E5%9E%8B)。');
    expect(manualTarget(encoded.slice(encoded.indexOf('manual:'), -2))).toEqual({ chapter: '03-setup-models', section: '配置 AI 模型' });
    expect(manualTarget('manual:../x')).toBeNull();
  });

  it('counts characters, not bytes, and keeps the turns in order', () => {
    expect(questionChars('  问题  ')).toBe(2);
    expect(afterAnswer([], ' 问 ', '答')).toEqual([
      { role: 'user', content: '问' },
      { role: 'assistant', content: '答' },
    ]);
  });
});
