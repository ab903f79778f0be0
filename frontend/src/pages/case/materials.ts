// The material list's own logic: what a row says about recognition, which
// exclusion applies to it, the search over the list, how its original is
// shown.

import type { Coverage, MaterialExclusion, MaterialItem } from './types';

export type Tone = 'success' | 'warning' | 'danger' | 'info' | 'primary';

export interface RecognitionState {
  label: string;
  tone: Tone;
  // What the label means, where it needs saying (the row's tooltip).
  hint?: string;
}

// A plain text file read whole whose text is short: the program marks it
// for review, so the board does not count it as settled in full. The list
// says so in the same words as the board's hint.
export const SHORT_TEXT_REVIEW_LABEL = '待复核';
const SHORT_TEXT_REVIEW: RecognitionState = {
  label: SHORT_TEXT_REVIEW_LABEL,
  tone: 'warning',
  hint: '文字不足 300 字，已整篇读取，但内容较短，请打开核对是否完整；首页的“已完整处理”不计入这类材料。',
};

// A file too large to read whole: its first part was read, and the row says how much.
function partlyRead(item: MaterialItem): RecognitionState | null {
  const note = item.readNote?.trim();
  return note ? { label: '部分读取', tone: 'warning', hint: note } : null;
}

// Why a material's text or original could not be read, in words: the
// commands refuse with a code, sometimes followed by its own Chinese reason
// ("case_material_access_too_large:原件超过 128 MiB 预览上限"); the lawyer
// never reads the code.
export function materialReadErrorText(message: string): string {
  const m = /^(?:case_)?material_access_[A-Za-z_]+(?::(.*))?$/s.exec(message.trim());
  if (!m) return message;
  const own = m[1]?.trim();
  if (own && /[\u4e00-\u9fff]/.test(own)) return own;
  const code = message.trim();
  if (code.includes('invalid_or_too_large') || code.includes('too_large')) return '识别稿超过可读取上限（32 MB），无法整份打开；请到「材料」页点「重新识别」，或把文件拆成几份再放进案件文件夹';
  if (code.includes('stale') || code.includes('已变化')) return '原件已变更，未采用旧识别稿；请重新扫描文件夹';
  if (code.includes('source_unavailable') || code.includes('root_unavailable')) return '原件读取失败：文件不在原位或无法打开';
  if (code.includes('not_ready') || code.includes('markdown') || code.includes('text_unreadable')) return '识别稿读取失败';
  if (code.includes('open_failed')) return '系统没有能打开这份原件的程序，或打开失败';
  if (code.includes('reveal_failed')) return '未能在文件管理器中显示这份原件';
  return '原件校验未通过';
}

// Why each material's analysis failed, by its path.
export function failureReasons(coverage: Coverage | null | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of coverage?.failures ?? []) if (!out.has(f.relativePath)) out.set(f.relativePath, f.reasonCode);
  return out;
}

// Why each material's analysis failed, in words, by its path: the failure's
// own reason where the back end gives one, else what its code means.
export function failureTexts(coverage: Coverage | null | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of coverage?.failures ?? []) {
    if (!out.has(f.relativePath)) out.set(f.relativePath, f.reasonText || failureReasonText(f.reasonCode));
  }
  return out;
}

// Why a material's analysis failed, in words. The back end records a code;
// the lawyer never reads the code itself.
const FAILURE_REASON_TEXTS: Record<string, string> = {
  ocr_quota_exhausted: '识别服务的额度已用完',
  ocr_deterministic_reject: '识别服务无法处理这份文件',
  ocr_provider_error: '识别服务出错',
  ocr_provider_unavailable: '识别服务暂时不可用',
  ocr_lane_busy: '识别服务繁忙',
  csv_encoding_unsupported: '表格文件的文字编码无法识别',
  unsupported_material_format: '不支持的文件格式',
  source_changed_after_scan: '文件在扫描后发生了变化',
  source_file_unavailable: '找不到文件或无法读取',
  source_view_preparation_failed: '无法读取文件内容',
  observing_no_deliverable_progress: '识别长时间没有进展',
  overview_projection_pending: '案件概览尚未生成',
  orphan_recovery_blocked: '上次中断的分析无法自动恢复',
  'stale:modified': '文件已修改，等待重新分析',
  'stale:missing': '文件已不在案件文件夹中',
};

