// The sorting step's archive units: built from the material preview, changed
// by the lawyer (category, stage, role, exclusion reason), PDFs split into
// page spans with the uncovered pages filled in, merged with the plan the
// back end binds, and saved as the wizard's draft.

import type { ContentIdentity, Retention, SortAssignment } from './archive';

export type Coverage = { kind: 'file' } | { kind: 'pdf_pages'; start: number; end: number } | { kind: 'image'; index: number };

export interface UnitSource {
  relPath: string;
  contentSha256: string;
  sourceVerified: boolean;
  contentKey: string;
  coverage: Coverage;
}

export interface ArchiveUnit {
  unitId: string;
  sources: UnitSource[];
  code: string;
  confidence: number;
  reason: string;
  normalizedName: string;
  procedureStage: string;
  categorySource: string;
  stageSource: string;
  suggestedStage: string;
  sourceRole: string;
  sourceRoleSource: string;
  reviewState: string;
  duplicateGroupId: string;
  sourceReviewRequired: boolean;
  suggestionStale: boolean;
  exclusionReason: string;
}

export interface PreviewFile {
  relPath: string;
  name: string;
  ext: string;
}

export interface DuplicateGroup {
  id: string;
  contentSha256: string;
  members: ContentIdentity[];
}

export interface MaterialLink {
  relPath: string;
  contentKey: string;
}

export interface DuplicateDecision {
  groupId: string;
  contentSha256: string;
  members: ContentIdentity[];
  choice: 'keep_one' | 'keep_all';
  keptRelPath: string;
}

export const STAGES: { value: string; label: string }[] = [
  { value: 'unknown', label: '审级待核定' },
  { value: 'common', label: '共同基础材料' },
  { value: 'first_instance', label: '一审' },
  { value: 'second_instance', label: '二审' },
  { value: 'retrial', label: '再审' },
  { value: 'closing', label: '结案归档' },
];

// The roles offered; "third" and "court" only come from the preprocessing.
export const ROLES: { value: string; label: string }[] = [
  { value: 'unknown', label: '来源未知' },
  { value: 'our', label: '我方' },
  { value: 'opposing', label: '对方' },
];

export const REVIEW_LABELS: Record<string, string> = {
  confirmed: '已确认',
  suggestion: '建议，待确认',
  unrecognized: '未识别',
};

const PICTURE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'tif', 'tiff', 'webp', 'bmp', 'gif', 'heic', 'heif']);

export function isPicture(relPath: string): boolean {
  const dot = relPath.lastIndexOf('.');
  return dot >= 0 && PICTURE_EXTENSIONS.has(relPath.slice(dot + 1).toLowerCase());
}

export function isPdf(relPath: string): boolean {
  return relPath.toLowerCase().endsWith('.pdf');
}

export function isDigest(text: string): boolean {
  return /^[0-9a-f]{64}$/.test(text);
}

export function isUnitId(text: string): boolean {
  return /^au_[0-9a-f]{16}$/.test(text);
}

const STAGE_PREFIXES: Record<string, string> = { first_instance: '一审-', second_instance: '二审-', retrial: '再审-' };

function categoryPinned(u: { categorySource?: string; reason?: string }): boolean {
  const source = u.categorySource ?? '';
  const reason = u.reason ?? '';
  return (
    source === 'manual' ||
    source === 'memory:path' ||
    source === 'memory:unit' ||
    reason === 'manual' ||
    reason === 'manual:both' ||
    reason.startsWith('manual:category')
  );
}

function stagePinned(u: ArchiveUnit): boolean {
  return (
    ['manual', 'memory:stage', 'memory:unit'].includes(u.stageSource) || u.reason === 'manual:stage' || u.reason === 'manual:both'
  );
}

