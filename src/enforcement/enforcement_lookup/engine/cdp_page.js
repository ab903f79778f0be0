'use strict';
// A small browser control library: starts a throw-away Chrome, Edge or
// Chromium with its own temporary profile, speaks the DevTools protocol over
// one WebSocket and offers pages with what the lookup engine needs. Every
// protocol call has its own time limit, so a dead browser never hangs us.
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CALL_TIMEOUT_MS = 15000;
const NAV_TIMEOUT_MS = 30000;
const WAIT_TIMEOUT_MS = 20000;
const PORT_FILE_TIMEOUT_MS = 20000;
const LAUNCH_TIMEOUT_MS = 45000;
const LAUNCH_RETRIES = 2;
const SELECTOR_INTERVAL_MS = 120;
const PROFILE_PREFIX = 'qm-enforcement-cdp-';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function withTimeout(promise, ms, label) {
  let timer;
  const t = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(label + ' timeout after ' + ms + 'ms')), ms);
  });
  return Promise.race([promise, t]).finally(() => clearTimeout(timer));
}

function connect(address, options = {}) {
  const callTimeout = options.callTimeoutMs || CALL_TIMEOUT_MS;
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(address);
    const conn = {
      ws,
      nextId: 1,
      pending: new Map(),
      listeners: new Map(),
      closed: false,
      send(method, params = {}, sessionId) {
        if (conn.closed) return Promise.reject(new Error('cdp connection already closed'));
        const id = conn.nextId++;
        const msg = { id, method, params };
        if (sessionId) msg.sessionId = sessionId;
        return new Promise((res, rej) => {
          const timer = setTimeout(() => {
            conn.pending.delete(id);
            rej(new Error(method + ' timeout after ' + callTimeout + 'ms'));
          }, callTimeout);
          conn.pending.set(id, { res, rej, timer });
          try {
            ws.send(JSON.stringify(msg));
          } catch (e) {
            clearTimeout(timer);
            conn.pending.delete(id);
            rej(e);
          }
        });
      },
      on(event, handler) {
        if (!conn.listeners.has(event)) conn.listeners.set(event, []);
        conn.listeners.get(event).push(handler);
        return () => {
          const list = conn.listeners.get(event) || [];
          const i = list.indexOf(handler);
          if (i >= 0) list.splice(i, 1);
        };
      },
      once(event, opts = {}) {
        const ms = opts.timeoutMs || WAIT_TIMEOUT_MS;
        const filter = opts.filter || (() => true);
        return new Promise((res, rej) => {
          let off = null;
          const timer = setTimeout(() => {
            if (off) off();
            rej(new Error(event + ' timeout after ' + ms + 'ms'));
          }, ms);
          off = conn.on(event, (m) => {
            if (!filter(m)) return;
            clearTimeout(timer);
            off();
            res(m);
          });
        });
      },
      close() {
        if (conn.closed) return;
        conn.closed = true;
        try {
          ws.close();
        } catch {}
        failPending();
      },
    };
    function failPending() {
      for (const [, p] of conn.pending) {
        clearTimeout(p.timer);
        p.rej(new Error('cdp connection closed'));
      }
      conn.pending.clear();
    }
    const openTimer = setTimeout(() => {
      try {
        ws.close();
      } catch {}
      reject(new Error('cdp websocket open timeout'));
    }, callTimeout);
    ws.addEventListener('open', () => {
      clearTimeout(openTimer);
      resolve(conn);
    });
    ws.addEventListener('error', (e) => {
      if (!conn.closed) {
        clearTimeout(openTimer);
        reject(new Error('cdp websocket error ' + ((e && e.message) || 'unknown')));
      }
    });
    ws.addEventListener('close', () => {
      conn.closed = true;
      failPending();
    });
    ws.addEventListener('message', (ev) => {
      let msg;
      try {
        msg = JSON.parse(typeof ev.data === 'string' ? ev.data : Buffer.from(ev.data).toString('utf8'));
      } catch {
        return;
      }
      if (msg.id !== undefined) {
        const p = conn.pending.get(msg.id);
        if (!p) return;
        conn.pending.delete(msg.id);
        clearTimeout(p.timer);
        if (msg.error) p.rej(new Error(msg.error.message || 'cdp error'));
        else p.res(msg.result);
        return;
      }
      const list = (conn.listeners.get(msg.method) || []).slice();
      for (const h of list) {
        try {
          h(msg);
        } catch {}
      }
    });
  });
}

