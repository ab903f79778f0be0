// 尽调 → 清单 and 材料匹配: the shapes the checklist and match commands
// answer, and the small rules the two panels show them by.

export type RowStatus = 'pending' | 'provided' | 'missing' | 'not_applicable';
export type Priority = 'required' | 'recommended' | 'optional';

export interface RoundRecord {
  roundId: string;
  roundNo: number;
  kind: string;
  state: string;
  revision: number;
}

export interface ChecklistMatch {
  matchId: string;
  sourceViewId: string;
  documentLinkId: string;
  evidenceAnchor: string | null;
  confidence: number | null;
  reason: string | null;
  disposition: 'candidate' | 'confirmed' | 'rejected' | string;
  revision: number;
}

export interface ChecklistRow {
  checklistItemId: string;
  roundItemId: string;
  title: string;
  requirement: string;
  requestedText: string;
  status: RowStatus;
  requestStatus: string;
  resolution: string;
  note: string | null;
  responseText: string | null;
  isMissing: boolean;
  revision: number;
  itemRevision: number;
  effectivePriority: Priority;
  priorityOverridden: boolean;
  templateNote: string | null;
  matches: ChecklistMatch[];
}

export interface ChecklistGroup {
  key: string;
  title: string;
  items: ChecklistRow[];
}

export interface ChecklistView {
  round: RoundRecord;
  groups: ChecklistGroup[];
  prioritiesCurated: boolean;
  missingCounts: Record<Priority, number>;
  roundCatalog: RoundRecord[];
}

export interface MatchStart {
  jobId: string;
  batchId: string;
  roundId: string;
  roundRevision: number;
  ledgerCount: number;
  providedConfirmed: number;
  candidate: number;
  unmatched: number;
  uncertain: number;
  notIndexed: number;
  notIndexedWarning?: string;
}

export interface MatchProgress {
  batchId: string;
  jobId: string;
  roundId: string;
  state: string;
  jobState: string;
  createdAt: string;
  total: number;
  pending: number;
  running: number;
  succeeded: number;
  failed: number;
  candidates: number;
}

export const statusLabels: Record<RowStatus, string> = {
  pending: '待定', provided: '已提供', missing: '缺失', not_applicable: '不适用',
};
export const priorityLabels: Record<Priority, string> = { required: '必需', recommended: '建议', optional: '可选' };
const roundStateLabels: Record<string, string> = { draft: '草稿', sent: '已发出', received: '已收回', closed: '已关闭' };
const roundKindLabels: Record<string, string> = { initial: '首轮', supplement: '补充' };

// "第 2 轮 · 补充 · 草稿"
export function roundLabel(r: RoundRecord): string {
  return `第 ${r.roundNo} 轮 · ${roundKindLabels[r.kind] ?? r.kind} · ${roundStateLabels[r.state] ?? r.state}`;
}

// The one step a round may take next: draft → sent → received → closed.
export function nextTransition(
  state: string,
): { transition: 'sent' | 'received' | 'closed'; label: string; done: string } | null {
  if (state === 'draft') return { transition: 'sent', label: '标记已发出', done: '本轮已标记为已发出' };
  if (state === 'sent') return { transition: 'received', label: '标记已收回', done: '本轮已标记为已收回' };
  if (state === 'received') return { transition: 'closed', label: '关闭本轮', done: '本轮已关闭' };
  return null;
}

// A supplement goes out for the project's latest round once it came back.
export function canSupplement(view: ChecklistView): boolean {
  const latest = view.roundCatalog[view.roundCatalog.length - 1];
  return (view.round.state === 'received' || view.round.state === 'closed') && latest?.roundId === view.round.roundId;
}

// "缺失未解决：必需 26 · 建议 8 · 可选 0"
export function missingLine(view: ChecklistView): string {
  const m = view.missingCounts;
  return `尚缺：必需 ${m.required} · 建议 ${m.recommended} · 可选 ${m.optional}`;
}

// A missing or not-applicable judgement says why.
export function noteRequired(status: RowStatus): boolean {
  return status === 'missing' || status === 'not_applicable';
}

// The fields of a round item update: blank texts are left out.
export function roundItemInput(projectId: string, row: ChecklistRow, form: { status: RowStatus; note: string; responseText: string }) {
  const input: Record<string, unknown> = {
    projectId, roundItemId: row.roundItemId, status: form.status, expectedRevision: row.revision,
  };
  if (form.note.trim()) input.note = form.note;
  if (form.responseText.trim()) input.responseText = form.responseText;
  return input;
}

