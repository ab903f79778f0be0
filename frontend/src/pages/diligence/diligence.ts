// 尽调: the shapes the project commands answer and the small rules the
// pages show them by.

export interface DiligenceProject {
  projectId: string;
  targetName: string;
  dealType: string | null;
  baseDate: string | null;
  reviewFocus: string | null;
  materialPath: string;
  workspaceId: string;
  revision: number;
  archivedAt: string | null;
  createdAt: string;
  updatedAt: string;
}

// One entry of what the project's workbench holds.
export interface DiligenceProjectItem {
  id: string;
  kind: string;
  title: string;
}

// "artifact" is a document of the workbench, "source" a material.
export function projectItemKindLabel(kind: string): string {
  return kind === 'artifact' ? '文稿' : kind === 'source' ? '材料' : kind;
}

export interface DiligenceProcessing {
  jobId: string | null;
  state: string;
  totalMaterialCount: number;
  processedMaterialCount?: number;
  failedMaterialCount?: number;
  indexOkCount?: number;
  indexFailedCount?: number;
  skippedMaterialCount: number;
  canPause: boolean;
  canResume: boolean;
  canStop: boolean;
  stopping: boolean;
}

export interface DiligenceDetail {
  project: DiligenceProject;
  tsSummary: string | null;
  processing: DiligenceProcessing;
}

// A copy of the same bytes as another material is marked with the name of
// the copy that carries the card, when that card is among the ones shown.
export function duplicateLabel(card: { duplicateOf: string | null }, shown: Array<{ documentLinkId: string; relativePath: string }>): string | null {
  if (!card.duplicateOf) return null;
  const carded = shown.find((o) => o.documentLinkId === card.duplicateOf);
  return carded ? `与「${carded.relativePath}」重复` : '与另一份材料重复';
}

// The project's one-line summary as the lawyer reads it. The stored line
// counts the round in the program's own terms ("SourceView 成功 2 份",
// "索引成功 2 份"); the page says the same in plain words.
export function projectSummaryForReading(stored: string): string {
  return stored
    .replace(/SourceView 成功 (\d+) 份/g, '读出文字 $1 份')
    .replace(/索引成功 (\d+) 份、失败 (\d+) 份/g, '生成材料卡片 $1 份、未能生成 $2 份');
}

export interface RescanResult {
  jobId: string | null;
  addedCount: number;
  modifiedCount: number;
  unchangedCount: number;
  missingCount: number;
}

export interface IndexCard {
  indexId: string;
  documentLinkId: string;
  sourceViewId: string | null;
  recognizable: boolean;
  relativePath: string;
  summary: string | null;
  status: string;
  error: string | null;
  subject: string | null;
  materialType: string | null;
  importance: string | null;
  duplicateOf: string | null;
  modelLine: string;
  userLocked: boolean;
  enrichmentError: string | null;
  enrichmentRetryable: boolean;
  skipped: boolean;
}

export interface CardPage {
  items: IndexCard[];
  total: number;
  page: number;
  pageSize: number;
}

export interface FacetGroup {
  value: string;
  count: number;
}

export interface CardFacets {
  total: number;
  unreviewedCount: number;
  failedCount: number;
  partialCount: number;
  duplicateCount: number;
  skippedCount: number;
  subjects?: FacetGroup[];
  materialTypes?: FacetGroup[];
}

// The count of one value in a facet, 0 when absent.
export function facetCount(groups: FacetGroup[] | undefined, value: string): number {
  return groups?.find((g) => g.value === value)?.count ?? 0;
}

export type CardFlag = 'unreviewedOnly' | 'failedOnly' | 'partialOnly' | 'duplicateOnly' | 'skippedOnly';

// The filter chips in the order shown, each with its count in the facets.
export const cardFlags: { flag: CardFlag; label: string; count: keyof CardFacets }[] = [
  { flag: 'unreviewedOnly', label: '未复核', count: 'unreviewedCount' },
  { flag: 'failedOnly', label: '失败', count: 'failedCount' },
  { flag: 'partialOnly', label: '部分读取', count: 'partialCount' },
  { flag: 'duplicateOnly', label: '重复', count: 'duplicateCount' },
  { flag: 'skippedOnly', label: '已跳过', count: 'skippedCount' },
];

