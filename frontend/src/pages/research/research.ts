// 研究 (检索词解读): the record interpret_v5_research_query answers and the
// small rules the page applies to it.

export interface ResearchTerm {
  text: string;
  origin: 'original' | 'glossary';
  from?: string;
}
export interface DirectArticle {
  law_name: string;
  article_number: string;
  article_suffix: string;
  effective_date: string | null;
}
export interface KbArticle {
  law_name: string;
  article_number: string;
  content: string;
  relative_path: string;
  source: string;
  validity?: string;
}
export interface ResearchInterpretation {
  terms: ResearchTerm[];
  direct?: DirectArticle;
  notes: string[];
  kb_article?: KbArticle;
}

// What the tag beside a term says.
export function termOrigin(term: ResearchTerm): string {
  return term.origin === 'original' ? '原话' : `行话「${term.from ?? ''}」的规范说法`;
}

// 《中华人民共和国民法典》第五百八十五条之一
export function directTitle(direct: DirectArticle): string {
  return `《${direct.law_name}》${direct.article_number}${direct.article_suffix}`;
}

// The law reader's address for the article.
export function lawReaderQuery(direct: DirectArticle): { name: string; article: string } {
  return { name: direct.law_name, article: direct.article_number };
}

// ------------------------------------------------ 法律研究 (quick research)

export interface QuickResearchItem {
  law_name: string;
  article_number: string;
  article_suffix: string;
  effective_date: string | null;
  status: string;
  status_label: string;
  excerpt: string | null;
  score: number | null;
  matchedBy: Array<'literal' | 'semantic'>;
  flag: 'current' | 'amended' | 'pending' | 'repealed' | 'unverified';
}
export interface QuickResearchResult {
  kind: 'direct' | 'candidates' | 'notice' | 'list' | 'unconfigured' | 'unavailable' | 'off';
  view?: { law_name: string; article_number: string; article_suffix: string; content: string | null };
  candidates?: Array<{ law_name: string }>;
  notice?: string;
  items: QuickResearchItem[];
  hiddenNonCurrent: number;
  weak: boolean;
  semantic: { unavailable?: string; unavailableCode?: string; unresolved: number; timedOut: boolean };
}
export interface ResearchStartMessage {
  message: string;
  dropped: number;
  rerank: string;
}

// The search terms of one research: the lawyer's wording first, then the
// standard phrasings the reading of the question added.
export function researchTerms(question: string, interpretation: ResearchInterpretation | null): string[] {
  const out = [question.trim()];
  for (const t of interpretation?.terms ?? []) if (t.text.trim() && !out.includes(t.text.trim())) out.push(t.text.trim());
  return out.filter((t) => t !== '');
}

// The tags of a hit: how it was found (the meaning search is word
// statistics, LSA, not a neural model) and its validity.
export function matchLabels(item: QuickResearchItem): string[] {
  return item.matchedBy.map((m) => (m === 'literal' ? '字面命中' : '词频统计（LSA）相近'));
}
const FLAGS: Record<QuickResearchItem['flag'], string> = {
  current: '现行有效',
  amended: '已被新版本修改',
  pending: '尚未施行',
  repealed: '已废止',
  unverified: '时效未核',
};
export function flagLabel(item: QuickResearchItem): string {
  return FLAGS[item.flag] ?? '时效未核';
}
export function itemTitle(item: QuickResearchItem): string {
  return `《${item.law_name}》${item.article_number}${item.article_suffix}`;
}
export function itemKey(item: QuickResearchItem): string {
  return `${item.law_name}|${item.article_number}|${item.article_suffix}|${item.effective_date ?? ''}`;
}
const KIND_NOTES: Partial<Record<QuickResearchResult['kind'], string>> = {
  unconfigured: '还没有选法条库：请到「设置 → 数据」选择本机法条库或 NAS 法条服务。',
  off: '已选不用法条库：要查法条，请到「设置 → 数据」改选本机法条库或 NAS 法条服务。',
};
export function kindNote(result: QuickResearchResult): string | null {
  return result.notice ?? KIND_NOTES[result.kind] ?? null;
}

// A research workspace's first message waits here until its chat opens.
export const researchDraftKey = (workspaceId: string) => `qm.research-draft.${workspaceId}`;
