// The archive wizard's own logic: the summary draft as the back end drafts
// it, the lawyer's edits kept over a fresh draft, and the labels the step
// shows for the form fields.

import { transport } from '../../ipc';
import { allowedSchemeUrl, toBytes } from '../case/materials';

export type Retention = 'permanent' | 'long20' | 'short10';

export interface SummaryDraft {
  lawFirm: string;
  formFields: Record<string, string>;
  identity: string;
  claimsAndResult: string;
  fileTimeline: string;
  issues: string;
  lessons: string;
  archiveNote: string;
  retention: Retention;
  fieldNotes: Record<string, string>;
  aiNote?: string;
}

export interface SortAssignment {
  relPath: string;
  code: string;
  [key: string]: unknown;
}

export interface CatalogItem {
  code: string;
  name: string;
  need: string;
  matchedCount?: number;
}

export interface SortPreview {
  caseTitle: string;
  docket: string;
  items: CatalogItem[];
  assignments: SortAssignment[];
  warnings: string[];
  defaultRetention: Retention;
  suggestedClosedOn: string;
  // Case files no volume can hold (a text file, a mail, an archive), each
  // with why it stays out.
  notFiled?: NotFiledFile[];
}

export interface NotFiledFile {
  relPath: string;
  name: string;
  reason: string;
}

export interface FormPreviewDocument {
  id: string;
  title: string;
  sourcePath?: string;
  // Where the window loads the form; granted for as long as the preview lives.
  previewUrl?: string;
}

export interface FormPreview {
  sessionId: string;
  documents: FormPreviewDocument[];
}

export const RETENTIONS: { value: Retention; label: string }[] = [
  { value: 'permanent', label: '永久' },
  { value: 'long20', label: '长期 20 年' },
  { value: 'short10', label: '短期 10 年' },
];

// The summary's own texts, in the order the step shows them.
export const TEXT_FIELDS: { key: TextKey; label: string }[] = [
  { key: 'lawFirm', label: '律师事务所' },
  { key: 'identity', label: '当事人及委托情况' },
  { key: 'claimsAndResult', label: '诉讼请求与处理结果' },
  { key: 'fileTimeline', label: '办案经过' },
  { key: 'issues', label: '争议焦点与办案体会' },
  { key: 'lessons', label: '经验教训' },
  { key: 'archiveNote', label: '归档备注' },
];
export type TextKey = 'lawFirm' | 'identity' | 'claimsAndResult' | 'fileTimeline' | 'issues' | 'lessons' | 'archiveNote';

// The archive numbers come first and apart from the other form fields.
export const NUMBER_FIELDS = ['internal_no', 'archive_no'];

const FIELD_LABELS: Record<string, string> = {
  internal_no: '所内编号',
  archive_no: '归档卷宗号',
  title: '案件名称',
  parties: '当事人',
  docket: '案号',
  stage: '审理阶段',
  case_type: '案件类型',
  cause: '案由',
  court: '审理法院（不含合议庭人员）',
  final_result: '最终处理结果（封面和呈批表专用）',
  first_instance_docket: '一审案号',
  procedure_history: '审级经过',
  claim_amount: '诉讼标的（请求金额，不是判决金额）',
  purpose_request: '委托目的要求（被告填答辩目标）',
  legal_service_name: '法律服务名称',
  client: '委托人（与授权书核对）',
  client_address: '委托人住所',
  client_representative: '法定代表人',
  client_rep_position: '职务',
  client_phone: '联系电话',
  client_agent: '委托代理人',
  opponent: '对方当事人',
  lawyer: '承办律师',
  archivist: '立卷人',
  entrusted_on: '委托日期',
  filed_on: '收案日期',
  closed_on: '结案日期',
  fee_method: '收费方式',
  co_lawyer: '协办律师',
  opponent_address: '对方住所',
  opponent_representative: '对方法定代表人',
  opponent_rep_position: '对方法定代表人职务',
  opponent_contact: '对方联系人',
  opponent_phone: '对方联系电话',
  opponent_agent: '对方委托代理人',
  client_contact: '委托人联系人',
  received_on: '接案日期',
  reviewed_on: '收案审批日期',
  met_on: '会见日期',
  hearing_on: '开庭日期',
  case_timeline: '案件时间线',
  reception_opinion: '收案意见',
  fee_due: '应收律师费',
  fee_paid: '已收律师费',
  fee_advance: '预付费用',
  invoice_on: '开票日期',
  volume_design: '卷宗编排',
  attachments: '附件数量及说明',
  remarks: '备注',
  investigation_agency: '侦查机关',
  prosecution_agency: '审查起诉机关',
  arbitration_agency: '仲裁机构',
};

