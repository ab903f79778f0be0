// 法条库 and 本机案例: the records of the quick search, the article view and
// the cached judgments.
import type { ArticleIdentity, SearchHitExcerpt } from './lawReader';

export interface LawVersionEntry {
  effective_date: string | null;
  publish_date: string | null;
  repeal_date: string | null;
  status: string;
  status_label: string;
}
export interface LawArticleView {
  found: boolean;
  law_name: string;
  article_number: string;
  article_suffix: string;
  law_type: string | null;
  content: string | null;
  effective_date: string | null;
  publish_date: string | null;
  repeal_date: string | null;
  status: string | null;
  status_label: string | null;
  usable_as_current_authority: boolean;
  warning: string | null;
  previous: ArticleIdentity | null;
  next: ArticleIdentity | null;
  other_versions: LawVersionEntry[];
  note: string | null;
}
export interface LawNameCandidate {
  law_name: string;
  law_type: string | null;
  effective_date: string | null;
  status: string;
  status_label: string;
}
export type LawQuickResult =
  | { kind: 'direct'; view: LawArticleView }
  | { kind: 'candidates'; candidates: LawNameCandidate[]; notice: string | null }
  | { kind: 'notice'; notice: string; nearest: ArticleIdentity | null }
  | { kind: 'literal'; literal: SearchHitExcerpt[]; hidden_non_current: number; notice: string | null };

export interface LocalCaseView {
  title: string;
  body: string;
  bodyKind: 'full' | 'none';
  notice?: string;
}

export function hitIdentity(hit: SearchHitExcerpt): ArticleIdentity {
  return {
    law_name: hit.law_name,
    article_number: hit.article_number,
    article_suffix: hit.article_suffix,
    effective_date: hit.effective_date,
  };
}

// One case number a line (blank lines dropped), in the order typed.
export function caseNumberLines(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}
