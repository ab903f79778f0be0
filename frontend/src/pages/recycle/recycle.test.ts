import { describe, expect, it } from 'vitest';
import { archiveNotice, objectTypeLabel, purgeNote } from './recycle';

describe('recycle bin records', () => {
  it('names each kind and keeps an unknown one as it is', () => {
    expect(objectTypeLabel('case_file')).toBe('案件');
    expect(objectTypeLabel('hearing_session')).toBe('庭审');
    expect(objectTypeLabel('something_new')).toBe('something_new');
  });
  it('tells how many analyses an archive could not stop', () => {
    expect(archiveNotice({ status: 'archived', caseFileId: 'c', analysisCancelFailures: [] })).toBe('已归档，案件已移入回收站，可在那里恢复。');
    expect(archiveNotice({ status: 'archived', caseFileId: 'c', analysisCancelFailures: [{ analysisJobId: 'j', reasonCode: 'x' }] }))
      .toBe('已归档，案件已移入回收站，可在那里恢复；1 个分析任务未能停止。');
  });
  it('says nothing after a purge and the reason after a refusal', () => {
    expect(purgeNote({ status: 'purged' })).toBe('');
    expect(purgeNote({ status: 'blocked', reason: '会话仍被另一案件使用' })).toBe('不能彻底删除：会话仍被另一案件使用');
    expect(purgeNote({ status: 'conflict' })).toBe('未能彻底删除：该项已变化，请刷新后再试');
  });
});
