import { describe, expect, it } from 'vitest';
import { summarizeRescan } from './changeSet';
import { activeExclusionFor, allowedOriginalUrl, earlierFailureReasons, failureReasonText, skippedReasons, failureReasons, failureTexts, filterMaterials, materialReadErrorText, recognitionState, ruleExclusionText, toBytes } from './materials';
import { displayValue, fieldLabel, isMissingCaseProjection, overviewCells, parseEditedValue, readSetOf, reportTextForReading, reviewableFields } from './overview';
import { doubtfulRanges, findMatches, segments, withDoubtful } from './textSearch';
import { followedRoundNote, reanalysisNote, reanalysisRefusal, roundToFollow, unlockOutcome, type UnlockReport } from './reanalysis';
import type { AnalysisSummary } from '../../lib/workbench';
import { PROGRESS_HINT } from '../home/home';
import type {
  CaseProjection,
  Coverage,
  CaseSchemaProjection,
  FieldProvenance,
  FieldTarget,
  MaterialExclusion,
  MaterialItem,
  ProjectedField,
  ReportProjection,
  RescanOutcome,
  SchemaSlot,
} from './types';

function item(over: Partial<MaterialItem>): MaterialItem {
  return {
    inventoryRef: 'inv-1',
    documentLinkId: 'link-1',
    relativePath: '证据/借条.pdf',
    fileName: '借条.pdf',
    accessState: 'accessible',
    observationState: 'processable',
    observationReasonCode: null,
    legacyDeferred: false,
    qualityState: 'verified',
    processingState: 'completed',
    contentKey: 'k',
    hasDerivedText: true,
    displayName: null,
    summary: null,
    materialType: null,
    ...over,
  };
}

function exclusion(over: Partial<MaterialExclusion>): MaterialExclusion {
  return {
    id: 'ex-1',
    targetKind: 'document',
    documentLinkId: null,
    relativePath: null,
    source: 'user',
    state: 'active',
    reasonCode: 'user_excluded',
    revision: 1,
    createdAt: '2026-01-01T00:00:00Z',
    ...over,
  };
}

