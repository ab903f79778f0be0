import { describe, expect, it } from 'vitest';
import { ONLINE_WITHIN_MS, joinArgs, pendingRotationText, presenceOf, removalNote, runtimeIssueHint, syncFailed, ticketCountdown, type TeamMemberEntry } from './team';

const now = Date.parse('2025-03-03T10:00:00Z');

function member(over: Partial<TeamMemberEntry>): TeamMemberEntry {
  return { memberId: 'M1', displayName: '王律师', color: '#16A34A', role: 'member', lastSeenAt: null, isSelf: false, ...over };
}

describe('team', () => {
  it.each([
    { name: 'this computer', m: { isSelf: true, lastSeenAt: null }, state: 'self', text: '本机' },
    { name: 'never heard from', m: { lastSeenAt: null }, state: 'never', text: '尚未联系上' },
    { name: 'an unreadable time', m: { lastSeenAt: 'gestern' }, state: 'never', text: '尚未联系上' },
    { name: 'seen just now', m: { lastSeenAt: '2025-03-03T09:59:30Z' }, state: 'online', text: '在线' },
    { name: 'seen at the edge', m: { lastSeenAt: new Date(now - ONLINE_WITHIN_MS).toISOString() }, state: 'online', text: '在线' },
  ])('presence: $name', ({ m, state, text }) => {
    expect(presenceOf(member(m), now)).toEqual({ state, text });
  });

  it('says when a member away was last seen, in local time', () => {
    const seen = new Date(2025, 2, 1, 8, 5);
    const p = presenceOf(member({ lastSeenAt: seen.toISOString() }), seen.getTime() + ONLINE_WITHIN_MS + 1000);
    expect(p).toEqual({ state: 'away', text: '最后在线 2025-03-01 08:05' });
  });

  it('counts the ticket down to its expiry, then says it has run out', () => {
    const expiresAt = new Date(now + 600_000).toISOString();
    expect(ticketCountdown(expiresAt, now)).toBe('10:00');
    expect(ticketCountdown(expiresAt, now + 599_500)).toBe('已过期');
    expect(ticketCountdown(expiresAt, now + 61_000)).toBe('8:59');
    expect(ticketCountdown(expiresAt, now + 700_000)).toBe('已过期');
    expect(ticketCountdown('not a time', now)).toBe('已过期');
  });

  it.each([
    { delivered: 0, pending: 0, text: '已移出赵律师，团队里已没有其他设备需要新密钥' },
    { delivered: 2, pending: 0, text: '已移出赵律师：新的团队密钥已送达 2 台设备' },
    { delivered: 0, pending: 1, text: '已移出赵律师：新的团队密钥已送达 0 台设备，1 台待送达（对方上线后同步时补发）' },
  ])('tells where the new key got to after a removal: $delivered delivered, $pending pending', ({ delivered, pending, text }) => {
    expect(removalNote('赵律师', { rotationDelivered: delivered, rotationPending: pending })).toBe(text);
  });

  it('names the rotations still owed only when there are some', () => {
    expect(pendingRotationText(0)).toBe('');
    expect(pendingRotationText(2)).toBe('还有 2 台设备未收到新的团队密钥，下次同步时重试');
  });

  it('sends the picked nearby team only with a bare secret', () => {
    const team = { teamIdHash: '0123456789abcdef', endpoint: '10.77.0.1:40000', protocolVersion: 1 };
    const form = { ticketOrSecret: 'c2VjcmV0', displayName: '王律师', color: '#16A34A' };
    expect(joinArgs(form, team)).toEqual({ ...form, discoveredTeam: team });
    expect(joinArgs(form, null)).toEqual(form);
    const ticket = { ...form, ticketOrSecret: '  QMT0.abc' };
    expect(joinArgs(ticket, team)).toEqual(ticket);
  });

  it('gives each kind of channel problem its own hint, an unknown kind the general one', () => {
    const kinds = ['firewall', 'permission', 'apIsolation', 'listen', 'network', 'unknown'];
    const hints = kinds.map(runtimeIssueHint);
    expect(new Set(hints).size).toBe(kinds.length);
    expect(runtimeIssueHint('listen')).toContain('avahi-daemon');
    expect(runtimeIssueHint('apIsolation')).toContain('AP 隔离');
    expect(runtimeIssueHint('somethingNew')).toBe(runtimeIssueHint('unknown'));
    expect(runtimeIssueHint('')).toBe(runtimeIssueHint('unknown'));
  });
});

describe('syncFailed', () => {
  it('fails a round that reached nobody it tried or whose teammates refused this device', () => {
    const cases: Array<[number, number, boolean, boolean]> = [
      [2, 0, false, false],
      [1, 1, false, false],
      [0, 0, false, false],
      [0, 2, false, true],
      [0, 1, true, true],
    ];
    for (const [reached, unreached, removed, failed] of cases)
      expect(syncFailed({ reached, unreached, removed, message: '' })).toBe(failed);
  });
});
