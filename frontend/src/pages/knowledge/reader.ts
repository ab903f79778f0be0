// The reading pane and the recent list as read_v5_kb_entry and
// list_v5_kb_recent answer them, and how the page words them.

export type KbKind = 'topic' | 'source' | 'experience' | 'research_note' | 'article' | 'other';
export type KbZone = 'knowledge' | 'commentary' | 'statute';

// An entry as lists name it.
export interface KbEntryRef {
  relativePath: string;
  title: string;
}

export interface KbItemActions {
  editBody: boolean;
  history: boolean;
  editTopics: boolean;
  trash: boolean;
  trashWith?: KbEntryRef[];
  skip: boolean;
  unskip: boolean;
}

export interface HeaderLawRef {
  law: string;
  article: string;
  suffix: string;
  effective?: string;
}

export interface KbEntryHeader {
  title?: string;
  materialKind?: string;
  sourceLabel?: string;
  cardSourcePath?: string;
  lawyerVerified?: boolean;
  referenceOnly?: boolean;
  isCase?: boolean;
  kbLevel?: string;
  wikiStatus?: string;
  sourceName?: string;
  author?: string;
  publishTime?: string;
  createdAt?: string;
  question?: string;
  stance?: string;
  region?: string;
  timePoint?: string;
  zone: KbZone;
  kind: KbKind;
  verified: boolean;
  nonCurrent: boolean;
  validityLabel?: string;
  legalIssues?: string[];
  issueTopics?: string[];
  lawRefs?: HeaderLawRef[];
  lawRefsUnverified?: HeaderLawRef[];
  issuesStatus?: string;
}

export interface KbEntryView {
  title: string;
  body: string;
  header: KbEntryHeader;
  truncated: boolean;
  actions: KbItemActions;
  fileSha256: string;
}

export interface KbListItem {
  relativePath: string;
  title: string;
  zone: KbZone;
  kind: KbKind;
  snippet: string;
  sourceName?: string;
  date?: string;
  verified?: boolean;
  nonCurrent: boolean;
  pending: boolean;
  skipped?: boolean;
  tiers?: string[];
  referenceOnly: boolean;
  lawyerVerified?: boolean;
  cardSourcePath?: string;
  sourceChanged?: boolean;
  issueTopics?: string[];
  actions: KbItemActions;
}

export interface KbRecentResult {
  configured: boolean;
  items: KbListItem[];
  total: number;
  topics: { name: string; count: number }[];
}

export interface KbRecentOptions {
  kind?: KbKind;
  pendingOnly?: boolean;
  topic?: string;
  limit?: number;
}

export const kindLabels: Record<KbKind, string> = {
  topic: '专题',
  source: '来源卡',
  experience: '办案经验',
  research_note: '研究笔记',
  article: '参考文章',
  other: '其他',
};

export const zoneLabels: Record<KbZone, string> = {
  knowledge: '自有知识',
  commentary: '参考观点',
  statute: '法规原文',
};

const readFailures: Record<string, string> = {
  kb_not_configured: '还没有配置知识库',
  kb_path_unsafe: '这个路径不在知识库里，或者是一个链接，不能打开',
  not_found: '知识库里没有这个文件',
  too_big: '文件超过 5 MB，不在这里打开',
  unsupported: '这里只打开 .md 和 .txt 文件',
  io_error: '文件无法作为 UTF-8 文本读取',
  internal: '读取时出了内部错误',
};

// The page's sentence with the code; other texts as they are.
export function readFailureText(code: string): string {
  const sentence = readFailures[code];
  return sentence ? `${sentence}（${code}）` : code;
}

export function lawRefText(ref: HeaderLawRef): string {
  const law = `《${ref.law}》${ref.article}${ref.suffix}`;
  return ref.effective ? `${law}（${ref.effective}）` : law;
}

// The header's facts worth a line, in the order the pane shows them.
export function headerRows(h: KbEntryHeader): [string, string][] {
  const rows: [string, string][] = [];
  const add = (label: string, value: string | undefined) => {
    if (value !== undefined && value !== '') rows.push([label, value]);
  };
  add('类别', `${kindLabels[h.kind]}（${zoneLabels[h.zone]}）`);
  add('来源', h.sourceName);
  add('作者', h.author);
  add('发布时间', h.publishTime);
  add('收录时间', h.createdAt);
  add('层级', h.kbLevel);
  add('整理状态', h.wikiStatus);
  add('问题', h.question);
  add('立场', h.stance);
  add('地域', h.region);
  add('时间点', h.timePoint);
  add('出处条目', h.cardSourcePath);
  add('效力', h.validityLabel);
  if (h.kind === 'research_note') add('律师核对', h.verified ? '已核对' : '未核对');
  if (h.legalIssues?.length) add('法律问题', h.legalIssues.join('；'));
  if (h.issueTopics?.length) add('争点', h.issueTopics.join('、'));
  if (h.lawRefs?.length) add('法条', h.lawRefs.map(lawRefText).join('；'));
  if (h.lawRefsUnverified?.length) add('法条（待核）', h.lawRefsUnverified.map(lawRefText).join('；'));
  return rows;
}
