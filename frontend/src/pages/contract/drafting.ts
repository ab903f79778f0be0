// 合同起草: the three drafting tasks the page sends (a plan, a draft, a
// revision of the draft in hand), what they answer, and the stored drafts.

export interface DraftPlan {
  contract_type: string;
  transaction_essence: string;
  structure_outline: string[];
  required_info: Array<{ field: string; why: string; example: string; required: boolean }>;
  clarifying_questions: string[];
  notes: string;
}

export interface DraftResult {
  contract_type: string;
  contract_name: string;
  draft_md: string;
  key_clauses: Array<{ clause: string; rationale: string }>;
  risks: string[];
  assumptions: string[];
  missing_info: string[];
}

export interface ReviseResult {
  draft_md: string;
  change_summary: string;
  key_clauses: Array<{ clause: string; rationale: string }>;
  risks: string[];
}

export interface ArtifactRef {
  documentId: string;
  version: number;
  revision: number;
}

export interface DraftingAnswer {
  kind: string;
  plan?: DraftPlan;
  draft?: DraftResult;
  revision?: ReviseResult;
  artifact: ArtifactRef;
}

export interface StoredDraft {
  id: string;
  contract_name: string;
  contract_type: string;
  stance: string;
  status: string;
  latest_version: number;
  updated_at: string;
}

export interface StoredVersion {
  id: string;
  version_no: number;
  source: string;
  draft_md: string;
  change_summary: string;
  is_final: number;
}

// A standing drafting preference the lawyer keeps for a contract type.
export interface ContractPreference {
  id: string;
  contract_type: string;
  topic: string;
  preference: string;
  source: string;
  created_at: string;
}

// The kept preferences by contract type, in the order the list gives them
// (grouped by type already); a preference for no type is "通用".
export function preferenceGroups(list: ContractPreference[]): Array<{ type: string; items: ContractPreference[] }> {
  const groups: Array<{ type: string; items: ContractPreference[] }> = [];
  for (const p of list) {
    const type = p.contract_type.trim() || '通用';
    const last = groups[groups.length - 1];
    if (last && last.type === type) last.items.push(p);
    else groups.push({ type, items: [p] });
  }
  return groups;
}

export interface DraftingForm {
  requirement: string;
  stance: string;
  contractTypeHint: string;
  collectedInfo: string;
}

export function planTask(form: DraftingForm): Record<string, unknown> {
  return { kind: 'draft_plan', requirement: form.requirement.trim(), stance: form.stance, contract_type_hint: (form.contractTypeHint ?? '').trim(), attachment_ids: [] };
}

export function draftTask(form: DraftingForm): Record<string, unknown> {
  return {
    kind: 'draft_generate', requirement: form.requirement.trim(), stance: form.stance,
    contract_type_hint: (form.contractTypeHint ?? '').trim(), collected_info: form.collectedInfo.trim(), attachment_ids: [],
  };
}

// A revision names the artifact it rewrites at the revision the page saw,
// so that a stale page is refused instead of overwriting newer work.
export function reviseTask(currentMd: string, feedback: string, stance: string, artifact: ArtifactRef | null, contractTypeHint = ''): Record<string, unknown> {
  const task: Record<string, unknown> = {
    kind: 'draft_revise', current_md: currentMd, feedback: feedback.trim(), stance, contract_type_hint: contractTypeHint.trim(),
  };
  if (artifact) {
    task.artifact_id = artifact.documentId;
    task.expected_artifact_revision = artifact.revision;
  }
  return task;
}

export function draftStatusLabel(draft: Pick<StoredDraft, 'status' | 'latest_version'>): string {
  return `${draft.status === 'final' ? '已定稿' : '起草中'} · 第 ${draft.latest_version} 版`;
}

// The version marked final, else the newest one.
export function currentVersion(versions: StoredVersion[]): StoredVersion | null {
  if (versions.length === 0) return null;
  const final = versions.find((v) => v.is_final);
  if (final) return final;
  return versions.reduce((a, b) => (b.version_no > a.version_no ? b : a));
}
