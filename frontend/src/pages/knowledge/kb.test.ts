import { describe, expect, it } from 'vitest';
import { breakdownLines, formatBytes, statusHeadline } from './kb';
import { captureFailureText, notePlacement, pasteInput } from './capture';

describe('knowledge base wording', () => {
  it('names each state', () => {
    expect(statusHeadline({ state: 'unbound', configured_root: null })).toBe('还没有配置知识库目录');
    expect(statusHeadline({ state: 'unbound', configured_root: '~/x' })).toBe('设置的知识库目录不存在或不是文件夹：~/x');
    expect(statusHeadline({ state: 'permission_denied', root: '/kb' })).toBe('无法读取知识库目录（没有权限）：/kb');
  });
  it('sizes and categories', () => {
    expect(formatBytes(null)).toBe('无法统计');
    expect(formatBytes(512)).toBe('512 B');
    expect(formatBytes(1536)).toBe('1.5 KB');
    expect(breakdownLines({ 企业: 1, 法规: 2 })).toEqual(['法规 2 条', '企业 1 条']);
  });
});

describe('legal-data cache pruning wording', () => {
  it('reads the days and words the counts', async () => {
    const { parseMaxAgeDays, pruneResultText } = await import('./kb');
    expect(parseMaxAgeDays(' 30 ')).toBe(30);
    expect(parseMaxAgeDays('0')).toBe(0);
    expect(parseMaxAgeDays('-1')).toBeNull();
    expect(parseMaxAgeDays('三十')).toBeNull();
    expect(parseMaxAgeDays('1.5')).toBeNull();
    expect(pruneResultText({ removed_entries: 1, removed_files: 2 }, 30)).toBe('已清理 1 条超过 30 天的检索缓存，删除 2 个文件。');
    expect(pruneResultText({ removed_entries: 0, removed_files: 0 }, 7)).toBe('没有超过 7 天的检索缓存，未删除任何文件。');
  });
});

describe('capture preview wording', () => {
  it('reads refusal codes and keeps other texts', () => {
    expect(captureFailureText('blocked_address')).toBe('出于安全考虑，不抓取本机、局域网或内部地址的网页（blocked_address）');
    expect(captureFailureText('invalid args `input`')).toBe('invalid args `input`');
  });
  it('leaves blank optional fields out and names the note', () => {
    expect(pasteInput({ title: 't', body: 'b', source_name: ' ', author: '甲', url: '', published_at: '' })).toEqual({
      kind: 'paste', title: 't', body: 'b', author: '甲',
    });
    const base = { code: 'ok', title: 't', source_name: '', author: '', published_at: '', content_chars: 1, excerpt: 'x', preview_id: 'id' } as const;
    expect(notePlacement({ ...base, in_library: false, existing_relative_path: null, planned_relative_path: 'raw/notes/a.md' })).toBe('收录后存为：raw/notes/a.md');
    expect(notePlacement({ ...base, in_library: true, existing_relative_path: 'raw/notes/b.md', planned_relative_path: 'raw/notes/b.md' })).toBe('已有笔记：raw/notes/b.md');
  });
});
