// 法条库 and 本机案例 against the real program over the shipped sample
// (QM_LAW_SAMPLE_DB): a citation opening the article itself and stepping to
// its neighbours, a list of two articles, a two-character query and a
// literal miss; then cached judgments in the knowledge base found by case
// number in either bracket width, two differing copies refused with their
// count, and a number that is no case number.
//
//   node law_quick_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('law_quick_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
const work = process.env.QM_WORK;
await invoke('save_v5_law_db_path', { path: sample });
const { check, finish } = await startBrowser();

async function quick(page, query) {
  await field(page, 'law-quick-query').fill(query);
  await page.getByTestId('law-quick-run').click();
  const result = page.getByTestId('law-quick-result');
  await result.waitFor();
  return result;
}

await check('法条库: a citation opens the article and steps to its neighbours', async (page, problems) => {
  await openRoute(page, info, '/laws/quick');
  const result = await quick(page, '民法典第585条');
  assert.equal(await result.getAttribute('data-kind'), 'direct');
  await page.getByTestId('law-view-title').filter({ hasText: '中华人民共和国民法典 第五百八十五条' }).waitFor();
  assert.match(await page.getByTestId('law-view-content').textContent(), /违约金/);
  await page.getByTestId('law-view-prev').click();
  await page.getByTestId('law-view-title').filter({ hasText: '第五百八十四条' }).waitFor();
  await page.getByTestId('law-view-next').click();
  await page.getByTestId('law-view-title').filter({ hasText: '第五百八十五条' }).waitFor();
  await assert.rejects(
    invoke('get_v5_law_article_view', {
      identity: { law_name: '中华人民共和国民法典', article_number: '585', article_suffix: '', effective_date: null },
      step: 'Next',
    }),
    /step 只能是 prev 或 next（收到「Next」）/,
  );
  assert.deepEqual(problems, []);
});

await check('法条库: a list, a short query and a literal miss', async (page, problems) => {
  await openRoute(page, info, '/laws/quick');
  let result = await quick(page, '民法典第577条、第584条');
  assert.equal(await result.getAttribute('data-kind'), 'literal');
  assert.equal(await page.getByTestId('law-quick-hit').count(), 2);
  await page.getByTestId('law-quick-hit').nth(1).getByRole('button').click();
  await page.getByTestId('law-view-title').filter({ hasText: '第五百八十四条' }).waitFor();

  result = await quick(page, '某某');
  await page.getByTestId('law-quick-notice')
    .filter({ hasText: '「某某」不足 3 个字，法条库检索至少需要 3 个字；可补上法规名或更长的关键词。' }).waitFor();
  result = await quick(page, '完全不会出现的词语组合');
  await page.getByTestId('law-quick-notice').filter({ hasText: '字面没有命中。' }).waitFor();
  assert.equal(await page.getByTestId('law-quick-hit').count(), 0);
  assert.deepEqual(problems, []);
});

await check('本机案例: cached judgments by case number', async (page, problems) => {
  const kb = join(work, '案例知识库');
  await invoke('create_local_kb', { path: kb });
  const cache = join(kb, 'raw', 'yuandian-cache');
  mkdirSync(cache, { recursive: true });
  const write = (name, title, below) =>
    writeFileSync(join(cache, name), `---\nquery_type: rh_case_details\n---\n# ${title}\n${below}`);
  write('案例-a.md', '甲公司与乙公司买卖合同纠纷二审民事判决书', '案号：(2023)京01民终123号\n\n本院认为，上诉理由不能成立。\n');
  write('案例-b.md', '丙与丁借款合同纠纷', '(2024)京02民终7号\n\n第一份正文。\n');
  write('案例-c.md', '丙与丁借款合同纠纷', '(2024)京02民终7号\n\n第二份不同的正文。\n');

  await openRoute(page, info, '/laws/cases');
  await field(page, 'local-cases-numbers').fill('（2023）京01民终 123号\n(2025)京01民终1号\n(2024)京02民终7号');
  await page.getByTestId('local-cases-find').click();
  await page.getByTestId('local-cases-found').waitFor();
  assert.deepEqual(await page.getByTestId('local-cases-item').allTextContents(), ['（2023）京01民终 123号', '(2024)京02民终7号']);
  await page.getByTestId('local-cases-item').nth(0).getByRole('button').click();
  await page.locator('[data-testid="local-case-view"][data-body-kind="full"]').waitFor();
  assert.equal((await page.getByTestId('local-case-title').textContent()).trim(), '甲公司与乙公司买卖合同纠纷二审民事判决书');
  assert.match(await page.getByTestId('local-case-body').textContent(), /上诉理由不能成立/);
  await page.getByTestId('local-cases-item').nth(1).getByRole('button').click();
  await page.getByTestId('local-case-notice').filter({ hasText: '本机有 2 份不同的取回记录，无法确定是哪一份' }).waitFor();

  await field(page, 'local-cases-numbers').fill('京01民终123号');
  await page.getByTestId('local-cases-read-first').click();
  await page.getByTestId('local-cases-error').filter({ hasText: '案号无法识别' }).waitFor();

  const many = Array.from({ length: 70 }, (_, i) => `(2023)京01民终${i + 1000}号`);
  many[65] = '(2023)京01民终123号';
  assert.deepEqual(await invoke('find_local_cases_v5', { caseNos: many }), [], 'only the first 64 are looked up');
  assert.deepEqual(problems.filter((p) => !p.includes('案号无法识别')), []);
});

await finish();
