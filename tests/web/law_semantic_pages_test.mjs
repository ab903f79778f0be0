// 法条检索 (按意思) and 设置 → 数据 → NAS 检查 against the real program over
// the shipped sample (QM_LAW_SAMPLE_DB): a stand-in semantic companion on
// 127.0.0.1 proposes articles, the page says plainly that the method is word
// statistics, shows the articles in the companion's order with the notice
// for a proposal the file does not hold, sends the limit, and names a
// stopped companion; then the NAS check against our law service
// (QM_LAW_SERVICE_PROGRAM): no token refused, then the coverage and a
// search by meaning that the service does not offer.
//
//   node law_semantic_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
const program = process.env.QM_LAW_SERVICE_PROGRAM;
if (!sample || !program) {
  console.error('law_semantic_pages_test: QM_LAW_SAMPLE_DB and QM_LAW_SERVICE_PROGRAM must name the sample and the service');
  process.exit(2);
}
const work = process.env.QM_WORK || mkdtempSync(join(tmpdir(), 'qm-law-semantic-'));
mkdirSync(work, { recursive: true });
const localFile = join(work, 'law_data.db');
copyFileSync(sample, localFile);

// The stand-in companion: what it was asked, and the proposals it answers.
const asked = [];
const model = 'lsa-zh（词频统计 + 截断奇异值分解）';
const proposals = [
  { law_name: '中华人民共和国民法典', article_number: '第五百八十五条', article_suffix: '', effective_date: '2021-01-01', score: 0.8 },
  { law_name: '中华人民共和国民法典', article_number: '第九百九十九条', article_suffix: '', effective_date: '2021-01-01', score: 0.7 },
  { law_name: '中华人民共和国民法典', article_number: '第五百七十七条', article_suffix: '', effective_date: '2021-01-01', score: 0.6 },
];
const companion = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  asked.push({ path: url.pathname, q: url.searchParams.get('q'), k: url.searchParams.get('k') });
  res.setHeader('Content-Type', 'application/json');
  if (url.pathname === '/health') {
    res.end(JSON.stringify({ model, ready: true, version: '0.2.0', articles: 12 }));
  } else if (url.pathname === '/search') {
    res.end(JSON.stringify({ items: proposals, model }));
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
});
await new Promise((resolve) => companion.listen(0, '127.0.0.1', resolve));
const companionPort = companion.address().port;

// The service address as the settings keep it (its own command is not the page's).
function setSemanticAddress(address) {
  const path = join(info.dataRoot, 'v5', 'settings.json');
  const doc = JSON.parse(readFileSync(path, 'utf8'));
  doc.migrated.knowledge.law_semantic_addr = address;
  writeFileSync(path, JSON.stringify(doc, null, 2));
}

