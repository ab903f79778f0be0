// The drafting check of a document (`check_drafting_document_v5`): its
// arguments and the words the panel shows for the report's codes.

export interface PlaceholderHit { line: number; excerpt: string; count: number }
export interface PurityIssue { kind: string; line: number; excerpt: string }
export interface LawCitationResult { text: string; status: string; note?: string }
export interface CaseCitationResult { line: number; caseNumber: string; missing?: string[]; retrieved: boolean }

export interface DraftingCheckReport {
  placeholders: PlaceholderHit[];
  missingSections: string[];
  evidenceTableMissing: boolean;
  lawCitations: LawCitationResult[];
  caseCitations: CaseCitationResult[];
  caseTruncated: boolean;
  caseTotal: number;
  caseIncomplete: number;
  caseRetrieved: number;
  lawSource: string;
  lawSourceNote?: string;
  lawSourceIncomplete?: boolean;
  lawTruncated: boolean;
  purity: PurityIssue[];
  summary: string;
}

export type DraftingCheckArgs = {
  markdown: string;
  title?: string;
  docType?: string;
  dataSpaceId?: string;
  workspaceId?: string;
};

// Blank optional texts are left out, so that the back end follows what it has.
export function draftingCheckArgs(markdown: string, context: Omit<DraftingCheckArgs, 'markdown'>): DraftingCheckArgs {
  const args: DraftingCheckArgs = { markdown };
  for (const key of ['title', 'docType', 'dataSpaceId', 'workspaceId'] as const) {
    const value = (context[key] ?? '').trim();
    if (value !== '') args[key] = value;
  }
  return args;
}

const purityWords: Record<string, string> = {
  verificationLabel: '核验标记',
  researchTrace: '检索痕迹',
  disclaimer: 'AI 或免责声明',
  link: '链接',
  worksheet: '工作稿标题',
  blankDate: '空白日期',
  halfWidthQuote: '半角引号',
  cornerQuote: '直角引号',
  legacyCaseNumber: '旧式案号',
};
export function purityKindLabel(kind: string): string { return purityWords[kind] ?? kind; }

const statusWords: Record<string, { label: string; tone: 'success' | 'warning' | 'danger' | 'info' }> = {
  present: { label: '现行有效', tone: 'success' },
  non_current: { label: '已失效或非现行', tone: 'danger' },
  not_found: { label: '法条库里没有', tone: 'danger' },
  unverified: { label: '未核验', tone: 'warning' },
};
export function citationStatus(status: string): { label: string; tone: 'success' | 'warning' | 'danger' | 'info' } {
  return statusWords[status] ?? { label: status, tone: 'info' };
}

const elementWords: Record<string, string> = { court: '法院', judgmentDate: '裁判日期', gist: '裁判观点' };
// "缺法院、裁判日期", or empty when nothing is missing.
export function missingElementsText(missing: string[] | undefined): string {
  if (!missing || missing.length === 0) return '';
  return '缺' + missing.map((m) => elementWords[m] ?? m).join('、');
}

// True when the report found nothing to do by hand.
export function reportIsClean(report: DraftingCheckReport): boolean {
  return report.placeholders.length === 0 && report.missingSections.length === 0 && !report.evidenceTableMissing
    && report.purity.length === 0 && report.lawCitations.every((l) => l.status === 'present') && report.caseTotal === 0;
}
