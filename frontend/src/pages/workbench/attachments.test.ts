import { describe, expect, it } from 'vitest';
import {
  actionCall, actionDoneText, attachmentActions, attachmentItems, attachmentState, chosenPaths, intakeSummary, noteText,
  ProgressLog, readProgressEvent, takesAttachments, typedPaths,
} from './attachments';
import type { WorkbenchItem, WorkbenchSnapshot } from './workbench';

function item(over: Partial<WorkbenchItem>): WorkbenchItem {
  return { id: 'a1', kind: 'source', title: '借条.pdf', memberCaseId: null, status: 'ready', lastError: null, referenceable: true, imageOnlyDocx: false, ...over };
}
const event = (attachmentId: string, status: string, error: string | null = null) => ({ workspaceId: 'w', attachmentId, status, error });

describe('which workspaces and items', () => {
  it('takes attachments in standalone and consultation workspaces only', () => {
    const s = (scopeKind: string, matterKind?: string) =>
      ({ scopeKind, scope: { kind: scopeKind, caseId: scopeKind === 'standalone' ? null : 'c', matterKind } }) as unknown as WorkbenchSnapshot;
    expect(takesAttachments(s('standalone'))).toBe(true);
    expect(takesAttachments(s('case', 'consultation'))).toBe(true);
    expect(takesAttachments(s('case', 'litigation'))).toBe(false);
    expect(takesAttachments(s('case-series'))).toBe(false);
  });

  it('lists the materials that belong to no case', () => {
    const items = [item({ id: 'mine' }), item({ id: 'case-doc', memberCaseId: 'c' }), item({ id: 'doc', kind: 'artifact' })];
    expect(attachmentItems(items).map((i) => i.id)).toEqual(['mine']);
  });
});

describe('progress events and the row state', () => {
  it('reads only well-formed events of this workspace, and not a refused second run', () => {
    expect(readProgressEvent(event('a1', 'queued'), 'w')).toEqual(event('a1', 'queued'));
    expect(readProgressEvent(event('a1', 'failed', '附件内容已变化，请移除后重新添加'), 'w')?.error).toBe('附件内容已变化，请移除后重新添加');
    for (const bad of [null, 'x', { ...event('a1', 'queued'), workspaceId: 'other' }, event('a1', 'done'), { workspaceId: 'w', status: 'ready' },
      event('a1', 'processing', '该材料正在处理中，请等这一轮跑完再重跑')])
      expect(readProgressEvent(bad, 'w')).toBeNull();
  });

  it('shows an event until a snapshot read that began after it', () => {
    const log = new ProgressLog();
    const row = item({ status: 'queued' });
    const before = log.mark();
    log.record(readProgressEvent(event('a1', 'processing'), 'w')!);
    expect(attachmentState(row, log.get('a1')).label).toBe('识别中');
    // A read begun before the event does not hide it...
    log.covered(before);
    expect(log.get('a1')?.status).toBe('processing');
    // ...one begun after it does, and the snapshot's row stands.
    const after = log.mark();
    log.record(readProgressEvent(event('a1', 'failed', 'OCR 失败'), 'w')!);
    log.covered(after);
    expect(log.get('a1')?.status).toBe('failed');
    log.covered(log.mark());
    expect(log.get('a1')).toBeNull();
    expect(attachmentState(row, log.get('a1')).label).toBe('排队识别');
  });

  it.each([
    [item({ status: 'ready' }), null, 'ready', '已识别', 'success', null],
    [item({ status: 'review', lastError: '[direct_text_quality:suspect] 文字层质量可疑，建议重新识别' }), null, 'review', '待复核', 'warning', '文字层质量可疑，建议重新识别'],
    [item({ status: 'partial', lastError: '[vision_transcription:partial] 有字词看不清，请核对原件' }), null, 'partial', '部分识别', 'warning', '有字词看不清，请核对原件'],
    [item({ status: 'unsupported' }), null, 'unsupported', '不支持识别', 'info', null],
    [item({ status: 'failed', lastError: '读取“a.pdf”失败:坏文件' }), null, 'failed', '识别失败', 'danger', '读取“a.pdf”失败:坏文件'],
    [item({ status: 'failed' }), null, 'failed', '识别失败', 'danger', '原因不明'],
    [item({ status: 'queued' }), event('a1', 'ready'), 'ready', '已识别', 'success', null],
    [item({ status: 'processing' }), event('a1', 'failed', 'court_attachment_processing_failed'), 'failed', '识别失败', 'danger', 'court_attachment_processing_failed'],
  ] as const)('%#: a row shows its status word, tone and note', (row, ev, status, label, tone, note) => {
    const s = attachmentState(row, ev ? readProgressEvent(ev, 'w') : null);
    expect(s).toEqual({ status, label, tone, note });
  });

  it('keeps a note without a marker as it is', () => {
    expect(noteText('来源文件不存在')).toBe('来源文件不存在');
    expect(noteText(null)).toBeNull();
  });
});

describe('actions', () => {
  it.each([
    ['queued', []],
    ['processing', []],
    ['ready', ['retry', 'dewatermark', 'annotate']],
    ['review', ['retry', 'dewatermark', 'annotate']],
    ['failed', ['retry', 'dewatermark', 'transcribe']],
    ['unsupported', ['transcribe']],
  ])('a %s row offers %j', (status, actions) => {
    expect(attachmentActions(status)).toEqual(actions);
  });

  it('names each command with its arguments', () => {
    expect(actionCall('retry', 'w', 'a')).toEqual({ command: 'workbench_retry_attachment_ocr_v5', args: { workspaceId: 'w', attachmentId: 'a', dewatermark: false } });
    expect(actionCall('dewatermark', 'w', 'a').args.dewatermark).toBe(true);
    expect(actionCall('transcribe', 'w', 'a').command).toBe('workbench_transcribe_attachment_v5');
    expect(actionCall('annotate', 'w', 'a').command).toBe('annotate_workspace_attachment_visually_v5');
    expect(actionDoneText('annotate', { attachmentId: 'a', annotationLines: ['快递封套', '手写收件人'], providerModel: 'fake/vision' }))
      .toBe('已在识别文字前加上 2 行视觉补充说明（fake/vision）。');
  });
});

describe('adding', () => {
  it('sums up the intake and keeps every skipped path with its reason', () => {
    expect(intakeSummary({ added: [], skipped: [] })).toBe('没有可添加的文件。');
    const added = { id: 'x', filename: 'a.pdf', displayName: 'a.pdf', accessState: 'accessible', hasDerivedText: true, extractionStatus: 'ready', lastError: null };
    expect(intakeSummary({ added: [added, added], skipped: [{ displayName: 'a.pdf', reason: '该材料已经在当前工作区' }] })).toBe('已添加 2 个附件，1 个未添加。');
  });

  it('reads typed paths one a line and the chooser answer in every form', () => {
    expect(typedPaths(' /a/借条.pdf \r\n\n/b\n')).toEqual(['/a/借条.pdf', '/b']);
    expect(chosenPaths(null)).toEqual({ paths: [], unreadable: 0 });
    expect(chosenPaths('/a')).toEqual({ paths: ['/a'], unreadable: 0 });
    expect(chosenPaths(['/a', { codec: 'unix_bytes', bytes: 'sLg=' }, '/b'])).toEqual({ paths: ['/a', '/b'], unreadable: 1 });
  });
});
