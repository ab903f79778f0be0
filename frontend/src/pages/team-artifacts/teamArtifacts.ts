// 成果: the documents of a team project's case as the team shares them —
// the share switch of each local document, the artifacts only teammates
// hold, the versions of one artifact with their authors and reviews, and
// what an adoption or a join answered, in the lawyer's words.

export interface ShareEntry {
  teamArtifactId: string;
  teamProjectId: string;
  localDocumentId: string | null;
  localRevision: number | null;
  sharingEnabled: boolean;
  title: string;
  kind: string;
  versionCount: number;
  latestAuthorMemberId: string | null;
  latestAuthorDisplayName: string | null;
  latestAuthoredAt: string | null;
}

export interface VersionRow {
  teamArtifactId: string;
  versionSha256: string;
  parentSha256: string | null;
  title: string;
  kind: string;
  byteSize: number;
  authorMemberId: string;
  authorDeviceId: string;
  authorDisplayName: string;
  authorColor: string;
  authorRemoved: boolean;
  authoredAt: string;
  hasBody: boolean;
  origin: string;
  basedOnMine: boolean;
  forked: boolean;
  parentCleared: boolean;
  charDelta: number | null;
  adoptedLocalVersion: number | null;
  reviewState: string | null;
  reviewNote: string | null;
  canAdopt: boolean;
  adoptBlockReason: string | null;
}

export interface VersionList {
  reviewMode: string;
  canReview: boolean;
  versions: VersionRow[];
}

export interface VersionBody {
  teamArtifactId: string;
  versionSha256: string;
  title: string;
  kind: string;
  body: string;
  authorMemberId: string;
  authorDisplayName: string;
  authorRemoved: boolean;
}

export type AdoptOutcome =
  | { kind: 'saved'; documentId: string; version: number; revision: number; note: string }
  | { kind: 'stale_conflict'; expectedRevision: number; actualRevision: number }
  | { kind: 'busy' }
  | { kind: 'need_join' };

export interface ReviewView {
  teamArtifactId: string;
  versionSha256: string;
  state: string;
  reviewerMemberId: string;
  reviewedAt: string;
  note: string | null;
  reviewMode: string;
}

export interface OutcomeNote {
  tone: 'success' | 'warning';
  text: string;
}

// What an adoption or a join answered. Only "saved" wrote anything.
export function adoptOutcomeNote(outcome: AdoptOutcome, joined = false): OutcomeNote {
  switch (outcome.kind) {
    case 'saved':
      return { tone: 'success', text: `${joined ? '已加入' : '已采用'}：${outcome.note}` };
    case 'stale_conflict':
      return {
        tone: 'warning',
        text: `本机文稿已改到第 ${outcome.actualRevision} 版（页面读到的是第 ${outcome.expectedRevision} 版），没有覆盖。请刷新后再决定是否采用。`,
      };
    case 'busy':
      return { tone: 'warning', text: '助手正在写这份文稿所在的工作区，这次没有采用。请等它写完再试。' };
    case 'need_join':
      return { tone: 'warning', text: '本机还没有这份成果的文稿，请先加入。' };
  }
}

// The share list in two parts: the case's own documents (each with its
// switch), then what only teammates hold (to join).
export function splitShares(entries: ShareEntry[]): { local: ShareEntry[]; remote: ShareEntry[] } {
  return {
    local: entries.filter((e) => e.localDocumentId !== null),
    remote: entries.filter((e) => e.localDocumentId === null),
  };
}

// The entry of one local document, if the case's list offers it.
export function entryOfDocument(entries: ShareEntry[], documentId: string): ShareEntry | null {
  return entries.find((e) => e.localDocumentId === documentId) ?? null;
}

// The marks beside a version: how it relates to its parent and to this
// computer.
export function versionMarks(v: VersionRow): string[] {
  const marks: string[] = [];
  if (v.origin === 'local') marks.push('本机发布');
  if (v.basedOnMine) marks.push('基于我的版本');
  if (v.forked) marks.push('分叉');
  if (v.parentCleared) marks.push('上一版已不在本机');
  if (v.adoptedLocalVersion !== null) marks.push(`已采用为本机 v${v.adoptedLocalVersion}`);
  if (!v.hasBody) marks.push('正文未拉取');
  return marks;
}

export function charDeltaText(delta: number | null): string {
  if (delta === null) return '首版';
  if (delta > 0) return `+${delta} 字节`;
  if (delta < 0) return `${delta} 字节`;
  return '大小不变';
}

export function reviewStateLabel(state: string | null): string {
  if (state === 'approved') return '负责人已通过';
  if (state === 'rejected') return '负责人已退回';
  return '未复核';
}

export const shortSha = (sha: string) => sha.slice(0, 8);

// The arguments that name one stored version, as the body, adopt and join
// commands take them.
export function versionKey(projectId: string, v: VersionRow) {
  return {
    projectId,
    teamArtifactId: v.teamArtifactId,
    versionSha256: v.versionSha256,
    authorMemberId: v.authorMemberId,
    authorDeviceId: v.authorDeviceId,
  };
}

// The team projects that a local case of this computer is linked to: the
// page works on one of them at a time.
export function linkedCases<T extends { linked: boolean; localCaseId: string | null }>(projects: T[]): (T & { localCaseId: string })[] {
  return projects.filter((p): p is T & { localCaseId: string } => p.linked && !!p.localCaseId);
}
