// 知识库 → 元典缓存清理 against the real program on a fresh home: searches
// older than the chosen days leave with their two files, younger searches,
// undated ones and old details stay; a wrong number of days is refused on
// the page; with the base gone the command's own refusal is shown.
//
//   node kb_cache_prune_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const root = join(process.env.HOME, 'Documents', '知识库');
const cache = join(root, 'raw', 'yuandian-cache');

// cached_at as the cache writers put it: the wall clock of China Standard Time.
const cstAgo = (seconds) => new Date(Date.now() + 8 * 3600e3 - seconds * 1000).toISOString().slice(0, 19).replace('T', ' ');
const day = 86400;

function search(index, key, type, cachedAt) {
  const name = `SEARCH-${key}.md`;
  writeFileSync(join(cache, name), `---\ncached_at: ${cachedAt}\nquery_type: ${type}\nquery_params: {"q":"违约金"}\nsummary: 违约金\nresult_count: 1\n---\n\n# 元典检索缓存: ${type}\n`);
  writeFileSync(join(cache, `SEARCH-${key}.raw.json`), '{"data":[]}');
  index[key] = { path: name, query_type: type, summary: '违约金', cached_at: cachedAt };
}

const { check, finish } = await startBrowser();

await check('元典缓存清理: old searches leave with their files, the rest stays', async (page, problems) => {
  await until('the default base', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  const index = {};
  search(index, 'rh_ft_search-old', 'rh_ft_search', cstAgo(31 * day + 60));
  search(index, 'rh_fg_search-new', 'rh_fg_search', cstAgo(30 * day + 60));
  search(index, 'law_vector_search-undated', 'law_vector_search', '昨天');
  writeFileSync(join(cache, '法条-R1_585_民法典第五百八十五条.md'), '# 民法典第五百八十五条\n');
  index['rh_ft_detail-585'] = { path: '法条-R1_585_民法典第五百八十五条.md', query_type: 'rh_ft_detail', summary: '民法典第五百八十五条', cached_at: cstAgo(5 * 365 * day) };
  writeFileSync(join(cache, 'index.json'), JSON.stringify(index, null, 2));

  await openRoute(page, info, '/knowledge-base');
  const panel = page.getByTestId('kb-cache-prune');
  await panel.waitFor({ timeout: 30000 });
  assert.match(await panel.textContent(), /法条、法规和案例的详情缓存始终保留/);
  await until('four cache entries', async () => (await page.getByTestId('kb-cache-count').textContent()).trim() === '4', 15000);

  // A wrong number of days is refused before anything is asked.
  await field(page, 'kb-prune-days').fill('三十');
  await page.getByTestId('kb-prune-run').click();
  assert.equal((await page.getByTestId('kb-prune-error').textContent()).trim(), '天数请填写 0 或正整数。');
  assert.equal(await field(page, 'kb-prune-days').inputValue(), '三十', 'the form keeps its input');

  await field(page, 'kb-prune-days').fill('30');
  await page.getByTestId('kb-prune-run').click();
  const dialog = page.locator('.el-message-box');
  await dialog.waitFor({ timeout: 10000 });
  assert.match(await dialog.textContent(), /将删除 30 天以前的元典检索缓存/);
  await dialog.getByRole('button', { name: '清理' }).click();
  await page.getByTestId('kb-prune-result').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('kb-prune-result').textContent()).trim(), '已清理 1 条超过 30 天的检索缓存，删除 2 个文件。');
  assert.ok(!existsSync(join(cache, 'SEARCH-rh_ft_search-old.md')));
  assert.ok(!existsSync(join(cache, 'SEARCH-rh_ft_search-old.raw.json')));
  assert.ok(existsSync(join(cache, 'SEARCH-rh_fg_search-new.md')));
  const left = JSON.parse(readFileSync(join(cache, 'index.json'), 'utf8'));
  assert.deepEqual(Object.keys(left).sort(), ['law_vector_search-undated', 'rh_fg_search-new', 'rh_ft_detail-585']);
  // The status above reads the cache again.
  await until('three cache entries', async () => (await page.getByTestId('kb-cache-count').textContent()).trim() === '3', 15000);

  // Again: nothing is left to prune.
  await page.getByTestId('kb-prune-run').click();
  await dialog.getByRole('button', { name: '清理' }).click();
  await until('nothing pruned', async () => (await page.getByTestId('kb-prune-result').textContent()).trim() ===
    '没有超过 30 天的检索缓存，未删除任何文件。', 15000);
  assert.deepEqual(problems, []);
});

await check('元典缓存清理: without a base the command says so', async (page, problems) => {
  const away = `${root}-moved`;
  renameSync(root, away);
  try {
    await openRoute(page, info, '/knowledge-base');
    await page.getByTestId('kb-cache-prune').waitFor({ timeout: 30000 });
    await page.getByTestId('kb-prune-run').click();
    await page.locator('.el-message-box').getByRole('button', { name: '清理' }).click();
    await page.getByTestId('kb-prune-error').waitFor({ timeout: 30000 });
    assert.equal((await page.getByTestId('kb-prune-error').textContent()).trim(), '本地知识库未启用,无法清理');
  } finally {
    renameSync(away, root);
  }
  assert.deepEqual(problems, []);
});

await finish();
