// 知识库 → 最近删除 and 整理元典缓存 against the real program on a fresh
// home: an article deleted with its two source cards is listed and comes
// back whole; a restore onto a re-created file is refused with nothing
// moved; the trash folder opens in the file manager (on the test's own
// session bus with the desktop stand-ins); single-article caches that the
// whole regulation makes redundant move into the trash and come back with
// their index registrations. From the reader: an article goes to the trash
// with the card made from it and comes back from 最近删除; an entry is shown
// in the file manager; two ticked articles are skipped together; 编辑 opens
// the entry in the editor.
//
//   node kb_trash_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const root = join(process.env.HOME, 'Documents', '知识库');
const cache = join(root, 'raw', 'yuandian-cache');

const put = (rel, text) => {
  mkdirSync(dirname(join(root, rel)), { recursive: true });
  writeFileSync(join(root, rel), text);
};
const article = 'raw/notes/[参考文章] 合同解除.md';
const cards = ['wiki/sources/合同解除-通知.md', 'wiki/sources/合同解除-期限.md'];
const articleText = '---\ntitle: 合同解除的通知\nmaterial_kind: web_article\nwiki_status: carded\n---\n\n正文。\n';
const cardText = (title) => `---\ntitle: ${title}\nsource_path: ${article}\n---\n\n卡片正文。\n`;

const standinsProgram = process.env.QM_DESKTOP_STANDINS;
const withDesktop = Boolean(standinsProgram && process.env.DBUS_SESSION_BUS_ADDRESS);
const record = join(work, 'desktop-record');
let standins = null;
if (withDesktop) {
  writeFileSync(record, '');
  standins = spawn(standinsProgram, [record], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    standins.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    standins.on('exit', (code) => reject(new Error(`desktop stand-ins ended with ${code}`)));
  });
}
const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n') : []);

const { check, finish } = await startBrowser();

async function confirm(page, button) {
  const dialog = page.locator('.el-message-box');
  await dialog.waitFor({ timeout: 10000 });
  const text = await dialog.textContent();
  await dialog.getByRole('button', { name: button }).click();
  await dialog.waitFor({ state: 'hidden', timeout: 10000 });
  return text;
}

