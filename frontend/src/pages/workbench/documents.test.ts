import { describe, expect, it } from 'vitest';
import {
  applyRewrite, conflictDecisionArgs, conflictResolutionNote, documentSaveNote, flattenTree, folderMoveTargets, folderPaths,
  folderTree, RequestIds, rewriteArgs, saveKey, type WorkspaceFolder,
} from './documents';
import type { WorkbenchItem } from './workbench';

const item = (id: string, kind = 'artifact'): WorkbenchItem => ({
  id, kind, title: id, memberCaseId: null, status: null, lastError: null, referenceable: true, imageOnlyDocx: false,
});
const folder = (id: string, parentFolderId: string | null, sortOrder: number, items: string[] = []): WorkspaceFolder => ({
  id, parentFolderId, name: `夹${id}`, sortOrder, items: items.map((itemId, i) => ({ itemKind: 'artifact', itemId, sortOrder: i })),
});

describe('folder tree', () => {
  it('nests folders by parent in sort order and places each item once', () => {
    const folders = [folder('b', null, 2), folder('a', null, 1, ['d2', 'd1']), folder('a1', 'a', 1, ['d3']), folder('a0', 'a', 0)];
    const tree = folderTree(folders, [item('d1'), item('d2'), item('d3'), item('s1', 'source')]);
    expect(flattenTree(tree).map((n) => [n.folder.id, n.depth])).toEqual([['a', 0], ['a0', 1], ['a1', 1], ['b', 0]]);
    expect(tree.roots[0].items.map((i) => i.id)).toEqual(['d2', 'd1']);
    expect(tree.roots[0].children[1].items.map((i) => i.id)).toEqual(['d3']);
    expect(tree.loose.map((i) => i.id)).toEqual(['s1']);
  });

  it('keeps everything in sight when the list is odd: unknown parent, a cycle, a gone item, a double placement', () => {
    const folders = [folder('x', 'missing', 0, ['d1', 'gone']), folder('p', 'q', 1), folder('q', 'p', 2), folder('y', null, 3, ['d1'])];
    const tree = folderTree(folders, [item('d1'), item('d2')]);
    expect(flattenTree(tree).map((n) => n.folder.id).sort()).toEqual(['p', 'q', 'x', 'y']);
    const placements = flattenTree(tree).flatMap((n) => n.items.map((i) => i.id));
    expect(placements).toEqual(['d1']);
    expect(tree.loose.map((i) => i.id)).toEqual(['d2']);
  });

  it('offers no move into the folder itself or anything inside it', () => {
    const folders = [folder('a', null, 0), folder('a1', 'a', 0), folder('a11', 'a1', 0), folder('b', null, 1)];
    expect(folderMoveTargets(folders, 'a').map((t) => t.id)).toEqual([null, 'b']);
    expect(folderMoveTargets(folders, 'a1').map((t) => t.name)).toEqual(['顶层', '夹a', '夹b']);
    expect(folderPaths(folders).map((p) => p.name)).toEqual(['夹a', '夹a/夹a1', '夹a/夹a1/夹a11', '夹b']);
  });
});

describe('document save outcomes', () => {
  it.each([
    [{ kind: 'saved', version: 3, revision: 3 }, 'success', '已保存为第 3 版。', false],
    [{ kind: 'stale_conflict', expectedRevision: 1, actualRevision: 2, candidate: null }, 'warning', '文稿已被人改过，这次没有覆盖原文。（stale_conflict）', false],
    [{ kind: 'workspace_revision_conflict', expectedRevision: 4, actualRevision: 5 }, 'error', '工作台刚刚有改动，修改没有写入。请再试一次。（workspace_revision_conflict）', true],
    [{ kind: 'body_too_large_rejected' }, 'error', '修改超过长度上限，没有写入。（body_too_large）', true],
    [{ kind: 'conflict_candidate_limit_rejected' }, 'error', '待处理的冲突稿太多，修改没有写入。（conflict_candidate_limit）', true],
    [{ kind: 'idempotency_conflict' }, 'error', '这次保存和上一次请求对不上，修改没有写入。（idempotency_conflict）', true],
    [{ kind: 'scope_rejected' }, 'error', '当前工作台已失效，修改没有写入。（scope_rejected）', true],
    [{ kind: 'something_new' }, 'error', '修改没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_rejected）', true],
  ])('%o is shown as its sentence', (outcome, tone, start, keepInput) => {
    const note = documentSaveNote(outcome);
    expect(note.tone).toBe(tone);
    expect(note.text.startsWith(start)).toBe(true);
    expect(note.keepInput).toBe(keepInput);
  });

  it('says what each decision on a conflict candidate came to', () => {
    expect(conflictResolutionNote({ kind: 'merged', version: 4, revision: 4 })).toMatchObject({ tone: 'success', text: '已合并，保存为第 4 版。' });
    expect(conflictResolutionNote({ kind: 'discarded', revision: 3 }).tone).toBe('success');
    expect(conflictResolutionNote({ kind: 'document_revision_conflict', expectedRevision: 3, actualRevision: 4 }).text).toMatch(/document_revision_conflict/);
    expect(conflictResolutionNote({ kind: 'candidate_already_resolved' }).text).toMatch(/已经处理过/);
    expect(conflictResolutionNote({ kind: 'document_archived_rejected' }).text).toBe('文稿已归档，处理结果没有写入。（document_archived）');
  });

  it('decides on the document as it stands now', () => {
    const args = conflictDecisionArgs({ workspaceId: 'w', workspaceRevision: 7, documentId: 'd', revision: 3 }, 'c1', 'merge', 'r1');
    expect(args).toEqual({ workspaceId: 'w', expectedWorkspaceRevision: 7, documentId: 'd', expectedRevision: 3, candidateId: 'c1', requestId: 'r1', action: 'merge' });
  });

  it('sends a save whose answer was lost again under its request id, anything else under a new one', () => {
    let n = 0;
    const ids = new RequestIds(() => `id${++n}`);
    const draft = { documentId: 'd', baseRevision: 2, text: '正文' };
    const first = ids.for(saveKey('w', draft));
    expect(ids.for(saveKey('w', draft))).toBe(first);
    expect(ids.for(saveKey('w', { ...draft, text: '正文。' }))).not.toBe(first);
    const third = ids.for(saveKey('w', draft));
    ids.answered();
    expect(ids.for(saveKey('w', draft))).not.toBe(third);
  });
});

describe('selection rewrite', () => {
  it('sends the passage with at most 1,500 characters on either side, counted by code point', () => {
    const before = '𠀀'.repeat(1600); // outside the BMP: two UTF-16 units each
    const text = `${before}甲乙丙${'丁'.repeat(1600)}`;
    const start = before.length;
    const args = rewriteArgs(text, start, start + 3, '更正式');
    expect(args.selectionMarkdown).toBe('甲乙丙');
    expect(Array.from(args.contextBefore)).toHaveLength(1500);
    expect(args.contextBefore.endsWith('𠀀')).toBe(true);
    expect(args.contextAfter).toBe('丁'.repeat(1500));
    expect(args.instruction).toBe('更正式');
  });

  it('replaces only the selected passage on accept, and nothing once the passage was edited', () => {
    const text = '第一段。被告应当还款。第三段。';
    const p = { start: 4, end: 11, original: '被告应当还款。', replacement: '被告应依约偿还借款。' };
    expect(text.slice(p.start, p.end)).toBe(p.original);
    expect(applyRewrite(text, p)).toBe('第一段。被告应依约偿还借款。第三段。');
    expect(applyRewrite('第一段。原告应当还款。第三段。', p)).toBeNull();
  });
});