const tokens = join(work, 'tokens.txt');
const token = execFileSync(program, ['--new-token', '--tokens', tokens], { encoding: 'utf8' }).trim();
const served = join(work, 'served.db');
copyFileSync(sample, served);
const service = spawn(program, ['--db', served, '--tokens', tokens, '--host', '127.0.0.1', '--port', '0'], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
process.on('exit', () => service.kill('SIGKILL'));
const servicePort = await new Promise((resolve, reject) => {
  let out = '';
  service.stdout.on('data', (chunk) => {
    out += chunk;
    const m = out.match(/listening on port (\d+)/);
    if (m) resolve(Number(m[1]));
  });
  service.on('exit', (code) => reject(new Error(`law service ended (${code})`)));
});
const serviceUrl = `http://127.0.0.1:${servicePort}`;

await invoke('save_v5_law_db_path', { path: localFile });
setSemanticAddress(`127.0.0.1:${companionPort}`);
// After the merge of the service commands the page also shows the method's own name.
const statusCommand = await invoke('load_v5_law_semantic_status').then(() => true, () => false);

const { check, finish } = await startBrowser();

await check('按意思: the method said plainly, the proposals in order, the unresolved notice, the limit', async (page, problems) => {
  await openRoute(page, info, '/laws/search');
  const method = await page.getByTestId('law-search-method').textContent();
  assert.match(method, /词频统计（LSA/);
  assert.match(method, /不是神经网络模型/);
  if (statusCommand) await page.getByTestId('law-search-model').filter({ hasText: model }).waitFor();

  await field(page, 'law-search-query').fill('  对方迟迟不付货款，能要多少违约金  ');
  await page.getByTestId('law-search-run').click();
  await page.getByTestId('law-search-hits').waitFor();
  const titles = await page.getByTestId('law-search-hit-title').allTextContents();
  assert.deepEqual(titles.map((t) => t.trim()), ['中华人民共和国民法典 第五百八十五条', '中华人民共和国民法典 第五百七十七条']);
  assert.equal(await page.getByTestId('law-search-notice').textContent(),
    '1 条候选在本机法条库按身份取不到（索引可能已过期），已丢弃。');
  const search = asked.filter((a) => a.path === '/search').at(-1);
  assert.equal(search.q, '对方迟迟不付货款，能要多少违约金');
  assert.equal(search.k, '20');

  await field(page, 'law-search-limit').fill('50');
  await page.getByTestId('law-search-type-local_regulation').click();
  await page.getByTestId('law-search-run').click();
  await page.getByTestId('law-search-notice').filter({ hasText: '按意思检索不覆盖地方性法规。' }).waitFor();
  assert.equal(asked.filter((a) => a.path === '/search').at(-1).k, '50');

  // A hit opens in the reader at its article.
  await page.getByTestId('law-search-type-local_regulation').click();
  await page.getByTestId('law-search-run').click();
  await page.getByTestId('law-search-hit-title').first().click();
  await page.getByTestId('law-title').filter({ hasText: '中华人民共和国民法典' }).waitFor();
  assert.deepEqual(problems, []);
});

await check('按意思: a stopped companion and a missing address are named, not silence', async (page, problems) => {
  await new Promise((resolve) => companion.close(resolve));
  await openRoute(page, info, '/laws/search');
  await field(page, 'law-search-query').fill('违约金过高');
  await page.getByTestId('law-search-run').click();
  await page.getByTestId('law-search-unavailable').filter({ hasText: '连不上本机语义检索服务' }).waitFor();
  assert.equal(await page.getByTestId('law-search-hits').count(), 0);

  setSemanticAddress(null);
  await page.getByTestId('law-search-run').click();
  await page.getByTestId('law-search-unavailable').filter({ hasText: '本机语义检索服务未配置' }).waitFor();
  assert.deepEqual(problems, []);
});

await check('NAS 检查: no token refused, then the coverage and the search by meaning it lacks', async (page, problems) => {
  await openRoute(page, info, '/settings/data');
  await field(page, 'law-nas-url').fill(serviceUrl);
  await page.getByTestId('law-nas-check').click();
  await page.getByTestId('law-nas-check-error').filter({ hasText: '尚未设置 NAS 令牌：请在设置里填写' }).waitFor();

  await field(page, 'law-nas-token').fill(token);
  await page.getByTestId('law-nas-token-save').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="law-nas-token-state"]')?.dataset.saved === 'true');
  await field(page, 'law-nas-url').fill(serviceUrl);
  await page.getByTestId('law-nas-check').click();
  await page.getByTestId('law-nas-report').waitFor();
  assert.equal(await page.getByTestId('law-nas-report').getAttribute('data-semantic'), 'not_ready');
  assert.equal((await page.getByTestId('law-nas-coverage').textContent()).trim(), '法律 5、司法解释 1、地方性法规 1');
  assert.match(await page.getByTestId('law-nas-semantic').textContent(), /按意思检索未启用/);
  assert.equal(await page.getByTestId('law-nas-check-error').count(), 0);
  // The check saves nothing: the source is still the local file.
  assert.equal((await invoke('load_v5_law_source_status')).source, 'local');
  assert.deepEqual(problems, []);
});

await finish();