function killTree(pid) {
  if (!pid) return;
  if (process.platform === 'win32') {
    try {
      childProcess.spawnSync('taskkill', ['/PID', String(pid), '/T', '/F'], { stdio: 'ignore' });
    } catch {}
    return;
  }
  try {
    const r = childProcess.spawnSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' });
    for (const line of (r.stdout || '').split('\n')) {
      const child = parseInt(line, 10);
      if (child > 0) killTree(child);
    }
  } catch {}
  try {
    process.kill(pid, 'SIGTERM');
    process.kill(pid, 'SIGKILL');
  } catch {}
}

function removeDirWithRetry(dir) {
  for (let i = 0; i < 3; i++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3, retryDelay: 200 });
      return;
    } catch {}
  }
}

// The pointer of one page. Coordinates are CSS pixels, rounded; pacing is
// the caller's.
class PageMouse {
  constructor(page) {
    this.page = page;
  }
  move(x, y, opts = {}) {
    return this.page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: Math.round(x), y: Math.round(y), buttons: opts.buttons || 0 });
  }
  down(x, y) {
    return this.page.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: Math.round(x), y: Math.round(y), button: 'left', buttons: 1, clickCount: 1 });
  }
  up(x, y) {
    return this.page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: Math.round(x), y: Math.round(y), button: 'left', buttons: 0, clickCount: 1 });
  }
  async click(x, y) {
    await this.down(x, y);
    await this.up(x, y);
  }
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.conn = browser.conn;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.lastDocumentStatus = null;
    this.networkOn = false;
    this.closed = false;
    this.pointer = null;
  }
  get mouse() {
    if (!this.pointer) this.pointer = new PageMouse(this);
    return this.pointer;
  }
  send(method, params) {
    if (this.browser.childExited) return Promise.reject(new Error('browser process exited'));
    return this.conn.send(method, params, this.sessionId);
  }
  loadWait(ms) {
    const w = this.conn.once('Page.loadEventFired', { timeoutMs: ms, filter: (m) => m.sessionId === this.sessionId });
    w.catch(() => {});
    return w;
  }
  async goto(url, opts = {}) {
    const wait = this.loadWait(opts.timeoutMs || NAV_TIMEOUT_MS);
    const r = await this.send('Page.navigate', { url });
    if (r && r.errorText) throw new Error('navigate failed: ' + r.errorText);
    await wait;
  }
  async goBack() {
    const h = await this.send('Page.getNavigationHistory', {});
    if (!h || h.currentIndex <= 0 || !h.entries[h.currentIndex - 1]) throw new Error('no history entry to go back to');
    const wait = this.loadWait(NAV_TIMEOUT_MS);
    await this.send('Page.navigateToHistoryEntry', { entryId: h.entries[h.currentIndex - 1].id });
    await wait.catch(() => {});
  }
  async enableNetwork() {
    if (this.networkOn) return;
    this.networkOn = true;
    this.conn.on('Network.responseReceived', (m) => {
      if (m.sessionId !== this.sessionId || !m.params || m.params.type !== 'Document') return;
      this.lastDocumentStatus = m.params.response && m.params.response.status != null ? m.params.response.status : null;
    });
    try {
      await this.send('Network.enable', {});
    } catch {
      this.networkOn = false;
    }
  }
  async raiseWindow() {
    try {
      if (this.browser.childExited) return false;
      const w = await this.conn.send('Browser.getWindowForTarget', { targetId: this.targetId });
      if (!w || w.windowId === undefined) return false;
      await this.conn.send('Browser.setWindowBounds', { windowId: w.windowId, bounds: { windowState: 'normal' } });
      return true;
    } catch {
      return false;
    }
  }
  async bringToFront() {
    await this.raiseWindow();
    try {
      await this.send('Page.bringToFront', {});
    } catch {}
  }
  async evaluate(fnOrExpr, ...args) {
    const expression =
      typeof fnOrExpr === 'function' ? '(' + fnOrExpr.toString() + ')(' + args.map((a) => JSON.stringify(a)).join(',') + ')' : fnOrExpr;
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      throw new Error((d.exception && d.exception.description) || d.text || 'evaluate failed');
    }
    return r.result ? r.result.value : undefined;
  }
  async waitForSelector(selector, opts = {}) {
    const ms = opts.timeoutMs || WAIT_TIMEOUT_MS;
    const interval = opts.intervalMs || SELECTOR_INTERVAL_MS;
    const until = Date.now() + ms;
    for (;;) {
      const found = await this.evaluate((s) => !!document.querySelector(s), selector).catch(() => false);
      if (found) return true;
      if (Date.now() >= until) throw new Error('waitForSelector timeout: ' + selector);
      await sleep(interval);
    }
  }
  async fill(selector, value) {
    const ok = await this.evaluate(
      (s, v) => {
        const el = document.querySelector(s);
        if (!el) return false;
        el.focus();
        const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        const desc = Object.getOwnPropertyDescriptor(proto, 'value');
        if (desc && desc.set && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) desc.set.call(el, v);
        else el.value = v;
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
        return true;
      },
      selector,
      value,
    );
    if (!ok) throw new Error('fill: selector not found ' + selector);
  }
  async click(selector) {
    const ok = await this.evaluate((s) => {
      const el = document.querySelector(s);
      if (!el) return false;
      el.click();
      return true;
    }, selector);
    if (!ok) throw new Error('click: selector not found ' + selector);
  }
  async text(selector) {
    return this.evaluate((s) => {
      const el = s ? document.querySelector(s) : document.body;
      if (!el) return null;
      return el.innerText || el.textContent || '';
    }, selector || null);
  }
  async screenshot(opts = {}) {
    const params = { format: opts.format || 'png' };
    if (params.format === 'jpeg') params.quality = opts.quality || 82;
    if (opts.fullPage) {
      const m = await this.send('Page.getLayoutMetrics', {});
      const size = (m && (m.cssContentSize || m.contentSize)) || null;
      if (size && size.width && size.height) {
        params.clip = { x: 0, y: 0, width: Math.ceil(size.width), height: Math.ceil(size.height), scale: 1 };
        params.captureBeyondViewport = true;
      }
    }
    const r = await this.send('Page.captureScreenshot', params);
    const buf = Buffer.from(r.data, 'base64');
    if (opts.path) fs.writeFileSync(opts.path, buf);
    return buf;
  }
  async pdf(opts = {}) {
    const r = await this.send('Page.printToPDF', { printBackground: opts.printBackground !== false });
    const buf = Buffer.from(r.data, 'base64');
    if (opts.path) fs.writeFileSync(opts.path, buf);
    return buf;
  }
  // Replaces the main frame's document with the given HTML, without any
  // network access.
  async setContent(html) {
    const tree = await this.send('Page.getFrameTree', {});
    await this.send('Page.setDocumentContent', { frameId: tree.frameTree.frame.id, html: String(html) });
  }
  async waitForNewPage(opts = {}) {
    const m = await this.conn.once('Target.targetCreated', {
      timeoutMs: opts.timeoutMs || WAIT_TIMEOUT_MS,
      filter: (msg) => msg.params && msg.params.targetInfo && msg.params.targetInfo.type === 'page' && msg.params.targetInfo.targetId !== this.targetId,
    });
    return this.browser.attach(m.params.targetInfo.targetId);
  }
  async close() {
    if (this.closed) return;
    this.closed = true;
    try {
      await this.conn.send('Target.closeTarget', { targetId: this.targetId });
    } catch {}
  }
}

