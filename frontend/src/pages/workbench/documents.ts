// The workbench's items and documents: the folder tree the snapshot's flat
// folder list makes, what a document save and a decision on a conflict
// candidate come to for the lawyer, the request id a repeated save reuses,
// and the rewrite of a passage selected in the editor.
import type { WorkbenchItem } from './workbench';

// ------------------------------------------------ folders

export interface FolderPlacement {
  itemKind: string; // "source" or "artifact", as the items' `kind`
  itemId: string;
  sortOrder: number;
}

// A folder as the snapshot lists it; the nesting is `parentFolderId` alone.
export interface WorkspaceFolder {
  id: string;
  parentFolderId: string | null;
  name: string;
  sortOrder: number;
  items: FolderPlacement[];
}

export interface FolderTreeNode {
  folder: WorkspaceFolder;
  depth: number;
  children: FolderTreeNode[];
  items: WorkbenchItem[];
}

export interface FolderTree {
  roots: FolderTreeNode[];
  // The items placed in no (listed) folder, in the snapshot's order.
  loose: WorkbenchItem[];
}

const bySortOrder = <T extends { sortOrder: number }>(a: T, b: T) => a.sortOrder - b.sortOrder;

// The tree of the folders with the items placed in each. A folder whose
// parent is not listed stands at the top level, and an item placed in a
// folder that is not listed (or placed twice) is shown once, so nothing the
// snapshot holds drops out of sight.
export function folderTree(folders: WorkspaceFolder[], items: WorkbenchItem[]): FolderTree {
  const known = new Map(folders.map((f) => [f.id, f]));
  const itemById = new Map(items.map((i) => [i.id, i]));
  const placed = new Set<string>();
  const childrenOf = new Map<string | null, WorkspaceFolder[]>();
  for (const f of folders) {
    const parent = f.parentFolderId && known.has(f.parentFolderId) && f.parentFolderId !== f.id ? f.parentFolderId : null;
    childrenOf.set(parent, [...(childrenOf.get(parent) ?? []), f]);
  }
  const seen = new Set<string>();
  const build = (f: WorkspaceFolder, depth: number): FolderTreeNode => {
    seen.add(f.id);
    const own: WorkbenchItem[] = [];
    for (const p of [...f.items].sort(bySortOrder)) {
      const item = itemById.get(p.itemId);
      if (!item || placed.has(item.id)) continue;
      placed.add(item.id);
      own.push(item);
    }
    const children = (childrenOf.get(f.id) ?? [])
      .filter((c) => !seen.has(c.id))
      .sort(bySortOrder)
      .map((c) => build(c, depth + 1));
    return { folder: f, depth, children, items: own };
  };
  const roots = (childrenOf.get(null) ?? []).sort(bySortOrder).map((f) => build(f, 0));
  // A cycle of parents reaches no root: its folders stand at the top level.
  for (const f of folders) if (!seen.has(f.id)) roots.push(build(f, 0));
  return { roots, loose: items.filter((i) => !placed.has(i.id)) };
}

// The tree flattened in display order, for a list drawn row by row.
export function flattenTree(tree: FolderTree): FolderTreeNode[] {
  const out: FolderTreeNode[] = [];
  const walk = (n: FolderTreeNode) => {
    out.push(n);
    n.children.forEach(walk);
  };
  tree.roots.forEach(walk);
  return out;
}

// Where a folder may move: the top level (null) and every folder that is
// neither the folder itself nor inside it.
export function folderMoveTargets(folders: WorkspaceFolder[], folderId: string): Array<{ id: string | null; name: string }> {
  const inside = new Set<string>([folderId]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const f of folders)
      if (f.parentFolderId && inside.has(f.parentFolderId) && !inside.has(f.id)) {
        inside.add(f.id);
        grew = true;
      }
  }
  return [{ id: null, name: '顶层' }, ...folderPaths(folders).filter((p) => !inside.has(p.id))];
}

// Every folder with its path ("证据/原告"), in tree order.
export function folderPaths(folders: WorkspaceFolder[]): Array<{ id: string; name: string }> {
  const byId = new Map(folders.map((f) => [f.id, f]));
  const pathOf = (f: WorkspaceFolder): string => {
    const names = [f.name];
    const visited = new Set([f.id]);
    let parent = f.parentFolderId ? byId.get(f.parentFolderId) : undefined;
    while (parent && !visited.has(parent.id)) {
      visited.add(parent.id);
      names.unshift(parent.name);
      parent = parent.parentFolderId ? byId.get(parent.parentFolderId) : undefined;
    }
    return names.join('/');
  };
  return flattenTree(folderTree(folders, [])).map((n) => ({ id: n.folder.id, name: pathOf(n.folder) }));
}

// The folder an item is placed in, if any.
export function folderOfItem(folders: WorkspaceFolder[], itemId: string): string | null {
  return folders.find((f) => f.items.some((p) => p.itemId === itemId))?.id ?? null;
}

// ------------------------------------------------ document saves

export interface ConflictCandidate {
  id: string;
  workspaceId: string;
  documentId: string;
  principalId: string;
  requestId: string;
  baseRevision: number;
  actualRevision: number;
  proposedBody: string;
  createdAt: string;
  status: string;
}

export type DocumentSaveOutcome =
  | { kind: 'saved'; version: number; revision: number }
  | { kind: 'stale_conflict'; expectedRevision: number; actualRevision: number; candidate: ConflictCandidate | null }
  | { kind: 'workspace_revision_conflict'; expectedRevision: number; actualRevision: number }
  | { kind: string };

