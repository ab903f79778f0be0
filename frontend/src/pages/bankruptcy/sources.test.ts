import { describe, expect, it } from 'vitest';
import {
  materialKindLabel,
  readStatusLabel,
  sourceTypeLabel,
  summaryKey,
  tableKindLabel,
  unplacedTasks,
  projectTasks,
  type ManagementSnapshot,
  type SourceSummary,
} from './sources';

describe('数据来源 labels', () => {
  it.each([
    [sourceTypeLabel, 'legacy', '旧连接'],
    [sourceTypeLabel, 'later', 'later'],
    [tableKindLabel, 'archiveRequests', '归档申请表'],
    [readStatusLabel, 'forbidden', '无权读取'],
    [materialKindLabel, 'sealedDraft', '盖章稿'],
  ])('%o %s → %s', (label, value, shown) => {
    expect(label(value)).toBe(shown);
  });
});

describe('数据来源 entries', () => {
  it('keys the legacy connection apart from a joined Base of the same link', () => {
    const joined = { baseToken: 'tok', baseUrl: 'https://a.feishu.cn/base/tok', accountFingerprint: 'fp' } as SourceSummary;
    const legacy = { baseToken: '', baseUrl: 'https://a.feishu.cn/base/tok', accountFingerprint: '' } as SourceSummary;
    const other = { ...joined, accountFingerprint: 'fp2' };
    expect(new Set([joined, legacy, other].map(summaryKey)).size).toBe(3);
  });
  it('places tasks under their read projects, mirrored ones included', () => {
    const snap = {
      projects: [{ id: 'p1' }],
      mirroredProjects: [{ id: 'm1' }],
      tasks: [
        { id: 't1', projectIds: ['p1'] },
        { id: 't2', projectIds: ['m1', 'p1'] },
        { id: 't3', projectIds: ['gone'] },
        { id: 't4', projectIds: [] },
      ],
    } as unknown as ManagementSnapshot;
    expect(projectTasks(snap, 'p1').map((t) => t.id)).toEqual(['t1', 't2']);
    expect(unplacedTasks(snap).map((t) => t.id)).toEqual(['t3', 't4']);
  });
});
