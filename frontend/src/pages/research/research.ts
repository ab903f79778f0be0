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
