import { describe, expect, it } from 'vitest';
import {
  confirmablePreview,
  fileName,
  isSubmitProgress,
  nextSteps,
  offersAbandon,
  ownTaskInput,
  progressText,
  reviewInput,
  submissionPath,
  submissionStateLabel,
  withReceipt,
  type ListedSubmission,
  type SubmissionPreview,
  type SubmissionReceipt,
} from './submissions';

describe('办理提交 files', () => {
  it('joins an entry to the case folder and keeps an absolute one', () => {
    const cases: [string | null, string, string | null][] = [
      ['/home/u/甲案', '成果/报告.pdf', '/home/u/甲案/成果/报告.pdf'],
      ['/home/u/甲案/', './报告.pdf', '/home/u/甲案/报告.pdf'],
      ['/home/u/甲案', '/home/u/甲案/a.txt', '/home/u/甲案/a.txt'],
      [null, '/tmp/a.txt', '/tmp/a.txt'],
      [null, 'a.txt', null],
      ['/home/u/甲案', '   ', null],
    ];
    for (const [folder, entry, want] of cases) expect(submissionPath(folder, entry)).toBe(want);
    expect(fileName('/home/u/甲案/成果/报告.pdf')).toBe('报告.pdf');
  });
});

describe('办理提交 progress', () => {
  it('takes only the submit events of the operation', () => {
    const mine = { kind: 'submit', operationId: 'op1', step: '上传附件', done: 1, total: 2 };
    expect(isSubmitProgress(mine, 'op1')).toBe(true);
    expect(isSubmitProgress({ ...mine, operationId: 'op2' }, 'op1')).toBe(false);
    expect(isSubmitProgress({ ...mine, kind: 'review' }, 'op1')).toBe(false);
    expect(isSubmitProgress(mine, null)).toBe(false);
    expect(isSubmitProgress({ ...mine, done: '1' }, 'op1')).toBe(false);
  });
  it('keeps one line per step in first-seen order', () => {
    const e = (step: string, done: number, total = 2) => ({ kind: 'submit', operationId: 'op1', step, done, total });
    let steps = nextSteps([], e('核对提交范围', 0));
    steps = nextSteps(steps, e('上传附件', 1));
    steps = nextSteps(steps, e('上传附件', 2));
    steps = nextSteps(steps, e('提交核对结束', 2));
    expect(steps.map(progressText)).toEqual(['核对提交范围 0/2', '上传附件 2/2', '提交核对结束 2/2']);
    expect(progressText({ step: '核对提交范围', done: 0, total: 0 })).toBe('核对提交范围');
  });
});

describe('办理提交 list', () => {
  const r = (operationId: string, state: SubmissionReceipt['state']): SubmissionReceipt => ({
    operationId, state, remoteRecordId: null, message: '', updatedAt: '', verifiedFiles: 0, totalFiles: 0,
  });
  it('labels each state and offers 放弃 only where the outcome is open', () => {
    expect(['succeeded', 'unknown', 'failed', 'later'].map(submissionStateLabel)).toEqual(['已提交并核验', '结果未核实', '未完成', 'later']);
    expect(['unknown', 'running', 'partial', 'succeeded', 'failed', 'prepared', 'abandoned'].map(offersAbandon))
      .toEqual([true, true, true, false, false, false, false]);
  });
  it('puts a new receipt first in place of its operation', () => {
    const list = [r('a', 'running'), r('b', 'failed')];
    expect(withReceipt(list, r('b', 'succeeded')).map((x) => `${x.operationId}:${x.state}`)).toEqual(['b:succeeded', 'a:running']);
  });
  it('confirms from the list only a prepared or failed operation with its own preview', () => {
    const p = (operationId: string): SubmissionPreview => ({
      operationId, payloadDigest: 'd'.repeat(64), projectName: '甲', taskName: '乙', submitterName: '张三', note: '说明',
      reportedStatus: '已完成', files: [], state: 'prepared', message: '',
    });
    const cases: [ListedSubmission, boolean][] = [
      [{ ...r('a', 'prepared'), preview: p('a') }, true],
      [{ ...r('a', 'failed'), preview: p('a') }, true],
      [r('a', 'prepared'), false],
      [{ ...r('a', 'prepared'), preview: p('b') }, false],
      [{ ...r('a', 'unknown'), preview: p('a') }, false],
      [{ ...r('a', 'succeeded'), preview: p('a') }, false],
    ];
    for (const [op, want] of cases) expect(confirmablePreview(op) !== null).toBe(want);
  });
});

describe('审查 and 自建任务 inputs', () => {
  it('reviews under the task project and keeps the comment as written', () => {
    expect(reviewInput('bas1', 'fp', { recordId: 'recS1', projectIds: ['recP1'] }, '退回', '  ')).toEqual({
      baseToken: 'bas1', projectId: 'recP1', origin: 'feishu', recordId: 'recS1', result: '退回', comment: '  ',
      expectedAccountFingerprint: 'fp',
    });
    expect(reviewInput('bas1', 'fp', { recordId: 'recS1', projectIds: [] }, '通过', '').projectId).toBe('');
  });
  it('leaves out an empty date and note of an own task', () => {
    expect(ownTaskInput('bas1', 'fp', { projectId: 'recP1', title: '补充调查', plannedDate: ' ', note: '' })).toEqual({
      baseToken: 'bas1', projectId: 'recP1', title: '补充调查', plannedDate: null, note: null, expectedAccountFingerprint: 'fp',
    });
    expect(ownTaskInput('bas1', 'fp', { projectId: 'p', title: 't', plannedDate: '2024-02-03', note: '说明' }))
      .toMatchObject({ plannedDate: '2024-02-03', note: '说明' });
  });
});
