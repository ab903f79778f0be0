'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { buildPdfFromJpegs, jpegInfo, addRows, clampNumber, turnPage, CASE_NO_RE, DATE_RE, SITE_ORIGIN } = require('./engine.js');
const verifier = require('./auto_verifier.js');

// A JPEG header with only a start-of-frame segment: enough to be sized.
function fakeJpeg(width, height, components = 3, payload = 16) {
  const sof = Buffer.from([0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 255, width >> 8, width & 255, components]);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), Buffer.from([0xff, 0xe0, 0x00, 0x04, 0x00, 0x00]), sof, Buffer.alloc(payload, 0x11), Buffer.from([0xff, 0xd9])]);
}

test('jpeg size is read from the first start-of-frame segment', () => {
  assert.deepStrictEqual(jpegInfo(fakeJpeg(1280, 900)), { width: 1280, height: 900, components: 3 });
  assert.strictEqual(jpegInfo(Buffer.from([0xff, 0xd8, 0x00, 0x01])), null);
});

test('merged pdf: one page per usable image, offsets in the xref', () => {
  assert.strictEqual(buildPdfFromJpegs([Buffer.from('not a jpeg')]), null);
  const pdf = buildPdfFromJpegs([fakeJpeg(100, 50, 1), Buffer.from('junk'), fakeJpeg(200, 80, 4)]);
  const text = pdf.toString('latin1');
  assert.ok(text.startsWith('%PDF-1.4\n%\u00e2\u00e3\u00cf\u00d3\n'));
  assert.match(text, /\/Type \/Pages \/Count 2 \/Kids \[3 0 R 6 0 R\]/);
  assert.match(text, /\/MediaBox \[0 0 100 50\]/);
  assert.match(text, /\/DeviceGray/);
  assert.match(text, /\/DeviceCMYK/);
  assert.match(text, /q 200 0 0 80 0 0 cm \/Im0 Do Q/);
  const xrefAt = parseInt(text.match(/startxref\n(\d+)\n%%EOF\n$/)[1], 10);
  assert.ok(text.slice(xrefAt).startsWith('xref\n0 9\n0000000000 65535 f \n'));
  const offsets = text.slice(xrefAt).split('\n').slice(3, 11).map((l) => parseInt(l.slice(0, 10), 10));
  offsets.forEach((off, i) => assert.ok(text.slice(off).startsWith(i + 1 + ' 0 obj\n'), 'object ' + (i + 1)));
});

test('rows: duplicates dropped, same case and date with other columns kept, empty rows dropped', () => {
  const state = { rows: [], keys: new Set() };
  const a = { caseNo: '（2024）粤执1号', filedAt: '2024-01-02', court: null, raw: '1 a' };
  const b = { caseNo: '（2024）粤执1号', filedAt: '2024-01-02', court: null, raw: '1 b' };
  const empty = { caseNo: null, filedAt: null, court: null, raw: 'header' };
  assert.strictEqual(addRows(state, [empty, a, b, a]), 2);
  assert.strictEqual(addRows(state, [a, b]), 0);
  assert.deepStrictEqual(state.rows.map((r) => r.raw), ['1 a', '1 b']);
});

test('request limits are rounded and clamped', () => {
  assert.strictEqual(clampNumber(2, 150, 5, 600), 5);
  assert.strictEqual(clampNumber(1000, 150, 5, 600), 600);
  assert.strictEqual(clampNumber('abc', 150, 5, 600), 150);
  assert.strictEqual(clampNumber(undefined, 180, 20, 1800), 180);
  assert.strictEqual(clampNumber(10, 180, 20, 1800), 20);
  assert.strictEqual(clampNumber(30.6, 180, 20, 1800), 31);
});

test('case number and date patterns', () => {
  assert.strictEqual('案号（ 2024 ）粤0304执1000号，其他'.match(CASE_NO_RE)[0], '（ 2024 ）粤0304执1000号');
  assert.strictEqual('立案 2024年1月2日'.match(DATE_RE)[0], '2024年1月2日');
});

test('the shipped verifier declines every try and records nothing without samples', async () => {
  assert.strictEqual(verifier.name, 'enforcement-auto-verifier');
  assert.deepStrictEqual(await verifier.tryVerify({}), { handled: false, passed: false });
  const stop = verifier.startHumanObserve({ sampleDir: '', page: null });
  await stop(true);
});

test('a page turn whose rows never change waits no longer than the page deadline', async () => {
  // The list before the turn, the click, then the same rows on every look.
  const answers = ['第一页', true];
  const page = { evaluate: async () => (answers.length ? answers.shift() : { text: '第一页', rows: 1, masked: false }) };
  const started = Date.now();
  assert.strictEqual(await turnPage({ page }, 'test', started + 1000), true);
  // 1 s to the deadline and the 600 ms pause after the turn; the full wait would be 20 s.
  assert.ok(Date.now() - started < 10000, 'the turn took ' + (Date.now() - started) + ' ms');
});

test('the site is reached over https only', () => {
  const u = new URL(SITE_ORIGIN);
  assert.strictEqual(u.protocol, 'https:');
  assert.strictEqual(u.origin, SITE_ORIGIN);
});
