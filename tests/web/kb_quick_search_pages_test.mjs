// 知识库 → 检索 against the real program on a fresh home (its first start
// binds ~/Documents/知识库) with our semantic service indexing that base:
// an entry found both ways leads with its original folded under it, an
// entry found only by meaning is marked as a word-statistics (LSA) match,
// and once the service is stopped the page says so and keeps the literal
// hits.
//
//   node kb_quick_search_pages_test.mjs <runtime file> <data folder>
//   (QM_LAW_SEMANTIC_PROGRAM: the service program; QM_LAW_SAMPLE_DB: the
//   sample law database; QM_LSA_METHOD_DIR: the method files)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, openSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const root = join(process.env.HOME, 'Documents', '知识库');

function put(rel, text) {
  mkdirSync(dirname(join(root, rel)), { recursive: true });
  writeFileSync(join(root, rel), text);
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const article = 'raw/notes/[参考文章]违约金调整.md';
const card = 'wiki/sources/违约金调整卡片.md';
const literalOnly = 'raw/notes/[参考文章]合同解除通知.txt';
const meaningOnly = 'raw/companies/[参考文章]解除合同的条件.md';

await until('the default base bound', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
put(article, '---\nmaterial_kind: web_article\nwiki_status: carded\n---\n# 违约金调整的裁判观点\n\n约定的违约金过分高于造成的损失的，当事人可以请求人民法院予以适当减少。合同解除后违约金条款仍然有效。\n');
put(card, `---\nsource_path: ${article}\n---\n# 违约金调整卡片\n\n- **要点** 违约金过高可以请求减少，合同解除不影响违约金条款。\n`);
put(literalOnly, 'material_kind: web_article\n合同解除的通知到达对方时合同解除，解除合同的条件以约定为准，违约金另计。\n');
put(meaningOnly, '# 解除合同的条件\n\n当事人一方迟延履行主要债务，经催告后在合理期限内仍未履行，对方可以解除合同，并请求支付违约金。\n');

// The service over the sample law file, indexing the base.
const home = join(work, 'semantic-home');
mkdirSync(join(home, 'models', 'lsa-zh'), { recursive: true });
for (const f of ['config.json', 'stopwords.txt']) copyFileSync(join(process.env.QM_LSA_METHOD_DIR, f), join(home, 'models', 'lsa-zh', f));
copyFileSync(process.env.QM_LAW_SAMPLE_DB, join(work, 'law_data.db'));
const port = await freePort();
const log = openSync(join(work, 'semantic.log'), 'w');
const service = spawn(process.env.QM_LAW_SEMANTIC_PROGRAM, ['serve', '--law-db', join(work, 'law_data.db'), '--model', 'small',
  '--port', String(port), '--home', home, '--kb-root', root], { stdio: ['ignore', log, log] });
const stopped = new Promise((resolve) => service.on('exit', resolve));
await until('the service has indexed the base', async () => {
  try {
    const health = await (await fetch(`http://127.0.0.1:${port}/health`)).json();
    return health.kb?.ready === true;
  } catch {
    return false;
  }
}, 60000);
await invoke('save_v5_law_semantic_addr', { address: `127.0.0.1:${port}` });

const { check, finish } = await startBrowser();

async function searchFor(page, text) {
  await field(page, 'kb-quick-query').fill(text);
  await page.getByTestId('kb-quick-run').click();
}

async function itemsOf(page) {
  const items = page.getByTestId('kb-quick-item');
  const out = [];
  for (let i = 0; i < await items.count(); i += 1) {
    const item = items.nth(i);
    out.push({ path: await item.getAttribute('data-path'), matched: await item.getAttribute('data-matched'),
      label: (await item.getByTestId('kb-quick-match').textContent()).trim(), text: await item.textContent() });
  }
  return out;
}

await check('检索 with the semantic service: both ways first, meaning-only marked as LSA', async (page, problems) => {
  await openRoute(page, info, '/knowledge-base');
  assert.match(await page.getByTestId('kb-quick-method').textContent(), /词频统计（潜在语义分析，LSA）/);
  assert.match(await page.getByTestId('kb-quick-method').textContent(), /不是神经网络模型/);
  await searchFor(page, '合同解除的条件');
  await until('three entries', async () => (await page.getByTestId('kb-quick-item').count()) === 3, 30000);
  const items = await itemsOf(page);
  assert.deepEqual(items.map((i) => i.path), [card, literalOnly, meaningOnly]);
  assert.equal(items[0].matched, 'literal,semantic');
  assert.equal(items[0].label, '字面命中，词频统计（LSA）也相近');
  assert.match(items[0].text, /原文：违约金调整的裁判观点/);
  assert.equal(items[1].label, '字面命中');
  assert.equal(items[2].matched, 'semantic');
  assert.equal(items[2].label, '词频统计（LSA）相近');
  assert.equal(await page.getByTestId('kb-quick-semantic-note').count(), 0);

  // A question lets the entry found by meaning lead the single ones.
  await searchFor(page, '能否解除合同');
  await until('the question answered', async () => {
    const first = page.getByTestId('kb-quick-item').first();
    return (await first.count()) > 0 && (await first.getAttribute('data-path')) === meaningOnly;
  }, 30000);
  assert.deepEqual(problems, []);
});

await check('检索 with the service stopped: said so, the literal hits stay', async (page, problems) => {
  service.kill('SIGTERM');
  await stopped;
  await openRoute(page, info, '/knowledge-base');
  await searchFor(page, '合同解除的条件');
  await page.getByTestId('kb-quick-semantic-note').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-quick-semantic-note').textContent()).trim(), '本机语义检索服务没开，下面只有字面命中。');
  const items = await itemsOf(page);
  assert.deepEqual(items.map((i) => i.path), [card, literalOnly]);
  assert.ok(items.every((i) => i.matched === 'literal'));
  assert.deepEqual(problems, []);
});

await finish();
