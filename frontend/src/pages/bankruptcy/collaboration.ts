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
