import { describe, expect, it } from 'vitest';
import { caseSyncSummary, formatMs, reminderSyncSummary, reviewReasonText, roundSummary } from './ticktick';

describe('ticktick texts', () => {
  it('sums up a mirror round', () => {
    expect(roundSummary({ pulled: 0, pushed: 1, completedRemote: 0, deletedRemote: 0, errors: [] })).toBe('同步完成：拉取 0 条，推送 1 条。');
    expect(roundSummary({ pulled: 2, pushed: 0, completedRemote: 1, deletedRemote: 1, errors: ['x', 'y'] })).toBe(
      '同步完成：拉取 2 条，推送 0 条，滴答端完成 1 条，删除 1 条。2 项失败。',
    );
  });
  it('tells who syncs the case to-dos', () => {
    const base = { enabled: true, projectName: '案件待办', isOwnerDevice: true, lastSyncAt: null, reviewCount: 0, lastError: null };
    expect(caseSyncSummary({ ...base, enabled: false })).toBe('案件待办同步未开启。');
    expect(caseSyncSummary(base)).toBe('已同步到清单「案件待办」，由本机同步。');
    expect(caseSyncSummary({ ...base, isOwnerDevice: false, lastSyncAt: '2030-01-02T03:04:05+00:00' })).toBe(
      '已同步到清单「案件待办」，由另一台电脑同步（本机只查看），上次同步 2030-01-02 03:04。',
    );
  });
  it('tells who pushes the reminders', () => {
    const base = { enabled: true, projectName: '开庭与期限', isOwnerDevice: true, lastSyncAt: null, lastError: null };
    expect(reminderSyncSummary({ ...base, enabled: false })).toBe('开庭与期限同步未开启。');
    expect(reminderSyncSummary(base)).toBe('开庭与期限推送到清单「开庭与期限」，由本机推送。');
  });
  it('words review reasons and keeps unknown ones', () => {
    expect(reviewReasonText('conflict_local_wins')).toBe('两边都改了，已以本地为准');
    expect(reviewReasonText(null)).toBe('需要核对');
    expect(reviewReasonText('something_new')).toBe('something_new');
    expect(formatMs(0)).toBe('从未');
  });
});
