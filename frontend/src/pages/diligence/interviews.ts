// 尽调 → 访谈: the interview questions of a supplement round, the lawyer's
// own and those the outline draws from the round's requests, and the small
// rules the panel shows them by.
import type { ChecklistView, RoundRecord } from './checklist';

export type InterviewStatus = 'draft' | 'confirmed' | 'asked' | 'answered' | 'closed';

export interface InterviewItem {
  interviewItemId: string;
  roundId: string;
  question: string;
  status: InterviewStatus | string;
  answer: string | null;
  owner: string | null;
  originRoundItemIds: string[];
  revision: number;
}

// The checklist view as this panel reads it: the round's questions with it.
export interface InterviewView extends ChecklistView {
  interviews: InterviewItem[];
}

export const interviewStatusLabels: Record<InterviewStatus, string> = {
  draft: '草稿', confirmed: '已确认', asked: '已提问', answered: '已回答', closed: '已关闭',
};

export function interviewStatusLabel(status: string): string {
  return interviewStatusLabels[status as InterviewStatus] ?? status;
}

// Questions belong to supplement rounds; the newest one is shown first.
export function supplementRounds(catalog: RoundRecord[]): RoundRecord[] {
  return catalog.filter((r) => r.kind === 'supplement');
}

export function defaultInterviewRound(catalog: RoundRecord[], current: string | null): RoundRecord | null {
  const rounds = supplementRounds(catalog);
  return rounds.find((r) => r.roundId === current) ?? rounds[rounds.length - 1] ?? null;
}

// The outline reads a supplement round's replies, so only once it came back.
export function canGenerateOutline(round: RoundRecord | null): boolean {
  return round != null && round.kind === 'supplement' && (round.state === 'received' || round.state === 'closed');
}

export interface InterviewForm {
  question: string;
  status: string;
  answer: string;
  owner: string;
}

// A blank answer or owner is left out; the question goes as typed, so the
// command judges it.
export function createInterviewInput(projectId: string, roundId: string, form: { question: string; owner: string }) {
  const input: Record<string, unknown> = { projectId, roundId, question: form.question };
  if (form.owner.trim()) input.owner = form.owner;
  return input;
}

export function updateInterviewInput(projectId: string, item: InterviewItem, form: InterviewForm) {
  const input: Record<string, unknown> = {
    projectId, interviewItemId: item.interviewItemId, question: form.question, status: form.status, expectedRevision: item.revision,
  };
  if (form.answer.trim()) input.answer = form.answer;
  if (form.owner.trim()) input.owner = form.owner;
  return input;
}

// "提纲已生成：新增 2 条访谈问题" — or that there was nothing new to add.
export function outlineNote(before: InterviewItem[], after: InterviewItem[]): string {
  const known = new Set(before.map((i) => i.interviewItemId));
  const added = after.filter((i) => !known.has(i.interviewItemId)).length;
  return added > 0 ? `提纲已生成：新增 ${added} 条访谈问题` : '提纲已生成：没有新的访谈问题';
}

export type InterviewAction = 'create' | 'update' | 'delete' | 'outline';

const stateConflictTexts: Record<InterviewAction, string> = {
  create: '这一轮已有同样的访谈问题（删除过的问题也不能再加）。',
  update: '这一轮已有同样的访谈问题（删除过的问题也不能再用）。',
  delete: '这条访谈问题现在不能删除，请刷新后重试。',
  outline: '补充清单收回或关闭后才能生成访谈提纲。',
};

// The interview commands' refusals in the lawyer's words; any other text
// (the host's own, for one) as the command gave it.
export function interviewErrorText(text: string, action: InterviewAction): string {
  switch (text) {
    case 'diligence_followup_invalid_input':
      return action === 'outline'
        ? '这一轮清单的信息有误，请刷新后重试。'
        : '访谈问题有误：问题不能为空，问题、回答和负责人各不超过 4000 字；记为“已回答”须写上回答。';
    case 'diligence_followup_not_found':
      return '没有找到这一轮补充清单或这条访谈问题，请刷新后重试。';
    case 'diligence_followup_stale_revision':
      return action === 'outline' ? '这一轮清单已被修改，已重新读取，请再生成一次。' : '这条访谈问题已被修改，请刷新后重试。';
    case 'diligence_followup_state_conflict':
      return stateConflictTexts[action];
    case 'diligence_followup_persistence_failed':
      return '保存失败，请稍后重试。';
    default:
      return text;
  }
}
