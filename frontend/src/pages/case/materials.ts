// The material list's own logic: what a row says about recognition, which
// exclusion applies to it, the search over the list, how its original is
// shown.

import type { Coverage, MaterialExclusion, MaterialItem } from './types';

export type Tone = 'success' | 'warning' | 'danger' | 'info' | 'primary';

export interface RecognitionState {
  label: string;
  tone: Tone;
}

// Why each material's analysis failed, by its path.
export function failureReasons(coverage: Coverage | null | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of coverage?.failures ?? []) if (!out.has(f.relativePath)) out.set(f.relativePath, f.reasonCode);
  return out;
}

export function needsPassword(reason: string | undefined): boolean {
  return reason !== undefined && reason.includes('password_required');
}

// The recognition state the lawyer reads in the list.
export function recognitionState(item: MaterialItem, excluded: boolean, failure?: string): RecognitionState {
  if (excluded || item.processingState === 'excluded') return { label: '已排除', tone: 'info' };
  if (item.accessState !== 'accessible') return { label: '文件无法访问', tone: 'danger' };
  if (needsPassword(failure)) return { label: '需要密码', tone: 'warning' };
  switch (item.processingState) {
    case 'completed':
      if (item.qualityState === 'partial') return { label: '已识别（部分）', tone: 'warning' };
      return { label: '已识别', tone: 'success' };
    case 'partial':
      return { label: '部分识别', tone: 'warning' };
    case 'pending':
      if (item.observationReasonCode === 'audio_transcription_pending') return { label: '等待转写', tone: 'info' };
      return { label: '等待识别', tone: 'info' };
    case 'failed':
      if (item.observationState === 'unsupported') return { label: '不支持的格式', tone: 'info' };
      return { label: '识别失败', tone: 'danger' };
    default:
      return { label: item.processingState || '未知', tone: 'info' };
  }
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
  const url = (answer as { originalUrl?: unknown }).originalUrl;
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
