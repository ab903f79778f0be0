import { describe, expect, it } from 'vitest';
import {
  allocationInputs,
  evidenceInputs,
  evidenceName,
  hitDebtors,
  isGateRefusal,
  offerActionText,
  supersededIds,
  unallocatedMinor,
  yuanToMinor,
  type AwardHit,
  type ExecutionProgressEvent,
  type SourceCandidate,
} from './executionWorkspace';

describe('amounts typed in yuan', () => {
  it.each([
    ['100', 10000],
    ['60.5', 6050],
    ['0.01', 1],
    [' 1,250.05 ', 125005],
    ['1，000', 100000],
  ])('%s is %d fen', (text, minor) => {
    expect(yuanToMinor(text)).toBe(minor);
  });

  it.each(['', '0', '0.00', '-5', '1.234', '1e3', '十元', '99999999999999999'])('%s is no amount', (text) => {
    expect(yuanToMinor(text)).toBeNull();
  });
});

describe('allocations', () => {
  it('go to the command in fen, an 其他 part without its obligation', () => {
    expect(
      allocationInputs([
        { bucketKind: 'principal', obligationId: 'ob-1', amount: '60' },
        { bucketKind: 'other', obligationId: '', amount: '40' },
      ]),
    ).toEqual({
      ok: true,
      allocations: [
        { obligationId: 'ob-1', bucketKind: 'principal', amountMinor: 6000 },
        { obligationId: null, bucketKind: 'other', amountMinor: 4000 },
      ],
    });
  });

  it('name the first part that cannot be sent', () => {
    expect(allocationInputs([{ bucketKind: 'principal', obligationId: 'ob-1', amount: '0' }])).toEqual({
      ok: false,
      text: '第 1 笔分配的金额不是有效金额',
    });
    expect(
      allocationInputs([
        { bucketKind: 'principal', obligationId: 'ob-1', amount: '1' },
        { bucketKind: 'interest', obligationId: '', amount: '1' },
      ]),
    ).toEqual({ ok: false, text: '第 2 笔分配需要选择对应的金钱义务' });
  });

  it('leave what is not yet allocated, never below zero', () => {
    const a = (amountMinor: number) => ({ id: 'x', obligationId: null, bucketKind: 'other', amountMinor, createdAt: '' });
    expect(unallocatedMinor({ amountMinor: 10000, allocations: [a(6000)] })).toBe(4000);
    expect(unallocatedMinor({ amountMinor: 10000, allocations: [a(6000), a(4000)] })).toBe(0);
    expect(unallocatedMinor({ amountMinor: 100, allocations: [a(300)] })).toBe(0);
  });
});

describe('vouchers', () => {
  const candidates: SourceCandidate[] = [
    { documentLinkId: 'dl-1', sourceViewId: 'sv-1', sourceViewRevision: 1, displayName: '银行回单', category: '到账凭证' },
    { documentLinkId: 'dl-1', sourceViewId: 'sv-1', sourceViewRevision: 2, displayName: '银行回单（重扫）', category: '到账凭证' },
  ];
  it('are sent by view and revision, and named from the case materials', () => {
    expect(evidenceInputs(candidates, ['sv-1#2'])).toEqual([{ documentLinkId: 'dl-1', sourceViewId: 'sv-1', sourceViewRevision: 2 }]);
    expect(evidenceName(candidates, { sourceViewId: 'sv-1', sourceViewRevision: 1 })).toBe('银行回单');
    expect(evidenceName(candidates, { sourceViewId: 'sv-9', sourceViewRevision: 3 })).toBe('材料视图 sv-9（第 3 版）');
  });
});

describe('progress and leads', () => {
  it('marks the events a later event corrected', () => {
    const e = (id: string, supersedesEventId: string | null) => ({ id, supersedesEventId }) as ExecutionProgressEvent;
    expect([...supersededIds([e('b', 'a'), e('a', null), e('c', 'b')])].sort()).toEqual(['a', 'b']);
  });

  it('lists each debtor of the award hits once', () => {
    const h = (id: string, identityKey: string, debtorName: string) => ({ id, identityKey, debtorName }) as AwardHit;
    expect(hitDebtors([h('1', 'k1', '甲公司'), h('2', 'k2', '乙公司'), h('3', 'k1', '甲公司')])).toEqual([
      { identityKey: 'k1', debtorName: '甲公司' },
      { identityKey: 'k2', debtorName: '乙公司' },
    ]);
  });

  it('tells the closed gate from a failed read', () => {
    expect(isGateRefusal('execution_workspace_scope_not_found: 执行案件、程序或进展记录不存在')).toBe(true);
    expect(isGateRefusal('execution_workspace_persistence_failed')).toBe(false);
    expect(isGateRefusal('execution_workspace_host_unavailable')).toBe(false);
  });
});

describe('the procedure offer', () => {
  it('names the action by what it does', () => {
    expect(offerActionText({ state: 'focus' })).toBe('关联执行程序');
    expect(offerActionText({ state: 'create' })).toBe('确认并关联执行程序');
  });
});
