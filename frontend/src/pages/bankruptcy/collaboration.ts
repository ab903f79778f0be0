// The collaboration tables of a joined Base as the page shows them: the
// setup preview, management items and reminder drafts.

export interface SetupAction {
  tableName: string;
  fields: { name: string; type: string }[];
}

export interface SetupPreview {
  fingerprint: string;
  actions: SetupAction[];
  compatible: boolean;
  issues: string[];
}

export interface CollaborationConfig {
  managementTableName: string;
  submissionsTableName: string;
}

export interface ReminderCapability {
  workflowReadable: boolean;
  status: string;
  message: string;
  checkedAt: string;
  evidenceRequired: string[];
}

export interface ReminderPerson {
  id: string | null;
  name: string;
}

export interface ReminderPreview {
  fingerprint: string;
  sourceTitle: string;
  sourceDate: string | null;
  scheduledAt: string;
  timezone: string;
  recipients: ReminderPerson[];
  blockedReasons: string[];
  state: string;
  deliveryKeys: string[];
  messagePreview: string;
}

export interface ReminderDraftListItem {
  ruleId: string;
  revision: string;
  input: Record<string, unknown>;
  preview: ReminderPreview;
}

export const ITEM_TYPES = ['重大疑难', '协调', '个别提醒'] as const;

// The operation id named in a pending or refused creation's sentence.
export function operationIdOf(message: string): string | null {
  const m = /操作编号\s*([0-9a-f-]{36})/.exec(message);
  return m ? m[1] : null;
}

// A comma- or blank-separated list of ids, each once, in the order written.
export function idList(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[\s,，、]+/)) if (part && !out.includes(part)) out.push(part);
  return out;
}

// The draft input of a task or management source with relative or fixed timing.
export function reminderInput(form: {
  baseToken: string;
  sourceKind: 'task' | 'management';
  projectId: string;
  taskId: string;
  recordId: string;
  timingKind: 'relative' | 'fixed';
  offsetDays: number;
  hour: number;
  minute: number;
  at: string;
  recipients: string;
}): Record<string, unknown> {
  const source =
    form.sourceKind === 'task'
      ? { kind: 'task', projectId: form.projectId, taskId: form.taskId }
      : { kind: 'management', recordId: form.recordId };
  const timing =
    form.timingKind === 'relative'
      ? { kind: 'relative', offsetDays: form.offsetDays, hour: form.hour, minute: form.minute }
      : { kind: 'fixed', at: form.at };
  return { baseToken: form.baseToken, source, timing, recipientIds: idList(form.recipients) };
}

// ---- what the collaboration tables hold (read-only here) ----

export interface CollabPerson {
  id: string | null;
  name: string;
}

export interface ManagementItemView {
  id: string;
  projectIds: string[];
  taskIds: string[];
  title: string;
  itemType: string | null;
  status: string | null;
  owners: CollabPerson[];
  note: string | null;
  nextStep: string | null;
  followupAt: string | null;
  blocked: boolean;
  blockedReason: string | null;
  updatedAt: string | null;
}

export interface SubmissionView {
  operationId: string;
  recordId: string;
  projectIds: string[];
  taskIds: string[];
  note: string | null;
  reportedStatus: string | null;
  submitters: CollabPerson[];
  confirmedAt: string | null;
  verificationState: 'succeeded' | 'partial' | 'conflict' | 'unknown';
  verificationMessage: string;
  reviewResult: string | null;
  reviewNote: string | null;
  canReview: boolean;
  attachments: { name: string; size: number | null; mimeType: string | null }[];
  statusConflict: boolean;
}

export interface CollaborationSnapshot {
  configured: boolean;
  accountFingerprint: string;
  currentOpenId: string | null;
  readAt: string;
  managementItems: ManagementItemView[];
  submissions: SubmissionView[];
}

// The collaboration tables of a local project's own Base, narrowed to that
// project: the rows of the Base's projects table that belong to it, and its
// local tasks paired with their Base rows.
export interface ProjectBaseCollaboration {
  snapshot: CollaborationSnapshot;
  taskMirrors: { localTaskId: string; remoteTaskId: string; ownerIds?: string[] }[];
  remoteProjects?: { baseToken: string; projectId: string }[];
}

const VERIFICATION_LABELS: Record<SubmissionView['verificationState'], string> = {
  succeeded: '已核验',
  partial: '附件未齐',
  conflict: '须人工核对',
  unknown: '尚未核验',
};

export function verificationLabel(state: string): string {
  return VERIFICATION_LABELS[state as SubmissionView['verificationState']] ?? '尚未核验';
}

// ---- creations whose result is still to be checked ----

// A creation answered with an operation id to check later. The journal on
// this computer is what counts; this note only keeps the id in view across
// a reload until the same content is written again and answers its record.
// `content` is the creation's input as sent, which tells two items of one
// title apart.
export interface PendingCreation {
  title: string;
  content: string;
  message: string;
  operationId: string;
}

type KeyValueStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

function pendingKey(baseToken: string): string {
  return `quillmark.bankruptcy.pendingItems.${baseToken}`;
}

export function loadPendingCreations(store: KeyValueStore, baseToken: string): PendingCreation[] {
  try {
    const value: unknown = JSON.parse(store.getItem(pendingKey(baseToken)) ?? '[]');
    if (!Array.isArray(value)) return [];
    return value.filter(
      (p): p is PendingCreation =>
        typeof p === 'object' && p !== null && typeof p.title === 'string' && typeof p.content === 'string' &&
        typeof p.message === 'string' &&
        typeof p.operationId === 'string' && operationIdOf(`操作编号 ${p.operationId}`) === p.operationId,
    );
  } catch {
    return [];
  }
}

export function savePendingCreations(store: KeyValueStore, baseToken: string, list: PendingCreation[]): void {
  try {
    if (list.length) store.setItem(pendingKey(baseToken), JSON.stringify(list.slice(0, 50)));
    else store.removeItem(pendingKey(baseToken));
  } catch {
    // A full or unavailable store only loses the reminder, never the journal.
  }
}

// The list after a creation answered: a pending one is kept once per
// operation id (newest first); a written one clears the entries of the same
// content, never another item's that merely shares its title.
export function nextPendingCreations(
  list: PendingCreation[],
  outcome: { title: string; content: string; operationId?: string; message?: string },
): PendingCreation[] {
  if (outcome.operationId && outcome.message) {
    const rest = list.filter((p) => p.operationId !== outcome.operationId);
    return [
      { title: outcome.title, content: outcome.content, message: outcome.message, operationId: outcome.operationId },
      ...rest,
    ];
  }
  return list.filter((p) => p.content !== outcome.content);
}
