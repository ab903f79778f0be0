// 独立 Pi: the session records the back end answers and the reducer that
// folds a turn's events into what the chat view shows.

export interface IndependentSession {
  id: string;
  dataSpaceId: string;
  title: string;
  cwdPath: string;
  sessionFile: string;
  pinned: boolean;
  archived: boolean;
  caseId: string | null;
  createdAt: string;
  updatedAt: string;
  running: boolean;
  caseTitle: string | null;
  caseAvailable: boolean;
}

export interface IndependentEvent {
  sessionId: string;
  requestId: string;
  kind: string;
  content?: string;
  tool?: string;
  toolCallId?: string;
  isError?: boolean;
  resultPreview?: string;
  code?: string;
  model?: string;
  previewImages?: string[];
}

export interface ChatEntry {
  role: 'user' | 'assistant' | 'notice';
  text: string;
  requestId?: string;
  images?: number;
  failed?: boolean;
  tools?: string[];
  failedSendId?: string;
  reason?: string;
  artifacts?: string[];
  warning?: string;
  entryId?: string;
  runId?: string;
  citations?: DetailCitationRef[];
  // The latest status line of a tool still running in this answer.
  progress?: { tool: string; text: string };
}

// A cited source of a sealed answer, as the conversation read names it.
export interface DetailCitationRef {
  targetId: string;
  label: string;
}

// What independent_pi_check_artifact_paths says of one produced file.
export type ArtifactStatus = 'available' | 'missing' | 'unavailable';
export function artifactStatusText(status: ArtifactStatus | undefined): string {
  if (status === 'available') return '可打开';
  if (status === 'missing') return '已不在工作目录里';
  if (status === 'unavailable') return '无法检查';
  return '';
}

export interface TurnView {
  entries: ChatEntry[];
  running: string | null; // request id of the running turn
}

// The answer of a turn: the last entry when it is one, else a new one.
function answerIndexOf(entries: ChatEntry[], requestId: string): number {
  const at = entries.length - 1;
  if (at >= 0 && entries[at].role === 'assistant' && entries[at].requestId === requestId) return at;
  entries.push({ role: 'assistant', text: '', requestId, tools: [] });
  return entries.length - 1;
}

// Clears the status line of the turn's answer, for one tool or for any.
function clearProgress(entries: ChatEntry[], requestId: string, tool?: string): boolean {
  for (let i = entries.length - 1; i >= 0; i -= 1) {
    const entry = entries[i];
    if (entry.role !== 'assistant' || entry.requestId !== requestId) continue;
    if (!entry.progress || (tool !== undefined && entry.progress.tool !== tool)) return false;
    entries[i] = { ...entry, progress: undefined };
    return true;
  }
  return false;
}

const progressLabels: Record<string, string> = { adversarial_review: '对抗审查' };

// "对抗审查：审查中 · 正在翻看材料清单": the running tool and its latest line.
export function progressLine(progress: { tool: string; text: string }): string {
  const label = progressLabels[progress.tool] ?? progress.tool;
  return label ? `${label}：${progress.text}` : progress.text;
}

// Folds one event of the session into the view; events of other kinds
// change nothing.
export function applyEvent(view: TurnView, e: IndependentEvent): TurnView {
  const entries = [...view.entries];
  const answerIndex = (): number => answerIndexOf(entries, e.requestId);
  const ended = view.running === e.requestId ? null : view.running;
  switch (e.kind) {
    case 'delta': {
      const at = answerIndex();
      entries[at] = { ...entries[at], text: entries[at].text + (e.content ?? '') };
      return { entries, running: view.running };
    }
    case 'tool_start': {
      const at = answerIndex();
      entries[at] = { ...entries[at], tools: [...(entries[at].tools ?? []), e.tool ?? ''] };
      return { entries, running: view.running };
    }
    case 'tool_progress': {
      // A status line without a request belongs to the running turn.
      const requestId = e.requestId || view.running;
      if (!requestId) return view;
      const at = answerIndexOf(entries, requestId);
      entries[at] = { ...entries[at], progress: { tool: e.tool ?? '', text: e.content ?? '' } };
      return { entries, running: view.running };
    }
    case 'tool_complete': {
      if (!clearProgress(entries, e.requestId, e.tool ?? '')) return view;
      return { entries, running: view.running };
    }
    case 'done': {
      clearProgress(entries, e.requestId);
      const at = answerIndex();
      if (!entries[at].text && e.content) entries[at] = { ...entries[at], text: e.content };
      return { entries, running: ended };
    }
    case 'error': {
      const stopped = e.code === 'cancelled';
      clearProgress(entries, e.requestId);
      entries.push({ role: 'notice', text: stopped ? '已停止' : `这一轮没有完成：${e.content ?? ''}`, requestId: e.requestId, failed: !stopped });
      return { entries, running: ended };
    }
    default:
      return view;
  }
}

