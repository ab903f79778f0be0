import { describe, expect, it } from 'vitest';
import { breakdownLines, formatBytes, statusHeadline } from './kb';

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
