// The import page's own logic: the choices it offers, what the import and
// the analysis summary mean in words, and the failure groups it acts on.
import type { AnalysisSummary, SourcePreparation } from '../../lib/workbench';
import type { CoverageFailure } from '../case/types';
import { failureReasonText, needsPassword } from '../case/materials';
import { friendlyMessage, type FriendlyMessage } from '../../lib/messages';
import { scanWarningLines, scanWarningText, type UnreadableFolder } from '../case/scanWarnings';

export const CLASSIFICATIONS = [
  { value: 'civil_commercial', label: '民商事' },
  { value: 'criminal', label: '刑事' },
  { value: 'administrative', label: '行政' },
  { value: 'enforcement', label: '执行' },
] as const;

// A path as the back end gives it: a text, or the bytes of a name that is
// not UTF-8.
export type NativePath = string | { codec: 'unix_bytes'; bytes: string };

export function pathLabel(path: NativePath | null): string {
  if (path === null) return '';
  if (typeof path === 'string') return path;
  try {
    const raw = atob(path.bytes);
    const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  } catch {
    return '（无法显示的文件夹名）';
  }
}

export interface CaseImportResult {
  caseId: string;
  materialRootId: string;
  existing: boolean;
  registrationStatus: string;
  inventoryScanId: string | null;
  scanCompleteness: string;
  observedCount: number;
  processableCount: number;
  excludedCount: number;
  unsupportedCount: number;
  failedCount: number;
  analysisHandoffStatus: string;
  warningCodes: string[];
}

const WARNING_TEXTS: Record<string, string> = {
  legacy_projection_failed: '案件已导入，但旧版案件列表未能同步更新。',
  walk_partial: '文件夹未能完整读取，部分文件没有登记。',
  analysis_authority_unavailable: '尚未启用可用的 AI 服务，材料分析会在启用后开始。',
  analysis_handoff_failed: '材料分析未能启动，可稍后在此页继续。',
  analysis_status_unavailable: '暂时读不到材料分析的状态。',
  analysis_waiting_for_complete_inventory: '文件夹清点尚未完成，分析会在清点完成后开始。',
  inventory_outbox_ack_pending_recovery: '文件清点结果尚待确认，程序会自动恢复。',
  inventory_status_recovered_after_load_failure: '文件清点状态读取失败后已恢复。',
};

export function warningText(code: string, folders: UnreadableFolder[] = []): string {
  return WARNING_TEXTS[code] ?? scanWarningText(code, folders) ?? `导入提示：${code}`;
}

// The import's warnings in words, each once; the folders the scan could not
// read are named one by one, with why (`folders`, from the case detail).
export function warningLines(codes: string[], folders: UnreadableFolder[] = []): string[] {
  return scanWarningLines(codes, folders, (code) => warningText(code, folders));
}

const STATE_TEXTS: Record<string, string> = {
  queued: '排队中',
  running: '分析中',
  awaiting_provider: '等待 AI 服务',
  paused: '已暂停',
  partial: '部分完成',
  succeeded: '已完成',
  failed: '失败',
  cancelled: '已取消',
};

export function analysisStateText(state: string | undefined): string {
  if (!state) return '尚无分析任务';
  return STATE_TEXTS[state] ?? state;
}

// The materials whose recognition failed in the job (0 when unknown).
export function failedMaterialCount(a: AnalysisSummary | null): number {
  const n = a?.failedSourceFiles;
  return typeof n === 'number' && n > 0 ? n : 0;
}

// The state in words; a job that ended with failed materials says how many,
// so that a full bar never reads as everything done.
export function analysisOutcomeText(a: AnalysisSummary | null): string {
  const text = analysisStateText(a?.state);
  const failed = failedMaterialCount(a);
  if (!a || failed === 0 || !['succeeded', 'partial', 'failed', 'cancelled'].includes(a.state)) return text;
  return `${text}，${failed} 份材料识别失败`;
}

// The bar's colour: green only when the job finished with nothing failed.
export function progressStatus(a: AnalysisSummary | null): 'success' | 'warning' | undefined {
  if (!a || a.state !== 'succeeded') return undefined;
  return failedMaterialCount(a) > 0 ? 'warning' : 'success';
}

// The job's phases as the lawyer reads them: each material is read and, if
// need be, recognised; the results are put in order; the model analyses.
const PHASE_TEXTS: Record<string, string> = { observing: '识别材料', extracting: '整理识别结果', analyzing: '分析内容' };

export function phaseText(phase: string | null | undefined): string {
  return phase ? (PHASE_TEXTS[phase] ?? phase) : '';
}

