// 外部服务 and 云端网核浏览器: the choices and texts of the research
// services' settings, kept apart from the components so they are tested alone.

export const WEB_SERVICES = [
  { value: 'deepseek', label: 'DeepSeek（默认）' },
  { value: 'exa', label: 'Exa' },
  { value: 'firecrawl', label: 'Firecrawl' },
] as const;

export const RESEARCH_KEYS = [
  { id: 'research.exa', label: 'Exa', hint: '没有 Key 时 Exa 走免费通道，额度有限。' },
  { id: 'research.firecrawl', label: 'Firecrawl', hint: '没有 Key 时 Firecrawl 走免费通道，额度有限。' },
] as const;

export type DeepSeekWebStatus = 'configured' | 'missing' | 'invalid' | 'unavailable';

// What the DeepSeek web research key's state means for the lawyer.
export function deepseekStatusView(status: string): { label: string; type: 'success' | 'warning' | 'danger' | 'info' } {
  switch (status) {
    case 'configured':
      return { label: '已配置，可用于联网搜索', type: 'success' };
    case 'missing':
      return { label: '未配置 DeepSeek Key：选 DeepSeek 时联网搜索不可用，请在「AI 服务」里填写', type: 'warning' };
    case 'invalid':
      return { label: 'DeepSeek Key 已失效或未验证，请重新填写', type: 'danger' };
    default:
      return { label: '暂时无法读取凭据状态，请稍后再试', type: 'info' };
  }
}

export interface CredentialView {
  handle: string;
  revision: number;
  state: string;
  secret_present: boolean;
  provider_or_connector_id: string;
  verified_at?: string | null;
}

// The stored key of a service that the page replaces, if any.
export function storedKey(list: CredentialView[], id: string): CredentialView | null {
  return list.find((c) => c.provider_or_connector_id === id && c.state !== 'revoked' && c.secret_present) ?? null;
}

// The first thing wrong with a Cloudflare account id typed by the lawyer
// (blank lets the program find it), or null.
export function checkAccountId(text: string): string | null {
  const t = text.trim();
  if (t === '') return null;
  return /^[0-9a-fA-F]{32}$/.test(t) ? null : 'Cloudflare Account ID 应为 32 位十六进制字符';
}
