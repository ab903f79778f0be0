import { describe, expect, it } from 'vitest';
import {
  idList,
  loadPendingCreations,
  nextPendingCreations,
  operationIdOf,
  reminderInput,
  savePendingCreations,
  verificationLabel,
} from './collaboration';

function memoryStore(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
    data,
  };
}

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
  it('keeps pending creations of a Base across a reload until the same content is written', () => {
    const id = '0f8c2a4e-1b2c-4d5e-8f90-123456789abc';
    const other = '1f8c2a4e-1b2c-4d5e-8f90-123456789abc';
    const store = memoryStore();
    let list = nextPendingCreations([], { title: '甲', content: 'c1', operationId: id, message: `待核对，操作编号 ${id}。` });
    list = nextPendingCreations(list, { title: '甲', content: 'c1', operationId: id, message: `仍待核对，操作编号 ${id}。` });
    expect(list).toEqual([{ title: '甲', content: 'c1', operationId: id, message: `仍待核对，操作编号 ${id}。` }]);
    // Another item of the same title, still pending too.
    list = nextPendingCreations(list, { title: '甲', content: 'c2', operationId: other, message: `待核对，操作编号 ${other}。` });
    savePendingCreations(store, 'bA', list);
    expect(loadPendingCreations(store, 'bA')).toEqual(list);
    expect(loadPendingCreations(store, 'bB')).toEqual([]);
    // Writing the first content settles its note only.
    const written = nextPendingCreations(list, { title: '甲', content: 'c1' });
    expect(written.map((p) => p.operationId)).toEqual([other]);
    const both = nextPendingCreations(written, { title: '甲', content: 'c2' });
    savePendingCreations(store, 'bA', both);
    expect(loadPendingCreations(store, 'bA')).toEqual([]);
    expect(store.getItem('quillmark.bankruptcy.pendingItems.bA')).toBeNull();
  });
  it('reads a damaged note as nothing pending', () => {
    for (const text of ['not json', '{"a":1}', '[{"title":"甲","content":"c","message":"x","operationId":"no-id"}]']) {
      expect(loadPendingCreations(memoryStore({ 'quillmark.bankruptcy.pendingItems.bA': text }), 'bA')).toEqual([]);
    }
  });
  it('names each verification state', () => {
    expect(['succeeded', 'partial', 'conflict', 'unknown', 'other'].map(verificationLabel)).toEqual([
      '已核验', '附件未齐', '须人工核对', '尚未核验', '尚未核验',
    ]);
  });
});
