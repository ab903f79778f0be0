'use strict';
// The verifier's captcha samples in a real headless browser: the lawyer's
// pointer on the puzzle is recorded with the puzzle's pictures; an untouched
// puzzle, a full folder and a replaced puzzle behave as they should.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, sleep } = require('./cdp_page.js');
const verifier = require('./auto_verifier.js');

const BROWSERS = ['/usr/bin/microsoft-edge', '/usr/bin/google-chrome', '/usr/bin/chromium', '/usr/bin/chromium-browser'];
const executable = BROWSERS.find((p) => fs.existsSync(p));
const skip = !executable || typeof WebSocket !== 'function' ? 'no browser or no WebSocket in this Node' : false;

// A red square as the slider's picture, and a drawn canvas as its background.
const RED = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR4nGP4z8CAB+GTG8HSALfKY52fTcuYAAAAAElFTkSuQmCC';
const PUZZLE = `<!doctype html><body style="margin:0">
<div id="tianai-captcha-parent" style="position:fixed;left:100px;top:100px;width:300px;height:200px;background:#ccc">
<canvas id="bg" width="40" height="20"></canvas><img id="piece" src="${RED}"><p>请完成验证</p></div>
<p id="outside" style="position:fixed;left:0;top:400px">张三 11010519491231002X</p>
<script>document.getElementById('bg').getContext('2d').fillRect(0, 0, 20, 10);</script></body>`;

async function withPage(run) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-verifier-'));
  const browser = await launch({ executablePath: executable, headless: true, profileRoot: root });
  try {
    const page = await browser.newPage();
    await page.goto('data:text/html;charset=utf-8,' + encodeURIComponent(PUZZLE));
    await page.evaluate(() => new Promise((r) => (document.getElementById('piece').complete ? r() : (document.getElementById('piece').onload = r))));
    const samples = path.join(root, 'captcha-samples');
    fs.mkdirSync(samples);
    await run(page, samples);
  } finally {
    await browser.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

async function armed(page) {
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate('!!window.__qmCaptchaSample')) return;
    await sleep(20);
  }
  throw new Error('the recorder was not installed');
}

async function drag(page) {
  await page.mouse.down(150, 150);
  await page.mouse.move(200, 150, { buttons: 1 });
  await page.mouse.move(250, 152, { buttons: 1 });
  await page.mouse.up(250, 152);
  await page.mouse.move(50, 420); // outside the puzzle: not recorded
}

const files = (dir) => fs.readdirSync(dir).sort();

test('a puzzle the lawyer solved: its pictures and the pointer trace, named by one id', { skip }, async () => {
  await withPage(async (page, samples) => {
    const stop = verifier.startHumanObserve({ page, sampleDir: samples, deadlineMs: Date.now() + 60000 });
    await armed(page);
    await drag(page);
    await stop(true);
    const names = files(samples);
    assert.strictEqual(names.length, 3, names.join());
    const json = names.find((n) => n.endsWith('.json'));
    const record = JSON.parse(fs.readFileSync(path.join(samples, json), 'utf8'));
    assert.strictEqual(json, record.id + '.json');
    assert.deepStrictEqual(record.images, [record.id + '-1.png', record.id + '-2.png']);
    for (const image of record.images) assert.ok(fs.readFileSync(path.join(samples, image)).subarray(1, 4).equals(Buffer.from('PNG')));
    assert.strictEqual(record.kind, 'slider');
    assert.strictEqual(record.passed, true);
    assert.strictEqual(record.verdict, 'pass');
    assert.deepStrictEqual(record.events.map((e) => e.type), ['down', 'move', 'move', 'up']);
    assert.deepStrictEqual([record.events[0].x, record.events[0].y], [150, 150]);
    const text = fs.readFileSync(path.join(samples, json), 'utf8');
    assert.ok(!text.includes('11010519491231002X') && !text.includes('请完成验证'));
  });
});

test('nothing is kept of an untouched puzzle or when the folder is full; a replaced puzzle says so', { skip }, async () => {
  await withPage(async (page, samples) => {
    let stop = verifier.startHumanObserve({ page, sampleDir: samples, deadlineMs: Date.now() + 60000 });
    await armed(page);
    await stop(false);
    assert.deepStrictEqual(files(samples), []);

    stop = verifier.startHumanObserve({ page, sampleDir: samples, deadlineMs: Date.now() + 60000 });
    await armed(page);
    await drag(page);
    await page.evaluate(() => document.getElementById('piece').setAttribute('src', document.getElementById('piece').src + '#2'));
    await stop(false);
    const json = files(samples).find((n) => n.endsWith('.json'));
    assert.strictEqual(JSON.parse(fs.readFileSync(path.join(samples, json), 'utf8')).verdict, 'image_changed');

    for (let i = 0; i < 199; i++) fs.writeFileSync(path.join(samples, 'old-' + i + '.json'), '{}');
    const before = files(samples).length;
    stop = verifier.startHumanObserve({ page, sampleDir: samples, deadlineMs: Date.now() + 60000 });
    await drag(page);
    await stop(true);
    assert.strictEqual(files(samples).length, before);
  });
});
