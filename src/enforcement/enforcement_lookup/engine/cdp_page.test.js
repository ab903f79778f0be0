'use strict';
// The browser control library: its launch refusals and profile folder, and
// the page operations as the protocol calls they send, first against a
// recording connection and then in a real headless browser when there is one.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cdp = require('./cdp_page.js');

const BROWSERS = ['/usr/bin/microsoft-edge', '/usr/bin/google-chrome', '/usr/bin/chromium', '/usr/bin/chromium-browser'];
const executable = BROWSERS.find((p) => fs.existsSync(p));
const skip = !executable || typeof WebSocket !== 'function' ? 'no browser or no WebSocket in this Node' : false;

// A page on a connection that records every call and answers from a table.
function recordingPage(answers = {}) {
  const calls = [];
  const conn = {
    send(method, params, sessionId) {
      calls.push({ method, params, sessionId });
      const a = answers[method];
      return Promise.resolve(typeof a === 'function' ? a(params) : a || {});
    },
  };
  const browser = { conn, childExited: false };
  return { page: new cdp.Page(browser, 'T1', 'S1'), calls, browser };
}

test('launch is the named export and the default object holds it', () => {
  assert.strictEqual(typeof cdp.launch, 'function');
  assert.strictEqual(cdp.default.launch, cdp.launch);
});

test('a launch without a browser path or with a missing browser is refused', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-cdp-'));
  try {
    await assert.rejects(cdp.launch({ profileRoot: root }), { message: 'launch requires executablePath' });
    const missing = path.join(root, 'no-such-browser');
    await assert.rejects(cdp.launch({ executablePath: missing, profileRoot: root }), { message: 'browser not found: ' + missing });
    assert.deepStrictEqual(fs.readdirSync(root), [], 'no profile folder is made for a refused launch');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a browser that exits at once: every attempt removes its profile folder', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-cdp-'));
  try {
    await assert.rejects(cdp.launch({ executablePath: '/bin/true', profileRoot: root }));
    assert.deepStrictEqual(fs.readdirSync(root), []);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a call after the browser process ended fails with its own text', async () => {
  const { page, browser, calls } = recordingPage();
  browser.childExited = true;
  await assert.rejects(page.send('Runtime.evaluate', {}), { message: 'browser process exited' });
  assert.deepStrictEqual(calls, []);
});

test('the page mouse: rounded coordinates, the button mask, a click as press and release', async () => {
  const { page, calls } = recordingPage();
  assert.strictEqual(page.mouse, page.mouse, 'one mouse per page');
  await page.mouse.move(10.4, 20.6);
  await page.mouse.move(11, 21, { buttons: 1 });
  await page.mouse.down(12.5, 22);
  await page.mouse.up(13, 23);
  await page.mouse.click(14, 24);
  assert.deepStrictEqual(
    calls.map((c) => [c.method, c.sessionId, c.params]),
    [
      ['Input.dispatchMouseEvent', 'S1', { type: 'mouseMoved', x: 10, y: 21, buttons: 0 }],
      ['Input.dispatchMouseEvent', 'S1', { type: 'mouseMoved', x: 11, y: 21, buttons: 1 }],
      ['Input.dispatchMouseEvent', 'S1', { type: 'mousePressed', x: 13, y: 22, button: 'left', buttons: 1, clickCount: 1 }],
      ['Input.dispatchMouseEvent', 'S1', { type: 'mouseReleased', x: 13, y: 23, button: 'left', buttons: 0, clickCount: 1 }],
      ['Input.dispatchMouseEvent', 'S1', { type: 'mousePressed', x: 14, y: 24, button: 'left', buttons: 1, clickCount: 1 }],
      ['Input.dispatchMouseEvent', 'S1', { type: 'mouseReleased', x: 14, y: 24, button: 'left', buttons: 0, clickCount: 1 }],
    ],
  );
});

test('pdf prints backgrounds unless told not to', async () => {
  const { page, calls } = recordingPage({ 'Page.printToPDF': { data: Buffer.from('%PDF').toString('base64') } });
  assert.strictEqual((await page.pdf()).toString(), '%PDF');
  await page.pdf({ printBackground: false });
  await page.pdf({ printBackground: true });
  assert.deepStrictEqual(calls.map((c) => c.params.printBackground), [true, false, true]);
});

test('setContent replaces the main frame document', async () => {
  const { page, calls } = recordingPage({ 'Page.getFrameTree': { frameTree: { frame: { id: 'F9' } } } });
  await page.setContent('<p id="x">甲</p>');
  assert.deepStrictEqual(calls.map((c) => [c.method, c.params]), [
    ['Page.getFrameTree', {}],
    ['Page.setDocumentContent', { frameId: 'F9', html: '<p id="x">甲</p>' }],
  ]);
});

test('waitForSelector looks again every 120 ms by default', async () => {
  const { page } = recordingPage({ 'Runtime.evaluate': { result: { value: false } } });
  // The clock and the timers are the test's: the second look is past the limit.
  const realNow = Date.now;
  const realTimeout = global.setTimeout;
  const waits = [];
  const times = [0, 0, 5000];
  Date.now = () => (times.length > 1 ? times.shift() : times[0]);
  global.setTimeout = (fn, ms) => {
    waits.push(ms);
    return realTimeout(fn, 0);
  };
  try {
    await assert.rejects(page.waitForSelector('#none', { timeoutMs: 1000 }), { message: 'waitForSelector timeout: #none' });
  } finally {
    Date.now = realNow;
    global.setTimeout = realTimeout;
  }
  assert.deepStrictEqual(waits, [120]);
});

test('a real browser: its profile folder, setContent and the mouse, and a call after it died', { skip }, async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-cdp-'));
  try {
    const browser = await cdp.launch({ executablePath: executable, profileRoot: root, launchTimeoutMs: 45000 });
    const profiles = fs.readdirSync(root);
    assert.strictEqual(profiles.length, 1);
    assert.ok(profiles[0].startsWith('qm-enforcement-cdp-') && profiles[0].length > 'qm-enforcement-cdp-'.length, profiles[0]);
    const page = await browser.newPage();
    await page.setContent('<button id="b" style="position:fixed;left:0;top:0;width:100px;height:100px" onclick="this.textContent=\'按下\'">未按</button>');
    assert.strictEqual(await page.text('#b'), '未按');
    await page.mouse.click(50, 50);
    await page.waitForSelector('#b');
    assert.strictEqual(await page.text('#b'), '按下');
    const pdf = await page.pdf();
    assert.strictEqual(pdf.subarray(0, 5).toString(), '%PDF-');
    const exited = new Promise((r) => browser.child.once('exit', r));
    process.kill(browser.child.pid, 'SIGKILL');
    await exited;
    await assert.rejects(page.send('Runtime.evaluate', { expression: '1' }), { message: 'browser process exited' });
    await browser.close();
    assert.deepStrictEqual(fs.readdirSync(root), [], 'closing removes the profile folder');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
