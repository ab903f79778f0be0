// 知识库 → the reader → 争点标注 against the real program over the shipped
// sample (QM_LAW_SAMPLE_DB) on a fresh home (its first start binds
// ~/Documents/知识库): an opinion article's cited provisions prefilled and
// checked (the library's article current, a repealed one, one the library
// lacks with its note), the chosen ones checked again, the lawyer's issue
// and topic written into the article's header; then an article edited
// after its prefill refused in the page's words with the code.
//
//   node kb_issue_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const sample = process.env.QM_LAW_SAMPLE_DB;
if (!sample) {
  console.error('kb_issue_pages_test: QM_LAW_SAMPLE_DB names no sample file');
  process.exit(2);
}
const root = join(process.env.HOME, 'Documents', '知识库');
const relative = 'raw/notes/[参考文章]违约金观点.md';
const path = join(root, relative);
const header = [
  '---', 'title: 违约金调整的观点', 'source_label: 参考观点', 'material_kind: article', 'wiki_status: pending_review',
  'author: 张律师', '---', '',
].join('\n');
const body = '# 违约金调整的观点\n\n依《民法典》第五百七十七条，又见旧《合同法》第一百零七条与《某省物业条例》第三条。\n';

await invoke('save_v5_law_db_path', { path: sample });
const { check, finish } = await startBrowser();

async function openPanel(page) {
  await openRoute(page, info, '/knowledge-base');
  await until('the article listed', async () =>
    (await page.locator(`[data-testid="kb-recent-item"][data-path="${relative}"]`).count()) === 1, 30000);
  await page.locator(`[data-testid="kb-recent-item"][data-path="${relative}"] a`).click();
  await page.getByTestId('kb-reader').waitFor({ timeout: 15000 });
  await page.getByTestId('kb-reader-annotate').click();
  await page.getByTestId('kb-issue-prefill').click();
  await page.getByTestId('kb-issue-lawdb').waitFor({ timeout: 30000 });
}

await check('争点标注: prefill, check and commit into the header', async (page, problems) => {
  await until('the default base bound', async () => (await invoke('detect_kb_status')).state === 'bound', 30000);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, header + body);
  await openPanel(page);
  assert.equal(await page.getByTestId('kb-issue-lawdb').getAttribute('data-state'), 'checked');
  const laws = await page.getByTestId('kb-issue-law').evaluateAll((items) =>
    items.map((i) => [i.dataset.id, i.dataset.check]));
  assert.deepEqual(laws, [['l1', 'verified'], ['l2', 'verified_not_current'], ['l3', 'unverified']]);
  assert.match(await page.locator('[data-testid="kb-issue-law"][data-id="l1"]').textContent(), /《中华人民共和国民法典》第五百七十七条/);
  assert.match(await page.locator('[data-testid="kb-issue-law"][data-id="l3"] [data-testid="kb-issue-law-note"]').textContent(),
    /^本机法条库没有；本机知识库没有/);

  // l1 is ticked by default; tick the unverified one too and check both again.
  await page.getByTestId('kb-issue-law-pick-l3').click();
  await page.getByTestId('kb-issue-check').click();
  await until('the re-check', async () => (await page.getByTestId('kb-issue-law-recheck').count()) === 2, 30000);
  const rechecks = await page.getByTestId('kb-issue-law-recheck').allTextContents();
  assert.deepEqual(rechecks.map((t) => t.trim()), ['复核：法条库有，现行', '复核：未核实']);

  await field(page, 'kb-issue-question').fill('违约金过高时能否请求调整？');
  await field(page, 'kb-issue-topic-input').fill('违约金调整');
  await page.getByTestId('kb-issue-topic-add').click();
  await page.getByTestId('kb-issue-commit').click();
  await page.getByTestId('kb-issue-done').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('kb-issue-done').textContent(), /已写入：1 个争点，1 条已核法条，1 条未核实/);
  await until('the header shows the topic', async () =>
    ((await page.getByTestId('kb-reader-header').locator('[data-label="争点"]').textContent()) ?? '').trim() === '违约金调整', 15000);

  const text = readFileSync(path, 'utf8');
  assert.ok(text.endsWith('---\n' + body), 'the body is untouched');
  assert.match(text, /^legal_issues: \["违约金过高时能否请求调整？"\]$/m);
  assert.match(text, /^issue_topics: \["违约金调整"\]$/m);
  assert.match(text, /^law_refs: \[\{"law":"中华人民共和国民法典","article":"第五百七十七条","suffix":""/m);
  assert.match(text, /^law_refs_unverified: \[\{"law":"某省物业条例","article":"第三条","suffix":""\}\]$/m);
  assert.match(text, /^issues_status: lawyer_confirmed$/m);
  assert.match(text, /^issues_ai_assisted: false$/m);
  assert.deepEqual(problems, []);
});

await check('争点标注: an article edited after the prefill is refused', async (page, problems) => {
  await openPanel(page);
  writeFileSync(path, readFileSync(path, 'utf8') + '补充一句。\n');
  await page.getByTestId('kb-issue-commit').click();
  await until('the refusal', async () => (await page.getByTestId('kb-issue-error').count()) === 1, 30000);
  assert.equal((await page.getByTestId('kb-issue-error').textContent()).trim(), '文章正文在预填后改过了，请重新预填（body_changed）');
  assert.equal(await page.getByTestId('kb-issue-commit').count(), 0, 'the dead draft is gone from the page');
  assert.deepEqual(problems.filter((p) => !p.includes('body_changed')), []);
});

await finish();
