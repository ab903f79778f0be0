// 设置 → 数据 (本机法条库) and 法条阅读 against the real program over the
// shipped sample (QM_LAW_SAMPLE_DB): the default place looked at (a folder
// there is no file), a relative path refused with its reason while the field
// keeps it, the sample saved and reported with its version and cutoff; then
// the reader: a short name opening the full law with its chapters, an
// article focused from the address, the 2018 company law's articles marked
// as amended, 搜本法 placing hits on the reader list, and the interpretation
// that cites 民事诉讼法第一百二十二条.
//
//   node law_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field } from './harness.mjs';

const info = runtimeInfo();
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('law_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
const defaultPlace = join(process.env.HOME, 'lexdepot', 'data', 'law_data.db');
const { check, finish } = await startBrowser();

const statusOf = (page) => page.getByTestId('law-db-status');
// The reader's address for a law and an article; percent-encoded, as the hash keeps it.
const readerAt = (name, article) =>
  `/laws?name=${encodeURIComponent(name)}${article ? `&article=${encodeURIComponent(article)}` : ''}`;

await check('本机法条库: the default place, a refused path and the saved sample', async (page, problems) => {
  await openRoute(page, info, '/settings/data');
  await page.waitForFunction(() => document.querySelector('[data-testid="law-db-status"]')?.dataset.state === 'unconfigured');
  mkdirSync(defaultPlace, { recursive: true });
  await page.getByTestId('law-db-detect').click();
  await page.getByTestId('law-db-note').filter({ hasText: '没有法条库文件' }).waitFor();
  rmSync(defaultPlace, { recursive: true });
  copyFileSync(sample, defaultPlace);
  await page.getByTestId('law-db-detect').click();
  await page.getByTestId('law-db-note').filter({ hasText: '默认位置有可用的法条库' }).waitFor();
  assert.equal(await field(page, 'law-db-path').inputValue(), defaultPlace);

  await field(page, 'law-db-path').fill('law_data.db');
  await page.getByTestId('law-db-save').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="law-db-status"]')?.dataset.state === 'unavailable');
  assert.equal(await page.getByTestId('law-db-reason').textContent(), '路径必须是完整的绝对路径');
  assert.equal(await field(page, 'law-db-path').inputValue(), 'law_data.db');

  await field(page, 'law-db-path').fill(`"${sample}"`);
  await page.getByTestId('law-db-save').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="law-db-status"]')?.dataset.state === 'available');
  const facts = await page.getByTestId('law-db-facts').textContent();
  assert.match(facts, /sample-2026\.1/);
  assert.match(facts, /2024-07-01/);
  assert.match(await statusOf(page).textContent(), new RegExp(sample.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.deepEqual(problems, []);
});

await check('法条阅读: a short name opens the full law, its chapters and an article from the address', async (page, problems) => {
  await openRoute(page, info, '/laws');
  await field(page, 'law-name').fill('不存在法');
  await page.getByTestId('law-open').click();
  await page.getByTestId('law-error').filter({ hasText: '库内没有找到《不存在法》这部法规。' }).waitFor();
  assert.equal(await field(page, 'law-name').inputValue(), '不存在法');

  await field(page, 'law-name').fill('民法典');
  await page.getByTestId('law-open').click();
  await page.getByTestId('law-title').filter({ hasText: '中华人民共和国民法典' }).waitFor();
  assert.equal(await page.getByTestId('outline-node').count(), 3);
  await page.getByTestId('outline-node').nth(2).click();
  await page.locator('[data-testid="law-article"].focused[data-index="5"]').waitFor();
  assert.match(await page.locator('[data-testid="law-article"][data-index="5"]').textContent(), /第五百七十七条/);
  assert.equal(await page.getByTestId('page-range').textContent(), '第 1–9 条，共 9 条');

  await openRoute(page, info, readerAt('民法典', '第五百八十五条'));
  const focused = page.locator('[data-testid="law-article"].focused');
  await focused.waitFor();
  assert.equal(await focused.getAttribute('data-index'), '8');
  assert.match(await focused.textContent(), /违约金/);
  assert.equal(await focused.getByTestId('article-flag').getAttribute('data-flag'), 'current');
  assert.deepEqual(problems, []);
});

await check('法条阅读: the 2018 company law is marked as amended; 搜本法 places its hits', async (page, problems) => {
  await openRoute(page, info, readerAt('公司法'));
  await page.getByTestId('law-title').filter({ hasText: '中华人民共和国公司法' }).waitFor();
  assert.match(await page.getByTestId('law-version-text').textContent(), /2024-07-01/);
  await page.getByTestId('law-version').click();
  await page.locator('.el-select-dropdown__item').filter({ hasText: '2018-10-26' }).click();
  await page.getByTestId('law-version-text').filter({ hasText: '2018-10-26' }).waitFor();
  // The version's text shows before its articles are drawn again.
  await page
    .waitForFunction(() => [...document.querySelectorAll('[data-testid="article-flag"]')].some((e) => e.dataset.flag !== 'current'), null, { timeout: 15000 })
    .catch(() => {});
  const flags = await page.getByTestId('article-flag').evaluateAll((els) => els.map((e) => e.dataset.flag));
  assert.deepEqual(flags, ['amended', 'amended', 'repealed']);

  await field(page, 'within-query').fill('认缴');
  await page.getByTestId('within-search').click();
  const hit = page.getByTestId('within-hit');
  await hit.first().waitFor();
  assert.equal(await hit.count(), 1);
  assert.equal(await hit.first().getAttribute('data-index'), '1');
  await field(page, 'within-query').fill('%');
  await page.getByTestId('within-search').click();
  await page.getByTestId('within-empty').waitFor();
  assert.deepEqual(problems, []);
});

await check('提到本条的司法解释: the interpretation citing 民事诉讼法第一百二十二条', async (page, problems) => {
  await openRoute(page, info, readerAt('民事诉讼法', '第一百二十二条'));
  const focused = page.locator('[data-testid="law-article"].focused');
  await focused.waitFor();
  await focused.getByTestId('mentions-open').click();
  const mention = page.getByTestId('mention');
  await mention.first().waitFor();
  assert.equal(await mention.count(), 1);
  assert.match(await mention.first().textContent(), /最高人民法院关于适用《中华人民共和国民事诉讼法》的解释第二百零八条/);
  assert.match(await mention.first().textContent(), /民事诉讼法第一百二十二条/);
  assert.deepEqual(problems, []);
});

await finish();
