// The source-card form of 知识库整理: what the prefill and the AI draft hand
// the page, what the preview answers, and the words for the curate codes.
export type GistTier = '条文' | '司法文件' | '权威解读' | '裁判口径' | '论证意见' | '参考观点';
export const gistTiers: GistTier[] = ['条文', '司法文件', '权威解读', '裁判口径', '论证意见', '参考观点'];

export interface LawIdentity {
  law_name: string;
  article_number: string;
  article_suffix: string;
  effective_date: string | null;
}
export interface LawLookupResult {
  identity: LawIdentity;
  label: string;
  found: boolean;
  note?: string;
  source?: string;
}
export interface KbCardPrefill {
  title: string;
  sourceName?: string;
  date?: string;
  sourceKind?: string;
  modelLabel?: string;
  aiDraftable: boolean;
  lawMentions: LawLookupResult[];
}
export interface KbCardDraftPoint { text: string; tier: GistTier; quote: string; hint?: string }
export interface KbCardDraft {
  notLegal: boolean;
  sourceKind?: string;
  sourceKindNote?: string;
  issuer?: { name: string; kindLabel: string };
  issuerNote?: string;
  gist: KbCardDraftPoint[];
  unplaced: KbCardDraftPoint[];
  appliesAt?: { value: string; quote: string };
  appliesAtNote?: string;
  modelLabel?: string;
  truncated: boolean;
}
export interface KbCardLawCheck { label: string; found: boolean; note?: string; source?: string }
export interface KbCardPreview {
  previewId: string;
  relativePath: string;
  markdown: string;
  lawChecks: KbCardLawCheck[];
  expiresAt: string;
}
export interface KbCardCommitResult { relativePath: string; sourceMarked: boolean }
export interface KbNoteVerifiedResult { verified: boolean; verifiedAt?: string }

const texts: Record<string, string> = {
  kb_not_configured: '还没有绑定知识库',
  title_required: '请填写卡片标题',
  gist_required: '至少写一条要旨',
  too_many_items: '要旨或法条太多了',
  invalid_input: '表单里有过长或含控制字符的内容',
  not_found: '预览不存在或已用过，请重新预览',
  expired: '预览已超过十分钟，请重新预览',
  not_pending: '这篇材料已不在待整理状态',
  statute_needs_verified_law: '标为「条文」的要旨需要至少一条本机核对到的法条',
  card_exists: '同名来源卡已存在，请改一下标题',
  kb_changed: '知识库目录已更换，请重新预览',
  kb_path_unsafe: '路径不安全',
  source_missing: '原文已不在了',
  busy: '上一次 AI 草拟还没结束',
  model_not_ready: '模型还不能用',
  model_error: '模型调用失败',
  bad_model_output: '模型的回答读不出来，可以再试一次',
  ai_draft_unsupported: '这篇材料不适合 AI 草拟',
  io_error: '读写文件失败',
  not_research_note: '这篇不是研究笔记，不能确认',
  changed_externally: '文件刚被别处改过，这次没有写入；请刷新后再试',
  body_changed: '这次改动会动到正文，已拒绝',
  internal: '内部错误',
};

// A code, or a code, U+001F and the model's message.
export function curateFailureText(error: string): string {
  const [code, message] = error.split('\u001f');
  const text = texts[code];
  const head = text ? `${text}（${code}）` : code;
  return message ? `${head}：${message}` : head;
}

// The confirmation of a research note answers the entry's own codes; its
// not_found is the note, not a preview.
export function noteVerifyFailureText(error: string): string {
  return error.split('\u001f')[0] === 'not_found' ? '这篇笔记已不在了（not_found）' : curateFailureText(error);
}