// The page images a finished trial print left for the window, in page
// order; null for any other event.
export function trialPagesOf(e: IndependentEvent): string[] | null {
  if (e.kind !== 'tool_complete' || e.tool !== 'print_html_pdf' || e.isError) return null;
  return e.previewImages && e.previewImages.length ? [...e.previewImages] : null;
}

// The page images of the latest trial print of a conversation read again
// from its session file; null when none is left.
export function lastTrialPagesOf(rows: TranscriptEntry[]): string[] | null {
  for (let i = rows.length - 1; i >= 0; i -= 1) {
    const images = rows[i].previewImages;
    if (images && images.length) return [...images];
  }
  return null;
}

// Base64 of a picture file, without the data-URL head.
export async function pictureOf(file: File): Promise<{ dataBase64: string; mimeType: string }> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return { dataBase64: btoa(binary), mimeType: file.type || 'image/png' };
}

// One entry of the conversation the back end rebuilds from the session file.
export interface TranscriptEntry {
  entryId?: string;
  runId?: string;
  artifacts?: { path: string; tool: string; provenance: string }[];
  artifactHistoryWarning?: string;
  detailCitations?: DetailCitationRef[];
  role: 'user' | 'assistant';
  content: string;
  images?: { dataBase64: string; mimeType: string }[];
  previewImages?: string[];
  failedSend?: { id: string; reason: string; imageCount: number };
}

// The conversation as the chat view shows it: a question that never reached
// the agent keeps its id so that it can be sent again.
export function entriesOfTranscript(rows: TranscriptEntry[]): ChatEntry[] {
  return rows.map((r) => ({
    role: r.role,
    text: r.content,
    images: r.failedSend ? r.failedSend.imageCount : (r.images?.length ?? 0),
    failed: Boolean(r.failedSend),
    failedSendId: r.failedSend?.id,
    reason: r.failedSend?.reason,
    artifacts: r.artifacts?.map((a) => a.path),
    warning: r.artifactHistoryWarning,
    entryId: r.entryId,
    runId: r.runId,
    citations: r.detailCitations?.map((c) => ({ targetId: c.targetId, label: c.label })),
  }));
}

// One review mark of a Word file, as the annotation panel lists it.
export interface DocxAnnotation {
  id: string;
  kind: 'comment' | 'insertion' | 'deletion' | 'format' | string;
  paragraphIndex: number | null;
  author: string;
  text: string;
  originalText: string;
  newText: string;
  locationNote: string | null;
}

export interface DocxAnnotationReport {
  resolvedPath: string;
  fileHash: string;
  comments: DocxAnnotation[];
  revisions: DocxAnnotation[];
}

const annotationKinds: Record<string, string> = { comment: '批注', insertion: '插入', deletion: '删除', format: '格式修改' };

// "批注 · 张律师 · [#3]：请核对金额": the kind, who, the paragraph (numbered
// as docx_read numbers it) and what.
export function annotationLine(a: DocxAnnotation): string {
  const where = a.paragraphIndex === null ? (a.locationNote ?? '位置未定') : `[#${a.paragraphIndex}]`;
  const what = a.kind === 'insertion' ? a.newText || a.text : a.kind === 'deletion' ? a.originalText || a.text : a.text;
  const head = [annotationKinds[a.kind] ?? a.kind, a.author.trim() || '未署名', where].join(' · ');
  return what ? `${head}：${what}` : head;
}

// How a file of the working folder is shown: a PDF in its viewer, a
// spreadsheet as its sheets, a Word file as its paragraphs, a page as its
// cleaned-up content, anything else as text.
export type PreviewKind = 'pdf' | 'sheet' | 'word' | 'page' | 'text';
export function previewKind(path: string): PreviewKind {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (ext === 'pdf') return 'pdf';
  if (ext === 'xlsx' || ext === 'xls') return 'sheet';
  if (ext === 'docx') return 'word';
  if (ext === 'html' || ext === 'htm') return 'page';
  return 'text';
}

// A refusal that asks the lawyer to confirm the risk statement first (none
// given yet, or an older revision).
export function isRiskRefusal(text: string): boolean {
  return /^请先确认风险：|^风险声明已更新/.test(text);
}

// The folder the system's chooser answered: null when cancelled; a name the
// file system keeps in bytes that are not UTF-8 cannot be a working folder.
export function pickedFolderPath(answer: unknown): { path: string | null; error?: string } {
  const first = Array.isArray(answer) ? answer[0] : answer;
  if (first === null || first === undefined) return { path: null };
  if (typeof first === 'string') return { path: first };
  return { path: null, error: '这个文件夹的路径含有无法识别的字符，不能作为工作目录，请换一个文件夹' };
}
