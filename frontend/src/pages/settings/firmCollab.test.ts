import { describe, expect, it } from 'vitest';
import { pollStateText } from './firmCollab';

describe('the poll state of 所内协同', () => {
  it.each([
    [{ state: 'idle', unread: 0, byCase: {} }, '未在检查新留言'],
    [{ state: 'ok', unread: 0, byCase: {} }, '没有未读留言'],
    [{ state: 'ok', unread: 3, byCase: {} }, '有 3 条未读留言'],
    [{ state: 'offline', unread: 2, byCase: {}, message: '连不上协同服务器，稍后自动重试' }, '连不上协同服务器，稍后自动重试'],
    [{ state: 'error', unread: 0, byCase: {}, message: '服务器出错了' }, '服务器出错了'],
  ])('%o → %s', (poll, text) => {
    expect(pollStateText(poll)).toBe(text);
  });
});
