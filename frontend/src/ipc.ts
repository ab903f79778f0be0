// The page's one road to the back end, the same in the program's window and
// in a browser on the loopback server.
//
// Window: the page is served from quillmark://localhost; the window injects
// `window.__QUILLMARK_IPC__ = { key }` before any page script runs, and
// delivers each event as a DOM event 'quillmark-event' on `window` whose
// detail is {event, payload}.
// Loopback: the page is served from http://127.0.0.1:<port>/ and its key is
// in the address fragment (`#token=<key>`), which never reaches the server;
// events come as a stream of JSON lines from /ipc-events.
//
// Commands are POSTs to /ipc/<command> with the key as a bearer token: the
// JSON arguments as the body (or a file's raw bytes as
// application/octet-stream with the other arguments in the x-ipc-args
// header); the answer is the JSON result (or bytes), and a failure is the
// command's error value (a text, or {code, message}).

import { withExistingSettingsMenus } from './lib/messages';

declare global {
  interface Window {
    __QUILLMARK_IPC__?: { key?: unknown };
  }
}

// The one limit on a command's body, shared with the back end; a body above
// it is refused here, before anything is sent.
export const MAX_BODY_BYTES = 96 * 1024 * 1024;
export const BODY_TOO_LARGE_TEXT = '请求内容超过 96 MiB 上限';

export class IpcError extends Error {
  code?: string;
  status?: number;
  constructor(message: string, code?: string, status?: number) {
    super(message);
    this.name = 'IpcError';
    this.code = code;
    this.status = status;
  }
}

// The error value a command answered with, as an IpcError whose message is
// the command's own text.
export function toIpcError(value: unknown, status?: number): IpcError {
  if (value instanceof IpcError) return value;
  if (typeof value === 'string') return new IpcError(value, undefined, status);
  if (value && typeof value === 'object') {
    const v = value as { message?: unknown; code?: unknown; error?: unknown };
    const code = typeof v.code === 'string' ? v.code : undefined;
    if (typeof v.message === 'string' && v.message !== '') return new IpcError(v.message, code, status);
    if (typeof v.error === 'string' && v.error !== '') return new IpcError(v.error, code, status);
    if (code) return new IpcError(code, code, status);
  }
  if (value instanceof Error) return new IpcError(value.message, undefined, status);
  return new IpcError(status ? `后台返回了无法识别的错误（HTTP ${status}）` : '后台返回了无法识别的错误', undefined, status);
}

// The text to show for any failure, whatever threw it; a settings menu it
// names is named as this program's settings page calls it.
export function errorText(err: unknown): string {
  return withExistingSettingsMenus(err instanceof Error ? err.message : toIpcError(err).message);
}

const inWindow = typeof location !== 'undefined' && location.protocol === 'quillmark:';