export function failureReasonText(code: string | null | undefined): string {
  if (!code) return '原因不明';
  if (code.includes('password_required')) return '文件有打开密码';
  const known = FAILURE_REASON_TEXTS[code];
  if (known) return known;
  if (code.startsWith('excluded:')) return '已排除，不再分析';
  if (code.startsWith('stale:')) return '文件已变化，等待重新分析';
  return '其他原因';
}

// Materials a round left unread on purpose, with why, where no later round
// reads them either: a table in an encoding that is not read.
const SKIP_REASON_TEXTS: Record<string, string> = {
  csv_encoding_unsupported: '表格文件的文字编码不是 UTF-8（可能是 GBK 或 GB18030），未读取；请另存为 UTF-8 编码后放回案件文件夹',
};

export function skippedReasons(coverage: Coverage | null | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const o of coverage?.omissions ?? []) {
    const text = o.state === 'skipped' ? SKIP_REASON_TEXTS[o.reasonCode] : undefined;
    if (text && !out.has(o.relativePath)) out.set(o.relativePath, text);
  }
  return out;
}

export function needsPassword(reason: string | undefined): boolean {
  return reason !== undefined && reason.includes('password_required');
}

// What the round before the case's current one failed each material with, by
// its path. A new round seeds every file as waiting, and a file that failed
// before keeps its failure until the new round records its own outcome for it;
// the back end answers these, so a page opened mid-round knows them too.
export function earlierFailureReasons(coverage: Coverage | null | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of coverage?.earlierFailures ?? []) if (!out.has(f.relativePath)) out.set(f.relativePath, f.reasonCode);
  return out;
}

// The recognition state the lawyer reads in the list. `unlocked`: its
// password was given and the round that recognises it has not ended yet.
// `roundEnded`: the case's latest round is over, so nothing is working on a
// material it left unread. `earlierFailure`: what the round before this one
// failed the material with.
export function recognitionState(
  item: MaterialItem,
  excluded: boolean,
  failure?: string,
  unlocked = false,
  roundEnded = false,
  earlierFailure?: string,
  skipped?: string,
): RecognitionState {
  if (excluded || item.processingState === 'excluded') return { label: '已排除', tone: 'info' };
  if (item.accessState !== 'accessible') return { label: '文件无法访问', tone: 'danger' };
  if (unlocked && item.processingState !== 'completed') return { label: '已解锁，等待识别', tone: 'info' };
  if (needsPassword(failure)) return { label: '需要密码', tone: 'warning' };
  // Failed before it was recognised: no view of it is waiting to be made.
  if (failure !== undefined && item.processingState === 'pending') return { label: '识别失败', tone: 'danger' };
  switch (item.processingState) {
    case 'completed':
      if (item.qualityState === 'partial' && partlyRead(item)) return partlyRead(item)!;
      if (item.qualityState === 'partial') return { label: '部分识别', tone: 'warning' };
      return { label: '已识别', tone: 'success' };
    case 'partial':
      if (partlyRead(item)) return partlyRead(item)!;
      // A plain text file is read as it is, whole: a short one is only
      // marked for review, and nothing of it went unread.
      if (item.hasDerivedText && isPlainTextFile(item.fileName)) return SHORT_TEXT_REVIEW;
      return { label: '部分识别', tone: 'warning' };
    case 'pending':
      if (item.observationReasonCode === 'audio_transcription_pending') return { label: '等待转写', tone: 'info' };
      // The round has not reached it yet, but its recognised text stands
      // (a new round, or the rows the round already read): it keeps the
      // state of that text until a new one is ready.
      if (hasStandingText(item)) {
        if (item.qualityState === 'partial' && partlyRead(item)) return partlyRead(item)!;
        if (item.qualityState === 'partial') return isPlainTextFile(item.fileName) ? SHORT_TEXT_REVIEW : { label: '部分识别', tone: 'warning' };
        return { label: '已识别', tone: 'success' };
      }
      // Left unread on purpose: another round would not read it either.
      if (skipped) return { label: '未读取', tone: 'info', hint: skipped };
      if (roundEnded) return { label: '未识别，待重新分析', tone: 'warning' };
      // Failed in the round before, and this round has not recorded its own
      // outcome for it yet: its failure stands, as recognised text does.
      if (earlierFailure !== undefined) {
        if (needsPassword(earlierFailure)) return { label: '需要密码', tone: 'warning' };
        return { label: '识别失败', tone: 'danger' };
      }
      return { label: '等待识别', tone: 'info' };
    case 'failed':
      // A link inside the folder (to a file in it, or one that loops back
      // on itself) is never followed: said so, as it is no format.
      if (item.observationReasonCode === 'unsupported_material_symlink')
        return { label: '符号链接，不读取', tone: 'info', hint: '这是一个符号链接（快捷方式），卷宗台不跟随链接读取；需要分析它指向的文件时，请把文件本身放进案件文件夹。' };
      if (item.observationState === 'unsupported') return { label: '不支持的格式', tone: 'info' };
      return { label: '识别失败', tone: 'danger' };
    default:
      return { label: '状态未知', tone: 'info' };
  }
}