// Whether the lawyer (or memory) decided the unit's category.
export function isCategoryPinned(u: ArchiveUnit): boolean {
  return categoryPinned(u);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function fileUnit(relPath: string, name: string, digest: string): ArchiveUnit {
  return {
    unitId: '',
    sources: [
      {
        relPath,
        contentSha256: isDigest(digest) ? digest : '',
        sourceVerified: false,
        contentKey: '',
        coverage: isPicture(relPath) ? { kind: 'image', index: 0 } : { kind: 'file' },
      },
    ],
    code: 'unclassified',
    confidence: 0,
    reason: 'unclassified',
    normalizedName: name,
    procedureStage: 'unknown',
    categorySource: '',
    stageSource: '',
    suggestedStage: '',
    sourceRole: 'unknown',
    sourceRoleSource: '',
    reviewState: 'unrecognized',
    duplicateGroupId: '',
    sourceReviewRequired: !isDigest(digest),
    suggestionStale: false,
    exclusionReason: '',
  };
}

function displayName(relPath: string): string {
  return relPath.split('/').pop() ?? relPath;
}

// The units of a fresh plan: one per sorting row of a file (one for a file
// without a row), rows of files no longer listed included.
export function unitsFromPreview(
  files: PreviewFile[],
  assignments: SortAssignment[],
  identities: ContentIdentity[],
  groups: DuplicateGroup[],
): ArchiveUnit[] {
  const digest = new Map(identities.map((i) => [i.relPath, i.contentSha256]));
  const group = new Map<string, string>();
  for (const g of groups) for (const m of g.members) group.set(m.relPath, g.id);
  const rows = new Map<string, SortAssignment[]>();
  for (const a of assignments) rows.set(a.relPath, [...(rows.get(a.relPath) ?? []), a]);
  const paths = [...files.map((f) => f.relPath), ...assignments.map((a) => a.relPath).filter((p) => !files.some((f) => f.relPath === p))];
  const out: ArchiveUnit[] = [];
  for (const relPath of [...new Set(paths)]) {
    const name = files.find((f) => f.relPath === relPath)?.name ?? displayName(relPath);
    const base = () => ({ ...fileUnit(relPath, name, digest.get(relPath) ?? ''), duplicateGroupId: group.get(relPath) ?? '' });
    const own = rows.get(relPath) ?? [];
    if (own.length === 0) {
      out.push(base());
      continue;
    }
    for (const row of own) {
      const u = base();
      u.code = row.code;
      u.confidence = typeof row.confidence === 'number' ? row.confidence : 0;
      u.reason = text(row.reason);
      u.normalizedName = text(row.normalizedName) || name;
      u.procedureStage = text(row.procedureStage) || 'unknown';
      u.categorySource = text(row.categorySource);
      u.stageSource = text(row.stageSource);
      u.suggestedStage = text(row.suggestedStage);
      u.reviewState = categoryPinned(u) ? 'confirmed' : u.code === 'unclassified' ? 'unrecognized' : 'suggestion';
      out.push(u);
    }
  }
  return out;
}

const COMMON_RESETS = new Set(['lt_7', 'lt_10', 'lt_14', 'lt_15', 'lt_16', 'lt_17', 'cr_11', 'cr_12', 'cr_14', 'cr_15']);

// The lawyer's category for one unit.
export function withUnitCategory(u: ArchiveUnit, code: string): ArchiveUnit {
  const byHand = stagePinned(u);
  const next: ArchiveUnit = { ...u, code, confidence: 1, categorySource: 'manual', reason: byHand ? 'manual:both' : 'manual', reviewState: 'confirmed' };
  if (byHand) {
    if (!['manual', 'memory:stage', 'memory:unit'].includes(u.stageSource)) next.stageSource = 'manual';
  } else {
    next.stageSource = u.stageSource === 'memory:history' ? u.stageSource : '';
    if (u.procedureStage === 'common' && COMMON_RESETS.has(code)) next.procedureStage = 'unknown';
  }
  return next;
}

// The lawyer's stage: the display name carries the stage's prefix.
export function withUnitStage(u: ArchiveUnit, stage: string): ArchiveUnit {
  let name = u.normalizedName;
  for (const prefix of Object.values(STAGE_PREFIXES)) if (name.startsWith(prefix)) name = name.slice(prefix.length);
  const pinned = categoryPinned(u);
  const next: ArchiveUnit = {
    ...u,
    procedureStage: stage,
    normalizedName: (STAGE_PREFIXES[stage] ?? '') + name,
    reason: pinned ? 'manual:both' : 'manual:stage',
    stageSource: 'manual',
    suggestedStage: '',
  };
  if (pinned && !['manual', 'memory:path', 'memory:unit'].includes(u.categorySource)) next.categorySource = 'manual';
  return next;
}

export function withUnitRole(u: ArchiveUnit, role: string): ArchiveUnit {
  return { ...u, sourceRole: role, sourceRoleSource: 'manual' };
}

export function withExclusionReason(u: ArchiveUnit, reason: string): ArchiveUnit {
  return { ...u, exclusionReason: reason };
}

// The lawyer's choice for a group of identical files: keep one member
// (every other member's unit of the whole file then leaves the volume, with a
// reason that names the copy kept, unless it already has one of its own)
// or keep them all (the units are left as they are).
export function duplicateChoice(
  units: ArchiveUnit[],
  group: DuplicateGroup,
  keptRelPath: string,
): { units: ArchiveUnit[]; decision: DuplicateDecision } {
  const decision: DuplicateDecision = {
    groupId: group.id,
    contentSha256: group.contentSha256,
    members: group.members,
    choice: keptRelPath ? 'keep_one' : 'keep_all',
    keptRelPath,
  };
  if (!keptRelPath) return { units, decision };
  const others = new Set(group.members.map((m) => m.relPath).filter((p) => p !== keptRelPath));
  const reason = `与 ${keptRelPath} 内容相同，只保留一份`;
  const next = units.map((u) => {
    if (u.sources.length !== 1 || u.sources[0].coverage.kind === 'pdf_pages' || !others.has(u.sources[0].relPath)) return u;
    if (u.code === 'exclude' && isRealExclusionReason(u.exclusionReason)) return u;
    return withExclusionReason(u.code === 'exclude' ? u : withUnitCategory(u, 'exclude'), reason);
  });
  return { units: next, decision };
}

// Whether an exclusion reason counts for packing.
export function isRealExclusionReason(reason: string): boolean {
  const t = reason.trim();
  return t !== '' && t !== 'manual' && !t.startsWith('manual:') && !t.startsWith('filename:') && !t.startsWith('memory:');
}

function firstPage(u: ArchiveUnit): number {
  const c = u.sources[0]?.coverage;
  if (c?.kind === 'pdf_pages') return c.start;
  if (c?.kind === 'image') return c.index;
  return Number.MAX_SAFE_INTEGER;
}

function ofFile(u: ArchiveUnit, relPath: string): boolean {
  return u.sources.length > 0 && u.sources[0].relPath === relPath;
}

// Every stretch of a split PDF that no span covers becomes a unit of its
// own, copied from the file's first unit; the file's units are put in page
// order at the place of its first unit.
export function fillPageGaps(units: ArchiveUnit[], pageCounts: Record<string, number>): ArchiveUnit[] {
  let out = units;
  for (const [relPath, count] of Object.entries(pageCounts)) {
    if (!(count > 0)) continue;
    const mine = out.filter((u) => ofFile(u, relPath));
    if (mine.length === 0) continue;
    const wholeFile = out.some((u) => u.sources.some((s) => s.relPath === relPath && s.coverage.kind === 'file'));
    if (wholeFile) continue;
    const spans = out
      .flatMap((u) => u.sources)
      .filter((s) => s.relPath === relPath && s.coverage.kind === 'pdf_pages')
      .map((s) => s.coverage as { start: number; end: number })
      .sort((a, b) => a.start - b.start);
    const model = mine[0];
    const added: ArchiveUnit[] = [];
    const gap = (start: number, end: number) =>
      added.push({
        ...model,
        unitId: '',
        code: 'unclassified',
        confidence: 0,
        reason: 'preprocess-uncovered',
        procedureStage: 'unknown',
        categorySource: '',
        stageSource: '',
        suggestedStage: '',
        sourceRole: 'unknown',
        sourceRoleSource: '',
        reviewState: 'unrecognized',
        exclusionReason: '',
        suggestionStale: false,
        sources: [{ ...model.sources[0], coverage: { kind: 'pdf_pages', start, end } }],
      });
    let next = 1;
    for (const s of spans) {
      if (s.start > next) gap(next, Math.min(s.start - 1, count));
      next = Math.max(next, s.end + 1);
    }
    if (next <= count) gap(next, count);
    const ordered = [...mine, ...added].sort((a, b) => firstPage(a) - firstPage(b));
    const at = out.indexOf(model);
    const rest = out.filter((u) => !ofFile(u, relPath));
    const before = out.slice(0, at).filter((u) => !ofFile(u, relPath)).length;
    out = [...rest.slice(0, before), ...ordered, ...rest.slice(before)];
  }
  return out;
}

export interface PageSpan {
  start: number;
  end: number;
  label?: string;
}

// Spans written as "1-3, 4-10" (single pages as "5"); null when a span is
// malformed, reversed, past the last page or overlaps another.
export function parseSpans(written: string, pageCount: number): PageSpan[] | null {
  const parts = written
    .split(/[,，、\s]+/)
    .map((p) => p.trim())
    .filter(Boolean);
  const spans: PageSpan[] = [];
  for (const part of parts) {
    const m = /^(\d+)(?:\s*[-–~]\s*(\d+))?$/.exec(part);
    if (!m) return null;
    const start = Number(m[1]);
    const end = m[2] ? Number(m[2]) : start;
    if (start < 1 || end < start || end > pageCount) return null;
    spans.push({ start, end });
  }
  spans.sort((a, b) => a.start - b.start);
  for (let i = 1; i < spans.length; i++) if (spans[i].start <= spans[i - 1].end) return null;
  return spans.length ? spans : null;
}

// A PDF unit replaced by one unit per span, each first as undecided, then
// the pages left between them filled in.
export function splitUnit(units: ArchiveUnit[], index: number, spans: PageSpan[], pageCount: number): ArchiveUnit[] {
  const u = units[index];
  if (!u || u.sources.length !== 1 || !isPdf(u.sources[0].relPath)) return units;
  const source = u.sources[0];
  const parts = spans.map((s) => ({
    ...u,
    unitId: '',
    code: 'unclassified',
    confidence: 0,
    reason: 'unclassified',
    categorySource: '',
    stageSource: '',
    suggestedStage: '',
    reviewState: 'unrecognized',
    exclusionReason: '',
    normalizedName: s.label ? s.label : `${u.normalizedName} 第${s.start}–${s.end}页`,
    sources: [{ ...source, coverage: { kind: 'pdf_pages', start: s.start, end: s.end } as Coverage }],
  }));
  const placed = [...units.slice(0, index), ...parts, ...units.slice(index + 1)];
  return fillPageGaps(placed, { [source.relPath]: pageCount });
}

// The spans of one PDF put back together as one whole-file unit, undecided,
// at the place of the file's first unit.
export function joinFile(units: ArchiveUnit[], relPath: string): ArchiveUnit[] {
  const first = units.findIndex((u) => ofFile(u, relPath));
  if (first < 0) return units;
  const u = units[first];
  const whole: ArchiveUnit = {
    ...fileUnit(relPath, displayName(relPath), u.sources[0].contentSha256),
    duplicateGroupId: u.duplicateGroupId,
  };
  return units.flatMap((x, i) => (i === first ? [whole] : ofFile(x, relPath) ? [] : [x]));
}

// A screenshot group as the AI sorting proposes it: the pictures in their
// order, with the content digests they had when they were grouped.
export interface ImageGroupProposal {
  title: string;
  members: string[];
  memberShas: string[];
  categoryCode: string;
  reason: string;
}

function isPictureOnly(u: ArchiveUnit, relPath: string): boolean {
  return u.sources.length === 1 && u.sources[0].relPath === relPath && u.sources[0].coverage.kind === 'image';
}

// A confirmed screenshot group taken into the plan: the pictures' own units
// give way to one ordered image-group unit (sequence numbers from 1, in the
// group's order) at the place of the first of them. The group's category,
// when it has one, comes as a suggestion. Refused, with the text why, when
// a picture is no longer a unit of its own or changed since the grouping.
export function groupImages(units: ArchiveUnit[], group: ImageGroupProposal): ArchiveUnit[] | string {
  if (group.members.length < 2 || new Set(group.members).size !== group.members.length) return '图片组至少要有两张不同的图片。';
  const places: number[] = [];
  for (const [i, relPath] of group.members.entries()) {
    const at = units.findIndex((u) => isPictureOnly(u, relPath));
    if (at < 0) {
      const inGroup = units.some((u) => u.sources.some((s) => s.relPath === relPath));
      return inGroup ? `${relPath} 已在其他单元里，请先把那一组拆开。` : `${relPath} 不在当前的归档计划里。`;
    }
    const now = units[at].sources[0].contentSha256;
    const then = group.memberShas[i] ?? '';
    if (isDigest(now) && isDigest(then) && now !== then) return `${relPath} 在分组之后已经换版，请重新整理。`;
    places.push(at);
  }
  const members = places.map((at) => units[at]);
  const first = members[0];
  const code = group.categoryCode.trim();
  const stages = new Set(members.map((u) => u.procedureStage));
  const unit: ArchiveUnit = {
    ...fileUnit(first.sources[0].relPath, displayName(first.sources[0].relPath), ''),
    sources: members.map((u, i) => ({ ...u.sources[0], sourceVerified: false, coverage: { kind: 'image', index: i + 1 } })),
    code: code || 'unclassified',
    reason: code ? group.reason.trim() || 'unclassified' : 'unclassified',
    reviewState: code ? 'suggestion' : 'unrecognized',
    normalizedName: group.title.trim() || first.normalizedName,
    procedureStage: stages.size === 1 ? first.procedureStage : 'unknown',
    sourceReviewRequired: members.some((u) => u.sourceReviewRequired || !isDigest(u.sources[0].contentSha256)),
  };
  const taken = new Set(places);
  const head = Math.min(...places);
  return units.flatMap((u, i) => (i === head ? [unit] : taken.has(i) ? [] : [u]));
}

// The image-group unit of these pictures (in any order), or -1.
export function imageGroupUnitOf(units: ArchiveUnit[], members: string[]): number {
  const wanted = [...members].sort().join('\n');
  return units.findIndex(
    (u) =>
      u.sources.length > 1 &&
      u.sources.every((s) => s.coverage.kind === 'image') &&
      u.sources.map((s) => s.relPath).sort().join('\n') === wanted,
  );
}

// An image-group unit taken apart again: one undecided unit per picture, in
// the group's order, at the group's place. Any other unit stays as it is.
export function splitImageGroup(units: ArchiveUnit[], index: number): ArchiveUnit[] {
  const u = units[index];
  if (!u || u.sources.length < 2 || !u.sources.every((s) => s.coverage.kind === 'image')) return units;
  const pictures = u.sources.map((s) => ({
    ...fileUnit(s.relPath, displayName(s.relPath), s.contentSha256),
    sources: [{ ...s, sourceVerified: false, coverage: { kind: 'image', index: 0 } as Coverage }],
    sourceReviewRequired: u.sourceReviewRequired || !isDigest(s.contentSha256),
  }));
  return [...units.slice(0, index), ...pictures, ...units.slice(index + 1)];
}

// The range column of a unit: an image group names its size.
export function unitCoverageText(u: ArchiveUnit): string {
  if (u.sources.length > 1 && u.sources.every((s) => s.coverage.kind === 'image')) return `图片组（${u.sources.length} 张）`;
  return coverageText(u.sources[0]?.coverage ?? { kind: 'file' });
}

export function coverageText(c: Coverage): string {
  if (c.kind === 'pdf_pages') return c.start === c.end ? `第 ${c.start} 页` : `第 ${c.start}–${c.end} 页`;
  if (c.kind === 'image') return '图片';
  return '整份';
}

function sourcesKey(u: ArchiveUnit): string {
  return JSON.stringify(u.sources.map((s) => [s.relPath, isDigest(s.contentSha256) ? s.contentSha256 : 'unverified', s.coverage]));
}

// The bound plan merged with the units the wizard sent, position by position.
export function mergeBoundPlan(sent: ArchiveUnit[], returned: ArchiveUnit[]): ArchiveUnit[] | string {
  if (sent.length !== returned.length) return '绑定返回的单元数量和当前计划不一致。';
  return returned.map((r, i) => {
    const s = sent[i];
    const merged: ArchiveUnit = { ...r, sources: r.sources.map((x) => ({ ...x })) };
    merged.sourceReviewRequired = r.sourceReviewRequired || s.sourceReviewRequired;
    if (merged.sourceReviewRequired) {
      const drop = s.sourceReviewRequired && s.sources.every((x) => !isDigest(x.contentSha256));
      merged.sources = merged.sources.map((x) => ({ ...x, sourceVerified: false, contentSha256: drop ? '' : x.contentSha256 }));
    }
    merged.unitId = isUnitId(r.unitId) ? r.unitId : isUnitId(s.unitId) ? s.unitId : '';
    merged.exclusionReason = s.exclusionReason;
    if (categoryPinned(s)) {
      Object.assign(merged, {
        code: s.code,
        reason: s.reason,
        categorySource: s.categorySource,
        confidence: s.confidence,
        normalizedName: s.normalizedName,
        reviewState: s.reviewState,
      });
    }
    if (stagePinned(s)) Object.assign(merged, { procedureStage: s.procedureStage, stageSource: s.stageSource, suggestedStage: s.suggestedStage });
    if (s.sourceRoleSource === 'manual' || s.sourceRoleSource === 'memory:unit') {
      Object.assign(merged, { sourceRole: s.sourceRole, sourceRoleSource: s.sourceRoleSource });
    }
    return merged;
  });
}

// Before a changed plan is bound again: a unit whose id stood for other
// sources in the last bound plan gives the id up, unless the saved draft
// named it.
export function releaseMovedIds(units: ArchiveUnit[], lastBound: ArchiveUnit[], saved: ReadonlySet<string>): ArchiveUnit[] {
  const before = new Map(lastBound.map((u) => [u.unitId, sourcesKey(u)]));
  return units.map((u) =>
    u.unitId && !saved.has(u.unitId) && before.has(u.unitId) && before.get(u.unitId) !== sourcesKey(u) ? { ...u, unitId: '' } : u,
  );
}

// Catalogue counts over the units.
export function unitCounts(units: ArchiveUnit[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const u of units) counts[u.code] = (counts[u.code] ?? 0) + 1;
  return counts;
}

// The file-by-file rows the later steps read: each file's first unit.
export function assignmentsFromUnits(units: ArchiveUnit[], previous: SortAssignment[]): SortAssignment[] {
  const out: SortAssignment[] = [];
  const seen = new Set<string>();
  for (const u of units) {
    const relPath = u.sources[0]?.relPath;
    if (!relPath || seen.has(relPath)) continue;
    seen.add(relPath);
    const old = previous.find((a) => a.relPath === relPath);
    out.push({
      ...(old ?? {}),
      relPath,
      code: u.code,
      confidence: u.confidence,
      reason: u.reason,
      normalizedName: u.normalizedName,
      procedureStage: u.procedureStage,
      categorySource: u.categorySource,
      stageSource: u.stageSource,
      suggestedStage: u.suggestedStage,
    });
  }
  return out;
}

// The pack request's rows, one per material file of the preview. A file
// that exactly one unit covers, that unit being the file alone and whole (a
// picture counts whole), takes the unit's sorting; a file split into page
// ranges, bound into a group of pictures or held by no unit gets an
// undecided row, since the units carry its sorting.
export function packAssignments(files: PreviewFile[], units: ArchiveUnit[]): SortAssignment[] {
  return files.map((f) => {
    const holding = units.filter((u) => u.sources.some((s) => s.relPath === f.relPath));
    const u = holding.length === 1 ? holding[0] : undefined;
    const whole = u !== undefined && u.sources.length === 1 && u.sources[0].coverage.kind !== 'pdf_pages';
    if (u && whole)
      return {
        relPath: f.relPath,
        code: u.code,
        confidence: u.confidence,
        reason: u.reason,
        normalizedName: u.normalizedName,
        procedureStage: u.procedureStage,
        categorySource: u.categorySource,
        stageSource: u.stageSource,
        suggestedStage: u.suggestedStage,
      };
    return {
      relPath: f.relPath,
      code: 'unclassified',
      confidence: 0,
      reason: 'unit-plan',
      normalizedName: f.name,
      procedureStage: 'unknown',
      categorySource: '',
      stageSource: '',
      suggestedStage: '',
    };
  });
}

// A saved plan put in the lawyer's order: the units the order names, each
// once, then every other unit in plan order.
export function unitsInOrder(units: ArchiveUnit[], order: string[]): ArchiveUnit[] {
  const byId = new Map<string, ArchiveUnit>();
  for (const u of units) if (isUnitId(u.unitId) && !byId.has(u.unitId)) byId.set(u.unitId, u);
  const placed = new Set<ArchiveUnit>();
  for (const id of order) {
    const u = byId.get(id);
    if (u) placed.add(u);
  }
  return [...placed, ...units.filter((u) => !placed.has(u))];
}

// One unit moved a place up (-1) or down (1) in the binding order.
export function moveUnit(units: ArchiveUnit[], index: number, by: -1 | 1): ArchiveUnit[] {
  const to = index + by;
  if (index < 0 || index >= units.length || to < 0 || to >= units.length) return units;
  const next = [...units];
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}

// The plan's unit ids in binding order, each once.
export function unitOrderOf(units: ArchiveUnit[]): string[] {
  return [...new Set(units.map((u) => u.unitId))];
}

// The files the lawyer still has to check again: every source of a unit
// that needs its source reviewed, sorted.
export function identityReviewPaths(units: ArchiveUnit[]): string[] {
  const review = new Set<string>();
  for (const u of units) if (u.sourceReviewRequired) for (const s of u.sources) review.add(s.relPath);
  return [...review].sort();
}

export interface ExcludedPageSpan {
  relPath: string;
  start: number;
  end: number;
  reason: string;
  contentSha256: string;
}

// The pages left out of the volume: every source of an excluded unit, a
// picture as its one page, a whole PDF as its pages when its page count is
// known (a file that is no readable PDF gives no span).
export function excludedPageSpans(units: ArchiveUnit[], pageCounts: Record<string, number>): ExcludedPageSpan[] {
  const out: ExcludedPageSpan[] = [];
  for (const u of units) {
    if (u.code !== 'exclude') continue;
    const reason = u.exclusionReason.trim();
    for (const s of u.sources) {
      const span = (start: number, end: number) => out.push({ relPath: s.relPath, start, end, reason, contentSha256: s.contentSha256 });
      if (s.coverage.kind === 'pdf_pages') span(s.coverage.start, s.coverage.end);
      else if (s.coverage.kind === 'image') span(1, 1);
      else {
        const count = pageCounts[s.relPath];
        if (isPdf(s.relPath) && Number.isInteger(count) && count >= 1) span(1, count);
      }
    }
  }
  return out;
}

// The whole PDFs of excluded units whose page count the pack must read
// again (only a file with a valid digest can be checked).
export function excludedWholePdfs(units: ArchiveUnit[]): { relPath: string; contentSha256: string }[] {
  const seen = new Set<string>();
  const out: { relPath: string; contentSha256: string }[] = [];
  for (const u of units) {
    if (u.code !== 'exclude') continue;
    for (const s of u.sources) {
      if (s.coverage.kind !== 'file' || !isPdf(s.relPath) || !isDigest(s.contentSha256) || seen.has(s.relPath)) continue;
      seen.add(s.relPath);
      out.push({ relPath: s.relPath, contentSha256: s.contentSha256 });
    }
  }
  return out;
}

// The plan's part of a pack request beside the file rows. The order (the
// plan's) goes only when the lawyer's own order is in force; without it the
// packing puts the units in catalogue order itself.
export function packPlanFields(
  units: ArchiveUnit[],
  decisions: DuplicateDecision[],
  orderCustomized: boolean,
  pageCounts: Record<string, number>,
): {
  duplicateDecisions: DuplicateDecision[];
  identityReviewRelPaths: string[];
  excludedPageSpans: ExcludedPageSpan[];
  orderedUnitIds?: string[];
} {
  const fields: ReturnType<typeof packPlanFields> = {
    duplicateDecisions: decisions,
    identityReviewRelPaths: identityReviewPaths(units),
    excludedPageSpans: excludedPageSpans(units, pageCounts),
  };
  if (orderCustomized) fields.orderedUnitIds = unitOrderOf(units);
  return fields;
}

export interface ExcludeReason {
  code: string;
  reason: string;
}

// The lawyer's reasons for required items without material, as the
// readiness check reads them: code to reason, trimmed, blank ones left out.
export function readinessReasons(reasons: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [code, reason] of Object.entries(reasons)) if (reason.trim()) out[code] = reason.trim();
  return out;
}

