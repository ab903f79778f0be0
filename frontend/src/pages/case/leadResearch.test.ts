import { describe, expect, it } from 'vitest';
import { canCancel, failureText, findingsByChannel, identityDecisions, identityText, leadViewReadsAgainOn, outcomeReceiptText, runStateText, subjectTree, type LeadResearchView, type LeadSubject } from './leadResearch';

function subject(id: string, parent: string | null, depth: number, more: Partial<LeadSubject> = {}): LeadSubject {
  return {
    subjectId: id, parentSubjectId: parent, identityKey: `k-${id}`, displayName: `主体${id}`, subjectKind: 'enterprise',
    externalEntityId: null, depth, identityState: 'confirmed', identityCandidates: [], valueBand: 'low', valueSignals: [],
    expansionState: 'deferred', sourceReference: null, ...more,
  };
}

function view(more: Partial<LeadResearchView>): LeadResearchView {
  return {
    id: 'r', caseFileId: 'c', state: 'completed', rootSubjectId: null, candidates: [], findings: [], failures: [],
    deferredQueue: [], expandedSubjectIds: [], reportDocumentId: null, markers: [], skippedSubjects: [], createdAt: 'a', updatedAt: 'b',
    ...more,
  };
}

describe('the lead research view', () => {
  it('nests children under their parents and keeps an orphan as a root', () => {
    const tree = subjectTree(view({ candidates: [subject('a', null, 0), subject('b', 'a', 1), subject('c', 'b', 2), subject('d', 'gone', 1)] }));
    expect(tree.map((n) => n.subject.subjectId)).toEqual(['a', 'd']);
    expect(tree[0].children[0].children[0].subject.subjectId).toBe('c');
  });

  it('prints every channel, empty ones too, in the report order', () => {
    const finding = { id: 'f', subjectId: 'a', channel: 'receivable', factText: 'x', sourceReference: 's', observedAt: 't', identityMatch: 'm',
      evidenceStrength: 'high', executabilityRisk: 'e', competitionRisk: 'c', suggestedAction: null, riskNote: null };
    const groups = findingsByChannel(view({ findings: [finding] }));
    expect(groups.map((g) => g.title)).toEqual(['一、直接锁定', '二、调查追踪', '三、债权拦截', '四、关联穿透']);
    expect(groups[2].findings).toHaveLength(1);
    expect(groups[0].findings).toHaveLength(0);
  });

  it('asks the lawyer only about ambiguous enterprise roots and never about a natural person', () => {
    const v = view({ candidates: [subject('a', null, 0, { identityState: 'ambiguous' }), subject('p', null, 0, { subjectKind: 'natural_person', identityState: 'manual_required' }), subject('b', 'a', 1, { identityState: 'ambiguous' })] });
    expect(identityDecisions(v).map((s) => s.subjectId)).toEqual(['a']);
    expect(identityText(v.candidates[1])).toBe('自然人（不自动外查）');
  });

  it.each([
    [{ kind: 'case-data-changed', caseFileId: 'c1', workspaceId: 'w', scope: 'execution' }, true],
    [{ kind: 'case-data-changed', caseFileId: 'c1', workspaceId: 'w', scope: 'artifacts' }, true],
    [{ kind: 'case-data-changed', caseFileId: 'c2', workspaceId: 'w', scope: 'execution' }, false],
    [{ kind: 'case-data-changed', caseFileId: 'c1', workspaceId: null, scope: 'processing' }, false],
    [{ kind: 'run-state', caseFileId: 'c1', scope: 'execution' }, false],
    [null, false],
  ])('reads the run again on the case execution and document notices only (%o)', (payload, again) => {
    expect(leadViewReadsAgainOn(payload, 'c1')).toBe(again);
  });

  it('allows a cancel while the run is open, a partial one included', () => {
    expect(['awaiting_identity_confirmation', 'running', 'partial'].every(canCancel)).toBe(true);
    expect(['completed', 'failed', 'cancelled'].some(canCancel)).toBe(false);
    expect(runStateText('partial')).toBe('部分完成（有查询失败）');
    expect(failureText({ subjectId: 'a', capability: 'enterprise_search', code: 'x', message: '', observedAt: 't' })).toBe('企业检索：x');
  });
});

describe('lead research outcome', () => {
  it('names the saved report by its version and receipt, or says it is not saved yet', () => {
    const receipt = { receiptId: 'abcdef12-0000-4000-8000-000000000000', documentId: 'd', version: 3, documentRevision: 4, runRevision: 7, requestId: 'r' };
    expect(outcomeReceiptText({ runId: 'r1', state: 'completed', reportSaveReceipt: receipt })).toBe('报告已保存：第 3 版（回执 abcdef12，核查第 7 轮）');
    expect(outcomeReceiptText({ runId: 'r1', state: 'running', reportSaveReceipt: null })).toBe('报告尚未保存');
  });
});