describe('material rows', () => {
  it.each([
    [{}, false, '已识别'],
    [{ qualityState: 'partial' }, false, '部分识别'],
    [{ processingState: 'pending', documentLinkId: null, hasDerivedText: false, qualityState: 'unavailable' }, false, '等待识别'],
    [{ processingState: 'failed' }, false, '识别失败'],
    [{ accessState: 'missing', processingState: 'failed' }, false, '文件无法访问'],
    [{ processingState: 'partial' }, false, '部分识别'],
    [{ processingState: 'failed', observationState: 'unsupported' }, false, '不支持的格式'],
    [{ processingState: 'pending', observationReasonCode: 'audio_transcription_pending' }, false, '等待转写'],
    [{ processingState: 'completed' }, true, '已排除'],
    [{ processingState: 'excluded' }, false, '已排除'],
  ] as Array<[Partial<MaterialItem>, boolean, string]>)('%o (excluded %s) reads %s', (over, excluded, label) => {
    expect(recognitionState(item(over), excluded).label).toBe(label);
  });

  // A text too large to read whole: its first part was read, and the row
  // says how much, not that it is short.
  it.each([
    [{ processingState: 'partial', qualityState: 'partial', fileName: '银行流水.txt' }],
    [{ processingState: 'completed', qualityState: 'partial', fileName: '银行流水.txt' }],
    [{ processingState: 'pending', qualityState: 'partial', fileName: '银行流水.txt' }],
  ] as Array<[Partial<MaterialItem>]>)('%o with its read note reads 部分读取', (over) => {
    const note = '文件过大（200 MB），只读取了前 11000000 字';
    const state = recognitionState(item({ ...over, readNote: note }), false);
    expect(state.label).toBe('部分读取');
    expect(state.hint).toBe(note);
    expect(recognitionState(item(over), false).label).not.toBe('部分读取');
  });

  // A new round has not reached a material yet: what its text already says
  // stands until new text is ready; a material no round is reading any more
  // does not claim to wait.
  it.each([
    [{ processingState: 'pending' }, false, '已识别'],
    [{ processingState: 'pending', qualityState: 'partial' }, false, '部分识别'],
    [{ processingState: 'pending', qualityState: 'partial', fileName: '说明.txt' }, false, '待复核'],
    [{ processingState: 'pending', hasDerivedText: false, qualityState: 'unavailable' }, false, '等待识别'],
    [{ processingState: 'pending', documentLinkId: null, hasDerivedText: false, qualityState: 'unavailable' }, true, '未识别，待重新分析'],
    [{ processingState: 'pending' }, true, '已识别'],
    [{ processingState: 'pending', observationReasonCode: 'audio_transcription_pending', hasDerivedText: false, qualityState: 'unavailable' }, true, '等待转写'],
  ] as Array<[Partial<MaterialItem>, boolean, string]>)('pending %o (round ended %s) reads %s', (over, ended, label) => {
    expect(recognitionState(item(over), false, undefined, false, ended).label).toBe(label);
  });

  // A short plain text is read whole but graded for review: the row says so,
  // in the words the board's progress hint leaves out, through a round.
  it('a short plain text reads 待复核 through a round, as the board counts it', () => {
    const steps: Array<Partial<MaterialItem>> = [
      { processingState: 'partial', qualityState: 'partial' },
      { processingState: 'pending', qualityState: 'partial' },
    ];
    const states = steps.map((over) => recognitionState(item({ fileName: '案情摘要.txt', ...over }), false));
    expect(states.map((s) => s.label)).toEqual(['待复核', '待复核']);
    expect(states[0].hint).toMatch(/不足 300 字.*不计入/);
    expect(PROGRESS_HINT).toContain(`${states[0].label}（不足 300 字的文本文件）`);
    // A verified text keeps 已识别; a scan read in part keeps 部分识别.
    expect(recognitionState(item({ fileName: '案情摘要.txt' }), false).label).toBe('已识别');
    expect(recognitionState(item({ fileName: '借条.png', processingState: 'partial', qualityState: 'partial' }), false).label).toBe('部分识别');
  });

  // A scan read in part keeps the one label through a round: read, waiting
  // for the round with its text standing, and read again.
  it('a partly recognised scan reads 部分识别 through a round', () => {
    const steps: Array<Partial<MaterialItem>> = [
      { processingState: 'partial', qualityState: 'partial' },
      { processingState: 'pending', qualityState: 'partial' },
      { processingState: 'completed', qualityState: 'partial' },
    ];
    expect(steps.map((over) => recognitionState(item({ fileName: '借条.png', ...over }), false).label)).toEqual(['部分识别', '部分识别', '部分识别']);
  });

  // A table left unread for its encoding says why, and does not invite a
  // round that would skip it again; other omissions keep their state.
  it('a skipped table names its encoding instead of waiting for a new round', () => {
    const coverage = {
      snapshotState: 'partial', failed: 0, skipped: 1, excluded: 1, notApplicable: 0, failures: [],
      omissions: [
        { unitRef: 'u1', analysisDimension: 'text', relativePath: '流水.csv', reasonCode: 'csv_encoding_unsupported', reasonText: null, state: 'skipped', required: true },
        { unitRef: 'u2', analysisDimension: 'text', relativePath: '旧.csv', reasonCode: 'csv_encoding_unsupported', reasonText: null, state: 'excluded', required: true },
      ],
    } as unknown as Coverage;
    const reasons = skippedReasons(coverage);
    expect([...reasons.keys()]).toEqual(['流水.csv']);
    const pending = item({ fileName: '流水.csv', processingState: 'pending', documentLinkId: null, hasDerivedText: false, qualityState: 'unavailable' });
    const state = recognitionState(pending, false, undefined, false, true, undefined, reasons.get('流水.csv'));
    expect(state.label).toBe('未读取');
    expect(state.hint).toContain('不是 UTF-8');
    expect(recognitionState(pending, false, undefined, false, true, undefined, reasons.get('旧.csv')).label).toBe('未识别，待重新分析');
  });

  // A file that failed in the round before keeps its failure while the new
  // round has recorded nothing of its own for it, as recognised text does.
  it.each([
    [{}, undefined, 'ocr_provider_error', false, '识别失败'],
    [{}, undefined, 'ocr_password_required', false, '需要密码'],
    [{}, undefined, undefined, false, '等待识别'],
    [{}, 'ocr_provider_error', undefined, false, '识别失败'],
    [{}, undefined, 'ocr_provider_error', true, '未识别，待重新分析'],
    [{ processingState: 'completed', documentLinkId: 'l1', hasDerivedText: true, qualityState: 'verified' }, undefined, 'ocr_provider_error', false, '已识别'],
    [{ documentLinkId: 'l1', hasDerivedText: true, qualityState: 'verified' }, undefined, 'ocr_provider_error', false, '已识别'],
  ] as Array<[Partial<MaterialItem>, string | undefined, string | undefined, boolean, string]>)(
    'pending without a view %o, failure %s, earlier %s (ended %s) reads %s',
    (over, failure, earlier, ended, label) => {
      const row = item({ processingState: 'pending', documentLinkId: null, hasDerivedText: false, qualityState: 'unavailable', ...over });
      expect(recognitionState(row, false, failure, false, ended, earlier).label).toBe(label);
    },
  );

  it('reads the failures of the round before the current one as the back end gives them', () => {
    const coverage = {
      snapshotState: 'preliminary', failed: 0, skipped: 0, excluded: 0, notApplicable: 0, omissions: [], failures: [],
      earlierFailures: [
        { relativePath: '证据/借条.pdf', reasonCode: 'ocr_password_required' },
        { relativePath: '证据/照片.png', reasonCode: 'ocr_provider_error' },
        { relativePath: '证据/照片.png', reasonCode: 'ocr_lane_busy' },
      ],
    };
    const earlier = earlierFailureReasons(coverage);
    expect([...earlier.entries()]).toEqual([['证据/借条.pdf', 'ocr_password_required'], ['证据/照片.png', 'ocr_provider_error']]);
    const row = item({ processingState: 'pending', documentLinkId: null, hasDerivedText: false, qualityState: 'unavailable', relativePath: '证据/借条.pdf' });
    expect(recognitionState(row, false, undefined, false, false, earlier.get('证据/借条.pdf')).label).toBe('需要密码');
    // An answer from before the key existed has none.
    expect(earlierFailureReasons({ ...coverage, earlierFailures: undefined }).size).toBe(0);
    expect(earlierFailureReasons(null).size).toBe(0);
  });

  it('asks for a password only where the analysis failed for want of one', () => {
    const reasons = failureReasons({
      snapshotState: 'partial', failed: 2, skipped: 0, excluded: 0, notApplicable: 0, omissions: [],
      failures: [
        { unitRef: 'u1', analysisDimension: 'text', relativePath: '证据/借条.pdf', reasonCode: 'ocr_password_required' },
        { unitRef: 'u2', analysisDimension: 'text', relativePath: '证据/照片.png', reasonCode: 'ocr_provider_error' },
      ],
    });
    expect(recognitionState(item({ processingState: 'failed' }), false, reasons.get('证据/借条.pdf')).label).toBe('需要密码');
    expect(recognitionState(item({ processingState: 'failed' }), false, reasons.get('证据/照片.png')).label).toBe('识别失败');
  });

  it('labels a material that failed before it was recognised as failed, with its own reason', () => {
    const coverage = {
      snapshotState: 'partial', failed: 2, skipped: 0, excluded: 0, notApplicable: 0, omissions: [],
      failures: [
        { unitRef: 'u1', analysisDimension: 'source_view', relativePath: '证据/转账凭证.pdf', reasonCode: 'ocr_provider_error', reasonText: '文件已损坏或无法打开' },
        { unitRef: 'u2', analysisDimension: 'source_view', relativePath: '证据/照片.png', reasonCode: 'ocr_provider_error', reasonText: null },
      ],
    };
    const reasons = failureReasons(coverage);
    // No view was made of it, so the read model calls it pending.
    const failed = item({ processingState: 'pending', documentLinkId: null, contentKey: null });
    expect(recognitionState(failed, false, reasons.get('证据/转账凭证.pdf'))).toEqual({ label: '识别失败', tone: 'danger' });
    expect(recognitionState(failed, false, undefined).label).toBe('等待识别');
    expect(recognitionState(failed, true, reasons.get('证据/转账凭证.pdf')).label).toBe('已排除');
    const texts = failureTexts(coverage);
    expect(texts.get('证据/转账凭证.pdf')).toBe('文件已损坏或无法打开');
    expect(texts.get('证据/照片.png')).toBe('识别服务出错');
  });

  // A failure's reason is read in words; no code reaches the page.
  it.each([
    ['ocr_password_required', '文件有打开密码'],
    ['routing_password_required', '文件有打开密码'],
    ['unsupported_material_format', '不支持的文件格式'],
    ['source_file_unavailable', '找不到文件或无法读取'],
    ['stale:missing', '文件已不在案件文件夹中'],
    ['stale:renamed', '文件已变化，等待重新分析'],
    ['excluded:user:manual', '已排除，不再分析'],
    ['some_future_code', '其他原因'],
    ['', '原因不明'],
  ])('failure reason %s reads %s', (code, text) => {
    expect(failureReasonText(code)).toBe(text);
  });

  // A file the import rules left out says why; a code we do not know still
  // reads as left out.
  it.each([
    ['external_symlink_not_followed', '按导入规则排除：指向文件夹外的链接，不跟随读取'],
    ['direct_text_too_short', '按导入规则排除：文字不足 10 字，没有可分析的内容'],
    ['temporary_or_lock_file', '按导入规则排除：临时或锁定文件'],
    ['hidden_directory', '按导入规则排除：所在文件夹是隐藏文件夹'],
    ['some_future_rule', '已排除，不再分析'],
    [null, '已排除，不再分析'],
  ])('rule exclusion %s reads %s', (code, text) => {
    expect(ruleExclusionText(code)).toBe(text);
  });

  it('a link inside the folder, a loop among them, reads as a link, not as a format', () => {
    const state = recognitionState(item({ processingState: 'failed', observationState: 'unsupported', observationReasonCode: 'unsupported_material_symlink' }), false);
    expect(state.label).toBe('符号链接，不读取');
    expect(state.hint).toMatch(/不跟随链接读取/);
  });

  // A refused read of a material never shows its code.
  it.each([
    ['case_material_access_SourceView_invalid_or_too_large', /^识别稿超过可读取上限（32 MB）/],
    ['case_material_access_too_large:原件超过 128 MiB 预览上限', /^原件超过 128 MiB 预览上限$/],
    ['case_material_access_stale:原件内容身份已变化（大小 3 → 4 字节）', /^原件内容身份已变化/],
    ['case_material_access_source_unavailable', /^原件读取失败/],
    ['case_material_access_SourceView_text_unreadable', /^识别稿读取失败$/],
    ['case_material_access_native_path_invalid', /^原件校验未通过$/],
    ['case_material_access_open_failed', /^系统没有能打开这份原件的程序/],
    ['material_access_SourceView_invalid_or_too_large', /^识别稿超过可读取上限/],
    ['网络连接失败', /^网络连接失败$/],
  ])('read refusal %s reads in words', (message, text) => {
    expect(materialReadErrorText(message)).toMatch(text);
    expect(materialReadErrorText(message)).not.toMatch(/case_material|[a-z]+_[a-z]+/);
  });

  it('names an unknown processing state in words, not by its code', () => {
    expect(recognitionState(item({ processingState: 'reconciling' }), false).label).toBe('状态未知');
  });

  it('finds the exclusion that applies by link, by path, or by an enclosing folder, never a revoked one', () => {
    const row = item({ documentLinkId: 'link-9', relativePath: '证据/二/借条.pdf' });
    expect(activeExclusionFor(row, [exclusion({ documentLinkId: 'link-9', state: 'revoked' })])).toBeNull();
    expect(activeExclusionFor(row, [exclusion({ documentLinkId: 'link-9' })])?.id).toBe('ex-1');
    expect(activeExclusionFor(row, [exclusion({ relativePath: '证据/二/借条.pdf', targetKind: 'path' })])).not.toBeNull();
    expect(activeExclusionFor(row, [exclusion({ relativePath: '证据/二', targetKind: 'folder' })])).not.toBeNull();
    // A folder whose name only begins the same does not cover the row.
    expect(activeExclusionFor(row, [exclusion({ relativePath: '证据/二号', targetKind: 'folder' })])).toBeNull();
    // Two rows without a link are not matched to each other's link exclusion.
    expect(activeExclusionFor(item({ documentLinkId: null }), [exclusion({ documentLinkId: null })])).toBeNull();
  });

  it('filters by every word of the query over name and path', () => {
    const rows = [item({ fileName: '借条.pdf', relativePath: '证据/借条.pdf' }), item({ fileName: 'Receipt.PNG', relativePath: '票据/Receipt.PNG' })];
    expect(filterMaterials(rows, '  ').length).toBe(2);
    expect(filterMaterials(rows, 'receipt').map((r) => r.fileName)).toEqual(['Receipt.PNG']);
    expect(filterMaterials(rows, '证据 借条').length).toBe(1);
    expect(filterMaterials(rows, '证据 票据').length).toBe(0);
  });

  it('takes the original as raw bytes or as an array of byte values', () => {
    expect([...toBytes([37, 80, 68, 70])]).toEqual([37, 80, 68, 70]);
    expect(toBytes(new Uint8Array([1, 2])).length).toBe(2);
    expect(() => toBytes('not bytes')).toThrow();
  });
});

