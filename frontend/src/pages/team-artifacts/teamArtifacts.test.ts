import { describe, expect, it } from 'vitest';
import {
  adoptOutcomeNote, charDeltaText, entryOfDocument, linkedCases, reviewStateLabel, splitShares, versionKey, versionMarks,
  type ShareEntry, type VersionRow,
} from './teamArtifacts';

function entry(over: Partial<ShareEntry>): ShareEntry {
  return {
    teamArtifactId: '', teamProjectId: 'p', localDocumentId: null, localRevision: null, sharingEnabled: false,
    title: '尽调报告', kind: 'workbench_document', versionCount: 0, latestAuthorMemberId: null,
    latestAuthorDisplayName: null, latestAuthoredAt: null, ...over,
  };
}

function version(over: Partial<VersionRow>): VersionRow {
  return {
    teamArtifactId: 'a', versionSha256: 'abcdef0123456789'.repeat(4), parentSha256: null, title: '尽调报告',
    kind: 'workbench_document', byteSize: 10, authorMemberId: 'L', authorDeviceId: 'dL', authorDisplayName: '李律师',
    authorColor: '#2563EB', authorRemoved: false, authoredAt: '2026-04-01T08:00:00+00:00', hasBody: true,
    origin: 'remote', basedOnMine: false, forked: false, parentCleared: false, charDelta: null,
    adoptedLocalVersion: null, reviewState: null, reviewNote: null, canAdopt: true, adoptBlockReason: null, ...over,
  };
}

describe('team artifacts', () => {
  it('tells each adoption outcome as the lawyer reads it', () => {
    expect(adoptOutcomeNote({ kind: 'saved', documentId: 'd', version: 2, revision: 3, note: '本机 v2 采自 李律师 的 abcdef01' }))
      .toEqual({ tone: 'success', text: '已采用：本机 v2 采自 李律师 的 abcdef01' });
    expect(adoptOutcomeNote({ kind: 'saved', documentId: 'd', version: 1, revision: 1, note: '本机 v1 采自 李律师 的 abcdef01' }, true).text)
      .toBe('已加入：本机 v1 采自 李律师 的 abcdef01');
    const stale = adoptOutcomeNote({ kind: 'stale_conflict', expectedRevision: 2, actualRevision: 3 });
    expect(stale.tone).toBe('warning');
    expect(stale.text).toBe('本机文稿已改到第 3 版（页面读到的是第 2 版），没有覆盖。请刷新后再决定是否采用。');
    expect(adoptOutcomeNote({ kind: 'busy' }).text).toMatch(/助手正在写/);
    expect(adoptOutcomeNote({ kind: 'need_join' }).text).toMatch(/请先加入/);
  });

  it('splits the share list into the case\'s documents and what only teammates hold', () => {
    const list = [
      entry({ localDocumentId: 'd1', teamArtifactId: 'a1', sharingEnabled: true }),
      entry({ localDocumentId: 'd2' }),
      entry({ teamArtifactId: 'a3', title: '（来自王律师）尽调报告' }),
    ];
    const { local, remote } = splitShares(list);
    expect(local.map((e) => e.localDocumentId)).toEqual(['d1', 'd2']);
    expect(remote.map((e) => e.teamArtifactId)).toEqual(['a3']);
    expect(entryOfDocument(list, 'd2')?.teamArtifactId).toBe('');
    expect(entryOfDocument(list, 'nope')).toBeNull();
  });

  it('marks a version by its relation to its parent and to this computer', () => {
    expect(versionMarks(version({}))).toEqual([]);
    expect(versionMarks(version({ origin: 'local', basedOnMine: true, forked: true, parentCleared: true, adoptedLocalVersion: 2, hasBody: false })))
      .toEqual(['本机发布', '基于我的版本', '分叉', '上一版已不在本机', '已采用为本机 v2', '正文未拉取']);
    expect([null, 12, -3, 0].map(charDeltaText)).toEqual(['首版', '+12 字节', '-3 字节', '大小不变']);
    expect([null, 'approved', 'rejected'].map(reviewStateLabel)).toEqual(['未复核', '负责人已通过', '负责人已退回']);
  });

  it('names a version by the five fields the commands take', () => {
    expect(versionKey('case-1', version({}))).toEqual({
      projectId: 'case-1', teamArtifactId: 'a', versionSha256: 'abcdef0123456789'.repeat(4), authorMemberId: 'L', authorDeviceId: 'dL',
    });
  });

  it('offers only the team projects a local case is linked to', () => {
    const projects = [
      { teamProjectId: 'x', linked: true, localCaseId: 'c1' },
      { teamProjectId: 'y', linked: false, localCaseId: 'c2' },
      { teamProjectId: 'z', linked: true, localCaseId: null },
    ];
    expect(linkedCases(projects).map((p) => p.teamProjectId)).toEqual(['x']);
  });
});