class Browser {
  constructor(conn, child, profileDir, userAgent) {
    this.conn = conn;
    this.child = child;
    this.profileDir = profileDir;
    this.removeProfile = true;
    this.pages = [];
    this.closed = false;
    this.childExited = false;
    this.userAgent = userAgent;
    child.once('exit', () => {
      this.childExited = true;
      conn.close();
    });
  }
  async attach(targetId) {
    const r = await this.conn.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, r.sessionId);
    this.pages.push(page);
    await page.send('Page.enable', {}).catch(() => {});
    await page.send('Runtime.enable', {}).catch(() => {});
    return page;
  }
  async newPage() {
    const r = await this.conn.send('Target.createTarget', { url: 'about:blank' });
    return this.attach(r.targetId);
  }
  async close() {
    if (this.closed) return;
    this.closed = true;
    try {
      await this.conn.send('Browser.close', {});
    } catch {}
    this.conn.close();
    await sleep(300);
    killTree(this.child.pid);
    await sleep(300);
    if (this.removeProfile) removeDirWithRetry(this.profileDir);
  }
}

function launchArgs(profileDir, opts) {
  const args = [
    '--remote-debugging-port=0',
    '--remote-allow-origins=*',
    '--user-data-dir=' + profileDir,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-sync',
    '--disable-component-update',
    '--disable-default-apps',
    '--disable-dev-shm-usage',
    '--disable-popup-blocking',
  ];
  if (opts.headless !== false) args.push('--headless=new');
  if (opts.windowSize) args.push('--window-size=' + opts.windowSize, '--force-device-scale-factor=1');
  // Chromium's sandbox cannot start as root; only then it is turned off.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  for (const a of opts.extraArgs || []) args.push(a);
  args.push('about:blank');
  return args;
}