await check('最近删除: an article with its cards is listed, restored whole, and a taken place is refused', async (page, problems) => {
  await until('the default base', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  put(article, articleText);
  put(cards[0], cardText('通知'));
  put(cards[1], cardText('期限'));
  const trashed = await invoke('trash_v5_kb_entry', { relativePath: article });
  assert.deepEqual(trashed.alsoTrashed, [cards[1], cards[0]]);

  await openRoute(page, info, '/knowledge-base');
  const panel = page.getByTestId('kb-trash');
  await panel.waitFor({ timeout: 30000 });
  await until('three deleted items', async () => (await panel.getByTestId('kb-trash-title').count()) === 3, 15000);
  const titles = await panel.getByTestId('kb-trash-title').allTextContents();
  assert.deepEqual(titles.map((t) => t.trim()).sort(), ['合同解除的通知', '期限', '通知'].sort());
  assert.match(await panel.getByTestId('kb-trash-summary').textContent(), /^共 3 条，占用 /);

  // Restoring one card brings back the whole deletion.
  await panel.getByTestId('kb-trash-restore').first().click();
  assert.match(await confirm(page, '恢复'), /同一次删除的 3 项会一起恢复/);
  await panel.getByTestId('kb-trash-result').waitFor({ timeout: 30000 });
  assert.equal((await panel.getByTestId('kb-trash-result').textContent()).trim(), '已恢复 3 项。');
  for (const rel of [article, ...cards]) assert.ok(existsSync(join(root, rel)), rel);
  assert.equal(readFileSync(join(root, article), 'utf8'), articleText);
  await until('an empty trash', async () => (await panel.getByTestId('kb-trash-summary').textContent()).trim() === '最近删除是空的。', 15000);

  // A file re-created at its old place: refused, both untouched.
  put('wiki/topics/违约.md', '# 违约\n旧\n');
  await invoke('trash_v5_kb_entry', { relativePath: 'wiki/topics/违约.md' });
  put('wiki/topics/违约.md', '# 违约\n新写的\n');
  await panel.getByTestId('kb-trash-refresh').click();
  await until('one deleted item', async () => (await panel.getByTestId('kb-trash-title').count()) === 1, 15000);
  await panel.getByTestId('kb-trash-restore').click();
  await confirm(page, '恢复');
  await panel.getByTestId('kb-trash-error').waitFor({ timeout: 30000 });
  assert.equal((await panel.getByTestId('kb-trash-error').textContent()).trim(),
    '原位置已经有同名文件，没有恢复任何文件。请先移走或改名那个文件再试。');
  assert.equal(readFileSync(join(root, 'wiki/topics/违约.md'), 'utf8'), '# 违约\n新写的\n');
  assert.equal(await panel.getByTestId('kb-trash-title').count(), 1);

  if (withDesktop) {
    await panel.getByTestId('kb-trash-reveal').click();
    const folder = pathToFileURL(join(root, '00_ARCHIVE', '已删除')).href;
    await until('the file manager was asked', async () => recorded().includes(`show-folders ${folder}`), 15000);
  }
  assert.deepEqual(problems, []);
});

const k585 = '当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。';
function singleArticle(index, key, file) {
  writeFileSync(join(cache, file), `---\ncached_at: 2025-01-01 10:00:00\nquery_type: rh_ft_detail\ntype: 法条\nid: R1_585\nname: 民法典第五百八十五条\n---\n\n# 民法典第五百八十五条\n\n${k585}\n`);
  writeFileSync(join(cache, `SEARCH-${key}.raw.json`), JSON.stringify({ data: { fgmc: '民法典', ftnum: '585', content: k585, id: 'R1_585', fgid: 'R1' } }));
  index[key] = { path: file, query_type: 'rh_ft_detail', summary: '民法典第五百八十五条', cached_at: '2025-01-01 10:00:00' };
}

await check('整理元典缓存: redundant single articles move to the trash and come back registered', async (page, problems) => {
  mkdirSync(cache, { recursive: true });
  put('raw/notes/[元典法规] 民法典.md', `# 中华人民共和国民法典\n\n| 法规 ID：\`R1\` | 现行 |\n实施日期：2021-01-01\n\n第五百八十五条 ${k585}\n`);
  const index = {};
  singleArticle(index, 'rh_ft_detail-a585', '法条-R1_585_甲.md');
  singleArticle(index, 'rh_ft_detail-b585', '法条-R1_585_乙.md');
  writeFileSync(join(cache, 'index.json'), JSON.stringify(index, null, 2));

  await openRoute(page, info, '/knowledge-base');
  const tidy = page.getByTestId('kb-cache-tidy');
  await tidy.waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('kb-cache-prune').count(), 1, 'the prune stays beside it');
  await tidy.getByTestId('kb-tidy-preview').click();
  await tidy.getByTestId('kb-tidy-group').waitFor({ timeout: 30000 });
  assert.match(await tidy.getByTestId('kb-tidy-group').textContent(), /民法典（2 条）/);
  assert.equal(await tidy.getByTestId('kb-tidy-entry').count(), 2);
  await tidy.getByTestId('kb-tidy-move').click();
  assert.match(await confirm(page, '移走'), /把勾选的 2 条单条缓存移到最近删除/);
  await tidy.getByTestId('kb-tidy-result').waitFor({ timeout: 30000 });
  assert.equal((await tidy.getByTestId('kb-tidy-result').textContent()).trim(), '移走 2 条单条缓存（在最近删除里，可恢复）。');
  assert.deepEqual(JSON.parse(readFileSync(join(cache, 'index.json'), 'utf8')), {});
  assert.ok(!existsSync(join(cache, '法条-R1_585_甲.md')));
  assert.match(readFileSync(join(root, 'log.md'), 'utf8'), /整理元典缓存：移走 2 条单条缓存（在最近删除里，可恢复）。/);
  await tidy.getByTestId('kb-tidy-none').waitFor({ timeout: 15000 });

  // The trash lists the tidy as one record and restores it with its registrations.
  const panel = page.getByTestId('kb-trash');
  await until('the tidy in the trash', async () =>
    (await panel.getByTestId('kb-trash-title').allTextContents()).some((t) => t.trim() === '整理元典缓存 2 条'), 15000);
  const row = panel.locator('tr').filter({ has: page.getByText('整理元典缓存 2 条', { exact: true }) });
  await row.getByTestId('kb-trash-restore').click();
  await confirm(page, '恢复');
  await until('restored', async () => (await panel.getByTestId('kb-trash-result').textContent()).trim() === '已恢复 2 项。', 30000);
  const back = JSON.parse(readFileSync(join(cache, 'index.json'), 'utf8'));
  assert.deepEqual(Object.keys(back).sort(), ['rh_ft_detail-a585', 'rh_ft_detail-b585']);
  assert.equal(back['rh_ft_detail-a585'].path, '法条-R1_585_甲.md');
  assert.ok(existsSync(join(cache, '法条-R1_585_甲.md')));
  assert.ok(existsSync(join(cache, 'SEARCH-rh_ft_detail-b585.raw.json')));
  assert.deepEqual(problems, []);
});

