// Shared by the page tests: headless Chromium (Debian's, or QM_CHROMIUM),
// one fresh context per check, and the page's script errors and policy
// refusals collected so a check can insist there were none.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { crc32 } from 'node:zlib';
import { chromium } from 'playwright-core';

export function runtimeInfo() {
  const [infoPath, dataRoot] = process.argv.slice(2);
  if (!infoPath || !dataRoot) {
    console.error('usage: node <test>.mjs <loopback-ipc.json> <data root>');
    process.exit(2);
  }
  return { ...JSON.parse(readFileSync(infoPath, 'utf8')), dataRoot };
}

// The program's own log lines from the end of its diagnostic log, so that a
// failed check shows what the back end saw.
function diagnosticTail(lines = 30) {
  const dataRoot = process.argv[3];
  if (!dataRoot) return '';
  try {
    const folder = join(dataRoot, 'logs');
    const text = readdirSync(folder).sort().map((f) => readFileSync(join(folder, f), 'utf8')).join('');
    return text.split('\n').filter(Boolean).slice(-lines).join('\n');
  } catch {
    return '';
  }
}

export async function startBrowser() {
  const executablePath = process.env.QM_CHROMIUM || '/usr/bin/chromium';
  const browser = await chromium.launch({ executablePath, headless: true });
  let failed = 0;
  let passed = 0;
  return {
    async check(name, fn) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      page.on('console', (msg) => {
        // A command's refusal is the page's to show, not a page fault; what
        // the policy blocks logs its own "Refused to …" line.
        if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
      });
      try {
        await fn(page, problems);
        console.log(`ok - ${name}`);
        passed += 1;
      } catch (err) {
        console.error(`not ok - ${name}\n${err.stack || err}`);
        const tail = diagnosticTail();
        if (tail) console.error(`--- the program's log, last lines ---\n${tail}`);
        failed += 1;
      } finally {
        await context.close();
      }
    },
    async finish() {
      await browser.close();
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
  };
}

// Opens the page with its key, then goes to a route of the app. A fresh load
// each time: the key is read from the fragment only when the page starts, so
// a second visit in the same page starts from a blank one; the route changes
// only once the first navigation (to the case list) is over, so that it
// cannot undo it.
export async function openRoute(page, info, route) {
  if (page.url() !== 'about:blank') await page.goto('about:blank');
  await page.goto(`${info.url}#token=${info.token}`);
  await page.waitForFunction(() => location.hash.startsWith('#/cases'), null, { timeout: 30000 });
  await page.evaluate((r) => {
    location.hash = `#${r}`;
  }, route);
  await page.waitForFunction((r) => location.hash === `#${r}`, route);
}

// The text field of an input component, wherever the component puts the test id.
export function field(page, id) {
  return page.locator(`input[data-testid="${id}"], [data-testid="${id}"] input, textarea[data-testid="${id}"], [data-testid="${id}"] textarea`).first();
}

// Real PDFs with a text layer in Chinese, printed by the browser.
export async function writePdf(path, pages) {
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage();
    const html = pages.map((p) => `<section style="page-break-after: always; font-size: 18px">${p}</section>`).join('');
    await page.setContent(`<!doctype html><meta charset="utf-8"><body>${html}</body>`);
    await page.pdf({ path, format: 'A4' });
  } finally {
    await browser.close();
  }
}

