import { describe, expect, it } from 'vitest';
import { archiveNotice, objectTypeLabel } from './recycle';

describe('recycle bin records', () => {
  it('names each kind and keeps an unknown one as it is', () => {
    expect(objectTypeLabel('case_file')).toBe('案件');
    expect(objectTypeLabel('hearing_session')).toBe('庭审');
    expect(objectTypeLabel('something_new')).toBe('something_new');
  });
  it('tells how many analyses an archive could not stop', () => {
    expect(archiveNotice({ status: 'archived', caseFileId: 'c', analysisCancelFailures: [] })).toBe('已归档，可在回收站恢复。');
    expect(archiveNotice({ status: 'archived', caseFileId: 'c', analysisCancelFailures: [{ analysisJobId: 'j', reasonCode: 'x' }] }))
      .toBe('已归档，可在回收站恢复；1 个分析任务未能停止。');
  });
});
