import { describe, expect, it } from 'vitest';
import { answerFor, isFinished, isResumable, isWorking, pickableOptions, type RoundPrompt, type TimelineRunView } from './masterTimeline';

const round = (n: number, ids: string[], labels: string[] = ids): RoundPrompt => ({
  round: n,
  title: '',
  options: ids.map((id, i) => ({ id, label: labels[i] })),
  allowAll: n === 1 || n === 2 || n === 4,
  allowAiDecide: n >= 3,
});

describe('master timeline rounds', () => {
  it('turns a pick into the answer each round reads', () => {
    const style = round(3, ['1', '2', '3', '4'], ['松烟风', '点阵风', '白描', '让 AI 定']);
    const cases: [RoundPrompt, Parameters<typeof answerFor>[1], string[]][] = [
      [round(1, ['1', '2']), { kind: 'picked', ids: ['2', '1'] }, ['2', '1']],
      [round(1, ['1', '2']), { kind: 'all' }, ['全部']],
      [round(2, ['1']), { kind: 'all' }, ['全部']],
      [style, { kind: 'picked', ids: ['2'] }, ['2']],
      [style, { kind: 'ai' }, ['4']],
      [round(4, ['1', '2']), { kind: 'ai' }, ['ai']],
      [round(4, ['1', '2']), { kind: 'all' }, ['全部']],
      [round(5, ['0', 'e1']), { kind: 'picked', ids: ['e1', '0'] }, ['e1']],
      [round(5, ['0', 'e1']), { kind: 'ai' }, ['ai']],
    ];
    for (const [prompt, choice, want] of cases) expect(answerFor(prompt, choice), JSON.stringify([prompt.round, choice])).toEqual(want);
    // The style's "让 AI 定" is the round's button, not one of its picks.
    expect(pickableOptions(style).map((o) => o.label)).toEqual(['松烟风', '点阵风', '白描']);
  });

  it('polls only while the model or the drawing works', () => {
    for (const p of ['awaiting_model_classify', 'awaiting_model_extract', 'rendering']) expect(isWorking(p)).toBe(true);
    for (const p of ['select_parts', 'completed', 'failed', null]) expect(isWorking(p)).toBe(false);
    for (const p of ['completed', 'failed', 'failed_with_reason', 'cancelled']) expect(isFinished(p)).toBe(true);
    expect(isFinished('select_emphasis')).toBe(false);
  });

  it('offers to resume only a failed run still among the unfinished ones', () => {
    const open = (id: string) => ({ runId: id, phase: 'failed', progress: '', updatedAt: '' });
    const view = (phase: string, unfinished: string[]): TimelineRunView => ({
      runId: 'r1', caseFileId: 'c1', phase, progress: '', skipped: [], unfinished: unfinished.map(open),
    });
    expect(isResumable(view('failed', ['r2', 'r1']))).toBe(true);
    expect(isResumable(view('failed', ['r2']))).toBe(false);
    expect(isResumable(view('select_parts', ['r1']))).toBe(false);
    expect(isResumable({ ...view('failed', ['r1']), runId: null })).toBe(false);
  });
});
