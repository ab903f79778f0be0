import { describe, expect, it } from 'vitest';
import { checkEndpointText, ocrRoute, sameEndpoint } from './ocrRoute';
import { checkProviderForm, customCredentialProvider, groupModelOptions, type ModelOption } from './providers';
import { verifiedState, type ActivationView } from './activation';
import { slotStatusText, slotTitle } from './keySlots';

describe('the recognition route in force', () => {
  const none = { mineru: false, paddle: false };
  it.each([
    [{ ocr_provider: 'local', local_ocr_endpoint: 'http://127.0.0.1:8893/' }, none, 'our_box', false],
    [{ ocr_provider: 'local', local_ocr_endpoint: 'http://192.168.1.5:8080' }, none, 'local_box', false],
    // A local provider without an address is not a local route.
    [{ ocr_provider: 'local', local_ocr_endpoint: '  ' }, none, 'free_lane', true],
    [{}, none, 'free_lane', true],
    [{}, { mineru: true, paddle: false }, 'cloud_engine', true],
    // The key of the engine not chosen does not make a cloud route.
    [{ ocr_cloud_primary: 'paddle-vl' }, { mineru: true, paddle: false }, 'free_lane', true],
    [{ ocr_cloud_primary: 'paddle-vl' }, { mineru: false, paddle: true }, 'cloud_engine', true],
  ] as const)('%o with keys %o is %s', (settings, keys, kind, uploads) => {
    const r = ocrRoute(settings, keys);
    expect(r.kind).toBe(kind);
    expect(r.uploadsToThirdParty).toBe(uploads);
  });

  it('knows the box the program names as ours, on whatever port', () => {
    const ours = 'http://127.0.0.1:18893';
    expect(ocrRoute({ ocr_provider: 'local', local_ocr_endpoint: 'http://127.0.0.1:18893/' }, { mineru: false, paddle: false }, ours).kind).toBe('our_box');
    expect(ocrRoute({ ocr_provider: 'local', local_ocr_endpoint: 'http://127.0.0.1:8893' }, { mineru: false, paddle: false }, ours).kind).toBe('local_box');
  });

  it('says how much memory our box holds while it reads scans', () => {
    const r = ocrRoute({ ocr_provider: 'local', local_ocr_endpoint: 'http://127.0.0.1:8893' }, { mineru: false, paddle: false });
    expect(r.detail).toBe(
      '材料在本机识别（http://127.0.0.1:8893），不上传。盒子同时识别的页数不超过处理器数，并以启动时本机可用内存的四分之三为限：' +
        '识别时占用内存不超过约 160 MB 加每页 128 MB，超过 A4 300 dpi 的大页另从 347 MB 中依次取用。',
    );
  });

  it('says plainly that the free lane uploads to a third party', () => {
    expect(ocrRoute({}, { mineru: false, paddle: false }).detail).toMatch(/上传到第三方/);
  });

  it.each([
    ['http://127.0.0.1:8893', 'http://127.0.0.1:8893/', true],
    ['HTTP://LOCALHOST:8893', 'http://localhost:8893', true],
    ['http://127.0.0.1:8893', 'http://127.0.0.1:8894', false],
  ])('%s and %s are the same service: %s', (a, b, same) => {
    expect(sameEndpoint(a, b)).toBe(same);
  });

  it.each([
    ['', '请填写识别服务地址'],
    ['127.0.0.1:8893', '地址须以 http:// 或 https:// 开头'],
    ['http://', '地址格式不正确，例如 http://127.0.0.1:8893'],
    ['ftp://box', '地址须以 http:// 或 https:// 开头'],
    ['http://127.0.0.1:8893', null],
  ])('box address %j → %j', (text, error) => {
    expect(checkEndpointText(text)).toBe(error);
  });
});

describe('the provider form', () => {
  const form = { name: '自建模型', endpoint: 'http://127.0.0.1:9000/v1', apiKey: 'sk-1', modelId: '' };
  it.each([
    [{}, false, null],
    [{ name: ' ' }, false, '请填写名称'],
    [{ endpoint: 'api.example.com' }, false, '接口地址格式不正确，例如 https://api.example.com/v1'],
    [{ endpoint: 'http://user:pw@host/v1' }, false, '接口地址中不能包含用户名或密码，请把密钥填在“API 密钥”中'],
    [{ apiKey: '' }, false, '请填写 API 密钥'],
    // A key already in the vault need not be typed again.
    [{ apiKey: '' }, true, null],
  ] as const)('%o (key saved %s) → %j', (over, saved, error) => {
    expect(checkProviderForm({ ...form, ...over }, saved)).toBe(error);
  });

  it('keeps each profile’s key under its own vault name', () => {
    expect(customCredentialProvider('default')).toBe('pi.quillmark-custom');
    expect(customCredentialProvider('')).toBe('pi.quillmark-custom');
    expect(customCredentialProvider('abc')).toBe('pi.quillmark-custom.abc');
  });

  it('groups model options by provider in the order given', () => {
    const o = (ui: string, model: string): ModelOption => ({
      ui_provider_id: ui,
      host_provider_id: ui,
      custom_profile_id: null,
      provider_name: ui.toUpperCase(),
      model_id: model,
      model_name: '',
      configured: true,
    });
    const groups = groupModelOptions([o('deepseek', 'chat'), o('custom', 'm1'), o('deepseek', 'reasoner')]);
    expect(groups.map((g) => g.provider)).toEqual(['DEEPSEEK', 'CUSTOM']);
    expect(groups[0]!.options.map((x) => x.label)).toEqual(['chat', 'reasoner']);
  });
});