// A Word file of one paragraph per line, its parts stored uncompressed.
export function writeDocx(path, lines) {
  const esc = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const body = lines.map((l) => `<w:p><w:r><w:t xml:space="preserve">${esc(l)}</w:t></w:r></w:p>`).join('');
  const parts = [
    ['[Content_Types].xml',
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'],
    ['_rels/.rels',
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>'],
    ['word/document.xml',
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
        `<w:body>${body}</w:body></w:document>`],
  ];
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of parts) {
    const n = Buffer.from(name);
    const bytes = Buffer.from(text);
    const crc = crc32(bytes);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(0x21, 12); // 1980-01-01
    head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(bytes.length, 18);
    head.writeUInt32LE(bytes.length, 22);
    head.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(bytes.length, 20);
    central.writeUInt32LE(bytes.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(head, n, bytes);
    centrals.push(central, n);
    offset += 30 + n.length + bytes.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(parts.length, 8);
  end.writeUInt16LE(parts.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  writeFileSync(path, Buffer.concat([...locals, dir, end]));
}

// A court notice printed by the browser: a short page drawn as text, its
// case number spread with the gaps a court's layout leaves between Chinese
// characters and digits ("（2024）京 0105 民初 12345 号" in its text layer).
export async function writeLetterSpacedNotice(path) {
  const gap = (s) => `<span style="margin-left: 0.8em">${s}</span>`;
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage();
    await page.setContent(
      `<!doctype html><meta charset="utf-8"><body style="font-size: 18px">` +
        `<h2>北京市朝阳区人民法院 传票</h2>` +
        `<p>案号：（2024）京${gap('0105')}${gap('民初')}${gap('12345')}${gap('号')}</p>` +
        `<p>被传唤人：赵六。请于2025年3月3日上午9时到本院第三法庭出庭。</p></body>`,
    );
    await page.pdf({ path, format: 'A4' });
  } finally {
    await browser.close();
  }
}

// Calls a command over the program's loopback server as the page does;
// answers its JSON (null for an empty answer) or throws with its text.
// The fixture program the case-folder page tests share (it locks a PDF with
// a password and the like); the test ends at once without it.
export function caseFolderFixture(testName) {
  const fixture = process.env.QM_CASE_FOLDER_FIXTURE;
  if (!fixture) {
    console.error(`${testName}: QM_CASE_FOLDER_FIXTURE names no fixture program`);
    process.exit(2);
  }
  return fixture;
}

// Polls `probe` once a second until it gives a true value, which it answers;
// fails the test naming `what` after `ms`.
export async function until(what, probe, ms = 240000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`${what}: not reached`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}

// Answers the program's own save dialog (on the virtual display of
// QM_PAGE_TEST_XVFB) whose window is titled `title`: its name field takes
// the whole path.
export async function answerSaveDialog(title, path) {
  const id = await until(`the save dialog 「${title}」`, () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
}

export function invoker(info) {
  return async function invoke(command, args = {}) {
    const r = await fetch(new URL(`ipc/${command}`, info.url), {
      method: 'POST',
      headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${command}: ${text}`);
    return text === '' ? null : JSON.parse(text);
  };
}

// The program's event stream as the page reads it, from now on: every
// message ({ event, payload }) lands in the returned array with the time it
// came (`at`), in the order of the stream.
export function eventStream(info) {
  const events = [];
  (async () => {
    const response = await fetch(new URL('ipc-events', info.url), { headers: { Authorization: `Bearer ${info.token}` } });
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffered = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffered += value;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl).trim();
        buffered = buffered.slice(nl + 1);
        if (line) events.push({ ...JSON.parse(line), at: Date.now() });
      }
    }
  })().catch(() => {});
  return events;
}

// Puts recognition on our box beside the program, from the OCR settings page.
export async function useOurBox(page, info) {
  await openRoute(page, info, '/settings/ocr');
  await page.getByTestId('use-our-box').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="ocr-route"]')?.dataset.kind === 'our_box', null, { timeout: 30000 });
}

// Adds the OpenAI-compatible model at `url` as the AI service on the
// settings page and waits for its verification to pass.
export async function addVerifiedProvider(page, info, url, key) {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('自建模型');
  await field(page, 'provider-endpoint').fill(url);
  await field(page, 'provider-key').fill(key);
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
}

// Imports `folder` through the path field of the import page; answers the
// case id the address then names ('' when it names none).
export async function importThroughPage(page, info, folder, classification = 'civil_commercial') {
  await openRoute(page, info, '/import');
  await page.fill('[data-test="import-path"]', folder);
  await page.click(`[data-test="import-classification"] [data-value="${classification}"]`);
  await page.click('[data-test="import-submit"]');
  await page.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  return page.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('caseId') ?? '');
}

// A second copy of the program (QM_PROGRAM) on a home of the caller's own,
// carrying the driver's run mark so that its clean-up also ends what the
// copy started, should the script fail midway. Started again on the same
// home, it finds what the first start left there. Answers its runtime info
// (for openRoute and invoker) and a stop that ends it with SIGTERM and
// insists it ended cleanly.
export async function startProgramCopy(home) {
  const program = process.env.QM_PROGRAM;
  const work = process.env.QM_WORK;
  assert.ok(program && work, 'QM_PROGRAM and QM_WORK are needed for a copy of the program');
  const xdg = join(home, '.local', 'share');
  mkdirSync(xdg, { recursive: true });
  const dataRoot = join(xdg, 'QuillMark 5', 'data');
  const infoPath = join(dataRoot, 'v5', 'runtime', 'loopback-ipc.json');
  rmSync(infoPath, { force: true });
  const child = spawn(program, ['--loopback-ipc'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, QM_PAGE_TEST_RUN: dirname(work), HOME: home, XDG_DATA_HOME: xdg },
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-8000)));
  const info = await until(
    'the program copy listens',
    () => {
      if (child.exitCode !== null) assert.fail(`the program copy ended with ${child.exitCode}: ${stderr}`);
      try {
        return { ...JSON.parse(readFileSync(infoPath, 'utf8')), dataRoot };
      } catch {
        return null;
      }
    },
    90000,
  );
  return {
    info,
    async stop() {
      const ended = new Promise((resolve) => (child.exitCode !== null ? resolve(child.exitCode) : child.once('exit', resolve)));
      child.kill('SIGTERM');
      assert.equal(await ended, 0, `the program copy ended badly after SIGTERM: ${stderr}`);
    },
  };
}

// A teammate for the LAN team tests: a second copy of the program
// (QM_PEER_PROGRAM) on a data home of its own under QM_WORK, marked as this
// run's so that the driver's clean-up ends it too.
export async function startPeer(name = 'peer-home') {
  const home = join(process.env.QM_WORK, name);
  const dataHome = join(home, '.local', 'share');
  mkdirSync(dataHome, { recursive: true });
  const dataRoot = join(dataHome, 'QuillMark 5', 'data');
  const infoPath = join(dataRoot, 'v5', 'runtime', 'loopback-ipc.json');
  const child = spawn(process.env.QM_PEER_PROGRAM, ['--loopback-ipc'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: dataHome, QM_PAGE_TEST_RUN: dirname(process.env.QM_WORK) },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await until('the teammate listens', () => existsSync(infoPath) && readFileSync(infoPath, 'utf8').length > 0, 60000);
  const info = { ...JSON.parse(readFileSync(infoPath, 'utf8')), dataRoot };
  return {
    info,
    invoke: invoker(info),
    home,
    dataRoot,
    async stop() {
      child.kill('SIGTERM');
      assert.equal(await exited, 0);
    },
  };
}