describe('rescan change set', () => {
  const base: RescanOutcome = {
    status: 'rescanned',
    scanCompleteness: 'complete',
    scanGeneration: 2,
    addedCount: 0,
    missingCount: 0,
    modifiedCount: 0,
    movedCount: 0,
    pendingAddedCount: 0,
    pendingModifiedCount: 0,
    pendingMissingCount: 0,
    legacyDeferredCount: 0,
    warningCodes: [],
  };
  it.each([
    [{ status: 'unchanged' }, '材料文件夹没有变化。', []],
    [{ addedCount: 2, missingCount: 1 }, '已发现材料变化。', ['新增 2 份，缺失 1 份']],
    [{ modifiedCount: 1, pendingModifiedCount: 1 }, '已发现材料变化。', ['修改 1 份', '1 份变化等待下一轮分析处理']],
    [{ status: 'throttled' }, '刚刚已扫描过，请稍后再试。', []],
    [{ scanCompleteness: 'partial', movedCount: 1, warningCodes: ['x_denied'] }, '扫描部分完成，已发现变化。', ['移动或改名 1 份', '扫描提示：x_denied']],
    [{ scanCompleteness: 'failed' }, '扫描未能完成，材料列表未更新。', []],
    // A folder that could not be read is named, with what mends it.
    [
      { warningCodes: ['source_scan_partial', 'unreadable_directory:锁定的文件夹'] },
      '有文件夹读不了，其余材料没有变化。',
      ['文件夹「锁定的文件夹」无法读取（没有读取权限或连接中断），其中的文件没有登记和分析；能够读取后点“重新扫描文件夹”即可补上。'],
    ],
    [
      { addedCount: 1, legacyDeferredCount: 2, warningCodes: ['legacy_projection_deferred', 'source_permission_denied'] },
      '已发现材料变化。',
      ['新增 1 份', '2 份材料的路径无法确认，暂不处理', '有文件没有读取权限，未能读取。'],
    ],
  ] as Array<[Partial<RescanOutcome>, string, string[]]>)('%o', (over, headline, lines) => {
    const s = summarizeRescan({ ...base, ...over });
    expect(s.headline).toBe(headline);
    expect(s.lines).toEqual(lines);
    // 重新分析 is offered beside the changes that wait for it.
    expect(s.pending > 0).toBe(lines.some((l) => l.endsWith('等待下一轮分析处理')));
  });
});

