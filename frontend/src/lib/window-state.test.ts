import { beforeEach, describe, expect, it, vi } from 'vitest';

const confirm = vi.fn();
vi.mock('./notices', () => ({ ElMessageBox: { confirm: (...a: unknown[]) => confirm(...a) } }));

const { configureTransport } = await import('../ipc');
const { markUnsaved } = await import('./unsaved');
const { answerClose } = await import('./window-state');

type Call = { command: string; args: Record<string, unknown> };
let calls: Call[];

// A back end that opens attempt 7 (or refuses to) and answers the rest.
function backEnd(beginRefused = false): typeof fetch {
  return (async (url: string, init: RequestInit) => {
    const command = url.replace('/ipc/', '');
    calls.push({ command, args: JSON.parse(String(init.body)) });
    if (command === 'begin_app_close_guard') {
      return beginRefused ? new Response(JSON.stringify('另一次关闭正在进行'), { status: 400 }) : new Response('7');
    }
    return new Response('null');
  }) as unknown as typeof fetch;
}

const form = Symbol('form');

beforeEach(() => {
  calls = [];
  confirm.mockReset();
  markUnsaved(form, '导入表单', false);
});

describe('the close guard', () => {
  it.each([
    ['nothing unsaved', false, 'none', true],
    ['unsaved input, the lawyer stays', true, 'stay', false],
    ['unsaved input, the lawyer discards it', true, 'discard', true],
  ] as const)('%s', async (_label, unsaved, answer, allowClose) => {
    markUnsaved(form, '导入表单', unsaved);
    if (answer === 'stay') confirm.mockRejectedValue('cancel');
    if (answer === 'discard') confirm.mockResolvedValue('confirm');
    configureTransport({ fetch: backEnd() });
    await answerClose();
    expect(confirm).toHaveBeenCalledTimes(unsaved ? 1 : 0);
    if (unsaved) expect(String(confirm.mock.calls[0][0])).toContain('导入表单');
    const resolve = calls.find((c) => c.command === 'resolve_app_close_guard');
    expect(resolve?.args).toEqual({ attemptId: 7, allowClose });
    // The bounds are kept only when the window really closes.
    expect(calls.some((c) => c.command === 'get_window_bounds_metrics')).toBe(allowClose);
  });

  it('answers nothing when the back end opens no attempt', async () => {
    markUnsaved(form, '导入表单', true);
    configureTransport({ fetch: backEnd(true) });
    await answerClose();
    expect(confirm).not.toHaveBeenCalled();
    expect(calls.map((c) => c.command)).toEqual(['begin_app_close_guard']);
  });
});
