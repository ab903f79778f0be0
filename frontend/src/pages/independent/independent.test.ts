import { describe, expect, it } from 'vitest';
import { annotationLine, applyEvent, isRiskRefusal, pickedFolderPath, previewKind, progressLine, lastTrialPagesOf, trialPagesOf, artifactStatusText, entriesOfTranscript, type DocxAnnotation, type TranscriptEntry, type TurnView } from './independent';

const ev = (kind: string, extra: Record<string, unknown> = {}) => ({ sessionId: 's', requestId: 'r1', kind, ...extra });

describe('applyEvent', () => {
  it('streams deltas into one answer and ends the turn on done', () => {
    let v: TurnView = { entries: [{ role: 'user', text: '你好', requestId: 'r1' }], running: 'r1' };
    v = applyEvent(v, ev('delta', { content: '您好，' }));
    v = applyEvent(v, ev('tool_start', { tool: 'ls' }));
    v = applyEvent(v, ev('delta', { content: '律师。' }));
    v = applyEvent(v, ev('done', { content: '您好，律师。' }));
    expect(v.entries).toHaveLength(2);
    expect(v.entries[1].text).toBe('您好，律师。');
    expect(v.entries[1].tools).toEqual(['ls']);
    expect(v.running).toBeNull();
  });
  it('marks a failed turn and a stop differently', () => {
    const failed = applyEvent({ entries: [], running: 'r1' }, ev('error', { code: 'session_error', content: '请先在设置里选择 AI 模型' }));
    expect(failed.entries[0].failed).toBe(true);
    expect(failed.entries[0].text).toContain('请先在设置里选择 AI 模型');
    const stopped = applyEvent({ entries: [], running: 'r1' }, ev('error', { code: 'cancelled', content: '已停止' }));
    expect(stopped.entries[0].failed).toBe(false);
    expect(stopped.running).toBeNull();
  });
  it('shows a running tool\'s latest status line in the running turn\'s answer until the tool completes', () => {
    // The status lines of a tool name the turn's request.
    const line = (content: string) => ({ sessionId: 's', requestId: 'r1', kind: 'tool_progress', tool: 'adversarial_review', content });
    let v: TurnView = { entries: [{ role: 'user', text: '审查起诉状', requestId: 'r1' }], running: 'r1' };
    v = applyEvent(v, ev('tool_start', { tool: 'adversarial_review' }));
    v = applyEvent(v, line('审查中 · 模型 review-chat'));
    v = applyEvent(v, line('审查中 · 正在翻看材料清单'));
    expect(v.entries).toHaveLength(2);
    expect(v.entries[1].progress).toEqual({ tool: 'adversarial_review', text: '审查中 · 正在翻看材料清单' });
    // Another tool ending beside it leaves the line.
    v = applyEvent(v, ev('tool_complete', { tool: 'ls' }));
    expect(v.entries[1].progress?.text).toBe('审查中 · 正在翻看材料清单');
    v = applyEvent(v, ev('tool_complete', { tool: 'adversarial_review' }));
    expect(v.entries[1].progress).toBeUndefined();
    expect(v.entries).toHaveLength(2);
  });
  it.each([
    ['a failure', { code: 'provider_error', content: '模型没有回答' }, 3],
    ['a stop', { code: 'cancelled', content: '已停止' }, 3],
  ])('clears a running tool\'s status line when the turn ends in %s', (_, error, length) => {
    let v: TurnView = { entries: [{ role: 'user', text: '审查起诉状', requestId: 'r1' }], running: 'r1' };
    v = applyEvent(v, ev('tool_start', { tool: 'adversarial_review' }));
    v = applyEvent(v, ev('tool_progress', { tool: 'adversarial_review', content: '审查中' }));
    v = applyEvent(v, ev('error', error));
    expect(v.entries).toHaveLength(length);
    expect(v.entries[1].progress).toBeUndefined();
    expect(v.running).toBeNull();
  });
  it('drops a status line when no turn runs, and a completion changes nothing without an answer', () => {
    const idle: TurnView = { entries: [], running: null };
    expect(applyEvent(idle, { sessionId: 's', requestId: '', kind: 'tool_progress', tool: 'adversarial_review', content: 'x' })).toBe(idle);
    expect(applyEvent(idle, ev('tool_complete', { tool: 'adversarial_review' }))).toBe(idle);
  });
  it.each([
    [{ tool: 'adversarial_review', text: '审查中 · 正在翻看材料清单' }, '对抗审查：审查中 · 正在翻看材料清单'],
    [{ tool: 'other_tool', text: '进行中' }, 'other_tool：进行中'],
    [{ tool: '', text: '进行中' }, '进行中'],
  ])('progress line %j', (progress, shown) => {
    expect(progressLine(progress)).toBe(shown);
  });
  it('keeps the running turn when an older turn ends', () => {
    const v = applyEvent({ entries: [], running: 'r2' }, ev('done'));
    expect(v.running).toBe('r2');
  });
});

