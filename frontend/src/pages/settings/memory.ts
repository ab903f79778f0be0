// 设置 → 记忆: the texts and small rules of the memory page.

export interface AssistantMemory {
  id: string;
  dataSpaceId: string;
  scope: 'global' | 'case';
  caseId: string | null;
  caseTitle: string | null;
  caseArchivedAt: string | null;
  category: string;
  content: string;
  source: string;
  status: 'active' | 'disabled' | 'superseded';
  appliesTo: string | null;
  supersedesId: string | null;
  supersedeReason: string | null;
  lastInjectedAt: string | null;
  injectedCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface MemoryCandidate {
  id: string;
  scope: 'global' | 'case';
  caseId: string | null;
  category: string;
  content: string;
  appliesTo: string | null;
  targetsMemoryId: string | null;
  supersedeReason: string | null;
  sourceConversationLabel: string;
  createdAt: string;
  targetMemory: AssistantMemory | null;
}

export interface ReminderClaim {
  show: boolean;
  pendingCount: number;
}

export const CATEGORIES: { value: string; label: string }[] = [
  { value: 'writing', label: '写作风格' },
  { value: 'casework', label: '办案习惯' },
  { value: 'terminology', label: '称谓与术语' },
  { value: 'workflow', label: '流程偏好' },
  { value: 'other', label: '其他' },
];

export function categoryLabel(category: string): string {
  if (category === 'needs_review') return '待分类';
  return CATEGORIES.find((c) => c.value === category)?.label ?? '其他';
}

export function statusLabel(status: string): string {
  return status === 'active' ? '生效中' : status === 'disabled' ? '已停用' : status === 'superseded' ? '已被替代' : status;
}

export function reasonLabel(reason: string | null): string {
  return reason === 'overturn' ? '推翻' : reason === 'expand' ? '扩张' : reason === 'narrow' ? '收窄' : '';
}

export function scopeLabel(memory: Pick<AssistantMemory, 'scope' | 'caseTitle' | 'caseArchivedAt'>): string {
  if (memory.scope === 'global') return '全局';
  const title = memory.caseTitle ?? '案件';
  return memory.caseArchivedAt ? `${title}（已归档）` : title;
}

export function reminderText(claim: ReminderClaim): string {
  return `有 ${claim.pendingCount} 条 AI 记忆候选等您确认`;
}

export const DEEPSEEK_NOTICE =
  '自动捕获：您在对话里说“以后……”“不要……”“默认……”这类话时，软件会把这句原话发送给 DeepSeek（仅在已设置 DeepSeek 密钥时），由它整理成候选，经您确认后才成为记忆。';
