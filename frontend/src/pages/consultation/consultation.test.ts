import { describe, expect, it, vi } from 'vitest';
import { SettleTimer, consultationErrorText, interruptTargets, latestClientTurn, type ConsultationTurn } from './consultation';

const turn = (turnSeq: number, speaker: ConsultationTurn['speaker'], sessionId = 's1'): ConsultationTurn => ({
  turnId: `t${turnSeq}`, sessionId, turnSeq, speaker, speakerLabel: null, statement: '', digest: null,
  interruptsTurnId: null, createdAt: '',
});

describe('consultation page logic', () => {
  it('sends dictation once the text settled', () => {
    vi.useFakeTimers();
    const fired = vi.fn();
    const t = new SettleTimer(80, fired);
    t.changed();
    vi.advanceTimersByTime(50);
    t.changed();
    vi.advanceTimersByTime(79);
    expect(fired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fired).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
  it('finds the latest client turn and the turns a lawyer turn may interrupt', () => {
    const turns = [turn(1, 'client'), turn(2, 'lawyer'), turn(3, 'client', 's2'), turn(4, 'lawyer', 's2')];
    expect(latestClientTurn(turns)?.turnId).toBe('t3');
    expect(interruptTargets(turns, turns[3]).map((t) => t.turnId)).toEqual(['t3']);
    expect(interruptTargets(turns, turns[1]).map((t) => t.turnId)).toEqual(['t1']);
  });
  it('explains a folder that holds copies of an interrupted conversion', () => {
    expect(consultationErrorText('consultation_target_not_empty')).toContain('中断');
    expect(consultationErrorText('其他')).toBe('其他');
  });
});
