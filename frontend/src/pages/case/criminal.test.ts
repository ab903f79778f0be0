import { describe, expect, it } from 'vitest';
import { beijingTime, currentMeasureKind, isEmptyView, measureLabel, stageLabel, type CustodyMeasureView } from './criminal';

describe('criminal view', () => {
  it('shows instants on the Beijing clock, dates alone at midnight', () => {
    expect(beijingTime('2026-11-25T16:00:00+00:00')).toBe('2026-11-26');
    expect(beijingTime('2026-09-20T09:30:00+08:00')).toBe('2026-09-20 09:30');
    expect(beijingTime('not a time')).toBe('not a time');
    expect(beijingTime(null)).toBe('');
  });
  it('takes the current kind from the last change', () => {
    const m: CustodyMeasureView = {
      subjectPartyEntityId: 'p',
      subjectDisplayName: '张三',
      measureKind: 'detention',
      custodyPlace: null,
      changes: [],
    };
    expect(currentMeasureKind(m)).toBe('detention');
    m.changes.push({ changeKind: 'changed', previousMeasureKind: 'detention', resultingMeasureKind: 'arrest', createdAt: 'x' });
    expect(currentMeasureKind(m)).toBe('arrest');
    expect(measureLabel('arrest')).toBe('逮捕');
    expect(stageLabel('review_prosecution')).toBe('审查起诉');
    expect(stageLabel('unknown_stage')).toBe('unknown_stage');
  });
  it('knows an empty record', () => {
    expect(
      isEmptyView({ caseFileId: 'c', domainRevision: 1, stageOccurrences: [], custody: [], custodyDeadlines: [], supplementaryInvestigations: [] }),
    ).toBe(true);
  });
});
