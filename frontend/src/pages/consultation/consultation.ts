// The consultation (接谈) records as the back end answers them, and what the
// pages decide themselves: speaker labels, the dictation auto-send timer,
// the manual-edit flags an edit sets, and the texts of refusals.

export type Speaker = 'client' | 'lawyer' | 'opposing' | 'judge' | 'clerk' | 'witness' | 'other';

export const speakerLabels: Record<Speaker, string> = {
  client: '当事人',
  lawyer: '律师',
  opposing: '对方',
  judge: '法官',
  clerk: '书记员',
  witness: '证人',
  other: '其他',
};
export const speakers = Object.keys(speakerLabels) as Speaker[];

export interface ManualEditFlags {
  clarifiedFacts: boolean;
  checklistState: boolean;
  provisionalLegalRelationship: boolean;
  verifiedCauseOfAction: boolean;
  statutes: boolean;
  clientName: boolean;
  opposingParty: boolean;
  causeOfAction: boolean;
  legalRelationship: boolean;
  claimAmount: boolean;
  background: boolean;
}

export interface ConsultationSummary {
  consultationId: string;
  title: string;
  workspaceId: string;
  revision: number;
  workspaceRevision: number;
  archivedAt: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ConsultationProfile {
  clientName: string;
  opposingParty: string | null;
  causeOfAction: string | null;
  legalRelationship: string | null;
  claimAmount: string | null;
  background: string | null;
  engagementConfirmedAt: string | null;
  sessionKind: string;
  convertedCaseId: string | null;
  convertedAt: string | null;
  revision: number;
}

export interface LiveGuidance {
  directReply: string;
  responsePoints: string[];
  nextQuestion: string | null;
}

export interface ConsultationState {
  clarifiedFacts: string[];
  checklistState: {
    checkedIds?: string[];
    riskAlert?: { quote: string; suggestion: string } | null;
    legalReasoning?: string | null;
    liveGuidance?: LiveGuidance;
    [key: string]: unknown;
  };
  provisionalLegalRelationship: string | null;
  verifiedCauseOfAction: string | null;
  statutes: unknown[];
  clientName: string;
  opposingParty: string | null;
  causeOfAction: string | null;
  legalRelationship: string | null;
  claimAmount: string | null;
  background: string | null;
  manualEditFlags: ManualEditFlags;
  revision: number;
}

export interface ConsultationSession {
  sessionId: string;
  sessionKind: string;
  roundSeq: number;
  title: string;
  startedAt: string;
  endedAt: string | null;
  summaryArtifactId: string | null;
}

export interface ConsultationTurn {
  turnId: string;
  sessionId: string | null;
  turnSeq: number;
  speaker: Speaker;
  speakerLabel: string | null;
  statement: string;
  digest: string | null;
  interruptsTurnId: string | null;
  createdAt: string;
}

export interface ConsultationDetail {
  summary: ConsultationSummary;
  profile: ConsultationProfile;
  state: ConsultationState;
  sessions: ConsultationSession[];
  turns: ConsultationTurn[];
}

export interface FastLineResult {
  state: ConsultationState;
  updatedTurns: ConsultationTurn[];
  shouldRunSlowLine: boolean;
  newOpposingParty: boolean;
}

export interface SlowLineJob {
  jobId: string;
  state: 'queued' | 'running' | 'succeeded' | 'failed';
  trigger: string;
  errorCode: string | null;
  queuedTrigger: string | null;
  updatedAt: string;
}

export const slowLineStateLabels: Record<SlowLineJob['state'], string> = {
  queued: '排队中',
  running: '核定中',
  succeeded: '已核定',
  failed: '未完成',
};

export function slowLineErrorText(code: string | null): string {
  switch (code) {
    case 'evidence_required': return '没有取得可核验的检索结果，未回填';
    case 'input_changed': return '核定期间接谈内容有变，结果未回填';
    case 'worker_restart_interrupted': return '上一次核定被打断，已重新排队';
    case 'worker_restart_retry_exhausted': return '核定反复中断，已停止，请重新发起';
    case 'runtime_unavailable': return 'AI 运行环境暂不可用，请到设置里检查模型配置';
    case 'slow_line_not_connected': return '本版本尚未接入案由与法条的自动核定，请人工核定后在右侧保存';
    case null: return '';
    default: return '核定失败，请重试';
  }
}

// The back end's refusal codes, in the lawyer's words.
export function consultationErrorText(text: string): string {
  switch (text) {
    case 'consultation_invalid_input': return '输入无效：请检查必填项，文字不能为空或含换行';
    case 'consultation_not_found': return '咨询不存在或已归档';
    case 'consultation_stale_revision': return '内容已被更新，请刷新后再保存';
    case 'consultation_persistence_failed': return '保存失败，请重试';
    case 'consultation_engagement_not_confirmed': return '尚未确认委托，不能转为案件';
    case 'consultation_invalid_classification': return '案件分类无效';
    case 'consultation_invalid_target_root': return '目标文件夹无效，或与已有案件的材料文件夹重叠';
    case 'consultation_material_copy_failed': return '复制接谈材料失败，请检查附件是否还在原处';
    case 'consultation_target_not_empty':
      return '目标文件夹不是空的（可能留有上次中断的转案件留下的副本），请选择一个空文件夹或新建一个文件夹';
    default: return text;
  }
}

// An edit of a field sets its flag, so that the automatic writers leave it.
export function flagsAfterEdit(before: ConsultationState, after: ConsultationState): ManualEditFlags {
  const flags = { ...after.manualEditFlags };
  const keys: (keyof ManualEditFlags)[] = [
    'clarifiedFacts', 'provisionalLegalRelationship', 'verifiedCauseOfAction', 'clientName', 'opposingParty',
    'causeOfAction', 'legalRelationship', 'claimAmount', 'background',
  ];
  for (const k of keys) {
    if (JSON.stringify(before[k]) !== JSON.stringify(after[k])) flags[k] = true;
  }
  return flags;
}

// Dictation: the text is sent once it has not changed for `settleMs`.
export class SettleTimer {
  private handle: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly settleMs: number, private readonly fire: () => void) {}
  changed(): void {
    this.cancel();
    this.handle = setTimeout(() => {
      this.handle = null;
      this.fire();
    }, this.settleMs);
  }
  cancel(): void {
    if (this.handle !== null) clearTimeout(this.handle);
    this.handle = null;
  }
}

export const DICTATION_SETTLE_MS = 80;

// The latest client turn, the one the fast line answers.
export function latestClientTurn(turns: ConsultationTurn[]): ConsultationTurn | null {
  for (let i = turns.length - 1; i >= 0; i -= 1) if (turns[i].speaker === 'client') return turns[i];
  return null;
}

// Client turns of the lawyer turn's round that came before it: what it may interrupt.
export function interruptTargets(turns: ConsultationTurn[], lawyer: ConsultationTurn): ConsultationTurn[] {
  return turns.filter((t) => t.speaker === 'client' && t.sessionId === lawyer.sessionId && t.turnSeq < lawyer.turnSeq);
}
