// The skill library's records as the commands answer them, and what the
// page says about each.

export interface SkillFinding {
  kind: string;
  severity: string;
  relativePath: string;
  evidence: string;
}

export interface SkillItem {
  metadataId: string;
  recordKind: 'installed' | 'quarantined';
  skillId: string | null;
  candidateId: string | null;
  name: string;
  description: string;
  // The lawyer's words for the skill: a built-in one's Chinese title and
  // summary, else its name and description.
  title?: string;
  summary?: string;
  libraryState: string;
  registryStatus: string;
  sourceLabel: string;
  version: string | null;
  contentSha256: string;
  enabled: boolean;
  removable: boolean;
  shadowsBuiltIn: boolean;
  capabilityFindings: SkillFinding[];
  availableActions: { enable: boolean; disable: boolean; uninstall: boolean };
  pendingChange: { action: string; effectiveFrom: string; nextEpoch: number } | null;
}

export interface SkillCandidate {
  candidateId: string;
  sourceKind: string;
  canonicalUrl: string;
  immutableRevision: string;
  version: string | null;
  archiveSha256: string;
  contentSha256: string;
  contentKind: string;
  fileInventory: { relativePath: string; byteSize: number; sha256: string; executable: boolean }[];
  capabilityFindings: SkillFinding[];
  disposition: 'installable' | 'incompatible' | 'quarantined' | string;
  blockingReasonCodes: string[];
}

export interface SkillMutation {
  metadata: SkillItem;
  effectiveFrom: string;
}

const STATE_TEXT: Record<string, string> = {
  built_in: '内置 · 已启用',
  learned: '已启用',
  disabled: '已停用',
  incompatible: '不兼容',
  update_available: '有更新',
  quarantined: '待确认',
};
export function stateText(item: SkillItem): string {
  if (item.registryStatus === 'uninstalled') return '已卸载';
  return STATE_TEXT[item.libraryState] ?? item.libraryState;
}

const PENDING_TEXT: Record<string, string> = {
  enable: '下一次 AI 运行起启用',
  disable: '下一次 AI 运行起停用',
  update: '下一次 AI 运行起使用新版本',
  uninstall: '下一次 AI 运行起移除',
};
export function pendingText(item: SkillItem): string {
  return item.pendingChange ? PENDING_TEXT[item.pendingChange.action] ?? item.pendingChange.action : '';
}

export function dispositionText(c: SkillCandidate): string {
  if (c.disposition === 'installable') return '扫描通过，可确认安装';
  if (c.disposition === 'incompatible') return '含脚本，只能停用安装，AI 不会使用';
  return '已隔离：扩展程序类技能不被接受';
}

export function sourceText(c: SkillCandidate): string {
  return c.canonicalUrl.endsWith('quillmark-assistant-authored.zip') ? 'AI 助手拟稿（用户确认）' : c.canonicalUrl;
}

export function shortHash(hash: string): string {
  return hash.length > 12 ? `${hash.slice(0, 12)}…` : hash;
}

export function skillTitle(item: SkillItem): string {
  return item.title || item.name;
}
export function skillSummary(item: SkillItem): string {
  return item.summary ?? item.description;
}

// Installed skills only, in the listing's order, optionally narrowed by a
// word of the title, name or description.
export function installedOf(items: SkillItem[], filter: string): SkillItem[] {
  const word = filter.trim().toLowerCase();
  const has = (text: string | undefined) => (text ?? '').toLowerCase().includes(word);
  return items.filter(
    (i) => i.recordKind === 'installed' && (!word || has(i.title) || has(i.summary) || has(i.name) || has(i.description)),
  );
}