describe('unlock report', () => {
  const report = (over: Partial<UnlockReport>): UnlockReport => ({ unlocked: 0, stillLocked: 0, failed: [], locked: [], unlockedPaths: [], ...over });

  it('keeps the dialog open with the reason when nothing was unlocked', () => {
    const wrong = { relativePath: '证据/流水.pdf', reason: '密码不正确' };
    expect(unlockOutcome(report({ stillLocked: 1, locked: [wrong] }))).toEqual({ error: '密码不正确', note: null });
    const gone = { relativePath: '证据/旧.pdf', reason: '找不到这份材料' };
    expect(unlockOutcome(report({ stillLocked: 1, locked: [wrong], failed: [gone] })).error).toBe(
      '证据/流水.pdf：密码不正确；证据/旧.pdf：找不到这份材料',
    );
    expect(unlockOutcome(report({})).error).toBe('没有解锁任何材料');
  });

  it.each([
    [{ status: 'queued', rescan: null }, 'success', '已解锁 1 份材料。已开始重新分析，完成后页面会更新。'],
    [{ status: 'awaiting_provider' }, 'warning', '已解锁 1 份材料。已排上重新分析，AI 服务可用后开始。'],
    [{ status: 'failed', message: 'case_reanalysis_scope_invalid' }, 'warning', '已解锁 1 份材料。未能开始重新分析：case_reanalysis_scope_invalid'],
    [undefined, 'success', '已解锁 1 份材料。材料会在下一轮分析中重新识别。'],
  ] as const)('an unlock whose round answered %o', (reanalysis, tone, title) => {
    const outcome = unlockOutcome(report({ unlocked: 1, unlockedPaths: ['证据/流水.pdf'], reanalysis }));
    expect(outcome.error).toBeNull();
    expect(outcome.note).toMatchObject({ tone, title });
    expect(outcome.note!.lines[0]).toBe('已解锁：证据/流水.pdf');
  });

  it('names the materials another password is still needed for', () => {
    const outcome = unlockOutcome(
      report({ unlocked: 1, stillLocked: 1, unlockedPaths: ['a.pdf'], locked: [{ relativePath: 'b.pdf', reason: '密码不正确' }] }),
    );
    expect(outcome.note!.tone).toBe('warning');
    expect(outcome.note!.lines).toContain('仍未解锁 b.pdf：密码不正确');
  });
});