async function launchOnce(opts) {
  const executable = opts.executablePath;
  if (!executable) throw new Error('launch requires executablePath');
  if (!fs.existsSync(executable)) throw new Error('browser not found: ' + executable);
  const root = opts.profileRoot || os.tmpdir();
  fs.mkdirSync(root, { recursive: true });
  const profileDir = fs.mkdtempSync(path.join(root, PROFILE_PREFIX));
  const child = childProcess.spawn(executable, launchArgs(profileDir, opts), { stdio: 'ignore' });
  let exited = false;
  child.once('exit', () => {
    exited = true;
  });
  const spawnError = new Promise((_, reject) => child.once('error', (e) => reject(e)));
  spawnError.catch(() => {});
  const attempt = (async () => {
    const portFile = path.join(profileDir, 'DevToolsActivePort');
    const until = Date.now() + PORT_FILE_TIMEOUT_MS;
    let port = null;
    while (Date.now() < until) {
      if (exited) throw new Error('browser exited before DevTools was ready');
      try {
        const text = fs.readFileSync(portFile, 'utf8');
        const first = parseInt(text.split('\n')[0], 10);
        if (first > 0) {
          port = first;
          break;
        }
      } catch {}
      await sleep(100);
    }
    if (!port) throw new Error('DevToolsActivePort was not written in time');
    const version = await withTimeout(
      fetch('http://127.0.0.1:' + port + '/json/version').then((r) => r.json()),
      CALL_TIMEOUT_MS,
      'browser version probe',
    );
    const conn = await connect(version.webSocketDebuggerUrl);
    await conn.send('Target.setDiscoverTargets', { discover: true }).catch(() => {});
    return new Browser(conn, child, profileDir, version.Browser);
  })();
  try {
    return await withTimeout(Promise.race([attempt, spawnError]), opts.launchTimeoutMs || LAUNCH_TIMEOUT_MS, 'browser launch');
  } catch (e) {
    killTree(child.pid);
    removeDirWithRetry(profileDir);
    throw e;
  }
}

// Options: executablePath (required), headless (default true), extraArgs,
// profileRoot (default the system's temporary folder), windowSize
// ("width,height"), launchTimeoutMs (one attempt; default 45 s).
async function launch(options = {}) {
  let last = null;
  for (let i = 0; i <= LAUNCH_RETRIES; i++) {
    try {
      return await launchOnce(options);
    } catch (e) {
      last = e;
      if (i < LAUNCH_RETRIES) await sleep(500);
    }
  }
  throw last || new Error('browser launch failed');
}

module.exports = { launch, connect, killTree, removeDirWithRetry, sleep, Page, PageMouse, Browser };
module.exports.default = { launch };
