// 设置 → 本机语义检索服务 against the real program on a fresh home, with a
// stand-in service program in the fixed install folder: the page names the
// method, saves an address, enables and starts the service (connected, the
// index and the law database agree, the knowledge base is indexed), stops
// it, finds the folder, and shows a start that fails with the service log.
//
//   node semantic_service_pages_test.mjs <runtime file> <data folder>
//   (QM_FAKE_LAW_SEMANTIC: the stand-in program; QM_LAW_SAMPLE_DB: the sample law database)
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const home = join(process.env.XDG_DATA_HOME, 'law-semantic');

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The install folder as a package leaves it, with the stand-in as its program.
mkdirSync(join(home, 'data'), { recursive: true });
mkdirSync(join(home, 'models', 'lsa-zh'), { recursive: true });
copyFileSync(process.env.QM_FAKE_LAW_SEMANTIC, join(home, 'law-semantic'));
chmodSync(join(home, 'law-semantic'), 0o755);
writeFileSync(join(home, 'data', 'semantic-lsa-zh.db'), 'index');
writeFileSync(join(home, 'models', 'lsa-zh', 'config.json'), '{}');
writeFileSync(join(home, 'models', 'lsa-zh', 'stopwords.txt'), '的\n');
const lawDb = await invoke('save_v5_law_db_path', { path: process.env.QM_LAW_SAMPLE_DB });
assert.equal(lawDb.state, 'available');
writeFileSync(join(home, 'fake-corpus'), lawDb.corpus_version ?? '');
const port = await freePort();

const { check, finish } = await startBrowser();

async function openPanel(page) {
  await openRoute(page, info, '/settings/semantic');
  await page.getByTestId('semantic-status').waitFor({ timeout: 30000 });
}

async function phase(page) {
  return page.getByTestId('semantic-launch').getAttribute('data-phase');
}

await check('the method is named; an address is saved; nothing answers yet', async (page, problems) => {
  await openPanel(page);
  assert.match(await page.getByTestId('semantic-method-note').textContent(), /潜在语义分析（LSA）/);
  assert.match(await page.getByTestId('semantic-method-note').textContent(), /不是神经网络模型/);
  assert.equal(await page.getByTestId('semantic-status').getAttribute('data-state'), 'unconfigured');

  await field(page, 'semantic-address').fill('localhost:8011');
  await page.getByTestId('semantic-save-address').click();
  await page.getByTestId('semantic-error').waitFor();
  assert.match(await page.getByTestId('semantic-error').textContent(), /只接受本机地址：写 127\.0\.0\.1:端口，或只写端口/);
  assert.equal(await field(page, 'semantic-address').inputValue(), 'localhost:8011', 'the input stays');

  await field(page, 'semantic-address').fill(` '${port}' `);
  await page.getByTestId('semantic-save-address').click();
  await until('unreachable', async () => (await page.getByTestId('semantic-status').getAttribute('data-state')) === 'unreachable', 15000);
  assert.equal((await page.getByTestId('semantic-reason').textContent()).trim(), '服务没开');
  assert.equal(await field(page, 'semantic-address').inputValue(), `127.0.0.1:${port}`);
  assert.deepEqual(problems, []);
});

await check('启用并启动, then 停止', async (page, problems) => {
  await openPanel(page);
  await page.getByTestId('semantic-enable').click();
  await until('connected', async () => (await page.getByTestId('semantic-status').getAttribute('data-state')) === 'connected', 30000);
  assert.equal(await phase(page), 'running_own');
  assert.match(await page.getByTestId('semantic-model').textContent(), /方法：.*LSA/);
  assert.equal((await page.getByTestId('semantic-versions').textContent()).trim(), '索引与本机法条库版本一致');
  assert.match(await page.getByTestId('semantic-kb').textContent(), /知识库索引已就绪/);
  const status = await invoke('load_v5_law_semantic_status');
  assert.equal(status.launch.home, home);
  assert.equal(status.versions_match, true);
  assert.equal(status.kb.state, 'ready');

  await page.getByTestId('semantic-stop').click();
  await until('stopped', async () => (await phase(page)) === 'stopped', 15000);
  assert.equal(await page.getByTestId('semantic-launch-detail').count(), 0, 'a stop by the user has no detail');
  assert.equal(await page.getByTestId('semantic-stop').isDisabled(), true);
  assert.deepEqual(problems, []);
});

await check('查找 finds the install folder; a failed start shows the service log', async (page, problems) => {
  await openPanel(page);
  await page.getByTestId('semantic-detect').click();
  await page.getByTestId('semantic-note').waitFor();
  assert.match(await page.getByTestId('semantic-note').textContent(), new RegExp(`找到 ${home}`));

  writeFileSync(join(home, 'fake-mode'), 'exit3');
  await page.getByTestId('semantic-start').click();
  await page.getByTestId('semantic-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('semantic-error').textContent(), /服务进程已退出（退出码 3）/);
  await page.getByTestId('semantic-refresh').click();
  await until('failed', async () => (await phase(page)) === 'failed', 15000);
  assert.match(await page.getByTestId('semantic-launch-detail').textContent(), /法条库打不开/);
  writeFileSync(join(home, 'fake-mode'), 'ready');
  assert.deepEqual(problems, []);
});

await finish();
