// The recognition route in force, said plainly: the lawyer's own box (ours
// or another address), a cloud engine with a key, or the free cloud lane
// that uploads files to a third party.

// The address of the box the program starts beside it, unless the program
// names another (get_our_ocr_box_endpoint: a second program beside the
// lawyer's own runs its box on a port of its own).
export const OUR_BOX_ENDPOINT = 'http://127.0.0.1:8893';

// What our box holds while it reads scans, as the box itself works it out
// at start (apps/ocr-box: choose_workers): one page per processor at most,
// fewer when the memory available does not hold them; pages larger than A4
// at 300 dpi take their extra from a pool of their own, in turn. The box's
// tests check these figures against its own (box_config_test.cpp).
export const OUR_BOX_PAGE_MB = 128;
export const OUR_BOX_BASE_MB = 160;
export const OUR_BOX_LARGE_PAGE_POOL_MB = 347;
export const OUR_BOX_MEMORY_NOTE =
  `盒子同时识别的页数不超过处理器数，并以启动时本机可用内存的四分之三为限：` +
  `识别时占用内存不超过约 ${OUR_BOX_BASE_MB} MB 加每页 ${OUR_BOX_PAGE_MB} MB，` +
  `超过 A4 300 dpi 的大页另从 ${OUR_BOX_LARGE_PAGE_POOL_MB} MB 中依次取用。`;

export interface OcrSettingsView {
  ocr_provider?: string | null;
  local_ocr_endpoint?: string | null;
  ocr_cloud_primary?: string | null;
}

export interface CloudKeyState {
  mineru: boolean; // a verified key for MinerU is saved
  paddle: boolean; // a verified key for PaddleOCR-VL is saved
}

export type OcrRouteKind = 'our_box' | 'local_box' | 'cloud_engine' | 'free_lane';

export interface OcrRouteSummary {
  kind: OcrRouteKind;
  title: string;
  detail: string;
  uploadsToThirdParty: boolean;
}

export function ocrRoute(s: OcrSettingsView, keys: CloudKeyState, ourBox = OUR_BOX_ENDPOINT): OcrRouteSummary {
  const endpoint = (s.local_ocr_endpoint ?? '').trim();
  if (s.ocr_provider === 'local' && endpoint !== '') {
    if (sameEndpoint(endpoint, ourBox)) {
      return {
        kind: 'our_box',
        title: '本机识别盒子',
        detail: `材料在本机识别（${ourBox}），不上传。${OUR_BOX_MEMORY_NOTE}`,
        uploadsToThirdParty: false,
      };
    }
    return {
      kind: 'local_box',
      title: '自有识别服务',
      detail: `材料发送到您设置的识别服务：${endpoint}`,
      uploadsToThirdParty: false,
    };
  }
  const primary = s.ocr_cloud_primary === 'paddle-vl' ? 'paddle' : 'mineru';
  const names = { mineru: 'MinerU', paddle: 'PaddleOCR-VL' } as const;
  if (keys[primary]) {
    return {
      kind: 'cloud_engine',
      title: `云端识别：${names[primary]}`,
      detail: `材料上传到 ${names[primary]} 识别，使用您保存的密钥。`,
      uploadsToThirdParty: true,
    };
  }
  return {
    kind: 'free_lane',
    title: '免费云端通道（TextIn）',
    detail: '未设置本地识别服务或云端密钥：需要识别的材料将上传到第三方（TextIn）的免费通道识别。',
    uploadsToThirdParty: true,
  };
}

// Two addresses that name the same service (case of the host and a final
// slash do not matter).
export function sameEndpoint(a: string, b: string): boolean {
  const norm = (u: string) => {
    try {
      const url = new URL(u.trim());
      return `${url.protocol}//${url.host.toLowerCase()}${url.pathname.replace(/\/+$/, '')}`;
    } catch {
      return u.trim().replace(/\/+$/, '');
    }
  };
  return norm(a) === norm(b);
}

// A local box address the form accepts before asking the back end.
export function checkEndpointText(text: string): string | null {
  const t = text.trim();
  if (t === '') return '请填写识别服务地址';
  if (!t.includes('://')) return '地址须以 http:// 或 https:// 开头';
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    return '地址格式不正确，例如 http://127.0.0.1:8893';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return '地址须以 http:// 或 https:// 开头';
  return null;
}
