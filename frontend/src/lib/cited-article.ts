// The cited-article dialog's logic: the article as the knowledge base holds
// it in the version of a judgment date (`preview_cited_law_article_v5`), the
// quote of a fetch from 元典 (`quote_cited_law_fetch_v5`) and the fetch
// itself (`fetch_cited_law_article_v5`), and the answer citations' preview
// (`preview_workbench_citation_v5`).

export interface CitedArticleForm {
  lawName: string;
  articleNumber: string;
  referDate: string;
  versionYear: string;
}

export interface CitedLawArticlePreview {
  title: string;
  body: string;
  status: 'applicable' | 'later_than_judgment' | 'unknown_version' | 'version_mismatch' | 'not_found';
  nonCurrent: boolean;
  effectiveDate: string | null;
  versionYear: number | null;
  versionLabel: string | null;
  localVersionYears: number[];
}

export interface CitedLawFetchQuote {
  estimatedCredits: number;
  used: number;
  limit: number | null;
}

export interface CitedLawFetchResult {
  status: 'applicable' | 'fetched' | 'version_mismatch' | 'not_found' | 'local_unconfirmed';
  title: string;
  body: string;
  versionLabel: string | null;
  implementDate: string | null;
  validity: string | null;
  nonCurrent: boolean;
  creditsUsed: number;
  message: string | null;
}

export interface WorkbenchCitationPreview {
  title: string;
  body: string;
  bodyKind: 'full' | 'excerpt' | 'none';
  nonCurrent: boolean;
  notice?: string;
  lawSourceUnavailable?: boolean;
  lawSourceOff?: boolean;
  format?: string;
  materialKind?: string;
  lawyerVerified?: boolean;
  referenceOnly?: boolean;
  cardSourcePath?: string;
  isCase?: boolean;
  truncated?: boolean;
}

// The form's arguments, or the sentence that says what is missing.
export function previewArgs(form: CitedArticleForm): { args: Record<string, unknown> } | { error: string } {
  const lawName = form.lawName.trim();
  if (!lawName) return { error: '请填写法律名称' };
  const article = Number(form.articleNumber.trim());
  if (!Number.isInteger(article) || article < 1) return { error: '条号请填正整数，如 585' };
  const args: Record<string, unknown> = { lawName, articleNumber: article };
  if (form.referDate.trim()) args.referDate = form.referDate.trim();
  if (form.versionYear.trim()) {
    const year = Number(form.versionYear.trim());
    if (!Number.isInteger(year)) return { error: '版本年份请填四位年份，如 2018' };
    args.versionYear = year;
  }
  return { args };
}

export function fetchArgs(form: CitedArticleForm, dataSpaceId: string) {
  const made = previewArgs(form);
  if ('error' in made) return made;
  return { args: { ...made.args, dataSpaceId } };
}

const PREVIEW_STATUS: Record<CitedLawArticlePreview['status'], string> = {
  applicable: '本机有判决适用的版本',
  later_than_judgment: '本机只有晚于判决日期的版本',
  unknown_version: '本机有这条，但不能确定判决适用哪个版本',
  version_mismatch: '本机没有判决写的那个版本',
  not_found: '本机知识库里没有这一条',
};

export function previewStatusText(p: CitedLawArticlePreview): string {
  let text = PREVIEW_STATUS[p.status];
  if (p.status === 'version_mismatch' && p.localVersionYears.length)
    text += `（本机有 ${p.localVersionYears.join('、')} 年的版本）`;
  return text;
}

// The knowledge base cannot show the applicable version: a fetch may help.
export function canFetch(p: CitedLawArticlePreview): boolean {
  return p.status === 'version_mismatch' || p.status === 'not_found';
}

export function quoteText(q: CitedLawFetchQuote): string {
  const limit = q.limit === null ? '未设上限' : `上限 ${q.limit}`;
  return `取回一条最多花 ${q.estimatedCredits} 积分；本月已用 ${q.used}，${limit}。`;
}

export function quoteWouldPassLimit(q: CitedLawFetchQuote): boolean {
  return q.limit !== null && q.used + q.estimatedCredits > q.limit;
}

const FETCH_STATUS: Record<CitedLawFetchResult['status'], string> = {
  applicable: '已取回，本机现在能显示判决适用的版本',
  fetched: '已从元典取回这一条',
  version_mismatch: '元典给的不是判决写的版本',
  not_found: '没有取到可用的原文',
  local_unconfirmed: '本机已有这条，没有联网取回',
};

export function fetchStatusText(r: CitedLawFetchResult): string {
  return `${FETCH_STATUS[r.status]}（用了 ${r.creditsUsed} 积分）`;
}

const BODY_KIND: Record<WorkbenchCitationPreview['bodyKind'], string> = {
  full: '原文',
  excerpt: '当时检索到的摘录',
  none: '没有可显示的文字',
};

export function bodyKindText(p: WorkbenchCitationPreview): string {
  return BODY_KIND[p.bodyKind];
}

// 《民法典》第585条 → 民法典, 585: what the cited-article dialog starts from.
export function lawCitationParts(title: string): { lawName: string; articleNumber: string } | null {
  const m = /《([^《》]+)》\s*第\s*([0-9]+)\s*条/.exec(title);
  return m ? { lawName: m[1], articleNumber: m[2] } : null;
}
