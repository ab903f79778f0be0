// 法条阅读, 本机法条库 and 法条来源: the records of the law commands and the
// small rules the pages apply to them.

export interface LawDbStatus {
  state: 'unconfigured' | 'available' | 'unavailable';
  path: string | null;
  corpus_version: string | null;
  data_cutoff: string | null;
  reason: string | null;
}
// 法条来源: what load_v5_law_source_status and the token commands answer.
export type LawSourceWord = 'local' | 'nas' | 'off';
export interface LawSourceStatus {
  source: LawSourceWord;
  nas_url: string | null;
  nas_token_saved: boolean;
  problem: string | null;
}
export const lawSourceLabels: Record<LawSourceWord, string> = {
  local: '本机法条库',
  nas: 'NAS 法条库',
  off: '不用法条库',
};

export interface LawDbDetection {
  found: boolean;
  status: LawDbStatus;
}

export interface LawOutlineNode {
  chapter: string | null;
  section: string | null;
  startIndex: number;
  count: number;
  firstLabel: string;
}
export interface LawOutlineView {
  lawName: string;
  effectiveDate: string | null;
  status: string;
  total: number;
  versions: { effectiveDate: string | null; status: string }[];
  nodes: LawOutlineNode[];
  focusIndex?: number;
}

export interface ArticleIdentity {
  law_name: string;
  article_number: string;
  article_suffix: string;
  effective_date: string | null;
}
export type ArticleFlag = 'current' | 'amended' | 'pending' | 'repealed' | 'unverified';
export interface ArticlePageItem {
  identity: ArticleIdentity;
  label: string;
  chapter: string | null;
  section: string | null;
  content: string;
  flag: ArticleFlag;
}
export interface ArticlePageView {
  startIndex: number;
  total: number;
  items: ArticlePageItem[];
}
export interface WithinItem {
  index: number;
  label: string;
  snippet: string;
}
export interface MentionItem {
  law_name: string;
  article_number: string;
  article_suffix: string;
  status_label: string;
  excerpt: string | null;
}
export interface LawMentionsView {
  interpretations: { items: MentionItem[]; truncated: boolean };
  kbTerms: string[];
}

export const PAGE_SIZE = 20;

export function lawDbStateLabel(state: LawDbStatus['state']): string {
  return state === 'available' ? '可用' : state === 'unavailable' ? '不可用' : '未设置';
}

export const flagLabels: Record<ArticleFlag, string> = {
  current: '现行有效',
  amended: '已有新版',
  pending: '尚未施行',
  repealed: '已废止或被取代',
  unverified: '未核实',
};

export const versionStatusLabels: Record<string, string> = {
  effective: '现行有效',
  pending: '已公布未生效',
  repealed: '已废止或被新版取代',
};

// The version's name in the picker: its date and its state.
export function versionLabel(v: { effectiveDate: string | null; status: string }): string {
  return `${v.effectiveDate ?? '施行日未标'}（${versionStatusLabels[v.status] ?? v.status}）`;
}

// The page that shows reader position `index`: pages start at multiples of the page size.
export function pageStartFor(index: number, size = PAGE_SIZE): number {
  return Math.max(0, Math.floor(index / size) * size);
}

// A node's heading: chapter and section, or 未分章 when the text has neither.
export function nodeTitle(node: { chapter: string | null; section: string | null }): string {
  return [node.chapter, node.section].filter(Boolean).join(' · ') || '未分章';
}

// 法条检索 (按意思): what search_v5_law_semantic answers.
export type LawTypeWord = 'law' | 'administrative_regulation' | 'judicial_interpretation' | 'local_regulation' | 'other';
export const lawTypeLabels: Record<LawTypeWord, string> = {
  law: '法律',
  administrative_regulation: '行政法规',
  judicial_interpretation: '司法解释',
  local_regulation: '地方性法规',
  other: '其他',
};
export interface SearchHitExcerpt {
  law_name: string;
  article_number: string;
  article_suffix: string;
  effective_date: string | null;
  status: string;
  status_label: string;
  law_type: string | null;
  excerpt: string | null;
  excerpt_truncated: boolean;
  score: number | null;
}
export interface SemanticSearchReply {
  items: SearchHitExcerpt[];
  unresolved: number;
  notice: string | null;
  unavailable: string | null;
}
// The local service's status as far as this page reads it.
export interface SemanticServiceStatus {
  state: string;
  model: string | null;
}

// 设置 → 数据 → NAS 检查: what check_v5_law_nas answers.
export interface NasCheckReport {
  protocol: number;
  corpus_version: string | null;
  data_cutoff: string | null;
  snapshot_date: string | null;
  coverage: string | null;
  semantic: 'ready' | 'not_ready' | 'unknown';
  semantic_detail: string | null;
}
export const nasSemanticLabels: Record<NasCheckReport['semantic'], string> = {
  ready: '按意思检索可用',
  not_ready: '按意思检索未启用',
  unknown: '按意思检索状态不明',
};
