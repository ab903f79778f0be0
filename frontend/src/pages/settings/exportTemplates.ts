// 设置 → 导出模板: a proposal learned from one of the lawyer's own Word
// documents, shown row by row with where each value came from, and the
// saved templates that exports offer as "custom:<id>".
export type FieldSource = 'extracted' | 'inferred' | 'fallback';

export interface ReviewRow {
  group: string;
  label: string;
  value: string;
  source: FieldSource;
  sample_count?: number;
}

export interface LearnedTemplate {
  profile: Record<string, unknown>;
  sources: Record<string, FieldSource>;
  sample_counts: Record<string, number>;
  display: Record<string, ReviewRow>;
  source_file_name: string;
}

export interface SavedTemplate {
  id: string;
  name: string;
  description: string | null;
  profile: Record<string, unknown>;
  source_file_name: string | null;
  created_at: string;
  updated_at: string;
}

// 取自文档 / 样本推断 N / 默认.
export function sourceLabel(row: Pick<ReviewRow, 'source' | 'sample_count'>): string {
  if (row.source === 'extracted') return '取自文档';
  if (row.source === 'inferred') return row.sample_count === undefined ? '样本推断' : `样本推断 ${row.sample_count}`;
  return '默认';
}

export interface ReviewGroup {
  group: string;
  rows: (ReviewRow & { key: string })[];
}

// The rows by topic, topics in the order their first row comes in the
// answer's key order, rows in key order within a topic.
export function reviewGroups(display: Record<string, ReviewRow>): ReviewGroup[] {
  const groups: ReviewGroup[] = [];
  for (const key of Object.keys(display).sort()) {
    const row = display[key]!;
    let group = groups.find((g) => g.group === row.group);
    if (!group) {
      group = { group: row.group, rows: [] };
      groups.push(group);
    }
    group.rows.push({ key, ...row });
  }
  return groups;
}

// Counts of the three kinds of source, for the summary line.
export function sourceSummary(sources: Record<string, FieldSource>): string {
  const counts = { extracted: 0, inferred: 0, fallback: 0 };
  for (const s of Object.values(sources)) counts[s] += 1;
  return `取自文档 ${counts.extracted} 项，样本推断 ${counts.inferred} 项，默认 ${counts.fallback} 项`;
}

// The name a proposal is offered under: the sample's file name without ".docx".
export function suggestedName(sourceFileName: string): string {
  return sourceFileName.replace(/\.docx$/i, '').trim();
}

// The Word sample of a drop on the window: the first dropped path that ends
// in ".docx" (the program granted every dropped path for reading).
export function droppedSample(payload: unknown): string | null {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  if (!Array.isArray(paths)) return null;
  const found = paths.find((p) => typeof p === 'string' && /\.docx$/i.test(p));
  return typeof found === 'string' ? found : null;
}
