import { describe, expect, it } from 'vitest';
import { installPercent, isOwnProgress, newRequestId, sourceText, triText } from './feishuCli';

describe('feishu cli panel logic', () => {
  it('names the sources and the undetermined state', () => {
    expect(sourceText('managed')).toBe('卷宗台安装的官方版本');
    expect(sourceText('missing')).toBe('尚未安装');
    expect(triText(null, '已登录', '未登录')).toBe('暂不可判定');
    expect(triText(false, '已登录', '未登录')).toBe('未登录');
  });
  it('keeps only its own progress events', () => {
    expect(isOwnProgress({ kind: 'cliInstall', step: '下载', done: 0, total: 3 }, null)).toBe(true);
    expect(isOwnProgress({ kind: 'cliSetup', requestId: 'a', step: 'x', done: 0, total: 1 }, 'a')).toBe(true);
    expect(isOwnProgress({ kind: 'cliSetup', requestId: 'b', step: 'x', done: 0, total: 1 }, 'a')).toBe(false);
    expect(isOwnProgress({ kind: 'submission', step: 'x', done: 0, total: 1 }, 'a')).toBe(false);
  });
  it('makes valid request ids and percentages', () => {
    expect(newRequestId()).toMatch(/^[A-Za-z0-9-]{1,128}$/);
    expect(installPercent({ kind: 'cliInstall', step: '安装', done: 2, total: 3 })).toBe(67);
    expect(installPercent(null)).toBe(0);
  });
});
