// 知识库 → 最近条目 and the reader against the real program on a fresh home
// (its first start binds ~/Documents/知识库): the lawyer's own material
// newest first, without the raw statute text; the topic facets narrow the
// list and keep counting; 只看待整理 shows the pending article; an entry opens
// with its header facts; paths that leave the base, a link out of it, a
// folder and an oversized file are refused in the page's words with the
// code, while names that only Windows refuses open.
//
//   node kb_reader_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const root = join(process.env.HOME, 'Documents', '知识库');

function put(relative, text, secs) {
  const path = join(root, relative);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  if (secs) utimesSync(path, secs, secs);
}

const { check, finish } = await startBrowser();

async function listed(page) {
  return page.getByTestId('kb-recent-item').evaluateAll((items) => items.map((i) => i.dataset.path));
}

await check('最近条目: newest first, topic facets and 只看待整理', async (page, problems) => {
  await until('the default base bound', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  put('wiki/topics/合同解除.md', [
    '---', 'title: 合同解除的通知', 'created_at: 2025-03-01T14:30:05+08:00',
    'issue_topics: ["违约责任", "合同解除"]',
    'law_refs: [{"law":"民法典","article":"第五百六十五条","suffix":""}]',
    '---', '', '# 合同解除的通知', '解除通知到达对方时合同解除。', '',
  ].join('\n'), 1_700_000_300);
  put('raw/notes/[参考文章]待整理.md', '---\nmaterial_kind: web_article\naccount_name: 某律所公众号\nwiki_status: pending_review\nissue_topics:\n  - 违约责任\n---\n\n正文。\n', 1_700_000_200);
  put('raw/notes/[研究笔记]违约金.md', '---\nmaterial_kind: research_note\nlawyer_verified: true\nquestion: 违约金能否调整\n---\n\n## 结论\n可以请求调整。\n', 1_700_000_100);
  put('raw/notes/民法典.md', '第一条 为了保护民事主体的合法权益……\n', 1_700_000_400);

  await openRoute(page, info, '/knowledge-base');
  await until('three entries', async () => (await page.getByTestId('kb-recent-item').count()) === 3, 30000);
  assert.deepEqual(await listed(page), ['wiki/topics/合同解除.md', 'raw/notes/[参考文章]待整理.md', 'raw/notes/[研究笔记]违约金.md']);
  assert.equal((await page.getByTestId('kb-recent-total').textContent()).trim(), '共 3 条');
  const facets = await page.getByTestId('kb-recent-topic').evaluateAll((tags) => tags.map((t) => t.textContent.trim()));
  assert.deepEqual(facets, ['违约责任 2', '合同解除 1']);

  await page.locator('[data-testid="kb-recent-topic"][data-topic="合同解除"]').click();
  await until('one entry of the topic', async () => (await page.getByTestId('kb-recent-item').count()) === 1, 15000);
  assert.deepEqual(await listed(page), ['wiki/topics/合同解除.md']);
  assert.deepEqual(await page.getByTestId('kb-recent-topic').evaluateAll((tags) => tags.map((t) => t.textContent.trim())),
    ['违约责任 2', '合同解除 1'], 'the facets still count the other entries');
  await page.locator('[data-testid="kb-recent-topic"][data-topic="合同解除"]').click();
  await until('all three again', async () => (await page.getByTestId('kb-recent-item').count()) === 3, 15000);

  await page.getByTestId('kb-recent-pending').click();
  await until('the pending article alone', async () => (await page.getByTestId('kb-recent-item').count()) === 1, 15000);
  assert.deepEqual(await listed(page), ['raw/notes/[参考文章]待整理.md']);
  assert.match(await page.getByTestId('kb-recent-item').textContent(), /待整理/);
  assert.deepEqual(problems, []);
});

await check('阅读: an entry with its header, and the refusals', async (page, problems) => {
  await openRoute(page, info, '/knowledge-base');
  await until('the list', async () => (await page.getByTestId('kb-recent-item').count()) === 3, 30000);
  await page.locator('[data-testid="kb-recent-item"][data-path="wiki/topics/合同解除.md"] a').click();
  await page.getByTestId('kb-reader').waitFor({ timeout: 15000 });
  assert.equal((await page.getByTestId('kb-reader-title').textContent()).trim(), '合同解除的通知');
  const header = page.getByTestId('kb-reader-header');
  assert.equal((await header.locator('[data-label="类别"]').textContent()).trim(), '专题（自有知识）');
  assert.equal((await header.locator('[data-label="争点"]').textContent()).trim(), '违约责任、合同解除');
  assert.equal((await header.locator('[data-label="法条"]').textContent()).trim(), '《民法典》第五百六十五条');
  assert.match(await page.getByTestId('kb-reader-body').textContent(), /解除通知到达对方时合同解除。/);

  await page.locator('[data-testid="kb-recent-item"][data-path="raw/notes/[研究笔记]违约金.md"] a').click();
  await until('the research note', async () => (await page.getByTestId('kb-reader-title').textContent()).trim() === '结论', 15000);
  assert.equal((await header.locator('[data-label="律师核对"]').textContent()).trim(), '已核对');
  assert.equal((await header.locator('[data-label="问题"]').textContent()).trim(), '违约金能否调整');

  mkdirSync(join(process.env.QM_WORK, 'outside'), { recursive: true });
  writeFileSync(join(process.env.QM_WORK, 'outside', 'secret.md'), '# 库外\n');
  symlinkSync(join(process.env.QM_WORK, 'outside'), join(root, 'wiki', 'out'));
  put('big.md', 'a'.repeat(5_242_881));
  put('con.md', '# 与设备名同名\n');
  put('a:b.md', '# 带冒号\n');
  const cases = [
    ['../outside/secret.md', '这个路径不在知识库里，或者是一个链接，不能打开（kb_path_unsafe）'],
    ['wiki/out/secret.md', '这个路径不在知识库里，或者是一个链接，不能打开（kb_path_unsafe）'],
    ['wiki/topics', '知识库里没有这个文件（not_found）'],
    ['big.md', '文件超过 5 MB，不在这里打开（too_big）'],
    ['raw/yuandian-cache', '知识库里没有这个文件（not_found）'],
  ];
  for (const [path, text] of cases) {
    await field(page, 'kb-reader-path').fill(path);
    await page.getByTestId('kb-reader-open').click();
    await until(`the refusal of ${path}`, async () =>
      (await page.getByTestId('kb-reader-error').count()) === 1 &&
      (await page.getByTestId('kb-reader-error').textContent()).trim() === text, 15000);
    assert.equal(await page.getByTestId('kb-reader').count(), 0, path);
  }
  for (const [path, title] of [['con.md', '与设备名同名'], ['a:b.md', '带冒号']]) {
    await field(page, 'kb-reader-path').fill(path);
    await page.getByTestId('kb-reader-open').click();
    await until(`${path} open`, async () => (await page.getByTestId('kb-reader').count()) === 1 &&
      (await page.getByTestId('kb-reader-title').textContent()).trim() === title, 15000);
  }
  assert.deepEqual(problems, []);
});

await finish();
