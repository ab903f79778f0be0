import { describe, expect, it } from 'vitest';
import { diligenceErrorText, processingStateLabel, rescanSummary } from './diligence';

describe('diligence page words', () => {
  it('names the states, the rescan counts and the coded refusals', () => {
    expect(processingStateLabel('paused')).toBe('已暂停');
    expect(processingStateLabel('odd')).toBe('odd');
    expect(rescanSummary({ jobId: null, addedCount: 2, modifiedCount: 1, unchangedCount: 5, missingCount: 1 })).toBe(
      '新增 2 份，修改 1 份，删除 1 份，未变 5 份',
    );
    expect(diligenceErrorText('diligence_project_invalid_input')).toContain('目标公司名称不能为空');
    expect(diligenceErrorText('AnalysisJob 当前状态不允许该动作')).toBe('AnalysisJob 当前状态不允许该动作');
  });
});
