// The editor's drafting check against the real program: a drafting
// workspace made from the side bar with a document type from the drafting
// catalog, a complaint filed into it by the small fixture program
// (QM_SEED_WORKBENCH_ITEM), checked from the document panel (placeholders,
// the missing 此致, the cited articles with the unconfigured law source's
// note and the cited case numbers), then edited and checked again, the
// disclaimer now reported and the earlier result marked as stale while the
// text differs.
//
//   node drafting_check_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runtimeInfo, startBrowser, openRoute, field, until } from './harness.mjs';

const info = runtimeInfo();
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram) {
  console.error('drafting_check_pages_test: QM_SEED_WORKBENCH_ITEM names no fixture program');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const complaint = readFileSync(join(here, '..', 'data', 'drafts', 'civil_complaint.md'), 'utf8');
const seed = (workspace, title, body) =>
  execFileSync(seedProgram, [info.dataRoot, workspace, 'document', title, body], { encoding: 'utf8' }).trim();

const { check, finish } = await startBrowser();
let workspaceId = '';

await check('新建写作工作区: the drafting catalog gives the document type 民事起诉状', async (page, problems) => {
  await openRoute(page, info, '/workbench');
  await page.getByTestId('new-workspace').click();
  await field(page, 'new-workspace-title').fill('张三诉李四买卖合同纠纷');
  await page.getByTestId('new-workspace-doc-type').click();
  const option = page.locator('.el-select-dropdown__item').filter({ hasText: /^民事起诉状$/ });
  await option.waitFor({ timeout: 15000 });
  // The catalog's groups head the options; the contract card is no document type.
  assert.equal(await page.locator('.el-select-dropdown__item').filter({ hasText: /^合同起草$/ }).count(), 0);
  await option.click();
  await page.getByTestId('new-workspace-submit').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  assert.deepEqual(problems, []);
});

await check('起草检查: the complaint\'s placeholders, missing 此致, articles and case numbers', async (page, problems) => {
  seed(workspaceId, '民事起诉状', complaint);
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '民事起诉状' }).click();
  await until('the complaint is open', async () => (await page.getByTestId('panel-title').textContent().catch(() => '')) === '民事起诉状', 15000);

  await page.getByTestId('drafting-check-run').click();
  const summary = page.getByTestId('drafting-check-summary');
  await summary.waitFor({ timeout: 30000 });
  assert.equal((await summary.textContent()).trim(), '2 处占位 · 缺「此致」 · 3 条法条未核验 · 3 个案号未核对');
  assert.match(await page.getByTestId('drafting-check-placeholders').textContent(), /第 3 行：原告：张三，住所____。/);
  assert.match(await page.getByTestId('drafting-check-sections').textContent(), /缺少「此致」/);
  const laws = page.getByTestId('drafting-check-law');
  assert.equal(await laws.count(), 3);
  assert.equal(await laws.nth(0).getAttribute('data-status'), 'unverified');
  assert.match(await page.getByTestId('drafting-check-law-source-note').textContent(), /未配置法条来源，只查知识库与元典缓存/);
  assert.match(await laws.nth(2).textContent(), /「之一」分条不在核验范围/);
  assert.equal(await page.getByTestId('drafting-check-case').count(), 3);
  assert.match(await page.getByTestId('drafting-check-case').first().textContent(), /（2021）京01民终1234号/);
  assert.equal(await page.getByTestId('drafting-check-purity').count(), 0);
  assert.deepEqual(problems, []);
});

await check('起草检查 after editing: the disclaimer is reported, an older result is marked stale', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '民事起诉状' }).click();
  await until('the complaint is open', async () => (await page.getByTestId('panel-title').textContent().catch(() => '')) === '民事起诉状', 15000);
  await page.getByTestId('drafting-check-run').click();
  await page.getByTestId('drafting-check-summary').waitFor({ timeout: 30000 });

  await page.getByTestId('document-edit').click();
  const editor = field(page, 'document-editor');
  await editor.fill(complaint.replace('具状人：张三', '本文仅供参考。\n\n此致\n\n北京市朝阳区人民法院\n\n具状人：张三'));
  await page.getByTestId('drafting-check-stale').waitFor();
  await page.getByTestId('drafting-check-run').click();
  await until('the check ran again', async () => (await page.getByTestId('drafting-check-stale').count()) === 0, 30000);
  const summary = (await page.getByTestId('drafting-check-summary').textContent()).trim();
  assert.equal(summary, '2 处占位 · 1 处不宜放进递交稿 · 3 条法条未核验 · 3 个案号未核对');
  const purity = page.getByTestId('drafting-check-purity-item');
  assert.equal(await purity.count(), 1);
  assert.equal(await purity.first().getAttribute('data-kind'), 'disclaimer');
  assert.match(await purity.first().textContent(), /AI 或免责声明/);
  assert.deepEqual(problems, []);
});

await finish();