describe('saved custom profiles', async () => {
  const { isBlankProfile, pinnedReviewOption, reviewSelectionOf } = await import('./providers');
  it('a pinned review model keeps its own profile and is found again only under it', () => {
    const o = (profile: string | null, model: string, configured = true): ModelOption => ({
      ui_provider_id: profile ? `custom:${profile}` : 'deepseek', host_provider_id: profile ? 'quillmark-custom' : 'deepseek',
      custom_profile_id: profile, provider_name: '', model_id: model, model_name: '', configured,
    });
    const options = [o('default', 'qwen'), o('p2', 'qwen'), o(null, 'deepseek-chat'), o(null, 'deepseek-reasoner', false)];
    expect(reviewSelectionOf(options[1]!)).toEqual({ provider_id: 'quillmark-custom', model_id: 'qwen', custom_profile_id: 'p2' });
    expect(reviewSelectionOf(options[2]!)).toEqual({ provider_id: 'deepseek', model_id: 'deepseek-chat' });
    expect(pinnedReviewOption(reviewSelectionOf(options[1]!), options)).toBe(options[1]);
    expect(pinnedReviewOption(null, options)).toBe('');
    // A deleted profile, or a model without a key, is no longer there.
    expect(pinnedReviewOption({ provider_id: 'quillmark-custom', model_id: 'qwen', custom_profile_id: 'gone' }, options)).toBeNull();
    expect(pinnedReviewOption({ provider_id: 'deepseek', model_id: 'deepseek-reasoner' }, options)).toBeNull();
  });
  it('an empty profile set aside is not listed', () => {
    expect(isBlankProfile({ endpoint: null, model: null })).toBe(true);
    expect(isBlankProfile({ endpoint: '  ', model: '' })).toBe(true);
    expect(isBlankProfile({ endpoint: 'http://127.0.0.1:1/v1', model: null })).toBe(false);
    expect(isBlankProfile({ endpoint: null, model: 'qwen' })).toBe(false);
  });
});

describe('the semantic service panel', () => {
  it('stops only a process of ours', async () => {
    const { canStop } = await import('./semanticService');
    const status = (phase: string) => ({ state: 'connected', launch: { phase } }) as never;
    expect(canStop(status('running_own'))).toBe(true);
    expect(canStop(status('starting'))).toBe(true);
    expect(canStop(status('running_external'))).toBe(false);
    expect(canStop(null)).toBe(false);
  });
});

describe('the verified state of a provider', () => {
  const view: ActivationView = {
    capability: 'ocr',
    providerId: 'ocr.mineru',
    modelId: null,
    configFingerprint: 'a'.repeat(64),
    credential: { handle: '0f0e1c6a-1111-4222-8333-444455556666', revision: 2, state: 'valid', kind: null },
    status: 'verified',
    method: 'real_minimal',
    verificationReceiptId: 'ocr-minimal-1',
    verifiedAt: '2026-03-05T06:07:00+00:00',
  };
  it('is verified only with an activation of the stored key', () => {
    expect(verifiedState(true, view)).toMatchObject({ kind: 'verified', label: '已验证' });
    expect(verifiedState(true, null)).toMatchObject({ kind: 'unverified', label: '未验证' });
    expect(verifiedState(false, null)).toEqual({ kind: 'none' });
  });
  it('names the verified model when there is one', () => {
    expect((verifiedState(true, { ...view, modelId: 'box' }) as { detail: string }).detail).toMatch(/模型 box$/);
    expect((verifiedState(true, view) as { detail: string }).detail).not.toMatch(/模型/);
  });
});

describe('the key slots of a service with several keys', () => {
  it.each([
    [{ status: 'available', state: 'valid' }, '可用'],
    [{ status: 'exhausted', state: 'valid' }, '今日额度已用完，次日自动恢复'],
    [{ status: 'invalid', state: 'reconnect_required' }, 'Key 无效或已失效，请删除后重新添加'],
    [{ status: 'invalid', state: 'missing' }, '不可用'],
  ])('%o reads %s', (slot, text) => {
    expect(slotStatusText(slot)).toBe(text);
  });

  it('names a slot by its label, else by its place and last characters', () => {
    expect(slotTitle({ label: ' 主账号 ', ordinal: 1, secret_hint: 'ab12' })).toBe('主账号');
    expect(slotTitle({ label: '', ordinal: 2, secret_hint: 'ab12' })).toBe('Key 2（尾号 ab12）');
    expect(slotTitle({ label: '', ordinal: 3, secret_hint: '' })).toBe('Key 3');
  });
});
