import { describe, expect, it } from 'vitest';
import { idList, operationIdOf, reminderInput } from './collaboration';

describe('collaboration', () => {
  it('finds the operation id of a pending creation', () => {
    expect(operationIdOf('事项登记结果待核对，操作编号 0f8c2a4e-1b2c-4d5e-8f90-123456789abc。再次核对会沿用此编号')).toBe(
      '0f8c2a4e-1b2c-4d5e-8f90-123456789abc',
    );
    expect(operationIdOf('请选择当前台账中已确认的责任人。')).toBeNull();
  });
  it('reads ids once each, in order', () => {
    expect(idList(' ou_b, ou_a，ou_b  ou_c ')).toEqual(['ou_b', 'ou_a', 'ou_c']);
  });
  it('builds the draft input of each source and timing', () => {
    const base = { baseToken: 'b1', projectId: 'p', taskId: 't', recordId: 'r', offsetDays: -1, hour: 9, minute: 0, at: '2030-01-01T09:00:00+08:00', recipients: 'ou_a' };
    expect(reminderInput({ ...base, sourceKind: 'task', timingKind: 'relative' })).toEqual({
      baseToken: 'b1', source: { kind: 'task', projectId: 'p', taskId: 't' },
      timing: { kind: 'relative', offsetDays: -1, hour: 9, minute: 0 }, recipientIds: ['ou_a'],
    });
    expect(reminderInput({ ...base, sourceKind: 'management', timingKind: 'fixed' })).toMatchObject({
      source: { kind: 'management', recordId: 'r' }, timing: { kind: 'fixed', at: '2030-01-01T09:00:00+08:00' },
    });
  });
});