export interface CustomItemDraft {
  groupName: string;
  title: string;
  requestedText: string;
}

// The lawyer's additional requests, without the rows left wholly empty; a
// row with some fields empty is kept, so the command says what is wrong.
export function customItems(rows: CustomItemDraft[]): CustomItemDraft[] {
  return rows.filter((r) => r.groupName.trim() || r.title.trim() || r.requestedText.trim());
}

// "78%"; none when the matcher gave no confidence.
export function confidenceText(c: number | null): string {
  return c == null ? '' : `${Math.round(c * 100)}%`;
}

const dispositionLabels: Record<string, string> = { candidate: 'AI 候选', confirmed: '已确认', rejected: '已拒绝' };
export function dispositionLabel(d: string): string {
  return dispositionLabels[d] ?? d;
}

// What a start tells the lawyer before the run: the tally and the warning.
export function matchStartLines(s: MatchStart): string[] {
  const lines = [
    `已冻结 ${s.ledgerCount} 组待判断的条目与材料`,
    `已确认 ${s.providedConfirmed} 项，有候选 ${s.candidate} 项，仅弱相关 ${s.uncertain} 项，无可比材料 ${s.unmatched} 项`,
  ];
  if (s.notIndexedWarning) lines.push(s.notIndexedWarning);
  return lines;
}

const finishedJobStates = new Set(['succeeded', 'partial', 'failed', 'cancelled']);
export function matchFinished(p: MatchProgress): boolean {
  return finishedJobStates.has(p.jobState) || (p.state !== 'prepared' && p.state !== 'running' && p.pending + p.running === 0);
}

const batchStateLabels: Record<string, string> = {
  prepared: '排队中', running: '匹配中', partial: '部分完成', succeeded: '已完成', cancelled: '已取消',
};
// "匹配中：已判断 3 / 8 组，候选 2 条"
export function matchProgressLine(p: MatchProgress): string {
  const done = p.succeeded + p.failed;
  let line = `${batchStateLabels[p.state] ?? p.state}：已判断 ${done} / ${p.total} 组，候选 ${p.candidates} 条`;
  if (p.failed > 0) line += `，${p.failed} 组未能判断`;
  return line;
}

export function matchPercent(p: MatchProgress): number {
  if (p.total <= 0) return 0;
  return Math.round(((p.succeeded + p.failed) * 100) / p.total);
}

// The checklist and match refusals in the lawyer's words; the start's own
// sentences and anything else as the command gave it.
const checklistTexts: Record<string, string> = {
  diligence_checklist_invalid_input: '输入有误：缺失或不适用须写明原因，各项不能只填空格。',
  diligence_checklist_not_found: '没有找到这一条清单，请刷新后重试。',
  diligence_checklist_stale_revision: '清单已被修改，请刷新后重试。',
  diligence_checklist_state_conflict: '这一条已处理过，不能再改。',
  diligence_checklist_invalid_template: '清单模板无效，请联系维护人员。',
  diligence_checklist_persistence_failed: '保存失败，请稍后重试。',
  diligence_followup_invalid_input: '补充清单有误：每条须填写分组、标题和要求，每项不超过 4000 字，最多 100 条。',
  diligence_followup_not_found: '没有找到这一轮清单，请刷新后重试。',
  diligence_followup_stale_revision: '这一轮清单已被修改，请刷新后重试。',
  diligence_followup_state_conflict: '这一轮现在不能这样操作：请按 草稿 → 已发出 → 已收回 → 已关闭 的顺序推进；补充清单只能对最新一轮、在收回或关闭后发出，且已发出的补充不能换一组新增条目。',
  diligence_followup_persistence_failed: '保存失败，请稍后重试。',
  diligence_checklist_match_invalid_input: 'AI 匹配的输入有误，请刷新后重试。',
  diligence_checklist_match_not_found: '没有找到这个尽调项目或它的材料文件夹。',
  diligence_checklist_match_stale_revision: '这一轮清单已被修改，请刷新后再开始 AI 匹配。',
  diligence_checklist_match_state_conflict:
    'AI 匹配开不了：请到「设置 → AI」确认选用的模型已验证、支持工具调用和严格参数，且这一轮清单仍在。',
  diligence_checklist_match_persistence_failed: '保存失败，请稍后重试。',
};

export function checklistErrorText(text: string): string {
  return checklistTexts[text] ?? text;
}
