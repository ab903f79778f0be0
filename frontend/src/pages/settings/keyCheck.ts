// The provider key check's request: which command, with which arguments.

export const KEY_CHECK_VENDORS = [
  { value: 'deepseek', label: 'DeepSeek' },
  { value: 'minimax', label: 'MiniMax' },
  { value: 'openai_compat', label: 'OpenAI 兼容接口' },
] as const;
export type KeyCheckVendor = (typeof KEY_CHECK_VENDORS)[number]['value'];

export interface KeyCheckForm {
  vendor: KeyCheckVendor;
  apiKey: string;
  endpoint: string;
  model: string;
}

// The key goes as typed: the back end trims it and hides it in every answer.
export function keyCheckRequest(f: KeyCheckForm): { command: string; args: Record<string, unknown> } {
  const endpoint = f.endpoint.trim() === '' ? null : f.endpoint;
  switch (f.vendor) {
    case 'deepseek':
      return { command: 'verify_deepseek_key', args: { apiKey: f.apiKey, endpoint } };
    case 'minimax':
      return { command: 'verify_minimax_key', args: { apiKey: f.apiKey, endpoint } };
    default:
      return { command: 'verify_openai_compat_key', args: { apiKey: f.apiKey, endpoint: f.endpoint, model: f.model } };
  }
}
