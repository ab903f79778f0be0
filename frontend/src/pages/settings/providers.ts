// The AI provider form's own logic: where a custom profile's key is kept,
// what the form must hold before it is sent, and the model choices.

export const CUSTOM_PROVIDER_ID = 'quillmark-custom';

// The vault name of a custom profile's key ("default" is the first profile).
export function customCredentialProvider(profileId: string): string {
  const id = profileId.trim();
  return id === '' || id === 'default' ? `pi.${CUSTOM_PROVIDER_ID}` : `pi.${CUSTOM_PROVIDER_ID}.${id}`;
}

export interface ProviderForm {
  name: string;
  endpoint: string;
  apiKey: string;
  modelId: string;
}

// The first thing wrong with the form, or null.
export function checkProviderForm(f: ProviderForm, keySaved: boolean): string | null {
  if (f.name.trim() === '') return '请填写名称';
  const endpoint = f.endpoint.trim();
  if (endpoint === '') return '请填写接口地址';
  let url: URL;
  try {
    url = new URL(endpoint);
  } catch {
    return '接口地址格式不正确，例如 https://api.example.com/v1';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return '接口地址须以 http:// 或 https:// 开头';
  if (url.username || url.password) return '接口地址中不能包含用户名或密码，请把密钥填在“API 密钥”中';
  if (!keySaved && f.apiKey.trim() === '') return '请填写 API 密钥';
  return null;
}

export interface ModelOption {
  ui_provider_id: string;
  host_provider_id: string;
  custom_profile_id: string | null;
  provider_name: string;
  model_id: string;
  model_name: string;
  configured: boolean;
}

export interface ModelGroup {
  provider: string;
  options: Array<{ value: string; label: string; option: ModelOption }>;
}

// The model options grouped by provider, in the order the back end lists them.
export function groupModelOptions(options: ModelOption[]): ModelGroup[] {
  const groups = new Map<string, ModelGroup>();
  for (const o of options) {
    const key = o.ui_provider_id;
    let g = groups.get(key);
    if (!g) {
      g = { provider: o.provider_name || key, options: [] };
      groups.set(key, g);
    }
    g.options.push({ value: `${key}\u0000${o.model_id}`, label: o.model_name || o.model_id, option: o });
  }
  return [...groups.values()];
}

// A saved custom profile with neither an address nor a model (the empty
// first profile set aside when the lawyer added one): it offers nothing.
export function isBlankProfile(p: { endpoint?: string | null; model?: string | null }): boolean {
  return (p.endpoint ?? '').trim() === '' && (p.model ?? '').trim() === '';
}

// The review model the settings pin for adversarial reviews, as stored.
export interface ReviewModelSelection {
  provider_id: string;
  model_id: string;
  custom_profile_id?: string;
}

// The stored selection for an option; a custom profile's model keeps the
// profile it belongs to, so a review uses that profile even when another is
// the one in use.
export function reviewSelectionOf(o: ModelOption): ReviewModelSelection {
  const out: ReviewModelSelection = { provider_id: o.host_provider_id, model_id: o.model_id };
  if (o.custom_profile_id) out.custom_profile_id = o.custom_profile_id;
  return out;
}

// The option the stored selection names: '' when nothing is pinned, null
// when the pinned model is no longer among the options (its profile was
// deleted, or its key was never stored).
export function pinnedReviewOption(selection: ReviewModelSelection | null | undefined, options: ModelOption[]): ModelOption | null | '' {
  if (!selection) return '';
  const profile = (selection.custom_profile_id ?? '').trim();
  return options.find((o) => o.configured && o.host_provider_id === selection.provider_id && o.model_id === selection.model_id &&
    (o.custom_profile_id ?? '').trim() === profile) ?? null;
}
