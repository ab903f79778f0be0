// The script heap of the program's page process, named by what holds it:
// through WebKit's remote inspector (the program started with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>), a full collection, then a
// heap snapshot whose objects are summed by class name (their own size;
// strings, functions, arrays, Vue's reactive effects and so on), and the
// page's memory by kind (script heap, compiled code, layers, images, the
// page's own) as the inspector's memory tracking reports it, the number
// of the document's elements and the scripts and style sheets it names. Speaks only to 127.0.0.1.
//   node web_heap_profile.mjs <port> <out prefix> [top]   (default 10)
// Writes <prefix>.classes.tsv (class, objects, bytes, largest first) and
// <prefix>.kinds.tsv (kind, bytes at rest, bytes after the collection) and
// <prefix>.files.txt (the scripts and style sheets it names), and prints the
// totals and the top classes.
import { createConnection } from 'node:net';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';

const [portText, prefix, topText] = process.argv.slice(2);
const port = Number(portText);
const top = Number(topText ?? 10);
if (!Number.isInteger(port) || !prefix) {
  console.error('usage: node web_heap_profile.mjs <port> <out prefix> [top]');
  process.exit(2);
}

// The page's socket, as the inspector's target list links it.
const list = await (await fetch(`http://127.0.0.1:${port}/`)).text();
const socketPath = list.match(/\/socket\/\d+\/\d+\/WebPage/)?.[0];
if (!socketPath) throw new Error('the inspector lists no page');