function keyFromFragment(): string {
  if (typeof location === 'undefined') return '';
  const params = new URLSearchParams(location.hash.replace(/^#/, ''));
  return params.get('token') || '';
}

function readKey(): string {
  if (inWindow) {
    const bridge = typeof window !== 'undefined' ? window.__QUILLMARK_IPC__ : undefined;
    return bridge && typeof bridge.key === 'string' ? bridge.key : '';
  }
  const key = keyFromFragment();
  // The key leaves the address bar (and the history) at once; the router
  // owns the fragment from here on.
  if (key && typeof history !== 'undefined') {
    history.replaceState(history.state, '', `${location.pathname}${location.search}#/`);
  }
  return key;
}

let key = readKey();

// For tests: the key and the fetch to use.
let fetchImpl: typeof fetch = (...a) => fetch(...a);
let maxBodyBytes = MAX_BODY_BYTES;
export function configureTransport(options: { key?: string; fetch?: typeof fetch; maxBodyBytes?: number }): void {
  if (options.key !== undefined) key = options.key;
  if (options.fetch) fetchImpl = options.fetch;
  if (options.maxBodyBytes !== undefined) maxBodyBytes = options.maxBodyBytes;
}

export function transport(): 'window' | 'loopback' {
  return inWindow ? 'window' : 'loopback';
}

export interface InvokeOptions {
  // A file's bytes as the body; `args` then travel in the x-ipc-args header.
  bytes?: Uint8Array;
  signal?: AbortSignal;
}

function utf8Length(text: string): number {
  // Cheap bounds first: each UTF-16 unit is 1 to 3 bytes in UTF-8.
  if (text.length * 3 <= maxBodyBytes) return text.length;
  if (text.length > maxBodyBytes) return text.length;
  return new TextEncoder().encode(text).length;
}

const utf8 = new TextDecoder();

export async function invoke<T>(command: string, args?: Record<string, unknown>, options: InvokeOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Authorization: `Bearer ${key}` };
  let body: BodyInit;
  if (options.bytes) {
    if (options.bytes.byteLength > maxBodyBytes) throw new IpcError(BODY_TOO_LARGE_TEXT, 'body_too_large', 413);
    headers['Content-Type'] = 'application/octet-stream';
    // Header values are Latin-1: anything beyond ASCII is escaped as JSON \u.
    headers['x-ipc-args'] = JSON.stringify(args ?? {}).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
    body = options.bytes as unknown as BodyInit;
  } else {
    const text = JSON.stringify(args ?? {});
    if (utf8Length(text) > maxBodyBytes) throw new IpcError(BODY_TOO_LARGE_TEXT, 'body_too_large', 413);
    headers['Content-Type'] = 'application/json';
    body = text;
  }
  let response: Response;
  try {
    response = await fetchImpl(`/ipc/${encodeURIComponent(command)}`, { method: 'POST', headers, body, signal: options.signal });
  } catch (err) {
    if (err instanceof DOMException && err.name === 'AbortError') throw new IpcError('操作已取消', 'aborted');
    throw new IpcError(`无法连接后台：${err instanceof Error ? err.message : String(err)}`, 'unreachable');
  }
  const type = (response.headers.get('Content-Type') || '').toLowerCase();
  let value: unknown;
  if (type.startsWith('application/octet-stream')) {
    value = new Uint8Array(await response.arrayBuffer());
  } else {
    // One decode of the bytes: for a large answer (the case detail of ten
    // thousand materials) this is much quicker than response.text().
    const text = utf8.decode(await response.arrayBuffer());
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (!response.ok) throw toIpcError(value, response.status);
  return value as T;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function deliver(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (err) {
      console.error(err);
    }
  }
}

// For tests: hand an event to the listeners as if the back end sent it.
export function deliverEvent(name: string, payload: unknown): void {
  deliver(name, payload);
}

if (inWindow) {
  window.addEventListener('quillmark-event', (e) => {
    const detail = (e as CustomEvent).detail as { event?: unknown; payload?: unknown } | undefined;
    if (detail && typeof detail.event === 'string') deliver(detail.event, detail.payload);
  });
}

// Splits a stream's text into JSON lines; keeps the unfinished tail.
export function takeLines(buffered: string, onMessage: (event: string, payload: unknown) => void): string {
  let newline: number;
  while ((newline = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, newline).trim();
    buffered = buffered.slice(newline + 1);
    if (!line) continue; // keep-alive
    try {
      const message = JSON.parse(line) as { event?: unknown; payload?: unknown };
      if (typeof message.event === 'string') onMessage(message.event, message.payload);
    } catch (err) {
      console.error('事件格式错误', err);
    }
  }
  return buffered;
}

// Loopback: one stream for the page, opened on the first listen and
// reopened when it breaks.
let stream: Promise<void> | null = null;

function openStream(): Promise<void> {
  let resolveReady!: () => void;
  const ready = new Promise<void>((resolve) => {
    resolveReady = resolve;
  });
  const run = async () => {
    for (;;) {
      try {
        const response = await fetchImpl('/ipc-events', { headers: { Authorization: `Bearer ${key}` } });
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        resolveReady();
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffered = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffered = takeLines(buffered + value, deliver);
        }
      } catch (err) {
        console.warn('事件流中断，稍后重连', err);
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  };
  void run();
  return ready;
}

// Calls `cb(payload)` for every event of that name until the returned
// function is called.
export function listen(event: string, cb: Listener): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(cb);
  if (!inWindow && !stream && typeof window !== 'undefined') stream = openStream();
  return () => {
    set.delete(cb);
  };
}

// Settles once events can arrive (at once in the window; on loopback when
// the server holds the page's stream).
export function eventsReady(): Promise<void> {
  if (inWindow || typeof window === 'undefined') return Promise.resolve();
  if (!stream) stream = openStream();
  return stream;
}
