// The workbench page's own logic: the snapshot as `workbench_shell_snapshot_v5`
// and `workbench_select_item_v5` answer it, what a save of the artifact
// editor came to, and the arguments of a new AI workspace.
import type { ConflictCandidate, WorkspaceFolder } from './documents';
import type { LiveOverlay, TranscriptMessage } from './transcript';

export interface WorkbenchItem {
  id: string;
  kind: string; // "artifact" (documents and artifacts) or "source"
  title: string;
  memberCaseId: string | null;
  status: string | null;
  lastError: string | null;
  referenceable: boolean;
  imageOnlyDocx: boolean;
}

// The open document ("workbench_document") or run artifact ("workbench_artifact").
export interface ArtifactPanel {
  id: string;
  kind: string;
  editable: boolean;
  title: string;
  revision: number;
  markdown: string;
  conflictCandidates: ConflictCandidate[];
  readOnlyReason?: string;
}

// How the material commands name an opened material: a case material by its
// document link and inventory entry, an attachment by its id; both with the
// content key the listing gave.
export interface MaterialAccessRef {
  kind: string;
  workspaceId: string;
  documentLinkId?: string;
  inventoryRef?: string;
  attachmentId?: string;
  contentKey: string;
}

// The opened case material or attachment, with the key its content is read by.
export interface MaterialPanel {
  access: MaterialAccessRef;
  document: {
    id: string;
    filename: string;
    displayName: string;
    extractionStatus: string;
    hasDerivedText: boolean;
    lastError: string | null;
  };
  contentKey: string;
}

export interface WorkbenchSession {
  sessionId: string;
  conversationId: string;
  label: string;
  sessionRevision: number;
  sessionState: string;
  messages?: TranscriptMessage[];
  liveOverlay?: LiveOverlay | null;
  // The session's newest run.
  run?: WorkbenchRunView | null;
}

export interface WorkbenchRunView {
  runId: string;
  runEpoch: number;
  state: string;
  taskId: string | null;
  error?: string | null;
}

export interface WorkbenchSnapshot {
  schemaVersion: number;
  scope: { kind: string; caseId: string | null; matterKind?: string | null; workspaceKind?: string; draftingDocType?: string };
  scopeKind: string;
  dataSpaceId?: string;
  workspaceId: string;
  workspaceRevision: number;
  caseId: string | null;
  title: string;
  items: WorkbenchItem[];
  folders?: WorkspaceFolder[];
  selectedItemId: string | null;
  material?: MaterialPanel | null;
  artifact: ArtifactPanel | null;
  sessions: WorkbenchSession[];
  activeSessionId: string;
  availableQuickActions?: string[];
}

// An entry of the conversation switcher, as `workbench_list_conversations_v5`
// answers it.
export interface ConversationSummary {
  conversationId: string;
  sessionId: string;
  title: string;
}

// The switcher's entries: the list read for it, or until that arrives the
// snapshot's sessions, which it mirrors.
export function conversationsOf(list: ConversationSummary[] | null, s: WorkbenchSnapshot): ConversationSummary[] {
  return list ?? s.sessions.map((x) => ({ conversationId: x.conversationId, sessionId: x.sessionId, title: x.label }));
}

// The conversation shown as current: the one whose session is active.
export function activeConversationId(s: WorkbenchSnapshot): string | null {
  return s.sessions.find((x) => x.sessionId === s.activeSessionId)?.conversationId ?? null;
}

// A case's workbench starts with one conversation: the page opens
// "新对话 1" itself when the case has none yet.
export function needsFirstConversation(s: WorkbenchSnapshot): boolean {
  return s.scopeKind === 'case' && s.sessions.length === 0;
}

export function workspaceKindText(s: WorkbenchSnapshot): string {
  if (s.scopeKind === 'case') return '案件工作台';
  if (s.scopeKind === 'case-series') return '案件组工作台';
  return s.scope.workspaceKind === 'research' ? '研究会话' : '写作工作区';
}

export function isDocument(panel: ArtifactPanel | null | undefined): boolean {
  return panel?.kind === 'workbench_document';
}

