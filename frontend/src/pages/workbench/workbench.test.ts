import { describe, expect, it } from 'vitest';
import {
  activeConversationId, createWorkspaceArgs, docTypeGroups, editorDirty, editorFor, materialItems, needsFirstConversation,
  saveOutcomeNote, sourceStatusText, workspaceKindText, writtenItems, type ArtifactPanel, type WorkbenchItem,
  type WorkbenchSnapshot,
} from './workbench';

function snapshot(over: Partial<WorkbenchSnapshot>): WorkbenchSnapshot {
  return {
    schemaVersion: 4, scope: { kind: 'case', caseId: 'c' }, scopeKind: 'case', workspaceId: 'w', workspaceRevision: 1,
    caseId: 'c', title: '王五诉赵六', items: [], selectedItemId: null, artifact: null, sessions: [], activeSessionId: '', ...over,
  };
}
const session = (n: number) => ({ sessionId: `s${n}`, conversationId: `c${n}`, label: `新对话 ${n}`, sessionRevision: 0, sessionState: 'active' });
function artifact(over: Partial<ArtifactPanel> = {}): ArtifactPanel {
  return { id: 'a', kind: 'workbench_artifact', editable: true, title: '风险报告', revision: 2, markdown: '# 第二版', conflictCandidates: [], ...over };
}

describe('conversations', () => {
  it('marks the conversation whose session is active', () => {
    expect(activeConversationId(snapshot({ sessions: [session(1), session(2)], activeSessionId: 's1' }))).toBe('c1');
    expect(activeConversationId(snapshot({}))).toBeNull();
  });

  it('opens the first conversation only for a case that has none', () => {
    expect(needsFirstConversation(snapshot({}))).toBe(true);
    expect(needsFirstConversation(snapshot({ sessions: [session(1)] }))).toBe(false);
    expect(needsFirstConversation(snapshot({ scopeKind: 'standalone', scope: { kind: 'standalone', caseId: null } }))).toBe(false);
  });

  it.each([
    ['case', undefined, '案件工作台'],
    ['case-series', undefined, '案件组工作台'],
    ['standalone', 'research', '研究会话'],
    ['standalone', undefined, '写作工作区'],
  ])('names a %s workspace (%s) %s', (scopeKind, workspaceKind, text) => {
    expect(workspaceKindText(snapshot({ scopeKind, scope: { kind: scopeKind, caseId: null, workspaceKind } }))).toBe(text);
  });
});

describe('items', () => {
  const item = (id: string, kind: string, status: string | null = 'ready'): WorkbenchItem => ({
    id, kind, title: id, memberCaseId: null, status, lastError: null, referenceable: true, imageOnlyDocx: false,
  });
  it('keeps the writings apart from the materials, each in order', () => {
    const s = snapshot({ items: [item('d1', 'artifact'), item('m1', 'source'), item('a1', 'artifact'), item('m2', 'source')] });
    expect(writtenItems(s.items).map((i) => i.id)).toEqual(['d1', 'a1']);
    expect(materialItems(s.items).map((i) => i.id)).toEqual(['m1', 'm2']);
  });
  it.each([
    ['ready', '已识别'], ['review', '待复核'], ['processing', '识别中'], ['queued', '排队识别'], ['failed', '识别失败'], [null, '状态未知'],
  ])('names the status %s %s', (status, text) => {
    expect(sourceStatusText(status)).toBe(text);
  });
});

describe('the artifact editor', () => {
  it('tells a save from a stale one, naming both versions and keeping the input', () => {
    expect(saveOutcomeNote({ kind: 'saved', version: 3, revision: 3 })).toEqual({ tone: 'success', title: '已保存为第 3 版。', keepInput: false });
    const stale = saveOutcomeNote({ kind: 'stale', expectedRevision: 2, actualRevision: 4 });
    expect(stale.tone).toBe('warning');
    expect(stale.keepInput).toBe(true);
    expect(stale.title).toContain('第 2 版');
    expect(stale.title).toContain('第 4 版');
  });

  it('keeps the typing across reads of the same artifact and starts afresh on another', () => {
    const first = editorFor(null, artifact(), false)!;
    expect(first).toEqual({ artifactId: 'a', baseRevision: 2, text: '# 第二版' });
    first.text = '# 我的修改';
    expect(editorDirty(first, artifact())).toBe(true);
    // Another version arrived while the lawyer typed: the typing stays, on its old base.
    const after = editorFor(first, artifact({ revision: 3, markdown: '# 第三版' }), true);
    expect(after).toBe(first);
    expect(after!.baseRevision).toBe(2);
    // After a save (typing dropped) the new version is the base.
    expect(editorFor(null, artifact({ revision: 3, markdown: '# 第三版' }), false)).toEqual({ artifactId: 'a', baseRevision: 3, text: '# 第三版' });
    expect(editorFor(first, artifact({ id: 'b' }), true)!.artifactId).toBe('b');
  });

  it('opens no editor for documents or artifacts that cannot be edited', () => {
    expect(editorFor(null, artifact({ editable: false, readOnlyReason: '成果正文为空，无法编辑。' }), false)).toBeNull();
    expect(editorFor(null, artifact({ kind: 'workbench_document' }), false)).toBeNull();
    expect(editorFor(null, null, false)).toBeNull();
  });
});

describe('a new AI workspace', () => {
  it('sends the document type only with a writing workspace', () => {
    expect(createWorkspaceArgs({ title: ' 租赁合同审查 ', kind: 'writing', docType: ' civil_complaint ' })).toEqual({ title: ' 租赁合同审查 ', kind: 'writing', docType: 'civil_complaint' });
    expect(createWorkspaceArgs({ title: '研究', kind: 'research', docType: 'civil_complaint' })).toEqual({ title: '研究', kind: 'research' });
    expect(createWorkspaceArgs({ title: '文稿', kind: 'writing', docType: '' })).toEqual({ title: '文稿', kind: 'writing' });
    expect(createWorkspaceArgs({ title: '文稿', kind: 'writing', docType: undefined as unknown as string })).toEqual({ title: '文稿', kind: 'writing' });
  });

  it('offers the catalog by group without its entry cards', () => {
    const groups = docTypeGroups([
      { id: 'complaint', group: '诉讼文书', label: '民事起诉状' },
      { id: 'contract', group: '合同', label: '合同起草', route: '/contract' },
      { id: 'defense', group: '诉讼文书', label: '民事答辩状' },
      { id: 'opinion', group: '非诉', label: '法律意见书', route: null },
    ]);
    expect(groups).toEqual([
      { group: '诉讼文书', options: [{ value: 'complaint', label: '民事起诉状' }, { value: 'defense', label: '民事答辩状' }] },
      { group: '非诉', options: [{ value: 'opinion', label: '法律意见书' }] },
    ]);
  });
});
