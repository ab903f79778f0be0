// The entry editor's records as its commands answer them, and how refusals,
// topics and backup times read for the lawyer.
import { formatDateTime } from '../../lib/format';

export interface KbEntryEditView {
  title: string;
  body: string;
  fileSha256: string;
}

export interface KbEntrySaveResult {
  verifiedReset: boolean;
  fileSha256: string;
}

export interface KbEntryBackup {
  backupId: string;
  savedAt: string;
}

// The parts of `read_v5_kb_entry` the editor shows beside the form.
export interface KbEntryFacts {
  header: { issueTopics?: string[]; lawyerVerified?: boolean; verified?: boolean; kind?: string };
  actions: { editBody: boolean; editTopics: boolean; history: boolean };
}

// One line of the recent list, as far as the editor's picker needs it.
export interface KbRecentItem {
  relativePath: string;
  title: string;
  kind: string;
  actions: { editBody: boolean };
}

const CODE_TEXTS: Record<string, string> = {
  kb_not_configured: '还没有配置知识库目录，请先到「设置 → 知识库」选择目录',
  changed_externally: '文件在打开之后被别处改过，这次没有写入；请先「重新载入」再改',
  title_required: '请填写标题',
  invalid_input: '内容不合要求：标题最多 200 字且不能换行，标题、正文和主题里不能有控制字符；主题最多 8 个、每个不超过 20 字',
  too_big: '正文或文件超过 5 MB 上限',
  not_editable: '这类条目（来源卡片、参考文章等）不能在这里编辑正文',
  not_topic_editable: '这个条目开头没有卡头（--- 包起来的属性区），不能设置主题',
  body_changed: '设置主题会改动正文，已拒绝',
  kb_path_unsafe: '路径不安全（越出了知识库、经过链接，或备份名不属于这个条目），没有做任何改动',
  not_found: '条目或这个历史版本不存在（可能已被移动或删除）',
  unsupported: '只能编辑知识库里的 Markdown（.md）文件',
  io_error: '读写知识库文件时出错，没有做任何改动',
  internal: '操作没有完成，请重试',
};

// The sentence for a refusal code, the code kept in brackets; any other
// text (the shell's own) as it is.
export function kbEditFailureText(text: string): string {
  const sentence = CODE_TEXTS[text];
  return sentence ? `${sentence}（${text}）` : text;
}

// The topics field: split at commas (either width), 顿号 and semicolons;
// the back end collapses whitespace and drops blanks and repeats.
export function parseTopics(text: string): string[] {
  return text
    .split(/[,，、;；\n]/)
    .map((t) => t.trim())
    .filter((t) => t.length > 0);
}

export function topicsText(topics: string[] | undefined): string {
  return (topics ?? []).join('，');
}

// When a kept version was saved; the file name when its time is unknown.
export function backupLabel(backup: KbEntryBackup): string {
  return backup.savedAt ? formatDateTime(backup.savedAt, { seconds: true }) : backup.backupId;
}

// Line endings aside, as the back end compares them.
function normalizedBody(body: string): string {
  return body.replace(/\r\n?/g, '\n').replace(/\s+$/u, '');
}

// Whether the form differs from what was read, in the back end's sense.
export function formChanged(form: { title: string; body: string }, read: KbEntryEditView): boolean {
  return form.title.trim() !== read.title.trim() || normalizedBody(form.body) !== normalizedBody(read.body);
}

export function restoredText(backup: KbEntryBackup, result: KbEntrySaveResult): string {
  const base = `已恢复到 ${backupLabel(backup)} 的版本；恢复前的内容已另存为最新的历史版本，可以再恢复回来。`;
  return result.verifiedReset ? `${base}该条目的律师核验标记已撤销，请重新核验。` : base;
}

export function savedText(result: KbEntrySaveResult, changed: boolean): string {
  if (!changed) return '内容没有变化，未写入文件。';
  const base = '已保存；修改前的内容已留作历史版本。';
  return result.verifiedReset ? `${base}该条目原为律师已核验，这次修改已撤销核验标记，请重新核验。` : base;
}