describe('entriesOfTranscript', () => {
  it('keeps failed sends resendable and lists the files of an answer', () => {
    const rows = entriesOfTranscript([
      { role: 'user', content: '起草答辩状', failedSend: { id: 'f1', reason: '引擎没有启动', imageCount: 2 } },
      { entryId: 'a1', role: 'assistant', content: '写好了', artifacts: [{ path: '/w/答辩状.md', tool: 'write', provenance: 'tool' }] },
    ]);
    expect(rows[0]).toMatchObject({ role: 'user', failed: true, failedSendId: 'f1', images: 2, reason: '引擎没有启动' });
    expect(rows[1]).toMatchObject({ role: 'assistant', failed: false, artifacts: ['/w/答辩状.md'] });
  });
  it('keeps what a sealed answer needs to open its sources', () => {
    const [row] = entriesOfTranscript([{
      entryId: 'a2', runId: 'r1', role: 'assistant', content: '依据第一条',
      detailCitations: [{ targetId: 'law:A1', label: '《公司法》第一条' }],
    }]);
    expect(row).toMatchObject({ entryId: 'a2', runId: 'r1', citations: [{ targetId: 'law:A1', label: '《公司法》第一条' }] });
    expect([artifactStatusText('available'), artifactStatusText('missing'), artifactStatusText(undefined)])
      .toEqual(['可打开', '已不在工作目录里', '']);
  });
});

describe('annotationLine', () => {
  const mark = (extra: Partial<DocxAnnotation>): DocxAnnotation => ({
    id: '1', kind: 'comment', paragraphIndex: 2, author: '张律师', text: '', originalText: '', newText: '', locationNote: null, ...extra,
  });
  it.each([
    [mark({ text: '请核对金额' }), '批注 · 张律师 · [#2]：请核对金额'],
    [mark({ kind: 'insertion', newText: '十万元', author: ' ' }), '插入 · 未署名 · [#2]：十万元'],
    [mark({ kind: 'deletion', originalText: '五万元', paragraphIndex: null, locationNote: '脚注 1' }), '删除 · 张律师 · 脚注 1：五万元'],
    [mark({ kind: 'format', paragraphIndex: null }), '格式修改 · 张律师 · 位置未定'],
  ])('%#', (a, line) => expect(annotationLine(a)).toBe(line));
});

describe('previewKind', () => {
  it.each([
    ['报告.PDF', 'pdf'], ['/a/表.xlsx', 'sheet'], ['旧表.xls', 'sheet'], ['函.docx', 'word'], ['讲演.HTM', 'page'],
    ['页.html', 'page'], ['摘要.md', 'text'], ['.docx', 'text'], ['目录.d/说明', 'text'],
  ])('%s', (path, kind) => expect(previewKind(path)).toBe(kind));
});

describe('lastTrialPagesOf', () => {
  const first = ['/tmp/quillmark-pdf-check/a/p-1.png'];
  const second = ['/tmp/quillmark-pdf-check/b/p-1.png', '/tmp/quillmark-pdf-check/b/p-2.png'];
  const row = (previewImages?: string[]): TranscriptEntry => ({ role: 'assistant', content: '好', previewImages });
  it.each([
    ['no print', [row(), row()], null],
    ['the later of two prints', [row(first), row(), row(second), row()], second],
    ['an empty list is no print', [row(first), row([])], first],
    ['an empty conversation', [], null],
  ] as [string, TranscriptEntry[], string[] | null][])('%s', (_name, rows, want) => {
    expect(lastTrialPagesOf(rows)).toEqual(want);
  });
});

describe('trialPagesOf', () => {
  const pages = ['/tmp/quillmark-pdf-check/u/p-1.png', '/tmp/quillmark-pdf-check/u/p-2.png'];
  it.each([
    ['a trial print with pages', ev('tool_complete', { tool: 'print_html_pdf', previewImages: pages }), pages],
    ['a failed print', ev('tool_complete', { tool: 'print_html_pdf', isError: true, previewImages: pages }), null],
    ['a print without pages', ev('tool_complete', { tool: 'print_html_pdf', previewImages: [] }), null],
    ['a final print', ev('tool_complete', { tool: 'print_html_pdf' }), null],
    ['another tool', ev('tool_complete', { tool: 'docx_write', previewImages: pages }), null],
    ['the start of the call', ev('tool_start', { tool: 'print_html_pdf', previewImages: pages }), null],
  ])('%s', (_name, e, want) => {
    expect(trialPagesOf(e)).toEqual(want);
  });
});

describe('the risk statement and the folder chooser', () => {
  it('opens the statement only for the two confirmation refusals', () => {
    expect(isRiskRefusal('请先确认风险：独立 Pi 可以改你电脑里几乎所有材料')).toBe(true);
    expect(isRiskRefusal('风险声明已更新，请重新确认后再使用独立 Pi Agent')).toBe(true);
    expect(isRiskRefusal('风险声明版本无效，请重新确认')).toBe(false);
    expect(isRiskRefusal('工作目录不存在')).toBe(false);
  });
  it('takes the chosen folder, ignores a cancel and refuses a path kept in bytes', () => {
    expect(pickedFolderPath('/home/lawyer/借款案')).toEqual({ path: '/home/lawyer/借款案' });
    expect(pickedFolderPath(['/home/lawyer/a'])).toEqual({ path: '/home/lawyer/a' });
    expect(pickedFolderPath(null)).toEqual({ path: null });
    const bytes = pickedFolderPath({ codec: 'unix_bytes', bytes: '2f61ff' });
    expect(bytes.path).toBeNull();
    expect(bytes.error).toMatch(/不能作为工作目录/);
  });
});