export function fieldLabel(key: string): string {
  return FIELD_LABELS[key] ?? key;
}

// The form fields other than the numbers: known ones in the labels' order,
// then any others by name.
export function otherFieldKeys(draft: SummaryDraft): string[] {
  const keys = Object.keys(draft.formFields).filter((k) => !NUMBER_FIELDS.includes(k));
  const order = Object.keys(FIELD_LABELS);
  const rank = (k: string) => {
    const i = order.indexOf(k);
    return i < 0 ? order.length : i;
  };
  return keys.sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
}

// A field's place in the draft: `formFields.<key>` or a text's own name.
export function formFieldPath(key: string): string {
  return `formFields.${key}`;
}

export function valueAt(draft: SummaryDraft, path: string): string {
  if (path.startsWith('formFields.')) return draft.formFields[path.slice('formFields.'.length)] ?? '';
  return (draft as unknown as Record<string, string>)[path] ?? '';
}

export function setValueAt(draft: SummaryDraft, path: string, value: string): void {
  if (path.startsWith('formFields.')) draft.formFields[path.slice('formFields.'.length)] = value;
  else (draft as unknown as Record<string, string>)[path] = value;
}

// The note a form field gets when the lawyer types its value.
export const HAND_EDITED_NOTE = '人工填写，已同步各表。';

// The identity lines that show a form field, by their label.
const IDENTITY_FIELDS: Record<string, string> = {
  案件: 'title',
  案号: 'docket',
  案由: 'cause',
  委托人: 'client',
  对方当事人: 'opponent',
  '诉讼/申请金额': 'claim_amount',
  承办机构: 'court',
  '审级/阶段': 'stage',
  承办律师: 'lawyer',
  立案日期: 'filed_on',
  收案日期: 'received_on',
  委托日期: 'entrusted_on',
};

// The client's purpose and the final result, the ones given, an empty line
// apart; "（待补）" when neither is.
export function claimsAndResultOf(fields: Record<string, string>): string {
  const parts = [fields.purpose_request, fields.final_result].map((v) => (v ?? '').trim()).filter((v) => v);
  return parts.length ? parts.join('\n\n') : '（待补）';
}

// The identity block with every line that shows a form field rewritten from
// that field ("—" for an empty one); other lines stay.
export function identityInStep(identity: string, fields: Record<string, string>): string {
  return identity
    .split('\n')
    .map((line) => {
      const at = line.indexOf('：');
      const key = at < 0 ? undefined : IDENTITY_FIELDS[line.slice(0, at)];
      if (!key) return line;
      return `${line.slice(0, at)}：${(fields[key] ?? '').trim() || '—'}`;
    })
    .join('\n');
}

// The lawyer types a form field: the value and its note go on every form,
// the paragraphs made from the fields follow unless typed by hand, and the
// field (with claimsAndResult for the two it is made of) counts as edited.
export function editFormField(draft: SummaryDraft, key: string, value: string, edited: Set<string>): void {
  draft.formFields[key] = value;
  draft.fieldNotes[key] = HAND_EDITED_NOTE;
  edited.add(formFieldPath(key));
  // Only these two feed claimsAndResult; a paragraph the lawyer wrote
  // himself is not replaced when another field changes.
  if (key === 'purpose_request' || key === 'final_result') {
    draft.claimsAndResult = claimsAndResultOf(draft.formFields);
    edited.add('claimsAndResult');
  }
  if (!edited.has('identity')) draft.identity = identityInStep(draft.identity, draft.formFields);
}

// A fresh draft with the lawyer's edited fields put back: what was typed
// by hand is never lost to a new draft. A law firm the draft could not
// name is taken from the export identity (`firm`) unless the lawyer typed
// the firm himself; a name the draft found is never replaced.
export function keepEdits(fresh: SummaryDraft, current: SummaryDraft | null, edited: ReadonlySet<string>, firm = ''): SummaryDraft {
  const out: SummaryDraft = { ...fresh, formFields: { ...fresh.formFields }, fieldNotes: { ...fresh.fieldNotes } };
  if (current) {
    for (const path of edited) {
      setValueAt(out, path, valueAt(current, path));
      // A typed field keeps the note it had, or says it was typed.
      if (path.startsWith('formFields.')) {
        const key = path.slice('formFields.'.length);
        out.fieldNotes[key] = current.fieldNotes[key] || HAND_EDITED_NOTE;
      }
    }
    if (!edited.has('identity')) out.identity = identityInStep(out.identity, out.formFields);
  }
  if (!edited.has('lawFirm') && !out.lawFirm.trim() && firm.trim()) out.lawFirm = firm.trim();
  return out;
}

