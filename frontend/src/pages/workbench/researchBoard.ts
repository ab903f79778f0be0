// 检索结果: the research ledger of a writing conversation as the board shows
// it — the types of the packet it reads, the texts of its levels and marks,
// and the grouping of law articles by law.

export type MarkState = 'unmarked' | 'adopted' | 'excluded' | 'pending';

export interface ItemMark {
  state: MarkState;
  note: string | null;
  at: string | null;
  stale: boolean;
  unverifiable: boolean;
}

export interface StatuteRow {
  key: string;
  targetKeys: string[];
  identity: { lawName: string; lawKey: string; article: string; suffix: string; articleLabel: string; versionLabel: string | null; effectiveDate: string | null };
  text: { excerpt: string | null; excerptTruncated: boolean; contentHash: string | null };
  retrieval: 'full_text' | 'search_hit' | 'mentioned_only';
  validity: { status: string; label: string; warning: string | null };
  sources: { provider: string; tool: string; via: string | null }[];
  crossCheck: { state: string };
  mark: ItemMark;
}

export interface CaseRow {
  key: string;
  identity: { caseNo: string; court: string | null };
  text: { gistExcerpt: string | null; contentHash: string };
  retrieval: 'full_text' | 'search_hit' | 'mentioned_only';
  mark: ItemMark;
}

export interface OpenIssue {
  kind: string;
  label: string;
  refKeys: string[];
}

export interface ResearchLedger {
  schema: string;
  statutes: StatuteRow[];
  cases: CaseRow[];
  openIssues: OpenIssue[];
  draft: { mode: 'adopted' | 'unconfirmed' | 'none'; count: number; adoptedCount: number; overflow: number; pendingCount: number } | null;
  retrievalLog: { calls: { tool: string; label: string; outcome: string; credits: number; elapsedMs: number }[]; totals: { credits: number; elapsedMs: number } };
}

export interface AdoptLawGroupResult {
  ledger: ResearchLedger;
  adopted: number;
  alreadyAdopted: number;
  kept: number;
  skippedNotFullText: number;
  skippedNonCurrent: number;
  skippedConflict: number;
  skippedStale: number;
}

export interface ResearchDraftMessage {
  message: string;
  adopted: number;
  pending: number;
  excluded: number;
  unconfirmed: number;
  overflow: number;
}

export function retrievalText(level: StatuteRow['retrieval']): string {
  if (level === 'full_text') return '已取回原文';
  if (level === 'search_hit') return '只有检索命中';
  return '只在答复里提到';
}

export function markText(mark: ItemMark): string {
  if (mark.stale) return '标记后原文已变';
  return { unmarked: '未标记', adopted: '已采用', excluded: '已排除', pending: '待核' }[mark.state];
}

// Adopting needs the article's full text.
export function canAdopt(row: { retrieval: string; text: { contentHash: string | null } }): boolean {
  return row.retrieval === 'full_text' && !!row.text.contentHash;
}

export interface LawGroup {
  lawKey: string;
  lawName: string;
  rows: StatuteRow[];
}

// Articles of one law together, laws in order of first appearance.
export function groupByLaw(rows: StatuteRow[]): LawGroup[] {
  const groups: LawGroup[] = [];
  for (const row of rows) {
    let group = groups.find((g) => g.lawKey === row.identity.lawKey);
    if (!group) {
      group = { lawKey: row.identity.lawKey, lawName: row.identity.lawName, rows: [] };
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}

// The one line the board shows after a group adoption.
export function adoptSummary(r: AdoptLawGroupResult): string {
  const parts = [`新采用 ${r.adopted} 条`];
  if (r.alreadyAdopted) parts.push(`已采用 ${r.alreadyAdopted} 条`);
  if (r.kept) parts.push(`保留原标记 ${r.kept} 条`);
  const skipped = r.skippedNotFullText + r.skippedNonCurrent + r.skippedConflict + r.skippedStale;
  if (skipped) parts.push(`跳过 ${skipped} 条（未取回原文 ${r.skippedNotFullText}、非现行 ${r.skippedNonCurrent}、原话不一致 ${r.skippedConflict}、原文已变 ${r.skippedStale}）`);
  return parts.join('，');
}

export function isDraftFinding(issue: OpenIssue): boolean {
  return issue.kind.startsWith('draft_');
}
