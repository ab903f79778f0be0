// 办理提交 of a Feishu task: the preview a preparation answers, the receipt
// every later step answers, the progress of a confirmation and the labels
// and actions the operation list shows.

import type { TaskStatus } from './bankruptcy';

export interface PreparedFileView {
  name: string;
  size: number;
  sha256: string;
}

export interface SubmissionPreview {
  operationId: string;
  payloadDigest: string;
  projectName: string;
  taskName: string;
  submitterName: string;
  note: string;
  reportedStatus: TaskStatus;
  files: PreparedFileView[];
  state: string;
  message: string;
}

export type SubmissionState =
  | 'prepared'
  | 'running'
  | 'succeeded'
  | 'partial'
  | 'conflict'
  | 'unknown'
  | 'failed'
  | 'abandoned';

export interface SubmissionReceipt {
  operationId: string;
  state: SubmissionState;
  remoteRecordId: string | null;
  message: string;
  updatedAt: string;
  verifiedFiles: number;
  totalFiles: number;
}

// A listed operation: one that may still be confirmed ("prepared" or
// "failed") carries its preview again, read from this device's journal.
export interface ListedSubmission extends SubmissionReceipt {
  preview?: SubmissionPreview;
}

const STATE_LABELS: Record<SubmissionState, string> = {
  prepared: '已准备，待确认',
  running: '正在提交',
  succeeded: '已提交并核验',
  partial: '部分附件未核实',
  conflict: '须人工核对',
  unknown: '结果未核实',
  failed: '未完成',
  abandoned: '已放弃',
};

export function submissionStateLabel(state: string): string {
  return STATE_LABELS[state as SubmissionState] ?? state;
}

// 放弃 is offered where the outcome is still open; the back end decides.
export function offersAbandon(state: string): boolean {
  return state === 'unknown' || state === 'running' || state === 'partial';
}

// The absolute path a chosen entry names: an absolute one as written, one
// relative to the case folder joined to it. Whether it lies inside the
// folder is checked by the preparation, not here.
export function submissionPath(caseFolder: string | null, entry: string): string | null {
  const text = entry.trim();
  if (text === '') return null;
  if (text.startsWith('/')) return text;
  if (!caseFolder) return null;
  return `${caseFolder.replace(/\/+$/, '')}/${text.replace(/^(\.\/)+/, '')}`;
}

// The last path segment, as the list shows a chosen file.
export function fileName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

export interface SubmitProgress {
  kind: string;
  operationId?: string;
  step: string;
  done: number;
  total: number;
}

// An event of this operation's confirmation (others belong to other runs).
export function isSubmitProgress(payload: unknown, operationId: string | null): payload is SubmitProgress {
  if (typeof payload !== 'object' || payload === null || operationId === null) return false;
  const p = payload as Record<string, unknown>;
  return p.kind === 'submit' && p.operationId === operationId && typeof p.step === 'string' &&
    typeof p.done === 'number' && typeof p.total === 'number';
}

export function progressText(p: { step: string; done: number; total: number }): string {
  return p.total > 0 ? `${p.step} ${p.done}/${p.total}` : p.step;
}

// The steps seen so far, one line per step (a repeated step updates its
// line), in the order they first came.
export function nextSteps(steps: SubmitProgress[], p: SubmitProgress): SubmitProgress[] {
  const at = steps.findIndex((s) => s.step === p.step);
  if (at < 0) return [...steps, p];
  const out = steps.slice();
  out[at] = p;
  return out;
}

// The receipt replacing the listed one of its operation, newest first.
export function withReceipt<T extends SubmissionReceipt>(list: T[], r: T): T[] {
  const rest = list.filter((x) => x.operationId !== r.operationId);
  return [r, ...rest];
}

// The preview a listed operation can be confirmed from: only while it is
// still "prepared" or "failed" and the listing gave its preview back.
export function confirmablePreview(op: ListedSubmission): SubmissionPreview | null {
  if (op.state !== 'prepared' && op.state !== 'failed') return null;
  return op.preview && op.preview.operationId === op.operationId ? op.preview : null;
}

// The list after 核对 or 放弃 answered a receipt: the operation's row takes
// the receipt in its place, and keeps its preview while the receipt still
// lets it be confirmed from the list.
export function withSettled(list: ListedSubmission[], r: SubmissionReceipt): ListedSubmission[] {
  return list.map((x) => {
    if (x.operationId !== r.operationId) return x;
    const kept: ListedSubmission = { ...r, preview: x.preview };
    return confirmablePreview(kept) ? kept : { ...r };
  });
}

// ---- the owner's review and a member's own task ----

export type ReviewResult = '通过' | '退回';

// The review of a submission listed under a joined Base: its project is the
// one its task belongs to. A blank comment goes as written; the back end
// asks for one when the result is 退回.
export function reviewInput(
  baseToken: string,
  accountFingerprint: string,
  submission: { recordId: string; projectIds: string[] },
  result: ReviewResult,
  comment: string,
): Record<string, unknown> {
  return {
    baseToken,
    projectId: submission.projectIds[0] ?? '',
    origin: 'feishu',
    recordId: submission.recordId,
    result,
    comment,
    expectedAccountFingerprint: accountFingerprint,
  };
}

// The owner's view-only preview of one submission's attachments.
export function reviewAttachmentsInput(
  baseToken: string,
  submission: { recordId: string; projectIds: string[] },
): Record<string, unknown> {
  return { baseToken, projectId: submission.projectIds[0] ?? '', origin: 'feishu', recordId: submission.recordId };
}

// The review of a submission shown for a local project (its own Base): the
// project is the local one, the back end finds its rows in the Base.
export function localReviewInput(
  projectId: string,
  baseToken: string,
  accountFingerprint: string,
  recordId: string,
  result: ReviewResult,
  comment: string,
): Record<string, unknown> {
  return { baseToken, projectId, origin: 'local', recordId, result, comment, expectedAccountFingerprint: accountFingerprint };
}

// A task the member creates for himself in one project of the Base; an
// empty date or note is left out.
export function ownTaskInput(
  baseToken: string,
  accountFingerprint: string,
  form: { projectId: string; title: string; plannedDate: string; note: string },
): Record<string, unknown> {
  return {
    baseToken,
    projectId: form.projectId,
    title: form.title,
    plannedDate: form.plannedDate.trim() === '' ? null : form.plannedDate.trim(),
    note: form.note.trim() === '' ? null : form.note,
    expectedAccountFingerprint: accountFingerprint,
  };
}