// The law firm the saved export identity prints, as `load_export_identity`
// answers it: only a firm set to be filled in with a name counts.
export function exportIdentityFirm(loaded: unknown): string {
  const identity = (loaded as { identity?: { firm_name?: { mode?: unknown; value?: unknown } } } | null)?.identity;
  const firm = identity?.firm_name;
  if (firm?.mode !== 'fill' || typeof firm.value !== 'string') return '';
  return firm.value.trim();
}

// What the step offers to start an empty issues or lessons paragraph with.
export const PARAGRAPH_OUTLINES: Partial<Record<TextKey, string>> = {
  issues: ['争议焦点：〔待确认〕', '双方主张及证据：〔待确认〕', '处理结果与评价：〔待确认〕'].join('\n'),
  lessons: ['本案有效做法：〔待确认〕', '需要改进的环节：〔待确认〕', '后续同类案件的办理建议：〔待确认〕'].join('\n'),
};

// The outline offered for a paragraph, or '' once it holds any text.
export function outlineFor(draft: SummaryDraft, key: TextKey): string {
  const outline = PARAGRAPH_OUTLINES[key];
  return outline && !valueAt(draft, key).trim() ? outline : '';
}

// The edited fields as the saved draft names them: a form field as "form:"
// and its key, a paragraph by its own key; and back.
export function dirtyFieldsOf(edited: Iterable<string>): string[] {
  return [...edited].map((p) => (p.startsWith('formFields.') ? `form:${p.slice('formFields.'.length)}` : p)).sort();
}
export function editedPaths(dirty: string[]): string[] {
  return dirty.map((d) => (d.startsWith('form:') ? formFieldPath(d.slice('form:'.length)) : d));
}

// The note a field carries, if the draft gave it one.
export function fieldNote(draft: SummaryDraft, key: string): string {
  return draft.fieldNotes[key] ?? '';
}

export interface ContentIdentity {
  relPath: string;
  contentSha256: string;
}

// Required categories no placed file fills: each needs a reason.
export function missingRequired(items: CatalogItem[], assignments: SortAssignment[]): CatalogItem[] {
  const used = new Set(assignments.map((a) => a.code));
  return items.filter((i) => i.need === 'required' && !used.has(i.code));
}

// The archive checklist against the documents placed in each category (the
// catalogue shows each count, 0 when none): a required category with none
// is listed as missing, a recommended one as a suggestion. Generated
// categories need no documents and add nothing.
export interface ChecklistGaps {
  missing: string[];
  suggestions: string[];
}
export function checklistGaps(items: CatalogItem[], counts: Record<string, number>): ChecklistGaps {
  const out: ChecklistGaps = { missing: [], suggestions: [] };
  for (const item of items) {
    if ((counts[item.code] ?? 0) > 0) continue;
    if (item.need === 'required') out.missing.push(`缺少：${item.name}`);
    else if (item.need === 'recommended') out.suggestions.push(`建议补充：${item.name}`);
  }
  return out;
}

export interface PackProgress {
  stage: string;
  percent: number;
  message: string;
}

export interface PackOutcome {
  outputDir: string;
  finalPdf: string;
  generated: string[];
  totalPages: number;
  warnings: string[];
}

export interface VolumePreviewProgress {
  requestId: string;
  stage: string;
  donePages: number;
  totalPages: number;
  elapsedMs: number;
}

export interface VolumeTocEntry {
  label: string;
  startPage: number;
  pending: boolean;
}

export interface VolumeCoverage {
  rawSources: number;
  plannedSources: number;
  originalSources: number;
  reflowedSources: number;
  placeholderSources: number;
  pendingSources: number;
  excludedSources: number;
  draftComplete: boolean;
  notes: string[];
}

export interface VolumePreview {
  sessionId: string;
  sourcePath: string;
  previewUrl?: string;
  totalPages: number;
  planFingerprint: string;
  pending: string[];
  excludedUnits: number;
  warnings: string[];
  toc: VolumeTocEntry[];
  coverage: VolumeCoverage;
}

const PREVIEW_STAGES: Record<string, string> = {
  checking: '正在核对材料',
  rendering: '正在转换材料页',
  binding: '正在装订草稿',
  finalizing: '正在收尾',
};

// The whole-volume preview's coverage counts, each under its own label.
export function volumeCoverageRows(c: VolumeCoverage): [string, number][] {
  return [
    ['扫描', c.rawSources],
    ['计划涵盖', c.plannedSources],
    ['原件合入', c.originalSources],
    ['文字重排', c.reflowedSources],
    ['占位待补', c.placeholderSources],
    ['待核验附区', c.pendingSources],
    ['未入卷', c.excludedSources],
  ];
}

