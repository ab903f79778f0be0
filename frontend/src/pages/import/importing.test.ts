import { describe, expect, it } from 'vitest';
import { analysisOutcomeText, failureGroups, lastFailureMessage, materialsRead, pathLabel, phaseText, preparationText, progressPercent, progressStatus, reportPreparationText, reportRoundText } from './importing';
import type { AnalysisSummary } from '../../lib/workbench';

const summary = (over: Partial<AnalysisSummary>): AnalysisSummary => ({ id: 'j', state: 'running', createdAt: '', jobRevision: 1, taskRevision: 1, ...over });

describe('progress', () => {
  it.each([
    [null, null],
    [summary({ completedUnits: 0, totalUnits: 0 }), null], // nothing to count yet
    [summary({ completedUnits: 1, totalUnits: 3 }), 33],
    [summary({ completedUnits: 5, totalUnits: 3, state: 'partial' }), 100], // never past the end
    [summary({ completedUnits: 0, totalUnits: 0, processedSourceFiles: 2, totalSourceFiles: 4 }), 50],
    // Recognised scans are partly read: their units are not completed, yet
    // every file handled moves the percent.
    [summary({ phase: 'observing', completedUnits: 0, totalUnits: 20, processedSourceFiles: 7, totalSourceFiles: 20 }), 35],
    [summary({ processedSourceFiles: 6, failedSourceFiles: 1, totalSourceFiles: 10 }), 70], // a failed file is handled too
    [summary({ phase: 'analyzing', processedSourceFiles: 20, totalSourceFiles: 20 }), 99], // still running: not yet done
    [summary({ state: 'partial', processedSourceFiles: 19, failedSourceFiles: 1, totalSourceFiles: 20 }), 100],
    [summary({ state: 'succeeded' }), 100],
  ])('%j → %s', (a, percent) => {
    expect(progressPercent(a)).toBe(percent);
  });
});

describe('what runs', () => {
  it('names the steps of the job and what runs before the reporter shows its own', () => {
    expect([phaseText('observing'), phaseText('extracting'), phaseText('analyzing'), phaseText(null)]).toEqual(['识别材料', '整理识别结果', '分析内容', '']);
    expect(reportPreparationText(summary({ phase: 'analyzing' }))).toBe('正在准备撰写案件总览：核对材料原件与材料目录，启动分析');
    expect(reportPreparationText(summary({ phase: 'analyzing', currentActivity: { summaryCode: 'reasoning' } }))).toBe('');
    expect(reportPreparationText(summary({ phase: 'observing' }))).toBe('');
    expect(reportPreparationText(summary({ state: 'succeeded', phase: 'analyzing' }))).toBe('');
  });
});