// A WebSocket client of its own (this Node has none built in): text frames
// only, the client's frames masked, the server's reassembled.
function openSocket(path) {
  return new Promise((resolve, reject) => {
    const sock = createConnection({ host: '127.0.0.1', port });
    const key = randomBytes(16).toString('base64');
    let buf = Buffer.alloc(0);
    let open = false;
    let parts = [];
    // Messages that came before a handler was set (the first may come with
    // the handshake's answer) wait for it.
    const early = [];
    const handlers = { message: (m) => early.push(m), close: () => {} };
    sock.on('error', reject);
    sock.on('close', () => handlers.close());
    sock.on('connect', () =>
      sock.write(
        `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      ),
    );
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!open) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString();
        if (!/^HTTP\/1\.1 101/.test(head)) return reject(new Error(`no WebSocket: ${head.split('\r\n')[0]}`));
        buf = buf.subarray(end + 4);
        open = true;
        resolve({
          send(obj) {
            const data = Buffer.from(JSON.stringify(obj));
            const n = data.length;
            const head = n < 126 ? Buffer.from([0x81, 0x80 | n]) : n < 65536 ? Buffer.alloc(4) : Buffer.alloc(10);
            if (n >= 126 && n < 65536) {
              head[0] = 0x81;
              head[1] = 0x80 | 126;
              head.writeUInt16BE(n, 2);
            } else if (n >= 65536) {
              head[0] = 0x81;
              head[1] = 0x80 | 127;
              head.writeBigUInt64BE(BigInt(n), 2);
            }
            const mask = randomBytes(4);
            for (let i = 0; i < n; i++) data[i] ^= mask[i % 4];
            sock.write(Buffer.concat([head, mask, data]));
          },
          on(event, f) {
            handlers[event] = f;
            if (event === 'message') early.splice(0).forEach(f);
          },
          close() {
            sock.end(Buffer.from([0x88, 0x80, 0, 0, 0, 0]));
            sock.destroy();
          },
        });
      }
      for (;;) {
        if (buf.length < 2) return;
        let n = buf[1] & 0x7f;
        let at = 2;
        if (n === 126) {
          if (buf.length < 4) return;
          n = buf.readUInt16BE(2);
          at = 4;
        } else if (n === 127) {
          if (buf.length < 10) return;
          n = Number(buf.readBigUInt64BE(2));
          at = 10;
        }
        if (buf[1] & 0x80) at += 4;
        if (buf.length < at + n) return;
        const op = buf[0] & 0x0f;
        const fin = buf[0] & 0x80;
        const payload = buf.subarray(at, at + n);
        buf = buf.subarray(at + n);
        if (op === 8) return sock.destroy();
        if (op === 9 || op === 10) continue;
        parts.push(payload);
        if (fin) {
          const text = Buffer.concat(parts).toString();
          parts = [];
          handlers.message(JSON.parse(text));
        }
      }
    });
  });
}

const ws = await openSocket(socketPath);
// The page's own target comes first; its commands and answers travel
// wrapped in the Target domain's messages.
let target;
const waiting = new Map();
const events = [];
let nextId = 1;
const targetReady = new Promise((resolve) => {
  ws.on('message', (m) => {
    if (m.method === 'Target.targetCreated' && m.params.targetInfo.type === 'page') {
      target = m.params.targetInfo.targetId;
      resolve();
    } else if (m.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(m.params.message);
      if (inner.id && waiting.has(inner.id)) {
        const { resolve: done, reject: failed, method } = waiting.get(inner.id);
        waiting.delete(inner.id);
        if (inner.error) failed(new Error(`${method}: ${inner.error.message}`));
        else done(inner.result);
      } else if (inner.method) {
        events.push(inner);
      }
    }
  });
});
ws.on('close', () => {
  for (const { reject: failed, method } of waiting.values()) failed(new Error(`${method}: the inspector closed`));
});
await targetReady;
function call(method, params = {}) {
  const id = nextId++;
  const p = new Promise((resolve, reject) => waiting.set(id, { resolve, reject, method }));
  ws.send({
    id: 1000 + id,
    method: 'Target.sendMessageToTarget',
    params: { targetId: target, message: JSON.stringify({ id, method, params }) },
  });
  return p;
}

// The page's memory by kind, one reading of the inspector's tracking (it
// samples about once a second).
let memoryOn = false;
async function memoryByKind() {
  try {
    events.length = 0;
    if (!memoryOn) await call('Memory.enable');
    memoryOn = true;
    await call('Memory.startTracking');
    for (let i = 0; i < 100 && !events.some((e) => e.method === 'Memory.trackingUpdate'); i++)
      await new Promise((r) => setTimeout(r, 50));
    await call('Memory.stopTracking');
    const update = events.find((e) => e.method === 'Memory.trackingUpdate');
    return update ? update.params.event.categories.map((c) => [c.type, c.size]) : [];
  } catch (e) {
    console.error(`no memory tracking: ${e.message}`);
    return [];
  }
}
const kinds = await memoryByKind();

// The page's elements, to see whether a page left keeps its own.
const { result: elements } = await call('Runtime.evaluate', {
  expression: "document.getElementsByTagName('*').length",
  returnByValue: true,
});

// The scripts and style sheets the document names so far, in order (the
// start page's own, then those a page's chunk brought in when it loaded).
const { result: fetched } = await call('Runtime.evaluate', {
  expression:
    "JSON.stringify(Array.from(document.querySelectorAll('script[src], link[href]'), e => (e.rel ? e.rel + ' ' : '') + (e.getAttribute('src') || e.getAttribute('href'))))",
  returnByValue: true,
});
const files = JSON.parse(fetched.value);

// What stays after a full collection: the snapshot's nodes are
// [id, size, class index, flags] in fours (flags bit 0: internal).
await call('Heap.enable');
await call('Heap.gc');
const { snapshotData } = await call('Heap.snapshot');
await call('Heap.disable');
const kindsCollected = await memoryByKind();
ws.close();
const snap = JSON.parse(snapshotData);
const fields = snap.version >= 2 ? 4 : 3;
const byClass = new Map();
let total = 0;
let objects = 0;
for (let i = 0; i < snap.nodes.length; i += fields) {
  const size = snap.nodes[i + 1];
  const name = snap.nodeClassNames[snap.nodes[i + 2]];
  const c = byClass.get(name) ?? { count: 0, bytes: 0 };
  c.count++;
  c.bytes += size;
  byClass.set(name, c);
  total += size;
  objects++;
}
const rows = [...byClass].sort((a, b) => b[1].bytes - a[1].bytes);
writeFileSync(`${prefix}.classes.tsv`, rows.map(([n, c]) => `${n}\t${c.count}\t${c.bytes}\n`).join(''));
const collected = new Map(kindsCollected);
writeFileSync(`${prefix}.kinds.tsv`, kinds.map(([k, b]) => `${k}\t${b}\t${collected.get(k) ?? ''}\n`).join(''));
const mib = (b) => (b / 1048576).toFixed(2).padStart(7);
const said = (ks) => ks.map(([k, b]) => `${k} ${mib(b).trim()} MiB`).join(', ');
if (kinds.length) console.log(`page memory by kind: ${said(kinds)}`);
if (kindsCollected.length) console.log(`  after the full collection: ${said(kindsCollected)}`);
writeFileSync(`${prefix}.files.txt`, files.map((f) => `${f}\n`).join(''));
console.log(`elements in the document: ${elements.value}; scripts and style sheets it names: ${files.length}`);
console.log(`script heap after a full collection: ${mib(total).trim()} MiB in ${objects} objects`);
for (const [n, c] of rows.slice(0, top)) console.log(`  ${mib(c.bytes)} MiB  ${String(c.count).padStart(7)}  ${n}`);
