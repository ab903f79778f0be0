// The knowledge base against the real program on a fresh home: the first
// start creates and configures ~/Documents/知识库 by itself and says so on
// the event stream about 3 s later; 知识库 shows its state and writes the AI
// entry files (a second run leaves them byte for byte); 设置 → 知识库 binds
// another folder and shows a refusal in the command's own words.
//
//   node knowledge_base_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventStream, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const defaultRoot = join(process.env.HOME, 'Documents', '知识库');

// The loopback event stream, read from the start.
const connectedAt = Date.now();
const events = eventStream(info);

const { check, finish } = await startBrowser();

await check('first start: the default base, both settings, and the event', async (page, problems) => {
  const event = await until('local-kb-auto-created', async () => events.find((e) => e.event === 'local-kb-auto-created'), 20000);
  assert.equal(event.payload, '~/Documents/知识库');
  console.log(`  event after ${event.at - connectedAt} ms on the stream`);
  for (const sub of ['raw/notes', 'raw/yuandian-cache', 'wiki/sources', 'wiki/topics']) assert.ok(existsSync(join(defaultRoot, sub)), sub);
  assert.match(readFileSync(join(defaultRoot, 'wiki/index.md'), 'utf8'), /^# 法律知识库/);
  assert.equal(readFileSync(join(defaultRoot, 'gap-log.md'), 'utf8'), '# 缺口清单\n\n(暂无)\n');
  const legacy = await invoke('get_settings');
  assert.equal(legacy.local_kb_root, '~/Documents/知识库');
  assert.equal(legacy.local_kb_enabled, true);
  const v5 = JSON.parse(readFileSync(join(info.dataRoot, 'v5', 'settings.json'), 'utf8'));
  assert.equal(v5.migrated.knowledge.local_kb_root, '~/Documents/知识库');
  assert.equal(events.filter((e) => e.event === 'local-kb-auto-created').length, 1);
  assert.deepEqual(problems, []);
});

await check('知识库: the state of the fresh base', async (page, problems) => {
  await openRoute(page, info, '/cases');
  await page.locator('[data-nav="knowledge-base"]').click();
  const state = page.getByTestId('kb-state');
  await state.waitFor({ timeout: 30000 });
  assert.equal(await state.getAttribute('data-state'), 'bound');
  assert.equal((await state.textContent()).trim(), `已绑定：${defaultRoot}`);
  assert.equal((await page.getByTestId('kb-content-count').textContent()).trim(), '2');
  assert.equal((await page.getByTestId('kb-cache-count').textContent()).trim(), '0');
  assert.equal((await page.getByTestId('kb-last-write').textContent()).trim(), '尚无缓存');

  // A cache index appears: the page reads it again on 刷新.
  writeFileSync(join(defaultRoot, 'raw/yuandian-cache/index.json'), JSON.stringify({
    a: { path: '法规-1_民法典.md', query_type: 'rh_fg_detail', summary: '民法典', cached_at: '2026-01-01 10:00:00' },
    b: { path: 'SEARCH-b.md', query_type: 'law_vector_search', summary: 's', cached_at: '2026-01-01 10:00:00' },
    c: { path: '企业-c.md', query_type: 'rh_enterprise_info', summary: '某公司', cached_at: '2026-01-01 10:00:00' },
  }));
  await page.getByTestId('kb-status-refresh').click();
  await until('three cache entries', async () => (await page.getByTestId('kb-cache-count').textContent()).trim() === '3', 15000);
  assert.match(await page.getByTestId('kb-status').textContent(), /法规 2 条，企业 1 条/);
  assert.deepEqual(problems, []);
});

await check('AI 入口: written, and a second run changes no byte', async (page, problems) => {
  await openRoute(page, info, '/knowledge-base');
  await page.getByTestId('kb-install-entry').click();
  await page.getByTestId('kb-entry-result').waitFor({ timeout: 30000 });
  const guide = join(defaultRoot, '.quillmark', 'AI-KB-GUIDE.md');
  assert.equal((await page.getByTestId('kb-guide-path').textContent()).trim(), guide);
  assert.match(await page.getByTestId('kb-instruction').inputValue(), /^请将知识库目录作为工作区打开/);
  const files = ['.quillmark/AI-KB-GUIDE.md', '.quillmark/kb-manifest.json', 'AGENTS.md', 'CLAUDE.md'];
  const first = files.map((f) => readFileSync(join(defaultRoot, f)));
  assert.match(first[2].toString(), /^<!-- QUILLMARK:AI-KB-ENTRY:START -->\n## QuillMark 法律知识库入口/);
  await page.getByTestId('kb-install-entry').click();
  await page.waitForTimeout(500);
  await page.getByTestId('kb-entry-result').waitFor({ timeout: 30000 });
  files.forEach((f, i) => assert.ok(readFileSync(join(defaultRoot, f)).equals(first[i]), f));
  assert.deepEqual(problems, []);
});

await check('设置 → 知识库: another folder is bound; a refusal shows its own text', async (page, problems) => {
  await openRoute(page, info, '/settings/knowledge');
  const state = page.getByTestId('kb-settings-state');
  await until('the state', async () => (await state.getAttribute('data-state')) === 'bound', 30000);
  assert.equal((await page.getByTestId('kb-configured').textContent()).trim(), '~/Documents/知识库');

  const plain = join(work, '一个文件.txt');
  writeFileSync(plain, 'x');
  await field(page, 'kb-root').fill(plain);
  await page.getByTestId('kb-root-use').click();
  await page.getByTestId('kb-settings-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-settings-error').textContent()).trim(), `KB 路径不是目录:${plain}`);
  assert.equal(await field(page, 'kb-root').inputValue(), plain, 'the form keeps its input');

  const other = join(work, '另一个知识库');
  await field(page, 'kb-root').fill(other);
  await page.getByTestId('kb-root-use').click();
  await until('bound to the other folder', async () => ((await page.getByTestId('kb-configured').count()) > 0 &&
    (await page.getByTestId('kb-configured').textContent()).trim() === other), 30000);
  assert.equal((await page.getByTestId('kb-settings-note').textContent()).trim(), '已创建知识库文件夹。');
  assert.ok(existsSync(join(other, 'wiki', 'index.md')));
  const status = await invoke('detect_kb_status');
  assert.equal(status.state, 'bound');
  assert.equal(status.root, other);
  assert.deepEqual(problems, []);
});

await finish();
