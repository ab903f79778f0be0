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
// JSON arguments as the body (or raw bytes as application/octet-stream);
// the answer is the JSON result (or bytes), and a failure rejects with the
// command's error value (a text, or {code, message}).

const bridge = typeof window !== 'undefined' ? window.__QUILLMARK_IPC__ : undefined;
const inWindow = location.protocol === 'quillmark:';

function tokenFromFragment() {
  const params = new URLSearchParams(location.hash.replace(/^#/, ''));
  return params.get('token') || '';
}

const key = inWindow ? (bridge && typeof bridge.key === 'string' ? bridge.key : '') : tokenFromFragment();

export function transport() {
  return inWindow ? 'window' : 'loopback';
}

function isBytes(value) {
  return value instanceof Uint8Array || value instanceof ArrayBuffer;
}

export async function invoke(command, args = {}, options = {}) {
  const headers = { Authorization: `Bearer ${key}` };
  let body;
  if (isBytes(args)) {
    headers['Content-Type'] = 'application/octet-stream';
    body = args;
  } else {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(args ?? {});
  }
  Object.assign(headers, options.headers || {});
  let response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, { method: 'POST', headers, body });
  } catch (err) {
    throw `无法连接后台：${err && err.message ? err.message : err}`;
  }
  const type = (response.headers.get('Content-Type') || '').toLowerCase();
  let value;
  if (type.startsWith('application/octet-stream')) {
    value = new Uint8Array(await response.arrayBuffer());
  } else {
    const text = await response.text();
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (!response.ok) throw value;
  return value;
}

// Listeners by event name.
const listeners = new Map();

function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn({ event: name, payload });
    } catch (err) {
      console.error(err);
    }
  }
}

if (inWindow) {
  window.addEventListener('quillmark-event', (e) => {
    if (e.detail && typeof e.detail.event === 'string') deliver(e.detail.event, e.detail.payload);
  });
}

// Loopback: one stream for the page, opened on the first listen and
// reopened when it breaks. `ready` settles once the server has the stream.
let stream = null;

function openStream() {
  let resolveReady;
  const ready = new Promise((resolve) => { resolveReady = resolve; });
  const run = async () => {
    for (;;) {
      try {
        const response = await fetch('/ipc-events', { headers: { Authorization: `Bearer ${key}` } });
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        resolveReady();
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffered = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffered += value;
          let newline;
          while ((newline = buffered.indexOf('\n')) >= 0) {
            const line = buffered.slice(0, newline).trim();
            buffered = buffered.slice(newline + 1);
            if (!line) continue;  // keep-alive
            try {
              const message = JSON.parse(line);
              deliver(message.event, message.payload);
            } catch (err) {
              console.error('事件格式错误', err);
            }
          }
        }
      } catch (err) {
        console.warn('事件流中断，稍后重连', err);
      }
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  };
  run();
  return ready;
}

// Calls `fn({event, payload})` for every event of that name; resolves to a
// function that stops it, once events can arrive.
export async function listen(event, fn) {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(fn);
  if (!inWindow) {
    if (!stream) stream = openStream();
    await stream;
  }
  return () => set.delete(fn);
}