// Percent done: the share of the files handled (read, partly read or
// failed), so that it moves with every file, also while the files are
// recognised; by units when the job counts no files. A job still running
// stays below 100 until it has finished. Null when there is nothing to
// count yet.
export function progressPercent(a: AnalysisSummary | null): number | null {
  if (!a) return null;
  if (a.state === 'succeeded') return 100;
  const count = (n: number | null | undefined) => (typeof n === 'number' && n > 0 ? n : 0);
  const pairs: [number | undefined, number | null | undefined][] = [
    [typeof a.processedSourceFiles === 'number' ? count(a.processedSourceFiles) + count(a.failedSourceFiles) : undefined, a.totalSourceFiles],
    [a.completedUnits, a.totalUnits],
  ];
  for (const [done, total] of pairs) {
    if (typeof done === 'number' && typeof total === 'number' && total > 0) {
      const share = Math.max(0, Math.min(100, Math.floor((done * 100) / total)));
      return isActive(a) ? Math.min(share, 99) : share;
    }
  }
  return null;
}

// What runs between the end of the files and the reporter's first step:
// the materials' originals and catalogue are checked and the reporter is
// started. Empty once the reporter's own activity shows.
export function reportPreparationText(a: AnalysisSummary | null): string {
  if (!a || a.state !== 'running' || a.phase !== 'analyzing' || a.currentActivity) return '';
  return '正在准备撰写案件总览：核对材料原件与材料目录，启动分析';
}

const PREPARATION_PHASE_TEXTS: Record<string, string> = { reading: '读取文件', queued: '排队等待识别', processing: '识别中', converting: '转换格式' };

// The file being prepared, in a line: "正在处理“借条.pdf”（本机识别盒子，识别中），另有 2 个文件".
export function preparationText(p: SourcePreparation | null | undefined): string {
  if (!p || typeof p.fileName !== 'string' || p.fileName === '') return '';
  const detail = [p.backendLabel || '', p.phase ? (PREPARATION_PHASE_TEXTS[p.phase] ?? '') : ''].filter(Boolean).join('，');
  const others = typeof p.additionalCount === 'number' && p.additionalCount > 0 ? `，另有 ${p.additionalCount} 个文件` : '';
  return `正在处理“${p.fileName}”${detail ? `（${detail}）` : ''}${others}`;
}

export function isActive(a: AnalysisSummary | null): boolean {
  return !!a && ['queued', 'running', 'awaiting_provider', 'paused'].includes(a.state);
}

export function canResume(a: AnalysisSummary | null): boolean {
  return !!a && ['paused', 'failed', 'partial'].includes(a.state);
}

export function canCancel(a: AnalysisSummary | null): boolean {
  return !!a && a.stopState === 'available';
}

export type { CoverageFailure };

export interface FailureGroup {
  reasonCode: string;
  // What the group's materials failed with, in words: their own reason where
  // the back end gives one (a damaged file is no fault of the recognition
  // service), else what the code means.
  heading: string;
  unitRefs: string[];
  paths: string[];
  // Each path as the lawyer reads it: with its own reason when the heading
  // does not already say it.
  labels: string[];
}

// The failed units grouped by their reason code, each group one batch action.
export function failureGroups(failures: CoverageFailure[] | undefined): FailureGroup[] {
  const groups = new Map<string, { reasonCode: string; unitRefs: string[]; paths: string[]; reasons: string[] }>();
  for (const f of failures ?? []) {
    let g = groups.get(f.reasonCode);
    if (!g) {
      g = { reasonCode: f.reasonCode, unitRefs: [], paths: [], reasons: [] };
      groups.set(f.reasonCode, g);
    }
    if (!g.unitRefs.includes(f.unitRef)) g.unitRefs.push(f.unitRef);
    if (f.relativePath && !g.paths.includes(f.relativePath)) {
      g.paths.push(f.relativePath);
      g.reasons.push(f.reasonText || failureReasonText(f.reasonCode));
    }
  }
  return [...groups.values()]
    .sort((a, b) => a.reasonCode.localeCompare(b.reasonCode))
    .map((g) => {
      const distinct = [...new Set(g.reasons)];
      const one = distinct.length <= 1;
      return {
        reasonCode: g.reasonCode,
        heading: one ? (distinct[0] ?? failureReasonText(g.reasonCode)) : distinct.join('、'),
        unitRefs: g.unitRefs,
        paths: g.paths,
        labels: one ? [...g.paths] : g.paths.map((p, i) => `${p}（${g.reasons[i]}）`),
      };
    });
}

// An idempotency key for one action the lawyer takes: letters, digits and
// dashes only, as the back end requires.
export function newRequestId(prefix: string): string {
  const random = typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `${prefix}-${random}`;
}