// The workspace's own writings (documents and artifacts) and its materials
// (case materials and attachments) among `items`, each in their order.
export function writtenItems(items: WorkbenchItem[]): WorkbenchItem[] {
  return items.filter((i) => i.kind !== 'source');
}
export function materialItems(items: WorkbenchItem[]): WorkbenchItem[] {
  return items.filter((i) => i.kind === 'source');
}

const SOURCE_STATUS: Record<string, string> = {
  ready: '已识别',
  review: '待复核',
  partial: '部分识别',
  processing: '识别中',
  queued: '排队识别',
  unsupported: '不支持识别',
  failed: '识别失败',
};
// The word shown beside a material for its processing state.
export function sourceStatusText(status: string | null): string {
  return (status && SOURCE_STATUS[status]) || '状态未知';
}

// ------------------------------------------------ the artifact editor

export type ArtifactSaveOutcome =
  | { kind: 'saved'; version: number; revision: number }
  | { kind: 'stale'; expectedRevision: number; actualRevision: number };

export interface EditorNote {
  tone: 'success' | 'warning' | 'error';
  title: string;
  // Whether the editor keeps what was typed (always, except after a save).
  keepInput: boolean;
}

export function saveOutcomeNote(o: ArtifactSaveOutcome): EditorNote {
  if (o.kind === 'saved') return { tone: 'success', title: `已保存为第 ${o.version} 版。`, keepInput: false };
  return {
    tone: 'warning',
    title: `未保存：你的修改基于第 ${o.expectedRevision} 版，成果已更新到第 ${o.actualRevision} 版。你输入的内容仍在编辑框中，可复制后刷新再合并。`,
    keepInput: true,
  };
}

// What the editor holds for one opened artifact: the text typed and the
// version it was typed on. A new snapshot of the same artifact at the same
// version leaves the typing alone; another artifact, or the same one after
// a save, starts from its body.
export interface EditorState {
  artifactId: string;
  baseRevision: number;
  text: string;
}

export function editorFor(current: EditorState | null, panel: ArtifactPanel | null, keepTyped: boolean): EditorState | null {
  if (!panel || panel.kind !== 'workbench_artifact' || !panel.editable) return null;
  if (current && current.artifactId === panel.id && (keepTyped || current.baseRevision === panel.revision))
    return current;
  return { artifactId: panel.id, baseRevision: panel.revision, text: panel.markdown };
}

export function editorDirty(state: EditorState | null, panel: ArtifactPanel | null): boolean {
  return !!state && !!panel && state.artifactId === panel.id && state.text !== panel.markdown;
}

// ------------------------------------------------ a new AI workspace

export interface NewWorkspaceForm {
  title: string;
  kind: 'writing' | 'research';
  docType: string;
}

// The arguments of `create_ai_workspace_v5`. The back end trims and checks
// the title and the document type; a research session has no document type.
export function createWorkspaceArgs(form: NewWorkspaceForm): { title: string; kind: string; docType?: string } {
  const args: { title: string; kind: string; docType?: string } = { title: form.title, kind: form.kind };
  // A cleared select leaves no value at all.
  const docType = (form.docType ?? '').trim();
  if (form.kind === 'writing' && docType !== '') args.docType = docType;
  return args;
}

export interface AiWorkspaceSummary {
  workspaceId: string;
  scopeKind: string;
  title: string;
  revision: number;
  createdAt: string;
  lastModifiedAt: string;
  docType?: string;
}

// An entry of `list_drafting_catalog_v5`; one with a `route` is a card that
// leads to another tool, not a document type of a drafting workspace.
export interface DraftingCatalogEntry {
  id: string;
  group: string;
  label: string;
  route?: string | null;
}

// The document types a drafting workspace may take, by group, in catalog order.
export function docTypeGroups(entries: DraftingCatalogEntry[]): Array<{ group: string; options: Array<{ value: string; label: string }> }> {
  const groups: Array<{ group: string; options: Array<{ value: string; label: string }> }> = [];
  for (const e of entries) {
    if (e.route) continue;
    let g = groups.find((x) => x.group === e.group);
    if (!g) groups.push((g = { group: e.group, options: [] }));
    g.options.push({ value: e.id, label: e.label });
  }
  return groups;
}
