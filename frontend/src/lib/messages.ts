// What the lawyer reads of a message the back end recorded: a Chinese
// sentence first, the internal text (tool names, model instructions, HTTP
// codes) kept below it for support, folded.

import refusals from './reportRefusals.json';

export interface FriendlyMessage {
  summary: string;
  details: string | null;
}

// The settings menus some back-end sentences name, as this program's
// settings page calls them.
const SETTINGS_MENUS: Array<[RegExp, string]> = [
  [/「设置\s*→\s*AI」/g, '「设置 → AI 服务」'],
  [/「设置\s*→\s*必要设置」/g, '「设置 → AI 服务」'],
];

export function withExistingSettingsMenus(text: string): string {
  let out = text;
  for (const [pattern, name] of SETTINGS_MENUS) out = out.replace(pattern, name);
  return out;
}

// Internal text: key=value pairs, snake_case identifiers (tool and reason
// names), runtime words, or a sentence with no Chinese in it at all.
const INTERNAL = /\b(code|status|error|reason|request_id|run_id)=|\b[a-z][a-z0-9]*_[a-z0-9_]+\b|\bPi (Provider|Sidecar)\b|\bsidecar\b|\bruntime\b|\bHTTP\s?\d{3}\b|\bstack\b|\{".+":/i;
const CHINESE = /[\u4e00-\u9fff]/;

function statusOf(text: string): number | null {
  const m = /\bstatus[=: ]\s*(\d{3})\b/i.exec(text) ?? /\bHTTP\s?(\d{3})\b/i.exec(text);
  return m ? Number(m[1]) : null;
}

// A case overview round the program refused, by its cause. The back end's
// failure carries the exit gate's code first, and the cause in the words of
// the write tool or the gate; reportRefusals.json holds those words with
// what the lawyer reads instead, and the back end's tests hold every refusal
// it writes to that list. A new round may well be written properly, so here
// a retry can help.
interface RefusalCause {
  cause: string;
  handedIn: boolean;
  words: string;
  text: string;
}
const REFUSAL_CAUSES: RefusalCause[] = refusals.causes;

function isRoundRefusal(text: string): boolean {
  return text.includes(`${refusals.gateCode}:`) || text.includes(refusals.refusedWords);
}

export function reportRefusalSummary(text: string): string | null {
  if (!isRoundRefusal(text)) return null;
  const cause = REFUSAL_CAUSES.find((c) => text.includes(c.words));
  const retry = '点「重新分析」可以让 AI 重写一次；反复出现时请在「设置 → AI 服务」换用更可靠的模型。';
  if (cause && !cause.handedIn) return `AI 这一轮没有写成案件总览报告：${cause.text}。${retry}`;
  if (cause) return `AI 交来的案件总览报告没有被接受：${cause.text}。${retry}`;
  if (text.includes(refusals.refusedWords)) return `AI 交来的案件总览报告没有被接受：AI 的报告不符合要求。${retry}`;
  return `AI 这一轮没有写成案件总览报告。${retry}`;
}

function summaryOf(text: string): string {
  const refused = reportRefusalSummary(text);
  if (refused) return refused;
  const status = statusOf(text);
  if (status === 401 || status === 403 || /认证失败|invalid api key|unauthori[sz]ed/i.test(text))
    return 'AI 服务拒绝了请求：密钥无效或没有权限。请到「设置 → AI 服务」检查后重试。';
  if (status === 429 || /rate limit|quota/i.test(text)) return 'AI 服务繁忙或额度已用完，请稍后重试。';
  if (status !== null && status >= 500) return 'AI 服务暂时出错（服务端没有正常响应），请稍后重试。';
  if (/timed? ?out|超时/i.test(text)) return 'AI 服务响应超时，请稍后重试。';
  if (/模型不可用|model.*not.*(found|exist)/i.test(text)) return '当前选择的模型不可用。请到「设置 → AI 服务」重新选择模型后重试。';
  return '分析过程中出现内部错误，请稍后重试；问题持续时可把下面的详情发给技术支持。';
}

export function friendlyMessage(raw: string | null | undefined): FriendlyMessage {
  const text = withExistingSettingsMenus((raw ?? '').trim());
  if (text === '') return { summary: '', details: null };
  if (!INTERNAL.test(text) && CHINESE.test(text)) return { summary: text, details: null };
  return { summary: summaryOf(text), details: text };
}
