import { describe, expect, it } from 'vitest';
import { confirmablePreview, withSettled, type ListedSubmission, type SubmissionPreview, type SubmissionReceipt } from './submissions';

const receipt = (operationId: string, state: SubmissionReceipt['state']): SubmissionReceipt => ({
  operationId, state, remoteRecordId: null, message: '', updatedAt: '2024-02-03T00:00:00.000Z', verifiedFiles: 0, totalFiles: 1,
});
const preview = (operationId: string): SubmissionPreview => ({
  operationId, payloadDigest: 'd'.repeat(64), projectName: '甲', taskName: '乙', submitterName: '张三', note: '说明',
  reportedStatus: '已完成', files: [], state: 'prepared', message: '',
});

describe('办理提交 list after 核对 or 放弃', () => {
  it('keeps a row confirmable only while its receipt allows it', () => {
    const cases: [SubmissionReceipt['state'], boolean][] = [
      ['prepared', true],
      ['failed', true],
      ['abandoned', false],
      ['succeeded', false],
      ['conflict', false],
    ];
    for (const [state, confirmable] of cases) {
      const list: ListedSubmission[] = [{ ...receipt('a', 'prepared'), preview: preview('a') }, receipt('b', 'unknown')];
      const after = withSettled(list, { ...receipt('a', state), message: '已核对' });
      expect(after.map((x) => x.operationId)).toEqual(['a', 'b']);
      expect(after[0]).toMatchObject({ state, message: '已核对' });
      expect(confirmablePreview(after[0]) !== null, state).toBe(confirmable);
      expect('preview' in after[0], state).toBe(confirmable);
      expect(after[1]).toBe(list[1]);
    }
  });
});
