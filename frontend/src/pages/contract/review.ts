// 合同工具: the review task the page sends, the files it converts first,
// and how it names a review's risks, host checks and legal-basis receipts.

export interface ReviewForm {
  stance: string;
  strictness: string;
  contractTypeHint: string;
  reviewerName: string;
}

// A built-in contract-type pack as the pack list gives it.
export interface ContractTypePack {
  id: string;
  label: string;
  aliases: string[];
}

export interface PreparedTask {
  workspaceId: string;
  sessionId: string;
  attachmentIds: string[];
  skipped?: Array<{ displayName?: string; reason?: string }>;
}

export interface BasisItem {
  cited: string;
  status: string;
  library_title: string;
  excerpt: string;
}

export interface ReviewRisk {
  level: string;
  title: string;
  clause_ref: string;
  consequence: string;
  suggestion: string;
  recommended_text: string;
  basis: string;
  basis_check?: { items: BasisItem[]; note: string; source_label: string; checked_on: string };
}

export interface HostCheckItem {
  kind: string;
  location: string;
  formula: string;
  note: string;
}

export interface ReviewResponse {
  contract_name: string;
  paragraph_count: number;
  reviewer_name: string;
  result: {
    contract_type: string;
    conclusion: { verdict: string; summary: string; preconditions: string[] };
    risks: ReviewRisk[];
    host_checks?: { summary: string; items: HostCheckItem[] };
    type_packs?: Array<{ id: string; label: string }>;
  };
  opinion_md: string;
}

export interface ReviewAnswer {
  kind: string;
  response: ReviewResponse;
  historyWarning?: string;
}

export const STANCES = ['甲方', '乙方', '中立'] as const;
export const STRICTNESS: Array<{ value: string; label: string }> = [
  { value: 'lenient', label: '宽松' },
  { value: 'normal', label: '常规' },
  { value: 'aggressive', label: '严格' },
];

// One path a line; blank lines and surrounding spaces dropped.
export function typedPaths(text: string): string[] {
  return text.split('\n').map((line) => line.trim()).filter((line) => line.length > 0);
}

// Old-format Word files go through the converter before the task takes them.
export function isOldWord(path: string): boolean {
  return /\.doc$/i.test(path.trim());
}

export function fileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

export function reviewTask(attachmentId: string, form: ReviewForm): Record<string, unknown> {
  return {
    kind: 'review',
    source_attachment_id: attachmentId,
    stance: form.stance,
    strictness: form.strictness,
    contract_type_hint: (form.contractTypeHint ?? '').trim(),
    reviewer_name: form.reviewerName.trim(),
  };
}

// "P0", "P1" or "P2" as the back end ranks a level; anything else is P2.
export function levelLabel(level: string): string {
  const l = level.trim().toLowerCase();
  return l === 'p0' ? 'P0' : l === 'p1' ? 'P1' : 'P2';
}

// A receipt of one cited article: what was cited and what the library says.
export function receiptLine(item: BasisItem): string {
  const title = item.library_title.trim();
  return title ? `${item.cited}：${item.status}（${title}）` : `${item.cited}：${item.status}`;
}
