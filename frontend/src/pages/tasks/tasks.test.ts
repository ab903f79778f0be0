import { describe, expect, it } from 'vitest';
import { errorCaseId, taskErrorMessage, taskOriginLine, taskTitleText, type TaskCenterItem } from './tasks';

function task(over: Partial<TaskCenterItem>): TaskCenterItem {
  return {
    id: 't', runId: null, title: '初次分析：王五诉赵六', status: 'running',
    scope: { kind: 'case', label: '王五诉赵六' },
    source: { label: '王五诉赵六 · 任务', location: { kind: 'case-detail', caseId: 'c' } },
    createdAt: '', updatedAt: '', summary: '案件材料分析(阶段:analyzing)', error: null,
    availableActions: [], lastEventSequence: null, actionRevision: 1, ...over,
  };
}

describe('task cards', () => {
  it('names the case once', () => {
    expect(taskOriginLine(task({}))).toBe('案件：王五诉赵六');
    expect(taskOriginLine(task({ scope: { kind: 'system', label: '系统任务' }, source: { label: '任务中心', location: { kind: 'task-center' } } }))).toBe('系统任务');
    expect(taskOriginLine(task({ scope: { kind: 'case-series', label: 's-1' }, source: { label: '任务中心', location: {} } }))).toBe('s-1 · 任务中心');
  });

  it.each([
    ['初次分析：王五诉赵六', '初次分析：王五诉赵六'],
    ['case_overview_projection_refill', '案件总览整理'],
    ['case-overview-reporter', '案件总览分析'],
    ['material_recognition', '材料识别'],
  ])('titles %s as %s', (title, text) => {
    expect(taskTitleText(task({ title, scope: { kind: 'system', label: '系统任务' } }))).toBe(text);
  });

  it('falls back to the summary, then to a plain label', () => {
    expect(taskTitleText(task({ title: 'job-42' }))).toBe('案件材料分析');
    expect(taskTitleText(task({ title: 'job-42', summary: null, scope: { kind: 'system', label: '系统任务' } }))).toBe('系统任务');
  });
});

// A case analysis's error over a material reads by that material's own
// cause, as on the import page, once the case's failures are read.
describe('task errors', () => {
  const error = '证据/银行流水.pdf：初次分析来源准备失败：ocr_password_required: 这份 PDF 有打开密码。请在材料上输入密码，解锁后会继续识别；原件不会被改动。';
  const failures = [{ unitRef: 'u', analysisDimension: 'source_view', relativePath: '证据/银行流水.pdf', reasonCode: 'ocr_password_required', reasonText: null }];
  it('names a locked file\'s cause and what to do, never an internal error', () => {
    const card = task({ status: 'running', error });
    expect(errorCaseId(card)).toBe('c');
    const m = taskErrorMessage(card, failures);
    expect(m.summary).toMatch(/^证据\/银行流水\.pdf：文件有打开密码。请到「材料」页选中它，点「输入密码」解锁/);
    expect(m.details).toBe(error);
  });
  it('reads no case for a card without an error', () => {
    expect(errorCaseId(task({}))).toBeNull();
  });
});
