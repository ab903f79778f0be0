import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BODY_TOO_LARGE_TEXT, configureTransport, invoke, IpcError, MAX_BODY_BYTES, takeLines } from './ipc';

type Call = { url: string; init: RequestInit };
let calls: Call[];

function answer(status: number, body: BodyInit | null, type = 'application/json'): typeof fetch {
  return (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(body, { status, headers: { 'Content-Type': type } });
  }) as unknown as typeof fetch;
}

beforeEach(() => {
  calls = [];
  configureTransport({ key: 'k1' });
});

describe('invoke', () => {
  it('posts the arguments as JSON with the key and answers the result', async () => {
    configureTransport({ fetch: answer(200, JSON.stringify({ ok: 1 })) });
    await expect(invoke('load_case_detail_v5', { caseId: 'c/1' })).resolves.toEqual({ ok: 1 });
    expect(calls[0].url).toBe('/ipc/load_case_detail_v5');
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBe('Bearer k1');
    expect(calls[0].init.body).toBe('{"caseId":"c/1"}');
  });

  it('answers bytes for an octet-stream result and null for an empty one', async () => {
    configureTransport({ fetch: answer(200, new Uint8Array([1, 2, 3]), 'application/octet-stream') });
    expect(await invoke<Uint8Array>('case_material_read_bytes_v5', {})).toEqual(new Uint8Array([1, 2, 3]));
    configureTransport({ fetch: answer(200, '') });
    expect(await invoke('resolve_app_close_guard', {})).toBeNull();
  });

  it.each([
    ['a text', 400, JSON.stringify('案件不存在'), '案件不存在', undefined],
    ['code and message', 400, JSON.stringify({ code: 'stale_revision', message: '概览值已变化，请刷新后再试' }), '概览值已变化，请刷新后再试', 'stale_revision'],
    ['a code alone', 400, JSON.stringify({ code: 'sticky_note_insert_empty' }), 'sticky_note_insert_empty', 'sticky_note_insert_empty'],
    ['no JSON at all', 500, 'internal failure', 'internal failure', undefined],
    ['the size limit', 413, JSON.stringify(BODY_TOO_LARGE_TEXT), BODY_TOO_LARGE_TEXT, undefined],
    ['nothing', 502, '', '后台返回了无法识别的错误（HTTP 502）', undefined],
  ])('a refusal with %s rejects with the command text', async (_label, status, body, message, code) => {
    configureTransport({ fetch: answer(status, body) });
    const err = await invoke('x', {}).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(IpcError);
    expect((err as IpcError).message).toBe(message);
    expect((err as IpcError).code).toBe(code);
    expect((err as IpcError).status).toBe(status);
  });

  it('reports an unreachable back end in Chinese', async () => {
    configureTransport({ fetch: (async () => { throw new TypeError('Failed to fetch'); }) as unknown as typeof fetch });
    await expect(invoke('app_version')).rejects.toThrow('无法连接后台：Failed to fetch');
  });

  it('refuses a body above the limit before sending anything', async () => {
    // The back end's limit, scaled down so the test stays quick.
    expect(MAX_BODY_BYTES).toBe(96 * 1024 * 1024);
    const limit = 1024 * 1024;
    const fetchSpy = vi.fn(answer(200, 'null'));
    configureTransport({ fetch: fetchSpy as unknown as typeof fetch, maxBodyBytes: limit });
    const big = 'x'.repeat(limit);
    await expect(invoke('save_sticky_note', { content: big })).rejects.toThrow(BODY_TOO_LARGE_TEXT);
    // Multi-byte text is measured in UTF-8 bytes, not characters.
    const wide = '案'.repeat(Math.ceil(limit / 3) + 1);
    await expect(invoke('save_sticky_note', { content: wide })).rejects.toThrow(BODY_TOO_LARGE_TEXT);
    await expect(invoke('x', {}, { bytes: new Uint8Array(limit + 1) })).rejects.toThrow(BODY_TOO_LARGE_TEXT);
    expect(fetchSpy).not.toHaveBeenCalled();
    // Just under the limit still goes out.
    await invoke('save_sticky_note', { c: '案'.repeat(Math.floor(limit / 3) - 20) });
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    configureTransport({ maxBodyBytes: MAX_BODY_BYTES });
  });

  it('sends bytes raw with the other arguments in an ASCII header', async () => {
    configureTransport({ fetch: answer(200, 'null') });
    await invoke('unlock_password_protected_material_v5', { name: '合同.pdf' }, { bytes: new Uint8Array([9]) });
    const headers = calls[0].init.headers as Record<string, string>;
    expect(headers['Content-Type']).toBe('application/octet-stream');
    expect(headers['x-ipc-args']).toMatch(/^[\x20-\x7e]*$/);
    expect(JSON.parse(headers['x-ipc-args'])).toEqual({ name: '合同.pdf' });
  });
});

describe('the event stream', () => {
  it('splits JSON lines, keeps the unfinished tail and skips keep-alives and junk', () => {
    const got: [string, unknown][] = [];
    const push = (e: string, p: unknown) => got.push([e, p]);
    let rest = takeLines('{"event":"a","payload":1}\n\n{"event":"b",', push);
    expect(rest).toBe('{"event":"b",');
    rest = takeLines(`${rest}"payload":{"x":"案"}}\nnot json\n{"payload":3}\n`, push);
    expect(rest).toBe('');
    expect(got).toEqual([['a', 1], ['b', { x: '案' }]]);
  });
});
