// 知识库 → 整理元典缓存 against the real program and the legal-data stand-in
// on 127.0.0.1: two laws are cached only as single articles, so the preview
// offers both under 可以补存整部的法规. Both are fetched: the current one
// lands in the base (and leaves the list, with its line in log.md), the one
// the service only holds as repealed is not taken, each with its sentence.
//
//   node kb_whole_regulations_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_YUANDIAN)
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeYuandian } from './fake_yuandian_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const yuandian = await startFakeYuandian();
yuandian.use(info.dataRoot);
const key = 'yd-whole-key-5120';
await yuandian.command('key', key, '1000');
await invoke('add_credential_slot', { providerOrConnectorId: 'connector.yuandian', secretInput: key, label: '' });

const root = join(process.env.HOME, 'Documents', '知识库');
const cache = join(root, 'raw', 'yuandian-cache');

// One single article as the legal-data writers leave it: the note, its raw
// answer and the index entry.
function singleArticle(index, id, law) {
  const key = `rh_ft_detail-${id}`;
  const file = `法条-${id}_1_${law}第一条.md`;
  writeFileSync(join(cache, file), `---\ncached_at: 2025-01-01 10:00:00\nquery_type: rh_ft_detail\ntype: 法条\nid: ${id}_1\nname: ${law}第一条\n---\n\n# ${law}第一条\n\n第一条 为了规范。\n`);
  writeFileSync(join(cache, `SEARCH-${key}.raw.json`), JSON.stringify({ data: { fgmc: law, ftnum: '1', content: '第一条 为了规范。', id: `${id}_1`, fgid: id } }));
  index[key] = { path: file, query_type: 'rh_ft_detail', summary: `${law}第一条`, cached_at: '2025-01-01 10:00:00' };
}

const { check, finish } = await startBrowser();

await check('整理元典缓存: laws cached by article are fetched whole, each with its result', async (page, problems) => {
  await until('the default base', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  const index = {};
  singleArticle(index, 'R1', '中华人民共和国公司法');
  singleArticle(index, 'R2', '中华人民共和国担保法');
  writeFileSync(join(cache, 'index.json'), JSON.stringify(index, null, 2));
  await yuandian.command('detail', '/rh_fg_detail', 'name:中华人民共和国公司法',
    JSON.stringify({ fgid: 'R1', fgmc: '中华人民共和国公司法', sxx: '现行有效', ssrq: '2024-07-01', content: '第一条 为了规范公司的组织和行为，制定本法。\n第二条 本法所称公司。' }));
  await yuandian.command('detail', '/rh_fg_detail', 'name:中华人民共和国担保法',
    JSON.stringify({ fgid: 'R2', fgmc: '中华人民共和国担保法', sxx: '已废止', content: '第一条 为了促进资金融通和商品流通。' }));

  await openRoute(page, info, '/knowledge-base');
  const panel = page.getByTestId('kb-cache-tidy');
  await panel.waitFor({ timeout: 30000 });
  await panel.getByTestId('kb-tidy-preview').click();
  const offered = panel.getByTestId('kb-tidy-supplement');
  await until('two laws offered', async () => (await offered.count()) === 2, 30000);
  const fetchButton = panel.getByTestId('kb-tidy-fetch');
  assert.ok(await fetchButton.isDisabled(), 'nothing ticked, nothing to fetch');
  for (const law of ['中华人民共和国公司法', '中华人民共和国担保法']) await panel.locator(`[data-law="${law}"]`).click();
  assert.equal((await fetchButton.textContent()).trim(), '补取整部（2）');
  await fetchButton.click();
  const dialog = page.locator('.el-message-box');
  await dialog.waitFor({ timeout: 10000 });
  assert.match(await dialog.textContent(), /从元典补取 2 部整部法规，约需 10 积分？/);
  await dialog.getByRole('button', { name: '补取' }).click();

  const results = panel.getByTestId('kb-tidy-fetched');
  await results.waitFor({ timeout: 60000 });
  const laws = panel.getByTestId('kb-tidy-fetched-law');
  assert.equal(await laws.count(), 2);
  assert.equal(await laws.nth(0).getAttribute('data-status'), 'fetched', await laws.nth(0).textContent());
  assert.match(await laws.nth(0).textContent(), /中华人民共和国公司法：已取到整部法规《中华人民共和国公司法》/);
  assert.equal(await laws.nth(1).getAttribute('data-status'), 'validity_blocked', await laws.nth(1).textContent());
  assert.match(await laws.nth(1).textContent(), /不是现行版，未取。/);
  assert.match(await results.textContent(), /补取完成：取到 1 部，1 部未取，花费 \d+ 积分。/);
  assert.equal(await yuandian.count('/rh_fg_detail'), 2, 'one call per law');

  // The fetched law has left the list; the repealed one is still offered.
  await until('one law left', async () => (await offered.count()) === 1, 30000);
  assert.match(await offered.first().textContent(), /中华人民共和国担保法/);
  const log = join(root, 'log.md');
  assert.ok(existsSync(log));
  assert.match(readFileSync(log, 'utf8'), /- \d{4}-\d{2}-\d{2} 整理元典缓存：补取整部法规 中华人民共和国公司法，花费 \d+ 积分。/);
  assert.deepEqual(problems, []);
});

await finish();
await yuandian.close();