// A material whose recognised text is there to read.
function hasStandingText(item: MaterialItem): boolean {
  return !!item.documentLinkId && item.hasDerivedText && (item.qualityState === 'verified' || item.qualityState === 'partial');
}

// The files the program reads as they are, without recognition.
const plainTextExtensions = ['.md', '.markdown', '.mdown', '.txt', '.htm', '.html'];
export function isPlainTextFile(fileName: string): boolean {
  const lower = fileName.toLowerCase();
  return plainTextExtensions.some((ext) => lower.endsWith(ext));
}

// The active exclusion of the row, if any: by its document link, else by its
// path (a folder exclusion covers what lies under it).
export function activeExclusionFor(item: MaterialItem, exclusions: MaterialExclusion[]): MaterialExclusion | null {
  for (const e of exclusions) {
    if (e.state !== 'active') continue;
    if (e.documentLinkId && item.documentLinkId && e.documentLinkId === item.documentLinkId) return e;
    if (e.relativePath) {
      if (e.relativePath === item.relativePath) return e;
      if (e.targetKind === 'folder' && item.relativePath.startsWith(`${e.relativePath.replace(/\/+$/, '')}/`)) return e;
    }
  }
  return null;
}

// Rows whose name, path or recognised title hold every word of the query.
export function filterMaterials(items: MaterialItem[], query: string): MaterialItem[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return items;
  return items.filter((item) => {
    const hay = `${item.fileName}\n${item.relativePath}\n${item.displayName ?? ''}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export type OriginalKind = 'pdf' | 'image' | 'other';

const imageExtensions = new Set(['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp']);

export function originalKind(fileName: string): OriginalKind {
  const dot = fileName.lastIndexOf('.');
  const ext = dot >= 0 ? fileName.slice(dot + 1).toLowerCase() : '';
  if (ext === 'pdf') return 'pdf';
  if (imageExtensions.has(ext)) return 'image';
  return 'other';
}

export function imageMimeType(fileName: string): string {
  const ext = fileName.slice(fileName.lastIndexOf('.') + 1).toLowerCase();
  return ext === 'jpg' ? 'image/jpeg' : `image/${ext}`;
}

// The original's bytes as the command answers them: raw bytes, or a JSON
// array of byte values.
export function toBytes(answer: unknown): Uint8Array<ArrayBuffer> {
  if (answer instanceof Uint8Array) return new Uint8Array(answer);
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new Error('原件内容格式无法识别');
}

// Where the window may load an allowed original: the address the allow
// command answered, when it is one of the program's own original routes.
// Anything else (another host, another route, no address) is not loaded.
const ALLOWED_ORIGINAL_PREFIX = 'quillmark://localhost/material-original/';
export function allowedOriginalUrl(answer: unknown): string | null {
  if (!answer || typeof answer !== 'object') return null;
  return allowedSchemeUrl((answer as { originalUrl?: unknown }).originalUrl);
}

// The same check for an address the program granted a file of its own
// under (a preview), wherever the answer carries it.
export function allowedSchemeUrl(url: unknown): string | null {
  if (typeof url !== 'string' || !url.startsWith(ALLOWED_ORIGINAL_PREFIX)) return null;
  const rest = url.slice(ALLOWED_ORIGINAL_PREFIX.length);
  if (rest === '' || /[?#\\]|\.\./.test(rest)) return null;
  return url;
}

// The full reference the material commands take.
export function materialReference(caseFileId: string, item: MaterialItem) {
  if (!item.documentLinkId || !item.contentKey) return null;
  return {
    caseFileId,
    inventoryRef: item.inventoryRef,
    documentLinkId: item.documentLinkId,
    contentKey: item.contentKey,
  };
}

// Why a material is excluded, in words: by the lawyer, by the import rules,
// or on the assistant's suggestion, with the recorded reason when it says more.
const EXCLUSION_SOURCE_TEXTS: Record<string, string> = {
  user: '律师手动排除',
  import_rule: '按导入规则排除',
  ai_suggest: '按助手建议排除',
};
const EXCLUSION_REASON_TEXTS: Record<string, string> = {
  user_excluded: '',
  hidden_or_system_file: '隐藏或系统文件',
  intermediate_file: '临时或未下载完的文件',
  external_tool_image_fragment: '其他工具生成的图片碎片',
  external_ai_artifact_candidate: '疑似其他 AI 工具生成的文件',
  external_symlink_not_followed: '指向文件夹外的链接',
};
// Why the import rules left a file out, from its scan's reason code: the
// row says it, not only that it was left out.
const RULE_EXCLUSION_TEXTS: Record<string, string> = {
  external_symlink_not_followed: '指向文件夹外的链接，不跟随读取',
  hidden_or_system_file: '隐藏或系统文件',
  intermediate_file: '临时或未下载完的文件',
  temporary_or_lock_file: '临时或锁定文件',
  system_metadata_file: '系统生成的附属文件',
  external_tool_image_fragment: '其他工具生成的图片碎片',
  external_ai_artifact_candidate: '疑似其他 AI 工具生成的文件',
  direct_text_too_short: '文字不足 10 字，没有可分析的内容',
  configured_ignored_directory: '所在文件夹按设置不分析',
  independent_agent_output_directory: '所在文件夹是助手的输出文件夹',
  quillmark_archive_output_directory: '所在文件夹是卷宗台的归档输出',
  agent_draft_history: '所在文件夹是助手的草稿记录',
  agent_fact_board_output: '所在文件夹是助手的事实看板输出',
  firm_collab_directory: '所在文件夹是律所协作文件夹',
  external_ocr_output_directory: '所在文件夹是其他识别工具的输出',
  hidden_directory: '所在文件夹是隐藏文件夹',
  system_directory: '所在文件夹是系统文件夹',
};
export function ruleExclusionText(reasonCode: string | null | undefined): string {
  const reason = reasonCode ? RULE_EXCLUSION_TEXTS[reasonCode] : undefined;
  return reason ? `${EXCLUSION_SOURCE_TEXTS.import_rule}：${reason}` : '已排除，不再分析';
}

export function exclusionReasonText(e: MaterialExclusion): string {
  const source = EXCLUSION_SOURCE_TEXTS[e.source] ?? '已排除';
  const code = e.reasonCode?.startsWith('excluded:') ? e.reasonCode.slice('excluded:'.length) : e.reasonCode;
  const reason = code ? (EXCLUSION_REASON_TEXTS[code] ?? '') : '';
  return reason ? `${source}：${reason}` : source;
}

// The list's order: folders before the files beside them, then names (in
// the Chinese collation); excluded rows after all others, in the same order.
const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });
function comparePaths(a: string, b: string): number {
  const pa = a.split('/');
  const pb = b.split('/');
  const n = Math.min(pa.length, pb.length);
  for (let i = 0; i < n; i += 1) {
    if (pa[i] === pb[i]) continue;
    const aFolder = i < pa.length - 1;
    const bFolder = i < pb.length - 1;
    if (aFolder !== bFolder) return aFolder ? -1 : 1;
    return collator.compare(pa[i]!, pb[i]!) || (pa[i]! < pb[i]! ? -1 : 1);
  }
  return pa.length - pb.length;
}
export function sortMaterials(items: MaterialItem[], isExcluded: (item: MaterialItem) => boolean): MaterialItem[] {
  const excluded = new Map(items.map((i) => [i, isExcluded(i)]));
  return [...items].sort((a, b) => Number(excluded.get(a)) - Number(excluded.get(b)) || comparePaths(a.relativePath, b.relativePath));
}
