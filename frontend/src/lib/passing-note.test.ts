import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { passingNote, passingNoteShownMs } from './passing-note';

describe('passingNote', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('goes away by itself, stays while held, and a new note starts its time again', () => {
    const note = passingNote();
    note.show('已自动创建本地知识库');
    vi.advanceTimersByTime(passingNoteShownMs - 1);
    expect(note.text.value).toBe('已自动创建本地知识库');
    vi.advanceTimersByTime(1);
    expect(note.text.value).toBe('');

    note.show('甲');
    note.hold();
    vi.advanceTimersByTime(passingNoteShownMs * 3);
    expect(note.text.value).toBe('甲');
    note.release();
    vi.advanceTimersByTime(passingNoteShownMs - 1);
    note.show('乙');
    vi.advanceTimersByTime(passingNoteShownMs - 1);
    expect(note.text.value).toBe('乙');
    vi.advanceTimersByTime(1);
    expect(note.text.value).toBe('');
  });

  it('closed by hand, it does not come back when the pointer leaves', () => {
    const note = passingNote(100);
    note.show('甲');
    note.hold();
    note.close();
    note.release();
    expect(note.text.value).toBe('');
    expect(vi.getTimerCount()).toBe(0);
  });
});
