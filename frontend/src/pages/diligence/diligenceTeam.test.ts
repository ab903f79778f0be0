import { describe, expect, it } from 'vitest';
import { activityMark, adoptAllNote, checklistTitles, syncLines, type ActivityItem, type DiligenceTeamOverview } from './diligenceTeam';

function overview(over: Partial<DiligenceTeamOverview>): DiligenceTeamOverview {
  return {
    configured: true, link: null, activity: [], rejectedCount: 0, lastSyncedAt: null, unreachablePeerCount: 0,
    indexSyncError: null, memberProgress: [], currentNodeKey: null, currentNodeTitle: null, currentNodeOverdue: false, ...over,
  };
}

const item = (over: Partial<ActivityItem>): ActivityItem => ({
  memberId: 'M1', displayName: '王律师', color: '#16A34A', eventType: 'match_confirmed', objectKind: 'checklist_item',
  objectKey: 'basic.licence', summary: '确认了匹配', occurredAt: '2026-04-01T08:00:00+00:00', aligned: true, origin: 'remote',
  nodeKey: null, removed: false, materialSha256: null, ...over,
});

describe('diligence team side', () => {
  it('tells the sync state, the problems as warnings', () => {
    expect(syncLines(overview({})).map((l) => [l.id, l.tone, l.text])).toEqual([
      ['last', 'info', '本次启动后还没有同步过'],
      ['rejected', 'info', '没有拒收的团队事件'],
    ]);
    const bad = syncLines(overview({ lastSyncedAt: '2026-04-01T08:00:00+00:00', unreachablePeerCount: 2, indexSyncError: '连接超时', rejectedCount: 3 }));
    expect(bad.map((l) => l.id)).toEqual(['last', 'unreachable', 'index', 'rejected']);
    expect(bad.slice(1).every((l) => l.tone === 'warning')).toBe(true);
    expect(bad[1].text).toBe('2 台队友电脑暂时连不上');
    expect(bad[2].text).toBe('成果同步出错：连接超时');
    expect(bad[3].text).toBe('本机拒收了 3 条团队事件（签名或内容核对不上）');
    expect(bad[0].text).toMatch(/^上次同步：2026/);
  });

  it('marks what a teammate did that this copy does not hold, and a member who left', () => {
    expect(activityMark(item({}))).toBeNull();
    expect(activityMark(item({ aligned: false }))).toBe('本机未对上');
    expect(activityMark(item({ aligned: false, origin: 'local' }))).toBeNull();
    expect(activityMark(item({ removed: true, aligned: false }))).toBe('已退出');
  });

  it('sums up adopt-all with the reasons by item title', () => {
    const titles = checklistTitles({ groups: [{ items: [{ checklistItemId: 'i1', title: '营业执照' }, { checklistItemId: 'i2', title: '公司章程' }] }] });
    expect(adoptAllNote({ adopted: 2, skipped: [] }, titles)).toBe('已采纳 2 项');
    expect(adoptAllNote({ adopted: 1, skipped: [{ checklistItemId: 'i2', reason: '远端确认缺少材料指纹，无法采纳' }, { checklistItemId: 'i9', reason: 'x' }] }, titles))
      .toBe('已采纳 1 项，跳过 2 项（公司章程：远端确认缺少材料指纹，无法采纳；i9：x）');
    expect(checklistTitles(null)).toEqual({});
  });
});