// The same reasons as the pack request carries them: one entry per item of
// the current catalogue, in code order. A draft saved before the case type
// changed may still hold reasons for another catalogue's items; they are
// left out, since the lawyer has no field left to clear them with.
export function excludeReasonList(reasons: Record<string, string>, catalogueCodes: Iterable<string>): ExcludeReason[] {
  const current = new Set(catalogueCodes);
  return Object.entries(readinessReasons(reasons))
    .filter(([code]) => current.has(code))
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([code, reason]) => ({ code, reason }));
}

// The readiness check gets the whole pack request with the reasons as the
// map of the draft.
export function readinessRequest(request: Record<string, unknown>, reasons: Record<string, string>): Record<string, unknown> {
  return { ...request, excludeReasons: readinessReasons(reasons) };
}

// A saved draft brought in line with the files there are now: units of
// vanished files dropped, new files added, changed files put under review.
// A unit whose files are unchanged takes their current content keys; one
// whose recognised material changed meanwhile (another content key for the
// same bytes) keeps its place but its suggestion is marked stale.
// `flagged`: a unit became review-required or stale only now.
export function reconcileUnits(
  saved: ArchiveUnit[],
  fresh: ArchiveUnit[],
  identities: ContentIdentity[],
  links: MaterialLink[] = [],
): { units: ArchiveUnit[]; dropped: boolean; added: boolean; flagged: boolean } {
  const current = new Map(identities.map((i) => [i.relPath, i.contentSha256]));
  const keys = new Map(links.map((l) => [l.relPath, l.contentKey]));
  const listed = new Set(fresh.flatMap((u) => u.sources.map((s) => s.relPath)));
  const kept = saved.filter((u) => u.sources.some((s) => listed.has(s.relPath)));
  const covered = new Set(kept.flatMap((u) => u.sources.map((s) => s.relPath)));
  const added = fresh.filter((u) => !u.sources.some((s) => covered.has(s.relPath)));
  let flagged = false;
  const checked = kept.map((u) => {
    const review = u.sources.some((s) => {
      const now = current.get(s.relPath) ?? '';
      return !listed.has(s.relPath) || !s.sourceVerified || !isDigest(s.contentSha256) || !isDigest(now) || now !== s.contentSha256;
    });
    if (review) {
      if (!u.sourceReviewRequired) flagged = true;
      return { ...u, sourceReviewRequired: true, sources: u.sources.map((s) => ({ ...s, sourceVerified: false })) };
    }
    // A key recorded by neither side says nothing about a change.
    const keyChanged = u.sources.some((s) => {
      const now = keys.get(s.relPath) ?? '';
      return s.contentKey !== '' && now !== '' && now !== s.contentKey;
    });
    if (keyChanged && !u.suggestionStale) flagged = true;
    return {
      ...u,
      suggestionStale: u.suggestionStale || keyChanged,
      sources: u.sources.map((s) => ({ ...s, contentKey: keys.get(s.relPath) || s.contentKey })),
    };
  });
  return { units: [...checked, ...added], dropped: kept.length !== saved.length, added: added.length > 0, flagged };
}

