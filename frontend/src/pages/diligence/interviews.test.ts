import { describe, expect, it } from 'vitest';
import type { RoundRecord } from './checklist';
import {
  canGenerateOutline, createInterviewInput, defaultInterviewRound, interviewErrorText, outlineNote, updateInterviewInput,
  type InterviewItem,
} from './interviews';

const round = (no: number, kind: string, state: string): RoundRecord => ({ roundId: `r${no}`, roundNo: no, kind, state, revision: 2 });
const item = (id: string): InterviewItem => ({
  interviewItemId: id, roundId: 'r2', question: '是否有未决诉讼？', status: 'draft', answer: null, owner: null, originRoundItemIds: [], revision: 3,
});

describe('interview rounds', () => {
  it('keeps to supplement rounds, the newest unless one is chosen', () => {
    const catalog = [round(1, 'initial', 'closed'), round(2, 'supplement', 'closed'), round(3, 'supplement', 'draft')];
    expect(defaultInterviewRound(catalog, null)?.roundId).toBe('r3');
    expect(defaultInterviewRound(catalog, 'r2')?.roundId).toBe('r2');
    expect(defaultInterviewRound(catalog, 'r1')?.roundId).toBe('r3');
    expect(defaultInterviewRound([round(1, 'initial', 'received')], null)).toBeNull();
  });

  it('draws an outline only from a supplement round that came back', () => {
    const cases: [RoundRecord | null, boolean][] = [
      [round(2, 'supplement', 'received'), true], [round(2, 'supplement', 'closed'), true],
      [round(2, 'supplement', 'sent'), false], [round(1, 'initial', 'received'), false], [null, false],
    ];
    for (const [r, offered] of cases) expect(canGenerateOutline(r)).toBe(offered);
  });
});

describe('interview edits', () => {
  it('leaves blank answers and owners out and sends the revision shown', () => {
    expect(createInterviewInput('p', 'r2', { question: '是否有对外担保？', owner: ' ' })).toEqual({ projectId: 'p', roundId: 'r2', question: '是否有对外担保？' });
    expect(updateInterviewInput('p', item('i'), { question: 'q', status: 'answered', answer: '有一笔', owner: '张律师' })).toEqual({
      projectId: 'p', interviewItemId: 'i', question: 'q', status: 'answered', expectedRevision: 3, answer: '有一笔', owner: '张律师',
    });
  });

  it('counts what the outline added', () => {
    expect(outlineNote([item('a')], [item('a'), item('b'), item('c')])).toBe('提纲已生成：新增 2 条访谈问题');
    expect(outlineNote([item('a')], [item('a')])).toBe('提纲已生成：没有新的访谈问题');
  });

  it('says a refusal by what was being done, and keeps any other text', () => {
    expect(interviewErrorText('diligence_followup_state_conflict', 'create')).toContain('同样的访谈问题');
    expect(interviewErrorText('diligence_followup_state_conflict', 'outline')).toContain('收回或关闭后');
    expect(interviewErrorText('diligence_followup_invalid_input', 'update')).toContain('4000 字');
    expect(interviewErrorText('没有可用的主机身份', 'create')).toBe('没有可用的主机身份');
  });
});
