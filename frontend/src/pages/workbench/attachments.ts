// The attachment panel's own logic: which workspaces take attachments and
// which of the snapshot's materials are the lawyer's own attachments, what
// "workbench-attachment-progress" makes of a row until the next snapshot,
// which actions a row offers in its state, and how the intake's answer and
// the shell's chooser answer are read.
import type { NativePath } from '../import/importing';
import { sourceStatusText, type WorkbenchItem, type WorkbenchSnapshot } from './workbench';

// Standalone workspaces and the workspace of a consultation case take the
// files the lawyer picks; a litigation case's materials come from its folder.
export function takesAttachments(s: WorkbenchSnapshot): boolean {
  if (s.scopeKind === 'standalone') return true;
  return s.scopeKind === 'case' && s.scope.matterKind === 'consultation';
}

// The lawyer's own attachments among the snapshot's materials: those that
// belong to no case (case materials and court deliveries name theirs).
export function attachmentItems(items: WorkbenchItem[]): WorkbenchItem[] {
  return items.filter((i) => i.kind === 'source' && !i.memberCaseId);
}

export interface AttachmentProgressEvent {
  workspaceId: string;
  attachmentId: string;
  status: 'queued' | 'processing' | 'ready' | 'failed';
  error: string | null;
}

const PROGRESS_STATUSES = new Set(['queued', 'processing', 'ready', 'failed']);

// The event's payload when it is about this workspace and says where a row
// now stands. A run refused because one is already going ("processing" with
// a reason) changes nothing: the row keeps the state of the run that goes
// on, and each snapshot read starts such a refused run, so it must not make
// the page read again.
export function readProgressEvent(payload: unknown, workspaceId: string): AttachmentProgressEvent | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  if (p.workspaceId !== workspaceId || typeof p.attachmentId !== 'string' || typeof p.status !== 'string') return null;
  if (!PROGRESS_STATUSES.has(p.status)) return null;
  const error = typeof p.error === 'string' ? p.error : null;
  if (p.status === 'processing' && error !== null) return null;
  return { workspaceId, attachmentId: p.attachmentId, status: p.status as AttachmentProgressEvent['status'], error };
}

// The latest event of each attachment, numbered as it arrived. A snapshot
// read that began after an event shows the row as written by then (the
// event follows its row's write), so it supersedes that event; a later
// event shows until the next read.
export class ProgressLog {
  private seq = 0;
  private readonly latest = new Map<string, { event: AttachmentProgressEvent; seq: number }>();

  record(event: AttachmentProgressEvent): void {
    this.seq += 1;
    this.latest.set(event.attachmentId, { event, seq: this.seq });
  }

  // The number to remember when a snapshot read begins.
  mark(): number {
    return this.seq;
  }

  // A snapshot read that began at `mark` was shown.
  covered(mark: number): void {
    for (const [id, e] of this.latest) if (e.seq <= mark) this.latest.delete(id);
  }

  get(attachmentId: string): AttachmentProgressEvent | null {
    return this.latest.get(attachmentId)?.event ?? null;
  }
}

export interface AttachmentState {
  status: string;
  label: string;
  tone: 'success' | 'warning' | 'danger' | 'info';
  // What went wrong, or what the lawyer should check, in words.
  note: string | null;
}

const MARKERS = ['[direct_text_quality:suspect] ', '[vision_transcription:partial] '];
// A stored note without the marker that tells the program what it is.
export function noteText(text: string | null | undefined): string | null {
  if (!text) return null;
  for (const m of MARKERS) if (text.startsWith(m)) return text.slice(m.length).trim() || null;
  return text;
}

// The row as the lawyer sees it: the snapshot's status, or the state an
// event announced since.
export function attachmentState(item: WorkbenchItem, event: AttachmentProgressEvent | null): AttachmentState {
  const status = event ? event.status : (item.status ?? '');
  const note = event ? event.error : noteText(item.lastError);
  let tone: AttachmentState['tone'] = 'info';
  if (status === 'ready') tone = 'success';
  else if (status === 'review' || status === 'partial') tone = 'warning';
  else if (status === 'failed') tone = 'danger';
  return { status, label: sourceStatusText(status), tone, note: status === 'failed' && !note ? '原因不明' : note };
}