export interface UnitDraftState {
  version: 2;
  step: number;
  units: ArchiveUnit[];
  unitOrder: string[];
  orderCustomized: boolean;
  retention: Retention;
  closedOn: string;
  closedTouched: boolean;
  excludeReasons: Record<string, string>;
  summary?: unknown;
  dirtyFields: string[];
  duplicateDecisions: DuplicateDecision[];
  identityReviewRelPaths: string[];
  sourceSnapshots: { relPath: string; contentSha256: string; contentKey: string }[];
  needsRefresh: boolean;
}

export interface DraftParts {
  units: ArchiveUnit[];
  // The plan's order is the lawyer's own (else the catalogue order applies).
  orderCustomized: boolean;
  step: number;
  retention: Retention;
  closedOn: string;
  closedTouched: boolean;
  excludeReasons: Record<string, string>;
  summary: unknown;
  dirtyFields: string[];
  duplicateDecisions: DuplicateDecision[];
  identities: ContentIdentity[];
  links: MaterialLink[];
  needsRefresh: boolean;
}

// The draft as saved; null while a unit has no valid id yet.
export function unitDraft(parts: DraftParts): UnitDraftState | null {
  if (parts.units.some((u) => !isUnitId(u.unitId))) return null;
  const key = new Map(parts.links.map((l) => [l.relPath, l.contentKey]));
  const reasons: Record<string, string> = {};
  for (const [code, reason] of Object.entries(parts.excludeReasons)) if (reason.trim()) reasons[code] = reason;
  const draft: UnitDraftState = {
    version: 2,
    step: parts.summary ? parts.step : 1,
    units: parts.units,
    unitOrder: unitOrderOf(parts.units),
    orderCustomized: parts.orderCustomized,
    retention: parts.retention,
    closedOn: parts.closedOn,
    closedTouched: parts.closedTouched,
    excludeReasons: reasons,
    dirtyFields: parts.dirtyFields,
    duplicateDecisions: parts.duplicateDecisions,
    identityReviewRelPaths: identityReviewPaths(parts.units),
    sourceSnapshots: parts.identities.map((i) => ({
      relPath: i.relPath,
      contentSha256: isDigest(i.contentSha256) ? i.contentSha256 : '',
      contentKey: key.get(i.relPath) ?? '',
    })),
    needsRefresh: parts.needsRefresh,
  };
  if (parts.summary) draft.summary = parts.summary;
  return draft;
}

// A save refused for one of these reasons stops saving until the draft is
// opened again.
export function stopsAutosave(failure: string): boolean {
  return failure.includes('其他窗口') || failure.includes('版本') || failure.includes('损坏');
}