const stateLabels: Record<string, string> = {
  not_started: '尚未开始',
  queued: '排队中',
  running: '处理中',
  awaiting_provider: '等待模型服务',
  paused: '已暂停',
  succeeded: '已完成',
  partial: '部分完成',
  failed: '失败',
  cancelled: '已停止',
};

export function processingStateLabel(state: string): string {
  return stateLabels[state] ?? state;
}

export const materialTypeLabels: Record<string, string> = {
  corp_basic: '公司基本情况',
  assets: '资产',
  finance_tax: '财务税务',
  material_contracts: '重大合同',
  ip: '知识产权',
  litigation: '诉讼仲裁',
  employees: '劳动人事',
  subsidies: '政府补贴',
  related_party: '关联交易',
  compliance: '合规',
  ehs: '环保安全',
  other: '其他',
};

// "新增 2 份，修改 1 份，删除 1 份，未变 5 份"
export function rescanSummary(r: RescanResult): string {
  return `新增 ${r.addedCount} 份，修改 ${r.modifiedCount} 份，删除 ${r.missingCount} 份，未变 ${r.unchangedCount} 份`;
}

const errorTexts: Record<string, string> = {
  diligence_project_invalid_input: '输入有误：目标公司名称不能为空，各项不能只填空格。',
  diligence_project_directory_invalid: '材料文件夹无效：请选择一个存在的文件夹（不能是文件或链接）。',
  diligence_project_material_root_conflict: '这个文件夹已是另一个进行中案件的材料文件夹。',
  diligence_project_not_found: '没有找到这个尽调项目。',
  diligence_project_stale_revision: '项目已被修改，请刷新后重试。',
  diligence_project_state_conflict: '项目当前状态不允许该操作。',
  diligence_project_persistence_failed: '保存失败，请稍后重试。',
};

// The refusals of the card, duplicate, profile, skip, preview and artifact
// commands: the command's prefix and the shared code.
const prefixedTexts: Record<string, string> = {
  diligence_index_card_invalid_input: '校正内容无效：各项不能只填空格；没读出来的材料须同时填写摘要。',
  diligence_index_card_state_conflict: '这份材料还在索引中，请等索引完成后再校正。',
  diligence_index_card_not_found: '没有找到这张材料卡片，请刷新后重试。',
  diligence_duplicate_not_found: '没有找到这张材料卡片，请刷新后重试。',
  diligence_duplicate_invalid_input: '没有找到这张材料卡片，请刷新后重试。',
  diligence_profile_invalid_input:
    '项目信息有误：目标公司名称不能为空且不超过 80 字，交易类型不超过 64 字，基准日不超过 32 字，审查重点不超过 800 字，且至少修改一项。',
  diligence_profile_not_found: '没有找到这个尽调项目。',
  diligence_material_preview_invalid: '这份材料没有可以预览的原件。',
  diligence_artifact_not_found: '没有找到这份文稿：它可能已归档、尚未保存或内容为空。',
  diligence_artifact_invalid_input: '没有找到这份文稿：它可能已归档、尚未保存或内容为空。',
};

const codeTexts: Record<string, string> = {
  stale_revision: '项目已被修改，请刷新后重试。',
  persistence_failed: '保存失败，请稍后重试。',
  not_found: '没有找到这个尽调项目。',
};

// The page's words for a coded refusal; a code followed by its own Chinese
// words shows those words; any other text as the command gave it.
export function diligenceErrorText(text: string): string {
  const exact = errorTexts[text] ?? prefixedTexts[text];
  if (exact) return exact;
  const coded = /^diligence_[a-z_]+?_(stale_revision|persistence_failed|not_found)$/.exec(text);
  if (coded) return codeTexts[coded[1]];
  const explained = /^diligence_[a-z_]+:(.+)$/s.exec(text);
  if (explained && /[\u4e00-\u9fff]/.test(explained[1])) return explained[1];
  return text;
}

export interface MaterialPreview {
  inventoryRef: string;
  documentLinkId: string;
  contentKey: string;
  filename: string;
  displayName: string;
  hasDerivedText: boolean;
}

export interface ArtifactContent {
  itemId: string;
  title: string;
  markdown: string;
  kind: string;
}