describe('re-analysis answer', () => {
  const rescan = { status: 'rescanned', scanCompleteness: 'complete', scanGeneration: 3, addedCount: 1, missingCount: 0, modifiedCount: 2, movedCount: 0, errorCode: null };
  it('says what the rescan before the round found, or that it failed', () => {
    expect(reanalysisNote({ status: 'queued', rescan }).lines).toEqual(['分析前重新扫描了文件夹：新增 1 份，修改 2 份。']);
    expect(reanalysisNote({ status: 'queued', rescan: { ...rescan, addedCount: 0, modifiedCount: 0 } }).lines).toEqual([]);
    const failed = { ...rescan, status: 'failed', scanCompleteness: null, scanGeneration: null, addedCount: 0, modifiedCount: 0, errorCode: 'case_material_rescan_scope_not_found' };
    expect(reanalysisNote({ status: 'already_running', rescan: failed })).toMatchObject({
      tone: 'info',
      lines: ['分析前未能重新扫描文件夹，按上次扫描的材料分析。', '详情：case_material_rescan_scope_not_found'],
    });
  });
});

describe('a followed re-analysis round', () => {
  const start = reanalysisNote({ status: 'queued', analysisJobId: 'j2', rescan: null });
  const job = (over: Partial<AnalysisSummary>): AnalysisSummary => ({ id: 'j2', state: 'running', createdAt: '', jobRevision: 1, taskRevision: 1, ...over });

  it('follows the round the answer names, or the one already running', () => {
    expect(roundToFollow({ status: 'queued', analysisJobId: 'j2' }, null)).toBe('j2');
    expect(roundToFollow({ status: 'already_running' }, job({ id: 'j1' }))).toBe('j1');
    expect(roundToFollow({ status: 'failed', message: 'x' }, job({}))).toBeNull();
  });

  it.each([
    [null, 'success', '已开始重新分析，完成后页面会更新。'],
    [job({ id: 'j1', state: 'succeeded' }), 'success', '已开始重新分析，完成后页面会更新。'],
    [job({ state: 'queued' }), 'success', '已开始重新分析，完成后页面会更新。'],
    [job({ phase: 'extracting', processedSourceFiles: 2, totalSourceFiles: 5 }), 'info', '正在重新分析（整理识别结果），已处理 2 / 5 份文件。'],
    [job({ state: 'succeeded' }), 'success', '重新分析已完成。'],
    [job({ state: 'succeeded', failedSourceFiles: 1 }), 'warning', '重新分析已完成，1 份材料识别失败，见“材料”。'],
    [job({ state: 'partial', failedSourceFiles: 2 }), 'warning', '重新分析已结束，但没有全部完成（2 份材料识别失败）。'],
    [job({ state: 'failed', lastFailure: { message: '模型服务拒绝了请求。' } }), 'error', '重新分析失败：模型服务拒绝了请求。'],
    [job({ state: 'failed' }), 'error', '重新分析失败：原因不明'],
    [job({ state: 'cancelled' }), 'info', '重新分析已取消。'],
    [job({ state: 'awaiting_provider' }), 'warning', '重新分析在等待 AI 服务，可用后开始。'],
  ] as const)('with the latest analysis %o reads %s %s', (a, tone, title) => {
    expect(followedRoundNote(start, 'j2', a)).toMatchObject({ tone, title });
  });

  it('names a material\'s own cause, never an internal error', () => {
    const message = '证据/银行流水.pdf：初次分析来源准备失败：ocr_password_required: 这份 PDF 有打开密码。请在材料上输入密码，解锁后会继续识别；原件不会被改动。';
    const failures = [{ unitRef: 'u', analysisDimension: 'source_view', relativePath: '证据/银行流水.pdf', reasonCode: 'ocr_password_required', reasonText: null }];
    for (const state of ['failed', 'paused'] as const) {
      const note = followedRoundNote(start, 'j2', job({ state, lastFailure: { message } }), failures);
      expect(note.title + note.lines.join('')).toMatch(/证据\/银行流水\.pdf：文件有打开密码。/);
      expect(note.title + note.lines.join('')).not.toMatch(/内部错误/);
    }
  });
});