describe('failure groups', () => {
  it('groups failed units by reason, once each', () => {
    const f = (unitRef: string, reasonCode: string, relativePath: string, reasonText: string | null = null) => ({ unitRef, reasonCode, relativePath, reasonText, analysisDimension: 'source_view' });
    expect(failureGroups([f('u1', 'ocr_provider_error', 'a.pdf', '文件已损坏或无法打开'), f('u2', 'source_file_unavailable', 'b.doc'), f('u3', 'ocr_provider_error', 'c.pdf'), f('u1', 'ocr_provider_error', 'a.pdf')])).toEqual([
      { reasonCode: 'ocr_provider_error', heading: '文件已损坏或无法打开、识别服务出错', unitRefs: ['u1', 'u3'], paths: ['a.pdf', 'c.pdf'], labels: ['a.pdf（文件已损坏或无法打开）', 'c.pdf（识别服务出错）'] },
      { reasonCode: 'source_file_unavailable', heading: '找不到文件或无法读取', unitRefs: ['u2'], paths: ['b.doc'], labels: ['b.doc'] },
    ]);
    expect(failureGroups(undefined)).toEqual([]);
  });

  it('heads a group of damaged files with their own reason, not the service', () => {
    const f = (unitRef: string, relativePath: string) => ({ unitRef, reasonCode: 'ocr_provider_error', relativePath, reasonText: '文件已损坏或无法打开', analysisDimension: 'source_view' });
    const [g] = failureGroups([f('u1', '证据/坏.pdf'), f('u2', '证据/坏2.pdf')]);
    expect(g!.heading).toBe('文件已损坏或无法打开');
    expect(g!.labels).toEqual(['证据/坏.pdf', '证据/坏2.pdf']);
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

describe('the end of a job with failed materials', () => {
  it.each([
    [summary({ state: 'succeeded' }), '已完成', 'success'],
    [summary({ state: 'succeeded', failedSourceFiles: 0 }), '已完成', 'success'],
    [summary({ state: 'succeeded', failedSourceFiles: 2 }), '已完成，2 份材料识别失败', 'warning'],
    [summary({ state: 'partial', failedSourceFiles: 1 }), '部分完成，1 份材料识别失败', undefined],
    // While it runs the count is shown beside the files, not in the state.
    [summary({ state: 'running', failedSourceFiles: 1 }), '分析中', undefined],
  ])('%j reads %s', (a, text, status) => {
    expect(analysisOutcomeText(a)).toBe(text);
    expect(progressStatus(a)).toBe(status);
  });
});

describe('the report round', () => {
  const materials = [
    { documentLinkId: 'l1', fileName: '起诉状.pdf' },
    { documentLinkId: 'l2', fileName: '借条.pdf' },
    { documentLinkId: null, fileName: '失败.pdf' },
  ];
  const read = (id: string, status = 'completed', toolId = 'read_case_doc') => ({ toolId, status, documentLinkId: id });
  it('lists each material read once, in the order first read', () => {
    const steps = [read('l2', 'started'), read('l2'), { toolId: 'list_case_docs', status: 'completed', documentLinkId: null }, read('l1'), read('l2'), read('l9', 'completed', 'find_in_document')];
    expect(materialsRead({ steps }, materials)).toEqual(['借条.pdf', '起诉状.pdf']);
    expect(materialsRead({ steps: [read('gone')] }, materials)).toEqual(['（未列出的材料）']);
    expect(materialsRead(null, materials)).toEqual([]);
  });
  it.each([
    [null, null, ''],
    [{ summaryCode: 'reading_catalog', steps: [] }, null, '撰写案件总览（查看材料目录）：已读 0 份材料'],
    [{ summaryCode: 'reading_material', readMaterialCount: 1, totalMaterialCount: 3, steps: [read('l1')] }, 3, '撰写案件总览（阅读材料）：已读 1 / 3 份材料：起诉状.pdf'],
    [{ summaryCode: 'writing_report', steps: [read('l1'), read('l2')] }, 3, '撰写案件总览（撰写报告）：已读 2 / 3 份材料：起诉状.pdf、借条.pdf'],
    [{ summaryCode: 'something_new', steps: [read('l1')] }, null, '撰写案件总览：已读 1 份材料：起诉状.pdf'],
  ])('%j of %s reads %s', (activity, total, text) => {
    expect(reportRoundText(activity, materials, total)).toBe(text);
  });
});

describe('the last failure', () => {
  const failures = [
    { unitRef: 'u1', analysisDimension: 'source_view', relativePath: '证据/银行流水.pdf', reasonCode: 'ocr_password_required', reasonText: null },
    { unitRef: 'u2', analysisDimension: 'source_view', relativePath: '证据/买卖合同.doc', reasonCode: 'ocr_provider_error',
      reasonText: '本地识别服务读不了 .doc 格式的文件（识别服务原话：只接受 PDF、PNG、JPEG、TIFF 或 WebP 文件）；云端识别引擎 MinerU 可以识别这种格式，可在「设置 → 文字识别」填入 MinerU 的 key 后点「重新识别」' },
    { unitRef: 'u3', analysisDimension: 'source_view', relativePath: '证据/转账凭证.pdf', reasonCode: 'ocr_provider_error', reasonText: '文件已损坏或无法打开' },
    { unitRef: 'u4', analysisDimension: 'source_view', relativePath: '照片.jpg', reasonCode: 'ocr_provider_unavailable', reasonText: null },
  ];
  it.each([
    ['证据/银行流水.pdf：ocr_password_required: PDF 需要密码', '证据/银行流水.pdf：文件有打开密码。请到「材料」页选中它，点「输入密码」解锁，解锁后会重新识别。'],
    ['证据/买卖合同.doc：家里 OCR HTTP 415（网关原话：只接受 PDF、PNG、JPEG、TIFF 或 WebP 文件）', `证据/买卖合同.doc：${failures[1].reasonText}。`],
    ['证据/转账凭证.pdf：ocr_provider_error: 文件已损坏或无法打开', '证据/转账凭证.pdf：文件已损坏或无法打开。请把完好的文件放进案件文件夹，在「材料」页重新扫描。'],
    ['照片.jpg：connect refused', '照片.jpg：识别服务暂时不可用。可稍后在「材料」页点「重新识别」再试。'],
  ])('a material failure %s names its real cause', (message, summary) => {
    const m = lastFailureMessage({ reasonCode: 'x', message }, failures);
    expect(m.summary).toBe(summary);
    expect(m.details).toBe(message);
    // Only a passing cause is told to try again.
    expect(/再试|重试/.test(m.summary)).toBe(message.startsWith('照片'));
    expect(m.summary).not.toMatch(/内部错误/);
  });
  it('reads any other failure by the shared rules', () => {
    expect(lastFailureMessage({ message: '分析服务不可用' }, failures)).toEqual({ summary: '分析服务不可用', details: null });
    expect(lastFailureMessage({ message: '初次分析真实执行失败：case_overview_exit_gate_failed:写入案件总览报告被拒：内部错误:Reporter 必须先通过案件正门工具真实取得至少一份材料正文' }, failures).summary)
      .toMatch(/^AI 交来的案件总览报告没有被接受：AI 写报告前没有读过任何一份材料的正文。/);
  });
});
