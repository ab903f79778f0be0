// 时间轴大师: the run view its commands answer, and how the page turns the
// lawyer's pick in a round into the answer the round reads.

export interface RoundOption {
  id: string;
  label: string;
  detail?: string;
  hint?: string;
}

export interface RoundPrompt {
  round: number;
  title: string;
  options: RoundOption[];
  allowAll: boolean;
  allowAiDecide: boolean;
}

export interface UnfinishedRun {
  runId: string;
  phase: string;
  progress: string;
  updatedAt: string;
}

export interface TimelineRunView {
  runId: string | null;
  caseFileId: string;
  phase: string | null;
  progress: string;
  error?: string;
  prompt?: RoundPrompt;
  skipped: string[];
  completedViewId?: string;
  unfinished: UnfinishedRun[];
}

export type RoundChoice = { kind: 'picked'; ids: string[] } | { kind: 'all' } | { kind: 'ai' };

const phaseLabels: Record<string, string> = {
  select_materials: '第一轮 · 材料',
  select_spans: '第二轮 · 时间段',
  select_style: '第三轮 · 风格',
  awaiting_model_classify: '逐句判定中',
  select_parts: '第四轮 · 部分',
  awaiting_model_extract: '事项抽取中',
  select_emphasis: '第五轮 · 重点',
  rendering: '出图中',
  completed: '已完成',
  failed: '失败',
  failed_with_reason: '失败',
  cancelled: '已取消',
};

export function phaseLabel(phase: string | null): string {
  return phase === null ? '' : (phaseLabels[phase] ?? phase);
}

// The phases in which the model (or the drawing) works and the page polls.
export function isWorking(phase: string | null): boolean {
  return phase === 'awaiting_model_classify' || phase === 'awaiting_model_extract' || phase === 'rendering';
}

export function isFinished(phase: string | null): boolean {
  return phase === 'completed' || phase === 'failed' || phase === 'failed_with_reason' || phase === 'cancelled';
}

// A failed run that kept its progress stays among the case's unfinished runs,
// and only such a run can be resumed.
export function isResumable(view: TimelineRunView): boolean {
  return view.phase === 'failed' && view.runId !== null && view.unfinished.some((u) => u.runId === view.runId);
}

// The style and the emphasis are one pick each; the other rounds take several.
export function isSingleChoice(round: number): boolean {
  return round === 3 || round === 5;
}

// The answer a round reads: "全部" for all materials, spans or parts; the
// style's own "让 AI 定" number; "ai" for the parts and the emphasis.
export function answerFor(prompt: RoundPrompt, choice: RoundChoice): string[] {
  if (choice.kind === 'all') return ['全部'];
  if (choice.kind === 'ai') {
    if (prompt.round === 3) return [prompt.options.find((o) => o.label === '让 AI 定')?.id ?? '4'];
    return ['ai'];
  }
  return isSingleChoice(prompt.round) ? choice.ids.slice(0, 1) : choice.ids;
}

// The round's options the lawyer picks from one by one (the style's own
// "让 AI 定" is offered as the round's button instead).
export function pickableOptions(prompt: RoundPrompt): RoundOption[] {
  if (prompt.round === 3 && prompt.allowAiDecide) return prompt.options.filter((o) => o.label !== '让 AI 定');
  return prompt.options;
}

export function aiDecideText(round: number): string {
  if (round === 5) return '由 AI 挑一处';
  if (round === 4) return '让 AI 定（全部部分）';
  return '让 AI 定';
}
