import { describe, expect, it } from 'vitest';
import { isCancelledLogin, minutesStatusLine } from './dingtalkMinutes';

describe('the DingTalk minutes status line', () => {
  it.each([
    [null, ''],
    [{ connected: false, verified_at: null }, '未登录'],
    // A stale time of a revoked sign-in is not shown as signed in.
    [{ connected: false, verified_at: '2027-01-02T20:05:00+08:00' }, '未登录'],
    [{ connected: true, verified_at: null }, '已登录'],
  ])('%j → %s', (status, line) => {
    expect(minutesStatusLine(status)).toBe(line);
  });

  it('names the verification time in local time', () => {
    const at = new Date(2027, 0, 2, 20, 5);
    const offset = -at.getTimezoneOffset();
    const sign = offset >= 0 ? '+' : '-';
    const hh = String(Math.floor(Math.abs(offset) / 60)).padStart(2, '0');
    const mm = String(Math.abs(offset) % 60).padStart(2, '0');
    expect(minutesStatusLine({ connected: true, verified_at: `2027-01-02T20:05:00${sign}${hh}:${mm}` })).toBe('已登录 · 验证于 2027-01-02 20:05');
  });

  it.each([
    ['已取消登录', true],
    ['等了 5 分钟没收到浏览器授权，已取消；请重新点「登录」', false],
    ['你在钉钉授权页点了拒绝，没有登录', false],
  ])('%s is a cancel: %s', (text, cancelled) => {
    expect(isCancelledLogin(text)).toBe(cancelled);
  });
});