export interface CardLocation {
  documentLinkId: string;
  found: boolean;
  page: number;
  pageSize: number;
  total: number;
}

export const importanceLabels: Record<string, string> = { high: '重要', medium: '一般', low: '次要' };

export interface CardCorrection {
  subject: string;
  materialType: string | null;
  summary: string;
  importance: string | null;
  duplicateOf: string | null;
}

// What a correction sends: only the fields the lawyer changed, so a field
// the card never had is not sent blank (a blank field is refused, and the
// correction cannot clear a field).
export function correctionChanges(card: IndexCard, edit: CardCorrection): Record<string, string> {
  const out: Record<string, string> = {};
  if (edit.subject !== (card.subject ?? '')) out.subject = edit.subject;
  if (edit.materialType && edit.materialType !== card.materialType) out.materialType = edit.materialType;
  if (edit.summary !== (card.summary ?? '')) out.summary = edit.summary;
  if (edit.importance && edit.importance !== card.importance) out.importance = edit.importance;
  if (edit.duplicateOf && edit.duplicateOf !== card.duplicateOf) out.duplicateOf = edit.duplicateOf;
  return out;
}

export interface ProfileEdit {
  targetName: string;
  dealType: string;
  baseDate: string;
  reviewFocus: string;
}

// What a profile save sends: the changed fields; an emptied optional field
// goes as blank text, which clears it.
export function profileChanges(project: DiligenceProject, edit: ProfileEdit): Record<string, string> {
  const out: Record<string, string> = {};
  if (edit.targetName !== project.targetName) out.targetName = edit.targetName;
  if (edit.dealType !== (project.dealType ?? '')) out.dealType = edit.dealType;
  if (edit.baseDate !== (project.baseDate ?? '')) out.baseDate = edit.baseDate;
  if (edit.reviewFocus !== (project.reviewFocus ?? '')) out.reviewFocus = edit.reviewFocus;
  return out;
}

// ------------------------------------------------ the report outline

// A section's draft as the outline answers it: the document and the
// revision the draft was saved as.
export interface DraftInfo {
  documentId: string;
  documentRevision: number;
  title: string;
  updatedAt?: string;
  angleText?: string | null;
  angleGivenAt?: string | null;
}
export interface OutlineNode {
  key: string;
  level: number;
  number: string;
  title: string;
  writable: boolean;
  factDraft: DraftInfo | null;
  evaluationDraft: DraftInfo | null;
  children: OutlineNode[];
}
export interface ReportOutline {
  title: string;
  parts: OutlineNode[];
  stats: { sectionCount: number; factDraftCount: number; evaluationDraftCount: number; missingFactCount: number };
  // The project's report once a version of it was saved.
  assembled?: { documentId: string; title: string; documentRevision: number; assembledAt: string } | null;
}
// What one assembly of the report answers: the report document (one per
// project, a new version each time) and what its sections still lack.
export interface AssemblyResult {
  documentId: string;
  title: string;
  documentRevision: number;
  assembledAt: string;
  sectionCount: number;
  writtenFactCount: number;
  writtenEvaluationCount: number;
  missingFactCount: number;
  missingEvaluationCount: number;
  missingSectionTitles: string[];
  legalBasisVerified: boolean;
  notice: string;
}
export interface SectionAngle {
  nodeKey: string;
  angleText: string;
  source: string;
  givenAt: string;
}
export interface OutlineRow {
  node: OutlineNode;
  depth: number;
}

// The outline as rows, each node before its children.
export function outlineRows(parts: OutlineNode[]): OutlineRow[] {
  const rows: OutlineRow[] = [];
  const walk = (node: OutlineNode, depth: number) => {
    rows.push({ node, depth });
    for (const child of node.children) walk(child, depth + 1);
  };
  for (const part of parts) walk(part, 0);
  return rows;
}

export function sectionHeading(node: OutlineNode): string {
  return `${node.number.trim()}${node.title}`;
}

// The draft status of a writable section as the outline shows it.
export function draftStatus(node: OutlineNode): string {
  const fact = node.factDraft ? `事实稿第${node.factDraft.documentRevision}版` : '事实稿未写';
  return node.evaluationDraft ? `${fact}，评价稿第${node.evaluationDraft.documentRevision}版` : fact;
}