await check('the reader: trash with its card, reveal, a batch skip and 编辑', async (page, problems) => {
  const source = 'raw/notes/[参考文章] 违约金.md';
  const card = 'wiki/sources/违约金-调整.md';
  const topic = 'wiki/topics/定金.md';
  const pending = ['raw/notes/[参考文章] 甲.md', 'raw/notes/[参考文章] 乙.md'];
  const sourceText = '---\ntitle: 违约金过高的调整\nmaterial_kind: web_article\nwiki_status: carded\n---\n\n正文。\n';
  put(source, sourceText);
  put(card, `---\ntitle: 违约金调整\nsource_path: ${source}\n---\n\n卡片正文。\n`);
  put(topic, '---\ntitle: 定金罚则\n---\n\n# 定金罚则\n正文。\n');
  for (const rel of pending) put(rel, '---\nmaterial_kind: web_article\nwiki_status: pending_review\n---\n\n正文。\n');

  await openRoute(page, info, '/knowledge-base');
  const recent = page.getByTestId('kb-recent');
  const item = (rel) => recent.locator(`[data-testid="kb-recent-item"][data-path="${rel}"]`);
  await item(source).waitFor({ timeout: 30000 });

  // 移到最近删除 names the card that goes with the article.
  await item(source).locator('.kbr-title').click();
  const reader = page.locator(`[data-testid="kb-reader"][data-path="${source}"]`);
  await reader.waitFor({ timeout: 15000 });
  assert.match(await reader.getByTestId('kb-reader-trash-with').textContent(), /违约金调整/);
  assert.equal(await reader.getByTestId('kb-reader-edit').count(), 0, 'an article is not edited here');
  await reader.getByTestId('kb-reader-trash').click();
  assert.match(await confirm(page, '移走'), /由它制作的 1 张来源卡会一起移走：「违约金调整」/);
  await until('trashed', async () => (await recent.getByTestId('kb-action-result').count()) === 1, 30000);
  assert.equal((await recent.getByTestId('kb-action-result').textContent()).trim(), '已移到最近删除，连同 1 张来源卡。可以从最近删除恢复。');
  assert.ok(!existsSync(join(root, source)) && !existsSync(join(root, card)));
  await until('gone from the list', async () => (await item(source).count()) === 0, 15000);
  assert.equal(await page.getByTestId('kb-reader').count(), 0);

  // The trash list was read again; restoring brings both back and the list shows the article.
  const trash = page.getByTestId('kb-trash');
  const row = trash.locator('tr').filter({ has: page.getByText('违约金调整', { exact: true }) });
  await row.waitFor({ timeout: 15000 });
  await row.getByTestId('kb-trash-restore').click();
  assert.match(await confirm(page, '恢复'), /同一次删除的 2 项会一起恢复/);
  await until('restored', async () => (await trash.getByTestId('kb-trash-result').textContent()).trim() === '已恢复 2 项。', 30000);
  assert.equal(readFileSync(join(root, source), 'utf8'), sourceText);
  assert.ok(existsSync(join(root, card)));
  await item(source).waitFor({ timeout: 15000 });

  // 在文件管理器中显示 asks for the file selected in its folder.
  await item(topic).locator('.kbr-title').click();
  const topicReader = page.locator(`[data-testid="kb-reader"][data-path="${topic}"]`);
  await topicReader.waitFor({ timeout: 15000 });
  await topicReader.getByTestId('kb-reader-reveal').click();
  if (withDesktop) {
    const file = pathToFileURL(join(root, topic)).href;
    await until('the file manager was asked', async () => recorded().includes(`show-items ${file}`), 15000);
  }
  assert.equal(await recent.getByTestId('kb-action-error').count(), 0);

  // Two ticked articles skipped together.
  for (const rel of pending) await item(rel).getByTestId('kb-recent-tick').click();
  assert.equal((await recent.getByTestId('kb-batch-count').textContent()).trim(), '已勾选 2 条');
  await recent.getByTestId('kb-batch-skip').click();
  await until('skipped', async () => (await recent.getByTestId('kb-action-result').textContent()).trim() === '跳过 2 条。', 30000);
  for (const rel of pending) {
    assert.match(readFileSync(join(root, rel), 'utf8'), /wiki_status: skipped/);
    await until(`${rel} tagged`, async () => (await item(rel).textContent()).includes('已跳过'), 15000);
  }
  assert.equal(await recent.getByTestId('kb-batch').count(), 0, 'the ticks are cleared');

  // 编辑 opens the entry in the editor.
  await topicReader.getByTestId('kb-reader-edit').click();
  const form = page.locator(`[data-testid="kb-editor-form"][data-path="${topic}"]`);
  await form.waitFor({ timeout: 15000 });
  assert.equal(await field(page, 'kb-editor-title').inputValue(), '定金罚则');
  assert.deepEqual(problems, []);
});

await finish();
if (standins) standins.kill('SIGTERM');