// What the reporter is doing in the report round, and the materials it has
// read so far, from the job's activity record and the case's materials.
export interface ReporterActivity {
  summaryCode?: string | null;
  readMaterialCount?: number | null;
  totalMaterialCount?: number | null;
  steps?: { toolId?: string | null; status?: string | null; documentLinkId?: string | null }[];
}

export interface ListedMaterial {
  documentLinkId?: string | null;
  fileName?: string | null;
}

const ACTIVITY_TEXTS: Record<string, string> = {
  waiting_provider: '等待模型响应',
  reasoning: '思考中',
  reading_catalog: '查看材料目录',
  listing_material_units: '查看材料目录',
  reading_material: '阅读材料',
  writing_report: '撰写报告',
  composing_report: '撰写报告',
  submitting_projection: '整理案件看板',
  tool_activity: '查阅资料',
  waiting_input: '等待回答',
  finalizing_report: '收尾',
  runtime_failed: '运行出错',
};

// The file names of the materials read, in the order first read.
export function materialsRead(activity: ReporterActivity | null | undefined, materials: ListedMaterial[] | undefined): string[] {
  const names = new Map<string, string>();
  for (const m of materials ?? []) if (m.documentLinkId && m.fileName) names.set(m.documentLinkId, m.fileName);
  const seen: string[] = [];
  for (const s of activity?.steps ?? []) {
    if (s.toolId !== 'read_case_doc' || s.status !== 'completed' || !s.documentLinkId) continue;
    const name = names.get(s.documentLinkId) ?? '（未列出的材料）';
    if (!seen.includes(s.documentLinkId)) seen.push(s.documentLinkId);
    names.set(s.documentLinkId, name);
  }
  return seen.map((id) => names.get(id) as string);
}

// "撰写案件总览（阅读材料）：已读 2 / 3 份材料：起诉状.pdf、借条.pdf".
export function reportRoundText(activity: ReporterActivity | null | undefined, materials: ListedMaterial[] | undefined, total: number | null): string {
  if (!activity) return '';
  const doing = activity.summaryCode ? ACTIVITY_TEXTS[activity.summaryCode] ?? '' : '';
  const read = materialsRead(activity, materials);
  const count = Math.max(read.length, typeof activity.readMaterialCount === 'number' ? activity.readMaterialCount : 0);
  const of = typeof total === 'number' && total > 0 ? ` / ${total}` : '';
  const shown = read.slice(0, 5).join('、') + (read.length > 5 ? ` 等 ${read.length} 份` : '');
  return `撰写案件总览${doing ? `（${doing}）` : ''}：已读 ${count}${of} 份材料${shown ? `：${shown}` : ''}`;
}

// Material failures that waiting can mend; every other one needs the
// lawyer to act (a password, another file, another engine).
const PASSING_FAILURES = new Set(['ocr_provider_unavailable', 'ocr_lane_busy', 'ocr_quota_exhausted', 'observing_no_deliverable_progress']);

function materialAdvice(reasonCode: string, reason: string): string {
  if (needsPassword(reasonCode)) return '请到「材料」页选中它，点「输入密码」解锁，解锁后会重新识别。';
  if (PASSING_FAILURES.has(reasonCode)) return '可稍后在「材料」页点「重新识别」再试。';
  if (reason.includes('「')) return '';
  if (reason.includes('已损坏')) return '请把完好的文件放进案件文件夹，在「材料」页重新扫描。';
  return '';
}

// The material a failure's message is about (it opens with the material's
// path), among the case's failures.
export function failedMaterialOf(message: string | null | undefined, failures: CoverageFailure[] | undefined): CoverageFailure | undefined {
  const raw = (message ?? '').trim();
  return (failures ?? []).find((f) => f.relativePath && raw.startsWith(`${f.relativePath}：`));
}

// The analysis's last failure as the lawyer reads it. A material's failure,
// recorded as "<path>：<engine text>", reads as the material list says it
// (its own reason, else what its code means) with what can be done about
// it; any other failure reads as the shared messages say.
export function lastFailureMessage(
  failure: { reasonCode?: string; message?: string } | null | undefined,
  failures: CoverageFailure[] | undefined,
): FriendlyMessage {
  const raw = (failure?.message ?? '').trim();
  const material = failedMaterialOf(raw, failures);
  if (!material) return friendlyMessage(raw);
  const reason = material.reasonText || failureReasonText(material.reasonCode);
  const summary = `${material.relativePath}：${reason.replace(/[。；]$/, '')}。${materialAdvice(material.reasonCode, reason)}`;
  return { summary, details: raw };
}
