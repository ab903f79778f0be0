import { describe, expect, it } from 'vitest';
import { failureGroups, pathLabel, preparationText, progressPercent } from './importing';
import type { AnalysisSummary } from '../../lib/workbench';

const summary = (over: Partial<AnalysisSummary>): AnalysisSummary => ({ id: 'j', state: 'running', createdAt: '', jobRevision: 1, taskRevision: 1, ...over });

describe('progress', () => {
  it.each([
    [null, null],
    [summary({ completedUnits: 0, totalUnits: 0 }), null], // nothing to count yet
    [summary({ completedUnits: 1, totalUnits: 3 }), 33],
    [summary({ completedUnits: 5, totalUnits: 3 }), 100], // never past the end
    [summary({ completedUnits: 0, totalUnits: 0, processedSourceFiles: 2, totalSourceFiles: 4 }), 50],
    [summary({ state: 'succeeded' }), 100],
  ])('%j → %s', (a, percent) => {
    expect(progressPercent(a)).toBe(percent);
  });
});

describe('failure groups', () => {
  it('groups failed units by reason, once each', () => {
    const f = (unitRef: string, reasonCode: string, relativePath: string) => ({ unitRef, reasonCode, relativePath, analysisDimension: 'source_view' });
    expect(failureGroups([f('u1', 'ocr_failed', 'a.pdf'), f('u2', 'decode_failed', 'b.doc'), f('u3', 'ocr_failed', 'c.pdf'), f('u1', 'ocr_failed', 'a.pdf')])).toEqual([
      { reasonCode: 'decode_failed', unitRefs: ['u2'], paths: ['b.doc'] },
      { reasonCode: 'ocr_failed', unitRefs: ['u1', 'u3'], paths: ['a.pdf', 'c.pdf'] },
    ]);
    expect(failureGroups(undefined)).toEqual([]);
  });
});

describe('folder names', () => {
  it('shows a native name from its bytes', () => {
    expect(pathLabel({ codec: 'unix_bytes', bytes: btoa(String.fromCharCode(...new TextEncoder().encode('/案件/甲'))) })).toBe('/案件/甲');
    expect(pathLabel('/tmp/x')).toBe('/tmp/x');
    expect(pathLabel(null)).toBe('');
  });
});

describe('the file being prepared', () => {
  it.each([
    [null, ''],
    [{ fileName: '' }, ''],
    [{ fileName: '借条.pdf' }, '正在处理“借条.pdf”'],
    [{ fileName: '借条.pdf', backendLabel: '本机识别盒子', phase: 'processing', additionalCount: 2 }, '正在处理“借条.pdf”（本机识别盒子，识别中），另有 2 个文件'],
    [{ fileName: '录音.m4a', backendLabel: '录音转文字', phase: 'later_phase', additionalCount: 0 }, '正在处理“录音.m4a”（录音转文字）'],
  ])('%j reads %s', (p, text) => {
    expect(preparationText(p)).toBe(text);
  });
});