// What the progress line says about a draft being built.
export function volumeProgressText(p: VolumePreviewProgress): string {
  const stage = PREVIEW_STAGES[p.stage] ?? p.stage;
  return p.donePages > 0 ? `${stage}（已完成 ${p.donePages} 页）` : stage;
}

// 查重: the near-duplicate scan, one batch per request. The front end keeps
// the fingerprints of the batches so far and sends them back, so that new
// pages are also compared with earlier ones.
export interface NearScanCursor {
  relPath: string;
  page: number;
}

export interface NearScanPrior {
  relPath: string;
  page: number;
  contentSha256: string;
  pixelHash: string;
}

export interface NearScanHint {
  left: string;
  right: string;
  leftPage: number;
  rightPage: number;
  reason: string;
  autoExclude: boolean;
  leftSha: string;
  rightSha: string;
  relatedOnly: boolean;
}

export interface NearScanIssue {
  relPath: string;
  page: number;
  message: string;
}

export interface NearScanResult {
  hints: NearScanHint[];
  checkedImages: number;
  checkedPages: number;
  uncheckedImages: number;
  uncheckedPages: number;
  failures: NearScanIssue[];
  unknownText: NearScanIssue[];
  nextCursor: NearScanCursor | null;
  coverageNote: string;
  reusedPrior: number;
  droppedPrior: number;
  fingerprints: NearScanPrior[];
}

export const KEPT_FINGERPRINTS = 512;

// The batch's fingerprints before the ones kept so far, without repeats
// (path, page and digest in any case), at most 512; what is cut off adds
// to the number the back end is told was left out.
export function keepFingerprints(
  batch: NearScanPrior[],
  kept: NearScanPrior[],
  omitted: number,
): { kept: NearScanPrior[]; omitted: number } {
  const seen = new Set<string>();
  const all: NearScanPrior[] = [];
  for (const p of [...batch, ...kept]) {
    const key = `${p.relPath}\u0000${p.page}\u0000${p.contentSha256.toLowerCase()}`;
    if (seen.has(key)) continue;
    seen.add(key);
    all.push(p);
  }
  return { kept: all.slice(0, KEPT_FINGERPRINTS), omitted: omitted + Math.max(0, all.length - KEPT_FINGERPRINTS) };
}

// The hints of the run so far with the batch's new ones after them.
export function mergeHints(all: NearScanHint[], more: NearScanHint[]): NearScanHint[] {
  const key = (h: NearScanHint) => `${h.left}\u0000${h.leftPage}\u0000${h.right}\u0000${h.rightPage}`;
  const seen = new Set(all.map(key));
  const out = [...all];
  for (const h of more) {
    if (seen.has(key(h))) continue;
    seen.add(key(h));
    out.push(h);
  }
  return out;
}

export function sameCursor(a: NearScanCursor | null, b: NearScanCursor | null): boolean {
  return !!a && !!b && a.relPath === b.relPath && a.page === b.page;
}

export function repeatedCursorText(c: NearScanCursor): string {
  return `后端连续返回同一个续查位置（${c.relPath} 第 ${c.page} 页），这一轮已中断，避免无限循环。已查到的对照项保留，可以稍后重试。`;
}

export const SCAN_END_TEXT = '已查到末尾。跨批对照只覆盖最近 64 条指纹；查重只给出提示，不会自动排除任何材料。';

export interface ScanTotals {
  batches: number;
  images: number;
  pages: number;
  failures: number;
  unknownText: number;
}

export function addToTotals(t: ScanTotals, r: NearScanResult): ScanTotals {
  return {
    batches: t.batches + 1,
    images: t.images + r.checkedImages,
    pages: t.pages + r.checkedPages,
    failures: t.failures + r.failures.length,
    unknownText: t.unknownText + r.unknownText.length,
  };
}

export function emptyTotals(): ScanTotals {
  return { batches: 0, images: 0, pages: 0, failures: 0, unknownText: 0 };
}

// A preview PDF as the viewer takes it: in the window from the address the
// program granted on its scheme; on the loopback host (no scheme there)
// through the preview's read command.
export async function loadPreviewPdf(
  previewUrl: string | undefined,
  read: () => Promise<unknown>,
  inWindow: boolean = transport() === 'window',
  load: typeof fetch = (...a) => fetch(...a),
): Promise<Uint8Array> {
  if (!inWindow) return toBytes(await read());
  const url = allowedSchemeUrl(previewUrl);
  if (!url) throw new Error('无法显示预览：程序未给出预览地址');
  const response = await load(url);
  if (!response.ok) throw new Error((await response.text()) || `无法读取预览（HTTP ${response.status}）`);
  return new Uint8Array(await response.arrayBuffer());
}