export type AttachmentAction = 'retry' | 'dewatermark' | 'transcribe' | 'annotate';

// What a row offers in its state. Nothing while it waits or runs (the back
// end refuses a second run then); a text again from a finished row, with or
// without watermark removal; transcription where intake could not read the
// file (a recording) or a run failed; the picture note on a recognised text.
export function attachmentActions(status: string): AttachmentAction[] {
  switch (status) {
    case 'ready':
    case 'review':
    case 'partial':
      return ['retry', 'dewatermark', 'annotate'];
    case 'failed':
      return ['retry', 'dewatermark', 'transcribe'];
    case 'unsupported':
      return ['transcribe'];
    default:
      return [];
  }
}

export const ACTION_LABELS: Record<AttachmentAction, string> = {
  retry: '重新抽取',
  dewatermark: '去水印重识别',
  transcribe: '音频转写',
  annotate: '视觉补充说明',
};

// The command and arguments of an action on one attachment.
export function actionCall(action: AttachmentAction, workspaceId: string, attachmentId: string): { command: string; args: Record<string, unknown> } {
  const ids = { workspaceId, attachmentId };
  if (action === 'retry') return { command: 'workbench_retry_attachment_ocr_v5', args: { ...ids, dewatermark: false } };
  if (action === 'dewatermark') return { command: 'workbench_retry_attachment_ocr_v5', args: { ...ids, dewatermark: true } };
  if (action === 'transcribe') return { command: 'workbench_transcribe_attachment_v5', args: ids };
  return { command: 'annotate_workspace_attachment_visually_v5', args: ids };
}

// What a successful action says.
export function actionDoneText(action: AttachmentAction, answer: unknown): string {
  if (action === 'annotate') {
    const a = (answer ?? {}) as { annotationLines?: unknown; providerModel?: unknown };
    const lines = Array.isArray(a.annotationLines) ? a.annotationLines.length : 0;
    const model = typeof a.providerModel === 'string' && a.providerModel ? `（${a.providerModel}）` : '';
    return `已在识别文字前加上 ${lines} 行视觉补充说明${model}。`;
  }
  if (action === 'transcribe') return '已排入录音转写，完成后这里会更新。';
  return '已排入重新识别，完成后这里会更新。';
}

// The rules the back end holds a new name to, told beside the field.
export const RENAME_RULES = '名称最多 120 个字，不能为空，不能包含斜杠（/ 或 \\）或控制字符。';

export interface AddedAttachment {
  id: string;
  filename: string;
  displayName: string;
  accessState: string;
  hasDerivedText: boolean;
  extractionStatus: string;
  lastError: string | null;
}
export interface AddAttachmentsResult {
  added: AddedAttachment[];
  skipped: Array<{ displayName: string; reason: string }>;
}

// What the intake came to, for the lawyer.
export function intakeSummary(r: AddAttachmentsResult): string {
  if (r.added.length === 0 && r.skipped.length === 0) return '没有可添加的文件。';
  const parts = [];
  if (r.added.length) parts.push(`已添加 ${r.added.length} 个附件`);
  if (r.skipped.length) parts.push(`${r.skipped.length} 个未添加`);
  return `${parts.join('，')}。`;
}

// The paths typed into the field, one a line.
export function typedPaths(text: string): string[] {
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
}

// The chooser's answer (nothing, one path or a list) as the texts the
// intake takes, and how many chosen names are not UTF-8 (which the intake
// cannot be given).
export function chosenPaths(answer: NativePath | NativePath[] | null): { paths: string[]; unreadable: number } {
  const list = answer === null ? [] : Array.isArray(answer) ? answer : [answer];
  const paths = list.filter((p): p is string => typeof p === 'string');
  return { paths, unreadable: list.length - paths.length };
}
