// The search box as search_v5_kb_quick answers it, and how the page words
// the way each entry was found and why the search by meaning is missing.
import type { KbListItem } from './reader';

export type KbMatch = 'literal' | 'semantic';

export interface KbQuickItem extends KbListItem {
  matchedBy: KbMatch[];
  locate?: string;
  foldedOriginals?: { relativePath: string; title: string }[];
  lowRelevance?: boolean;
}

export interface KbSemanticStatus {
  unavailable?: string;
  unavailableCode?: 'semantic_not_running';
  timedOut: boolean;
  dropped: number;
}

export interface KbQuickSearchResult {
  configured: boolean;
  items: KbQuickItem[];
  semantic: KbSemanticStatus;
  lowRelevanceOmitted: number;
}

export interface KbQuickSearchOptions {
  limit?: number;
  literalOnly?: boolean;
  includeLowRelevance?: boolean;
  includeStatutes?: boolean;
}

// The typed query as the command's terms: one per space-separated piece.
export function quickTerms(query: string): string[] {
  return query.split(/\s+/u).filter((t) => t.length > 0);
}

// The semantic service ranks by word statistics (LSA), not a neural model.
export function matchLabel(matchedBy: KbMatch[]): string {
  const literal = matchedBy.includes('literal');
  const semantic = matchedBy.includes('semantic');
  if (literal && semantic) return '字面命中，词频统计（LSA）也相近';
  if (semantic) return '词频统计（LSA）相近';
  return '字面命中';
}

// One line on the half by meaning, empty when it took part.
export function semanticNote(status: KbSemanticStatus): string {
  if (status.timedOut) return '本机语义检索服务这次没有及时回答，下面只有字面命中。';
  if (status.unavailableCode === 'semantic_not_running') return '本机语义检索服务没开，下面只有字面命中。';
  if (status.unavailable) return `${status.unavailable} 下面只有字面命中。`;
  return '';
}