describe('the report text on the case page', () => {
  it('words the coverage line for the lawyer and leaves the rest', () => {
    const stored = '# 案件总览\n\n> Host 覆盖口径：总计 3 份；深读 1 份。\n\n正文提到 Host 覆盖口径：不改。';
    expect(reportTextForReading(stored)).toBe('# 案件总览\n\n> 材料阅读情况：总计 3 份；深读 1 份。\n\n正文提到 Host 覆盖口径：不改。');
  });
});

describe('re-analysis refusal', () => {
  it('reads a refusal code as a sentence and keeps the code below it', () => {
    expect(reanalysisRefusal('case_reanalysis_analysis_inventory_unavailable:2')).toEqual({
      tone: 'error',
      title: '重新分析未能开始：还没有一次完整的文件夹扫描可供分析，请确认案件文件夹还在、能够读取后再点“重新分析”。',
      lines: ['有 2 个子文件夹读不了，扫描因此不完整。', '详情：case_reanalysis_analysis_inventory_unavailable:2'],
    });
    expect(reanalysisRefusal('case_reanalysis_scope_invalid').title).toBe('重新分析未能开始：无法确认当前的数据空间或用户，请重启软件后再试。');
    expect(reanalysisRefusal('case_reanalysis_something_new').lines).toEqual(['详情：case_reanalysis_something_new']);
    // A refusal that is already a sentence is shown as it is.
    expect(reanalysisRefusal('案件已归档，不能重新分析')).toEqual({ tone: 'error', title: '重新分析未能开始：案件已归档，不能重新分析', lines: [] });
  });
});

