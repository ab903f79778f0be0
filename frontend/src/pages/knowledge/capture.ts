// The capture preview as `preview_v5_kb_capture` answers it, the input the
// dialog sends, and how a refusal code reads for the lawyer.

export interface KbCapturePreview {
  code: 'ok';
  title: string;
  source_name: string;
  author: string;
  published_at: string;
  content_chars: number;
  excerpt: string;
  in_library: boolean;
  existing_relative_path: string | null;
  preview_id: string;
  planned_relative_path: string;
}

export type KbCaptureInput =
  | { kind: 'link'; url: string }
  | {
      kind: 'paste';
      title: string;
      body: string;
      source_name?: string;
      author?: string;
      url?: string;
      published_at?: string;
    }
  | {
      kind: 'research_note';
      title: string;
      question: string;
      answer?: string;
      excerpts: { kind: 'law'; law_name: string; article_number: string }[];
    };

export interface KbCaptureCommitResult {
  code: 'ok' | 'already_exists';
  relative_path: string;
}

export interface ResearchForm {
  title: string;
  question: string;
  answer: string;
  law_name: string;
  article_number: string;
}

// The research-note form as the command's input: one law excerpt when a law is named.
export function researchInput(form: ResearchForm): KbCaptureInput {
  const excerpts = form.law_name.trim() || form.article_number.trim()
    ? [{ kind: 'law' as const, law_name: form.law_name, article_number: form.article_number }]
    : [];
  const input: KbCaptureInput = { kind: 'research_note', title: form.title, question: form.question, excerpts };
  if (form.answer.trim()) input.answer = form.answer;
  return input;
}

export function commitResultText(r: KbCaptureCommitResult): string {
  return r.code === 'ok' ? `已收录：${r.relative_path}` : `知识库里已有这篇笔记：${r.relative_path}`;
}

export interface PasteForm {
  title: string;
  body: string;
  source_name: string;
  author: string;
  url: string;
  published_at: string;
}

// The paste form as the command's input: optional fields left out when blank.
export function pasteInput(form: PasteForm): KbCaptureInput {
  const input: KbCaptureInput = { kind: 'paste', title: form.title, body: form.body };
  for (const key of ['source_name', 'author', 'url', 'published_at'] as const) {
    if (form[key].trim()) input[key] = form[key];
  }
  return input;
}

const CODE_TEXTS: Record<string, string> = {
  unsupported: '只支持 http:// 或 https:// 开头的网页链接',
  blocked_address: '出于安全考虑，不抓取本机、局域网或内部地址的网页',
  kb_not_configured: '还没有配置知识库目录，请先到「设置 → 知识库」选择目录',
  network: '网页下载失败：网络不通、超时、跳转过多或网页超过 5 MB',
  verification_page: '微信要求验证（环境异常）：请在微信里打开文章，复制全文后用「粘贴文字」收录',
  deleted: '文章已被发布者删除或因违规无法查看',
  too_short: '正文太短：网页正文不足 200 字，或粘贴的正文是空的',
  title_required: '请填写标题',
  body_too_large: '正文超过 2 MB 上限',
  binary_body: '正文里有二进制内容（NUL 字符），无法收录',
  question_required: '请填写研究问题',
  too_many_excerpts: '摘录超过 60 条',
  excerpt_invalid: '有法条摘录缺少法名或条号',
  internal: '预览没有完成，请重试',
  kb_path_unsafe: '知识库的 raw/notes 目录不安全（是链接或越出了知识库），未做预览',
  io_error: '读写知识库时出错',
  not_found: '这次预览已经收录过或已失效，请重新预览',
  expired: '预览已超过 10 分钟，请重新预览',
  kb_changed: '预览之后知识库目录换了，请重新预览',
};

// The sentence for a refusal, with the code itself kept in brackets; any
// other text (the shell's own) is shown as it is.
export function captureFailureText(text: string): string {
  const sentence = CODE_TEXTS[text];
  return sentence ? `${sentence}（${text}）` : text;
}

// Where the note is already, or where it would be stored.
export function notePlacement(preview: KbCapturePreview): string {
  if (preview.in_library) return `已有笔记：${preview.existing_relative_path ?? preview.planned_relative_path}`;
  return `收录后存为：${preview.planned_relative_path}`;
}
