// 研究 (检索词解读) against the real program over the shipped law sample
// (QM_LAW_SAMPLE_DB) and the knowledge base the first start creates: a
// citation the library holds opens in 法条阅读; a law the library lacks but
// the knowledge base keeps as a whole regulation shows that text with its
// label; jargon of the base's glossary adds standard phrasings; a blank
// query is answered with its note; with the law source off the note says so.
//
//   node research_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('research_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
const kbRoot = join(process.env.HOME, 'Documents', '知识库');

// The base exists once the first start configured it.
await until('the knowledge base configured', async () => (await invoke('get_settings')).local_kb_root, 30000);
await until('the knowledge base folder', async () => existsSync(join(kbRoot, 'raw')), 30000);
writeFileSync(
  join(kbRoot, '[元典法规] 上海市住宅物业管理规定_sh1.md'),
  '---\ntitle: 上海市住宅物业管理规定\nsxx: 现行有效\n---\n# 上海市住宅物业管理规定\n\n' +
    '第十条 业主大会由物业管理区域内全体业主组成。\n业主大会应当代表和维护全体业主的合法权益。\n\n第十一条 另一条。\n',
);
mkdirSync(join(kbRoot, 'wiki', 'glossary'), { recursive: true });
writeFileSync(join(kbRoot, 'wiki', 'glossary', '同义词.md'), '# 本所行话\n走账 => 资金往来；转账记录\n');
await invoke('save_v5_law_source', { source: 'local' });
await invoke('save_v5_law_db_path', { path: sample });

const { check, finish } = await startBrowser();

const notes = async (page) => page.getByTestId('research-note').allTextContents();

await check('研究: a citation the library holds opens in 法条阅读', async (page, problems) => {
  await openRoute(page, info, '/cases');
  await page.locator('[data-nav="research"]').click();
  await page.locator('[data-page="research"]').waitFor();
  await field(page, 'research-query').fill('民法典第五百八十五条');
  await page.getByTestId('research-interpret').click();
  await page.getByTestId('research-note').filter({ hasText: '认出法名与条号，直接打开该条。' }).waitFor();
  assert.equal(await page.getByTestId('research-direct-title').textContent(), '《中华人民共和国民法典》第五百八十五条');
  assert.deepEqual(await page.locator('[data-testid="research-term"] .text').allTextContents(), ['民法典第五百八十五条']);
  assert.equal(await page.getByTestId('research-term').getAttribute('data-origin'), 'original');
  assert.equal(await page.getByTestId('research-kb-article').count(), 0);
  await page.getByTestId('research-direct-open').click();
  const focused = page.locator('[data-testid="law-article"].focused');
  await focused.waitFor();
  assert.match(await focused.textContent(), /违约金/);
  assert.deepEqual(problems, []);
});

await check('研究: the knowledge base supplies a law the library lacks; glossary and blanks', async (page, problems) => {
  await openRoute(page, info, '/research');
  await field(page, 'research-query').fill('上海市住宅物业管理规定第十条');
  await page.getByTestId('research-interpret').click();
  await page.getByTestId('research-kb-article').waitFor();
  assert.equal(await page.getByTestId('research-kb-source').textContent().then((t) => t.trim()), '本机知识库（法规全文）');
  assert.equal(await page.getByTestId('research-kb-validity').textContent().then((t) => t.trim()), '现行有效');
  assert.equal(await page.getByTestId('research-kb-path').textContent(), '[元典法规] 上海市住宅物业管理规定_sh1.md');
  assert.equal(
    await page.getByTestId('research-kb-content').innerText(),
    '第十条 业主大会由物业管理区域内全体业主组成。\n\n业主大会应当代表和维护全体业主的合法权益。',
  );
  assert.deepEqual(await notes(page), ['本机法条库没有这一条，本机知识库（法规全文）里有原文。']);
  assert.equal(await page.getByTestId('research-direct').count(), 0);

  await field(page, 'research-query').fill('对方走账怎么认定');
  await page.getByTestId('research-interpret').click();
  await page.getByTestId('research-note').filter({ hasText: '行话「走账」→ 已加 2 条规范说法' }).waitFor();
  const terms = page.getByTestId('research-term');
  assert.equal(await terms.count(), 3);
  assert.equal(await terms.nth(1).getAttribute('data-origin'), 'glossary');
  assert.match(await terms.nth(1).textContent(), /资金往来\s*行话「走账」的规范说法/);
  assert.equal(await page.getByTestId('research-kb-article').count(), 0);

  await field(page, 'research-query').fill('  ');
  await page.getByTestId('research-interpret').click();
  await page.getByTestId('research-note').filter({ hasText: '请输入要查的内容。' }).waitFor();
  assert.equal(await terms.count(), 0);
  assert.deepEqual(problems, []);
});

await check('研究: with the law source off the note says so', async (page, problems) => {
  await invoke('save_v5_law_source', { source: 'off' });
  await openRoute(page, info, '/research');
  await field(page, 'research-query').fill('上海市住宅物业管理规定第十条');
  await page.getByTestId('research-interpret').click();
  await page.getByTestId('research-note').filter({ hasText: '已选不用法条库，本机知识库（法规全文）里有原文。' }).waitFor();
  await page.getByTestId('research-kb-article').waitFor();
  assert.equal(await page.getByTestId('research-error').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
