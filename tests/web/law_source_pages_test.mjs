// 设置 → 数据 (法条来源, NAS 法条服务) against the real program and our law
// service (QM_LAW_SERVICE_PROGRAM) on 127.0.0.1 over the shipped sample
// (QM_LAW_SAMPLE_DB): addresses the rules refuse, the service chosen and
// its token saved (never shown again), the reader answering from the NAS
// while no local file is set, then "不用法条库" keeping the address.
//
//   node law_source_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field } from './harness.mjs';

const info = runtimeInfo();
const sample = process.env.QM_LAW_SAMPLE_DB;
const program = process.env.QM_LAW_SERVICE_PROGRAM;
if (!sample || !program) {
  console.error('law_source_pages_test: QM_LAW_SAMPLE_DB and QM_LAW_SERVICE_PROGRAM must name the sample and the service');
  process.exit(2);
}
const work = process.env.QM_WORK || mkdtempSync(join(tmpdir(), 'qm-law-source-'));
mkdirSync(work, { recursive: true });
const served = join(work, 'served.db');
const tokens = join(work, 'tokens.txt');
copyFileSync(sample, served);
const token = execFileSync(program, ['--new-token', '--tokens', tokens], { encoding: 'utf8' }).trim();
assert.match(token, /^qmk_[0-9a-f]{64}$/);

const service = spawn(program, ['--db', served, '--tokens', tokens, '--host', '127.0.0.1', '--port', '0'], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
// The service ends with this script, however it ends.
process.on('exit', () => service.kill('SIGKILL'));
const port = await new Promise((resolve, reject) => {
  let out = '';
  service.stdout.on('data', (chunk) => {
    out += chunk;
    const m = out.match(/listening on port (\d+)/);
    if (m) resolve(Number(m[1]));
  });
  service.on('exit', (code) => reject(new Error(`law service ended (${code})`)));
});
const serviceUrl = `http://127.0.0.1:${port}`;
const { check, finish } = await startBrowser();

const sourceIs = (page, word) =>
  page.waitForFunction((w) => document.querySelector('[data-testid="law-source-status"]')?.dataset.source === w, word);

await check('法条来源: refused addresses, the NAS chosen, its token saved and never shown', async (page, problems) => {
  await openRoute(page, info, '/settings/data');
  await sourceIs(page, 'local');
  assert.equal(await page.getByTestId('law-nas-token-state').getAttribute('data-saved'), 'false');
  await page.getByTestId('law-source-nas').click();
  for (const [url, rule] of [
    ['http://nas.example.com', 'http:// 只能用于本机或内网的 IP 地址'],
    ['https://user:pass@nas.example.com', 'NAS 地址不能带用户名或密码（访问令牌请填在令牌栏）'],
    ['https://nas.example.com/?x', 'NAS 地址不能带 ? 参数或 # 片段'],
    ['http://172.32.0.1:8080', 'http:// 只能用于本机或内网的 IP 地址'],
  ]) {
    await field(page, 'law-nas-url').fill(url);
    await page.getByTestId('law-source-save').click();
    await page.getByTestId('law-source-error').filter({ hasText: rule }).waitFor();
    assert.doesNotMatch(await page.getByTestId('law-source-error').textContent(), /pass/);
  }
  await sourceIs(page, 'local');

  await field(page, 'law-nas-url').fill(`  ${serviceUrl}/  `);
  await page.getByTestId('law-source-save').click();
  await sourceIs(page, 'nas');
  assert.equal(await field(page, 'law-nas-url').inputValue(), serviceUrl);

  await field(page, 'law-nas-token').fill(token);
  await page.getByTestId('law-nas-token-save').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="law-nas-token-state"]')?.dataset.saved === 'true');
  assert.equal(await field(page, 'law-nas-token').inputValue(), '');
  assert.doesNotMatch(await page.content(), new RegExp(token));
  assert.deepEqual(problems, []);
});

await check('法条阅读 answers from the NAS while no local file is set', async (page, problems) => {
  await openRoute(page, info, `/laws?name=${encodeURIComponent('民法典')}&article=${encodeURIComponent('第五百八十五条')}`);
  await page.getByTestId('law-title').filter({ hasText: '中华人民共和国民法典' }).waitFor();
  const focused = page.locator('[data-testid="law-article"].focused');
  await focused.waitFor();
  assert.match(await focused.textContent(), /违约金/);
  assert.equal(await focused.getByTestId('article-flag').getAttribute('data-flag'), 'current');
  assert.deepEqual(problems, []);
});

await check('不用法条库 keeps the address; the reader says the source is off', async (page, problems) => {
  await openRoute(page, info, '/settings/data');
  await sourceIs(page, 'nas');
  await page.getByTestId('law-source-off').click();
  await page.getByTestId('law-source-save').click();
  await sourceIs(page, 'off');
  await openRoute(page, info, '/settings/data');
  await sourceIs(page, 'off');
  assert.equal(await field(page, 'law-nas-url').inputValue(), serviceUrl);

  await openRoute(page, info, `/laws?name=${encodeURIComponent('民法典')}`);
  await page.getByTestId('law-error').filter({ hasText: '已选不用法条库' }).waitFor();
  assert.deepEqual(problems, []);
});

await finish();
