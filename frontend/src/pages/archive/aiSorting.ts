// The AI sorting of the case's materials as the sorting step shows it: the
// job's progress as the poll and the progress event carry it, the per-file
// suggestions and the proposed screenshot groups.
import { withUnitCategory, type ArchiveUnit } from './units';

export type PreprocessStage =
  | 'queued'
  | 'reading'
  | 'asking_model'
  | 'validating'
  | 'partial'
  | 'done'
  | 'cancelled'
  | 'failed';

export interface PreprocessProgress {
  jobId: string;
  caseId: string;
  planRevision: string;
  stage: PreprocessStage;
  read: number;
  total: number;
  skipped: number;
  plannedBatches: number;
  completedBatches: number;
  failedBatches: number;
  pendingBatches: number;
  windowsSent: number;
  fromCache: boolean;
  modelUsed: boolean;
  notes: string[];
  finished: boolean;
  imageGroups: ImageGroupSuggestion[];
}

export interface SuggestionSpan {
  code: string;
  reason: string;
  excerpt: string;
  sourceRole: string;
  withheldReason: string;
  start: number | null;
  end: number | null;
  confidence: number;
  feeVerified: boolean;
  confirmed: boolean;
}

export interface FileSuggestion {
  relPath: string;
  container: 'pdf' | 'image' | 'document';
  sourceKey: string;
  physicalPages: number;
  pagesTrusted: boolean;
  spans: SuggestionSpan[];
  uncoveredPages: { start: number; end: number }[];
}

export interface ImageGroupSuggestion {
  groupId: string;
  title: string;
  members: string[];
  memberShas: string[];
  categoryCode: string;
  reason: string;
  orderReason: string;
  orderUnconfirmed: boolean;
}

export interface RecoveryAnswer {
  available: boolean;
  doneBatches: number;
  plannedBatches: number;
  failedNotes: string[];
}

export const STAGE_LABELS: Record<PreprocessStage, string> = {
  queued: '排队中',
  reading: '正在读取识别稿',
  asking_model: '正在请模型整理',
  validating: '正在核对建议',
  partial: '部分完成',
  done: '已完成',
  cancelled: '已取消',
  failed: '失败',
};

export function isFinalStage(stage: PreprocessStage): boolean {
  return stage === 'partial' || stage === 'done' || stage === 'cancelled' || stage === 'failed';
}

// "整份" for a whole-file suggestion, else "第 a–b 页" (one page: "第 a 页").
export function spanPagesText(span: Pick<SuggestionSpan, 'start' | 'end'>): string {
  if (span.start == null || span.end == null) return '整份';
  return span.start === span.end ? `第 ${span.start} 页` : `第 ${span.start}–${span.end} 页`;
}

// The uncovered pages as "1、4–5" (empty when every page has a span).
export function uncoveredText(file: Pick<FileSuggestion, 'uncoveredPages'>): string {
  return file.uncoveredPages.map((r) => (r.start === r.end ? `${r.start}` : `${r.start}–${r.end}`)).join('、');
}

// What the lawyer decided about a proposed screenshot group.
export type GroupDecision = 'open' | 'confirmed' | 'split';

// Whether a suggestion may be taken into the plan: only a confirmed one
// with a category (a withheld fee voucher or an unsure span is not).
export function canApply(span: Pick<SuggestionSpan, 'confirmed' | 'code'>): boolean {
  return span.confirmed && span.code !== '' && span.code !== 'unclassified';
}

// The plan with a confirmed suggestion taken: the category goes to the
// units of that file whose coverage is exactly the span (the whole file,
// or the PDF pages start–end). A picture already bound into a group of
// pictures gives the group's unit the category: the group is one document
// and the picture has no unit of its own any more. Nothing changes for a
// suggestion that may not be taken or that no unit matches.
export function applySuggestion(
  units: ArchiveUnit[],
  relPath: string,
  span: Pick<SuggestionSpan, 'confirmed' | 'code' | 'start' | 'end'>,
): ArchiveUnit[] {
  if (!canApply(span)) return units;
  const wholeFile = span.start == null || span.end == null;
  const matches = (u: ArchiveUnit) => {
    if (u.sources.length > 1)
      return wholeFile && u.sources.every((s) => s.coverage.kind === 'image') && u.sources.some((s) => s.relPath === relPath);
    return (
      u.sources.length === 1 &&
      u.sources[0].relPath === relPath &&
      (wholeFile
        ? u.sources[0].coverage.kind !== 'pdf_pages'
        : u.sources[0].coverage.kind === 'pdf_pages' &&
          u.sources[0].coverage.start === span.start &&
          u.sources[0].coverage.end === span.end)
    );
  };
  return units.map((u) => (matches(u) ? withUnitCategory(u, span.code) : u));
}