describe('text search', () => {
  it('marks every occurrence without overlap, ignoring case', () => {
    const parts = segments('借款 Loan loan 借款借款', 'LOAN');
    expect(parts.filter((p) => p.match).map((p) => p.text)).toEqual(['Loan', 'loan']);
    expect(parts.map((p) => p.text).join('')).toBe('借款 Loan loan 借款借款');
    expect(segments('aaaa', 'aa').filter((p) => p.match).length).toBe(2);
    expect(segments('无匹配', '')).toEqual([{ text: '无匹配', match: false }]);
  });
  it('ignores white space in the text and in the query', () => {
    const text = '案号：（2024）京 0105 民初\n12345 号，另见京0105民初1号。';
    const parts = segments(text, '（2024）京0105民初12345号');
    expect(parts.filter((p) => p.match).map((p) => p.text)).toEqual(['（2024）京 0105 民初\n12345 号']);
    expect(parts.map((p) => p.text).join('')).toBe(text);
    expect(findMatches(text, '京 0105民初').map((m) => text.slice(m.start, m.end))).toEqual(['京 0105 民初', '京0105民初']);
    expect(findMatches(text, '  ')).toEqual([]);
    expect(findMatches('a\u{1F600} b', '\u{1F600}B')).toEqual([{ start: 1, end: 5 }]);
  });
  it('finds the lines to check where they stand and cuts the pieces around them', () => {
    const text = '--- 第 1 页 ---\n\n借条\n于经营周转\n借款人：李四\n借款人：李四';
    const ranges = doubtfulRanges(text, [
      { line: 4, page: 1, text: '于经营周转', reason: '识别把握不足' },
      // Its number points elsewhere after the text was finished: found by its text.
      { line: 2, page: 1, text: '借款人： 李四', reason: '识别把握不足' },
      { line: 9, page: 1, text: '不在文中', reason: '识别把握不足' },
    ]);
    expect(ranges.map((r) => text.slice(r.start, r.end))).toEqual(['于经营周转', '借款人：李四']);
    expect(ranges[1].start).toBe(text.indexOf('借款人'));
    const pieces = withDoubtful(segments(text, '经营'), ranges);
    expect(pieces.map((p) => p.text).join('')).toBe(text);
    expect(pieces.filter((p) => p.doubtful).map((p) => p.text)).toEqual(['于', '经营', '周转', '借款人：李四']);
    expect(pieces.find((p) => p.match)).toMatchObject({ text: '经营', doubtful: '识别把握不足' });
    expect(withDoubtful([{ text: 'abc', match: false }], [])).toEqual([{ text: 'abc', match: false }]);
  });
});

describe('overview values', () => {
  const projection: ReportProjection = {
    projectionId: 'p1',
    reportVersion: 3,
    status: 'generated_unconfirmed',
    staleWarning: null,
    rowCount: 1,
    zeroReason: null,
    rows: [
      {
        rowId: 'r1',
        tableName: 'case_elements',
        logicalKey: 'case_elements:overview',
        values: { 案由: '民间借贷纠纷', 标的额: 100000 },
        status: 'stale',
        sourceReportVersion: 2,
        valueOverrides: [
          { fieldName: '标的额', value: 100000, reportValue: 90000, valueSource: 'manual', revision: 4, differsFromReport: true },
        ],
      },
    ],
  };

  it('lays overrides over the report value and keeps each value’s report version and stale mark', () => {
    const cells = overviewCells(projection);
    const cause = cells.find((c) => c.fieldName === '案由')!;
    const amount = cells.find((c) => c.fieldName === '标的额')!;
    expect(cause).toMatchObject({ overridden: false, revision: 0, sourceReportVersion: 2, stale: true });
    expect(amount).toMatchObject({ overridden: true, revision: 4, reportValue: 90000, value: 100000 });
  });

  it.each([
    ['case_elements', 'handling_judge', '承办法官'],
    ['party_contacts', 'is_our_side', '我方'],
    ['case_timeline', 'expires_at', '到期日'],
    ['fee_records', 'receipt_no', '收据号'],
    ['case_elements', '标的额', '标的额'],
    ['unknown_table', 'name', 'name'],
  ])('labels %s.%s as %s', (table, field, label) => {
    expect(fieldLabel(table, field)).toBe(label);
  });

  it('shows a yes-or-no value in words', () => {
    expect([displayValue(true), displayValue(false), displayValue(0), displayValue(null)]).toEqual(['是', '否', '0', '—']);
  });

  it.each([
    ['12.5', 3, { ok: true, value: 12.5 }],
    ['', 3, { ok: false }],
    ['十万', 3, { ok: false }],
    ['是', false, { ok: true, value: true }],
    ['{"a":1}', { b: 2 }, { ok: true, value: { a: 1 } }],
    ['{', { b: 2 }, { ok: false }],
    ['  张三 ', '李四', { ok: true, value: '  张三 ' }],
  ])('reads %j in the kind of %j', (text, original, expected) => {
    expect(parseEditedValue(text, original)).toMatchObject(expected);
  });

  const prov = (target: FieldTarget, factId: string, sourceRevision: number): FieldProvenance => ({
    target,
    origin: 'corroborated_materials',
    factId,
    anchors: [{ documentId: 'd1', pageNumber: 2, matchedFragment: '借款', sourceViewRevision: 3, staleSource: false }],
    assertionStatus: 'candidate',
    userLocked: false,
    staleSource: false,
    sourceRevision,
  });
  const fact = (target: FieldTarget, value: unknown, factId: string): ProjectedField => ({
    value,
    state: 'candidate',
    provenance: prov(target, factId, 5),
  });
  const scalar = (path: string, value: unknown, factId: string) => fact({ kind: 'scalar', fieldPath: path }, value, factId);
  const p: CaseProjection = {
    caseId: 'c1',
    domainRevision: 7,
    title: '案',
    primaryClassification: 'civil_commercial',
    scalarFields: {
      'case.authority': scalar('case.authority', '朝阳法院', 'f2'),
      'case.cause': scalar('case.cause', '借贷', 'f1'),
      'case.our_side': scalar('case.our_side', '原告', 'f3'),
      'case.note': scalar('case.note', '备注', 'f4'),
      'case.stage': { value: null, state: 'unknown', provenance: null },
    },
    rowTables: {
      fee_records: [{ rowId: 'fee-1', cells: { amount: fact({ kind: 'row_cell', rowId: 'fee-1', column: 'amount' }, 5000, 'f5') } }],
      represented_parties: [{ rowId: 'rp-1', cells: { name: fact({ kind: 'row_cell', rowId: 'rp-1', column: 'name' }, '王五', 'f6') } }],
      unknown_table: [{ rowId: 'u-1', cells: { x: fact({ kind: 'row_cell', rowId: 'u-1', column: 'x' }, 1, 'f7') } }],
    },
  };
  const slot = (fieldId: string, label: string, editability: string): SchemaSlot => ({ kind: 'scalar', fieldId, label, editability });
  const schema: CaseSchemaProjection = {
    blocks: [
      {
        blockId: 'case_identity',
        label: '案件身份',
        fields: [
          slot('case.title', '案件名称', 'read_only'),
          slot('case.cause', '案由', 'field_review'),
          slot('case.authority', '法院 / 办案机关', 'field_review'),
          slot('case.stage', '当前阶段', 'field_review'),
        ],
      },
      {
        blockId: 'representation',
        label: '代理关系',
        fields: [
          slot('case.our_side', '我方代理关系', 'representation_review'),
          { kind: 'table', fieldId: 'represented_parties', label: '具体主体', editability: 'representation_review', columns: [{ columnId: 'name', label: '主体' }] },
        ],
      },
      {
        blockId: 'case_records',
        label: '案件记录',
        fields: [{ kind: 'table', fieldId: 'fee_records', label: '收费记录', editability: 'read_only', columns: [{ columnId: 'item', label: '收费项目' }, { columnId: 'amount', label: '金额' }] }],
      },
    ],
  };

  it('offers the detail\'s field-review slots that hold a fact with provenance, with their labels, in the detail\'s order', () => {
    expect(reviewableFields(p, schema).map((f) => [f.key, f.label])).toEqual([
      ['s:case.cause', '案由'],
      ['s:case.authority', '法院 / 办案机关'],
      ['r:fee-1:amount', '收费记录 第 1 行 · 金额'],
    ]);
  });

  it.each([
    ['no projection', null, schema],
    ['no field slots', p, null],
  ])('offers nothing with %s', (_name, projection, slots) => {
    expect(reviewableFields(projection, slots)).toEqual([]);
  });

  it('sends what it read of the field', () => {
    const cause = reviewableFields(p, schema)[0]!;
    expect(readSetOf(p, cause.provenance)).toEqual({
      domainRevision: 7,
      fieldRevision: 5,
      factIds: ['f1'],
      sourceViewRevisions: ['d1:3'],
      userLockRevision: null,
    });
  });
});

