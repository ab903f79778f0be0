// The 争点标注 panel's records and texts: the draft view of a manual
// prefill, the law-reference check, the commit's answer, and the Chinese
// words for each state and refusal.
import type { HeaderLawRef, KbEntryHeader } from './reader';

export type KbLawDbStatus = 'checked' | 'unconfigured' | 'off' | 'unavailable';
export type KbLawRefStatus = 'verified' | 'verified_not_current' | 'verified_outside' | 'unverified';

export interface KbLawRefItem {
  id: string;
  identity: HeaderLawRef;
  label: string;
  check: KbLawRefStatus;
  statusLabel: string | null;
  hasCurrentVersion: boolean;
  fromText: boolean;
  defaultChecked: boolean;
  source: string | null;
  note: string | null;
  issueIds: string[];
}

export interface KbIssueItem {
  id: string;
  question: string;
  articleView: string;
  quote: string;
  quoteMatched: boolean;
  defaultChecked: boolean;
  lawIds: string[];
}

export interface KbIssueDraftView {
  draftId: string;
  relativePath: string;
  aiAssisted: boolean;
  modelLabel: string | null;
  inputChars: number;
  truncated: boolean;
  capped: boolean;
  notLegal: boolean;
  lawDb: KbLawDbStatus;
  issues: KbIssueItem[];
  laws: KbLawRefItem[];
  topics: string[];
  existing: { issuesStatus: string | null };
}

export type KbLawRefCheck =
  | { kind: 'current' }
  | { kind: 'not_current'; label: string }
  | { kind: 'outside_library'; source: string }
  | { kind: 'unverified' };

export interface KbIssueCommitResult {
  code: 'ok';
  relativePath: string;
  issues: number;
  lawRefs: number;
  unverified: number;
}

export const maxIssues = 8;
export const maxTopics = 8;
export const maxQuestionChars = 80;
export const maxTopicChars = 20;

export const lawDbLabels: Record<KbLawDbStatus, string> = {
  checked: '已对照法条库核对',
  unconfigured: '没有选择法条库，只在本机知识库里找',
  off: '设置里选了不用法条库，只在本机知识库里找',
  unavailable: '法条库这次打不开，只在本机知识库里找',
};

export const checkLabels: Record<KbLawRefStatus, string> = {
  verified: '法条库有，现行',
  verified_not_current: '法条库有，非现行',
  verified_outside: '法条库外找到',
  unverified: '未核实',
};

export function lawCheckText(check: KbLawRefCheck): string {
  switch (check.kind) {
    case 'current': return '法条库有，现行';
    case 'not_current': return `法条库有，${check.label}`;
    case 'outside_library': return `法条库外：${check.source}`;
    default: return '未核实';
  }
}

const failureTexts: Record<string, string> = {
  kb_not_configured: '还没有配置知识库',
  busy: '另一次预填或 AI 起草正在进行，请稍候再试',
  unsupported: '这篇条目不能做争点标注（只有已整理过的参考观点文章可以）',
  not_found: '草稿已失效或条目不在了，请重新预填',
  expired: '草稿已超过 30 分钟，请重新预填',
  kb_changed: '知识库文件夹已更换，请重新预填',
  body_changed: '文章正文在预填后改过了，请重新预填',
  changed_externally: '文件刚被别的程序改过，请再确认一次',
  invalid_input: '填写的内容超出限制（至多 8 个争点、8 个主题、20 条法条；争点 80 字、主题 20 字以内）',
  kb_path_unsafe: '这个路径不在知识库里，或者是一个链接',
  too_big: '文件太大，不能标注',
  io_error: '读写文件失败',
  internal: '内部错误',
};

// The page's words with the command's own code after them.
export function issueFailureText(code: string): string {
  const text = failureTexts[code];
  return text ? `${text}（${code}）` : code;
}

// The entries that may carry an annotation, as far as the page can tell.
export function isAnnotatable(relativePath: string, header: KbEntryHeader): boolean {
  const path = relativePath.replace(/\\/g, '/');
  const name = path.split('/').filter(Boolean).pop() ?? '';
  return path.startsWith('raw/notes/') && !name.startsWith('[研究笔记]') && header.sourceLabel === '参考观点';
}

export function charCount(text: string): number {
  return Array.from(text).length;
}
