import { describe, expect, it } from 'vitest';
import { searchTarget } from './search';

describe('searchTarget', () => {
  it('opens each location where it is shown', () => {
    expect(searchTarget({ kind: 'case-detail', caseId: 'c1', tab: 'materials' })).toEqual({ route: '/case/c1?tab=materials' });
    expect(searchTarget({ kind: 'case-detail', caseId: 'c1', tab: 'overview' })).toEqual({ route: '/case/c1' });
    expect(searchTarget({ kind: 'consultation-detail', consultationId: 'c2', tab: 'overview' })).toEqual({ route: '/case/c2' });
    expect(searchTarget({ kind: 'task-center', taskId: 't 1' })).toEqual({ route: '/tasks?taskId=t%201' });
    expect(searchTarget({ kind: 'independent-work', workspaceId: 'w1' })).toEqual({ route: '/workbench/w1' });
    expect(searchTarget({ kind: 'independent-work', workspaceId: null })).toEqual({ route: '/workbench' });
    expect(searchTarget({ kind: 'case-workbench', caseId: 'c1' })).toEqual({ workbench: { scopeKind: 'case', ownerId: 'c1' } });
    expect(searchTarget({ kind: 'case-series-workbench', seriesId: 's1' })).toEqual({
      workbench: { scopeKind: 'case_series', ownerId: 's1' },
    });
  });
});
