import { describe, expect, it } from 'vitest';
import { countdownText, deviceSyncWords, issueWords, secondsLeft } from './devices';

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
});
