import { describe, expect, it } from 'vitest';
import { countdownText, deviceSyncWords, issueWords, removalNote, removalQuestion, secondsLeft } from './devices';

describe('device sync words', () => {
  it('words a coded failure, with or without its prefix', () => {
    expect(deviceSyncWords('device_sync:pairingAuth')).toBe('配对码不正确');
    expect(deviceSyncWords('busy')).toContain('另一个程序窗口');
    expect(deviceSyncWords('device_sync:strange')).toBe('device_sync:strange');
  });
  it('adds the connection reason to the issue', () => {
    expect(issueWords({ category: 'discovery', reason: 'noPeerFound', occurredAt: null })).toBe(
      '局域网内没有找到已配对的电脑（没有发现已配对的电脑）',
    );
    expect(issueWords({ category: 'listen', reason: null, occurredAt: null })).toContain('局域网');
    expect(issueWords(null)).toBe('');
  });
  it('counts the pairing window down to zero', () => {
    const now = Date.parse('2026-03-01T08:00:00+00:00');
    expect(secondsLeft('2026-03-01T08:10:00+00:00', now)).toBe(600);
    expect(secondsLeft('2026-03-01T07:59:00+00:00', now)).toBe(0);
    expect(countdownText(600)).toBe('10:00');
    expect(countdownText(65)).toBe('1:05');
  });
  it('words the removal codes and what a removal did with the key', () => {
    expect(deviceSyncWords('device_sync:removed')).toContain('已被设备组中的另一台电脑移除');
    expect(deviceSyncWords('device_sync:keyChanged')).toContain('等待');
    expect(deviceSyncWords('device_sync:repairNeeded')).toContain('重新配对');
    expect(removalQuestion('办公室电脑')).toContain('移除“办公室电脑”后');
    expect(removalQuestion('办公室电脑')).toContain('更换设备组的同步密钥');
    expect(removalNote('旧笔记本', { handedTo: ['家里电脑'], waiting: ['平板', '台式机'], needsPairing: [] })).toBe(
      '已移除“旧笔记本”，同步密钥已更换；已转交给：家里电脑；下次同步时转交给：平板、台式机',
    );
    expect(removalNote('旧笔记本', { handedTo: [], waiting: [], needsPairing: ['老电脑'] })).toBe(
      '已移除“旧笔记本”，同步密钥已更换；需要重新配对：老电脑',
    );
  });
});