describe('a case without a case projection yet', () => {
  it.each([
    ['the overview command\'s refusal for a fresh case', '读取 active CaseProjection 失败:案件尚无 active projection', true],
    ['the same refusal behind a longer text', '加载概览失败：读取 active CaseProjection 失败:案件尚无 active projection', true],
    ['a database failure', '读取 active CaseProjection 失败:数据库错误: disk I/O error', false],
    ['a stale revision', '概览值已变化，请刷新后重试', false],
    ['an empty text', '', false],
  ])('%s', (_name, message, empty) => {
    expect(isMissingCaseProjection(message)).toBe(empty);
  });
});

describe('the address of an allowed original', () => {
  const good = 'quillmark://localhost/material-original/0b6f5c1e-4d7a-4c55-9f0e-2a1d3c4b5e6f/original';
  it.each<[string, unknown, string | null]>([
    ['the program route', { contentKey: 'k', originalUrl: good }, good],
    ['no address (a grant without a route)', { contentKey: 'k', sourcePath: '/case/a.pdf' }, null],
    ['another host', { originalUrl: 'quillmark://elsewhere/material-original/t/original' }, null],
    ['another route of ours', { originalUrl: 'quillmark://localhost/ipc/case_material_read_bytes_v5' }, null],
    ['a web address', { originalUrl: 'https://example.com/material-original/t/original' }, null],
    ['a local file', { originalUrl: 'file:///etc/passwd' }, null],
    ['a climb out of the route', { originalUrl: 'quillmark://localhost/material-original/../index.html' }, null],
    ['a query smuggled in', { originalUrl: `${good}?x=1` }, null],
    ['the bare route', { originalUrl: 'quillmark://localhost/material-original/' }, null],
    ['not a text', { originalUrl: 42 }, null],
    ['no answer', null, null],
  ])('%s', (_name, answer, expected) => {
    expect(allowedOriginalUrl(answer)).toBe(expected);
  });
});
