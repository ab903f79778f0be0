// The hearing records as the hearing commands answer them, and the labels
// the hearing screens show.
export type OurSide = 'plaintiff' | 'defendant';
export type HearingStage = 'pleading' | 'issues' | 'evidence' | 'inquiry' | 'debate' | 'closing';
export type HearingSpeaker = 'judge' | 'opposing' | 'ours' | 'witness' | 'clerk' | 'other' | 'stage';

export interface HearingCaseListItem {
  caseId: string;
  title: string;
  caseNumber: string | null;
  nextHearingDate: string | null;
  nextHearing: unknown;
  hearingSessionCount: number;
  updatedAt: string;
}

export interface HearingSessionView {
  sessionId: string;
  caseId: string;
  seq: number;
  title: string;
  ourSide: OurSide;
  currentStage: HearingStage | null;
  mediationNote: string | null;
  assistantConversationId: string | null;
  prepPackVersion: number | null;
  startedAt: string;
  endedAt: string | null;
  createdAt: string;
  updatedAt: string;
  turnCount: number;
  ended: boolean;
}

export interface HearingFastHint {
  risk: string | null;
  proceduralMove: string;
  hint: string | null;
  keywords: string[];
  sources: string[];
  kind: string;
  difficulty: string;
  stageSuggestion: string | null;
}

export interface HearingTurnView {
  turnId: string;
  sessionId: string;
  seq: number;
  speaker: HearingSpeaker;
  text: string;
  fastResult: unknown;
  fastHint: HearingFastHint | null;
  createdAt: string;
}

export interface OpposingPointView {
  pointId: string;
  sessionId: string;
  pointKey: string;
  text: string;
  issueLabel: string | null;
  sourceTurnSeq: number | null;
  status: 'pending' | 'answered';
  rebuttal: { rebuttal?: string; sources?: string[] } | unknown[] | null;
  createdAt: string;
  updatedAt: string;
}

export interface HearingStateView {
  sessionId: string;
  state: {
    issues?: string[];
    evidenceAnswers?: { question?: string | null; answer?: string; sources?: string[]; turnSeq?: number }[];
    debateCard?: { issues?: { issue?: string; points?: string[] }[]; closing?: string };
  } & Record<string, unknown>;
  revision: number;
  updatedAt: string;
}

export interface HearingSessionDetail {
  session: HearingSessionView;
  turns: HearingTurnView[];
  opposingPoints: OpposingPointView[];
  state: HearingStateView | null;
}

export interface HearingFastLineOutcome {
  status: 'ran' | 'skipped' | 'failed';
  turnId: string;
  turnSeq: number;
  fastHint: HearingFastHint | null;
  newOpposingPoints: OpposingPointView[];
  scheduledSlowLine: boolean;
  stageSuggestion: string | null;
}

export interface HearingSlowJobView {
  kind: 'prep_pack' | 'evidence_qa' | 'rebuttal' | 'debate_card';
  state: 'queued' | 'running' | 'succeeded' | 'failed';
  errorMessage: string | null;
  turnSeq: number | null;
  updatedAt: string;
}

export interface HearingPrepPackStatus {
  state: 'none' | 'generating' | 'ready' | 'stale' | 'failed';
  version: number | null;
  createdAt: string | null;
  errorMessage: string | null;
  origin: string | null;
}

export interface HearingPrepPackView {
  version: number;
  contentMd: string;
  createdAt: string;
  origin: 'ai' | 'lawyer_edit';
  instructions: string | null;
  referencedSessionIds: string[];
  basedOnVersion: number | null;
  editDispositionMd: string | null;
  editDiffMd: string | null;
}

export interface HearingPrepPackListItem {
  version: number;
  createdAt: string;
  origin: 'ai' | 'lawyer_edit';
  instructionsPreview: string | null;
  referencedSessionIds: string[];
  referencedSessionTitles: string[];
  basedOnVersion: number | null;
}

export interface HearingPrepNoteView {
  contentMd: string;
  revision: number;
  updatedAt: string | null;
}

export const speakerLabels: Record<HearingSpeaker, string> = {
  judge: '法官',
  opposing: '对方',
  ours: '我方',
  witness: '证人',
  clerk: '书记员',
  other: '其他',
  stage: '阶段',
};

// The speakers a turn can be recorded for, in button order.
export const turnSpeakers: HearingSpeaker[] = ['judge', 'opposing', 'ours', 'witness', 'clerk', 'other'];

export const stageLabels: Record<HearingStage, string> = {
  pleading: '诉辩',
  issues: '争议焦点',
  evidence: '举证质证',
  inquiry: '法庭询问',
  debate: '法庭辩论',
  closing: '最后陈述·调解',
};
export const stages = Object.keys(stageLabels) as HearingStage[];

export const sideLabels: Record<OurSide, string> = { plaintiff: '原告', defendant: '被告' };

// The hearing seat of the side the case records as 我方身份 (at import or on
// the case page); none for a side that sits neither as plaintiff nor as
// defendant (第三人, 上诉人…), where the lawyer picks.
export function sideOfStance(stance: string | null | undefined): OurSide | null {
  if (stance === '原告方' || stance === '申请人' || stance === '申请执行人') return 'plaintiff';
  if (stance === '被告方' || stance === '被申请人' || stance === '被执行人' || stance === '被告人') return 'defendant';
  return null;
}

export const jobKindLabels: Record<HearingSlowJobView['kind'], string> = {
  prep_pack: '备庭包',
  evidence_qa: '证据答复',
  rebuttal: '反驳要点',
  debate_card: '辩论要点卡',
};
export const jobStateLabels: Record<HearingSlowJobView['state'], string> = {
  queued: '排队中',
  running: '生成中',
  succeeded: '已完成',
  failed: '失败',
};

export const prepStateLabels: Record<HearingPrepPackStatus['state'], string> = {
  none: '还没有备庭包',
  generating: '正在生成',
  ready: '已是最新',
  stale: '材料有更新，建议重新生成',
  failed: '生成失败',
};

export const moveLabels: Record<string, string> = {
  none: '',
  record_admission: '请求记录对方自认',
  supplement_issue: '请求补充争议焦点',
  demand_original: '要求出示原件',
  request_prep_time: '申请庭后补充',
  request_clarification: '请求对方明确',
  amend_claim: '考虑变更诉请',
};

// The text beside a turn: the stage mark's label, or the speaker's.
export function turnLabel(turn: Pick<HearingTurnView, 'speaker' | 'text'>): string {
  if (turn.speaker === 'stage') return `阶段：${stageLabels[turn.text as HearingStage] ?? turn.text}`;
  return speakerLabels[turn.speaker] ?? '其他';
}

// The rebuttal text of a point, when the slow line has written one.
export function rebuttalText(point: OpposingPointView): string {
  const r = point.rebuttal;
  if (r && !Array.isArray(r) && typeof r === 'object' && typeof (r as { rebuttal?: unknown }).rebuttal === 'string')
    return (r as { rebuttal: string }).rebuttal;
  return '';
}

// What the fast line's hint says in one line.
export function hintLine(hint: HearingFastHint | null): string {
  if (!hint) return '';
  const parts = [hint.hint, hint.risk ? `风险：${hint.risk}` : null, moveLabels[hint.proceduralMove] || null];
  return parts.filter((p): p is string => !!p).join('；');
}