export type ConflictResolutionOutcome =
  | { kind: 'merged'; version: number; revision: number }
  | { kind: 'discarded'; revision: number }
  | { kind: string; expectedRevision?: number; actualRevision?: number };

export interface DocumentNote {
  tone: 'success' | 'warning' | 'error';
  text: string;
  // Whether the editor keeps what was typed.
  keepInput: boolean;
}

// The sentence of each refusal, naming what was not written.
function refusalSentence(kind: string, subject: string): string {
  switch (kind) {
    case 'stale_conflict': return '文稿已被人改过，这次没有覆盖原文。（stale_conflict）';
    case 'workspace_revision_conflict': return `工作台刚刚有改动，${subject}没有写入。请再试一次。（workspace_revision_conflict）`;
    case 'workspace_archived_rejected': return `工作台已归档，${subject}没有写入。（workspace_archived）`;
    case 'document_archived_rejected': return `文稿已归档，${subject}没有写入。（document_archived）`;
    case 'body_too_large_rejected': return `${subject}超过长度上限，没有写入。（body_too_large）`;
    case 'conflict_candidate_limit_rejected': return `待处理的冲突稿太多，${subject}没有写入。（conflict_candidate_limit）`;
    case 'idempotency_conflict': return `这次保存和上一次请求对不上，${subject}没有写入。（idempotency_conflict）`;
    case 'scope_rejected': return `当前工作台已失效，${subject}没有写入。（scope_rejected）`;
    default: return `${subject}没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_rejected）`;
  }
}

export function documentSaveNote(o: DocumentSaveOutcome): DocumentNote {
  if (o.kind === 'saved' && 'version' in o) return { tone: 'success', text: `已保存为第 ${o.version} 版。`, keepInput: false };
  if (o.kind === 'stale_conflict')
    return { tone: 'warning', text: `${refusalSentence(o.kind, '修改')}你的修改已作为冲突稿保留在文稿旁，可合并或放弃。`, keepInput: false };
  return { tone: 'error', text: refusalSentence(o.kind, '修改'), keepInput: true };
}

export function conflictResolutionNote(o: ConflictResolutionOutcome): DocumentNote {
  if (o.kind === 'merged' && 'version' in o) return { tone: 'success', text: `已合并，保存为第 ${o.version} 版。`, keepInput: false };
  if (o.kind === 'discarded') return { tone: 'success', text: '已放弃这份冲突稿，文稿保持原样。', keepInput: false };
  if (o.kind === 'document_revision_conflict')
    return { tone: 'warning', text: '文稿刚刚又有了新版本，这份冲突稿没有处理。请看过最新正文后再决定。（document_revision_conflict）', keepInput: true };
  if (o.kind === 'candidate_already_resolved')
    return { tone: 'warning', text: '这份冲突稿已经处理过了。（candidate_already_resolved）', keepInput: false };
  return { tone: 'error', text: refusalSentence(o.kind, '处理结果'), keepInput: true };
}

// The arguments of `resolve_workbench_document_conflict_v5`.
export function conflictDecisionArgs(
  target: { workspaceId: string; workspaceRevision: number; documentId: string; revision: number },
  candidateId: string,
  action: 'merge' | 'discard',
  requestId: string,
) {
  return {
    workspaceId: target.workspaceId,
    expectedWorkspaceRevision: target.workspaceRevision,
    documentId: target.documentId,
    expectedRevision: target.revision,
    candidateId,
    requestId,
    action,
  };
}

// A save (or a decision) whose answer was lost is sent again under the same
// request id, so the back end answers it once; anything else is a new
// request. `key` is what makes two attempts the same request.
export class RequestIds {
  private last: { key: string; id: string } | null = null;
  constructor(private readonly fresh: () => string = () => crypto.randomUUID()) {}
  for(key: string): string {
    if (!this.last || this.last.key !== key) this.last = { key, id: this.fresh() };
    return this.last.id;
  }
  // The answer arrived: the next attempt is a new request.
  answered(): void {
    this.last = null;
  }
}

// What the document editor holds: the text typed and the revision it was
// typed on.
export interface DocumentDraft {
  documentId: string;
  baseRevision: number;
  text: string;
}

export function saveKey(workspaceId: string, draft: DocumentDraft): string {
  return JSON.stringify([workspaceId, draft.documentId, draft.baseRevision, draft.text]);
}

// ------------------------------------------------ selection rewrite

const CONTEXT_CHARS = 1500;

// The characters (code points) of a text, as the back end counts them.
export const charCount = (text: string) => Array.from(text).length;

// The arguments of `rewrite_workbench_selection_v5` for the selection
// [start, end) of `text` (UTF-16 offsets, as a textarea gives them): the
// passage, the instruction and up to 1,500 characters on either side.
export function rewriteArgs(text: string, start: number, end: number, instruction: string) {
  const before = Array.from(text.slice(0, start));
  const after = Array.from(text.slice(end));
  return {
    selectionMarkdown: text.slice(start, end),
    contextBefore: before.slice(Math.max(0, before.length - CONTEXT_CHARS)).join(''),
    contextAfter: after.slice(0, CONTEXT_CHARS).join(''),
    instruction,
  };
}

export interface RewriteProposal {
  start: number;
  end: number;
  original: string;
  replacement: string;
}

// The editor's text with the accepted rewrite in place of the selection, or
// null when the selected passage is no longer where it was (the text was
// edited meanwhile): then nothing is replaced.
export function applyRewrite(text: string, p: RewriteProposal): string | null {
  if (text.slice(p.start, p.end) !== p.original) return null;
  return text.slice(0, p.start) + p.replacement + text.slice(p.end);
}
