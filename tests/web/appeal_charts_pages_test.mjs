// The case page's 上诉期 and 图表 tabs against the real program: a case
// imported through the path field; a receipt date refused with the
// command's own texts, recorded with its due date, and recorded again by
// another client, which the open tab hears as a reminders change; the chart
// workspace empty, then saved by another client, its style changed from the
// page, a stale change refused and read again, and an older revision brought
// back as a new one.
//
//   node appeal_charts_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司诉乙公司买卖合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '判决书.txt'), '原告甲公司，被告乙公司。判决被告支付货款十万元。');
let caseId = '';

const { check, finish } = await startBrowser();

async function openTab(page, name, ready) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name }).click();
  await page.getByTestId(ready).waitFor({ timeout: 30000 });
}
async function errorShown(page, id) {
  const alert = page.getByTestId(id);
  await alert.waitFor({ timeout: 30000 });
  return (await alert.locator('.el-alert__title').textContent()).trim();
}
async function textOf(page, id, expected) {
  await page.waitForFunction(
    ([i, t]) => document.querySelector(`[data-testid="${i}"]`)?.textContent?.trim() === t,
    [id, expected],
    { timeout: 30000 },
  );
  return (await page.getByTestId(id).textContent()).trim();
}

await check('an imported case', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  assert.deepEqual(problems, []);
});

await check('上诉期: refusals, a recording, and one from another client', async (page, problems) => {
  await openTab(page, '上诉期', 'case-appeal');
  await page.getByTestId('appeal-empty').waitFor({ timeout: 30000 });

  await field(page, 'appeal-date').fill('2026/01/31');
  await page.getByTestId('appeal-record').click();
  assert.equal(await errorShown(page, 'appeal-error'), '收文日期无效，请填写 YYYY-MM-DD');
  await field(page, 'appeal-date').fill('2999-01-01');
  await page.getByTestId('appeal-record').click();
  await page.waitForFunction(
    () => document.querySelector('[data-testid="appeal-error"] .el-alert__title')?.textContent?.trim() === '收文日期不能晚于今天',
    null,
    { timeout: 30000 },
  );

  await field(page, 'appeal-date').fill('2026-01-31');
  await page.getByTestId('appeal-record').click();
  assert.equal(await textOf(page, 'appeal-due', '2026-02-24'), '2026-02-24');
  assert.equal(await textOf(page, 'appeal-received', '2026-01-31'), '2026-01-31');
  assert.equal((await page.getByTestId('appeal-by').textContent()).trim(), '本人登记');
  assert.equal(await page.getByTestId('appeal-unverified').count(), 0);

  // Another client records a date whose due day lies beyond the known calendar.
  const other = await invoke('record_case_appeal_deadline_v5', { caseId, receivedOn: '2026-12-17' });
  assert.equal(other.dueOn, '2027-01-01');
  assert.equal(await textOf(page, 'appeal-received', '2026-12-17'), '2026-12-17');
  await page.getByTestId('appeal-unverified').waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

const timeline = {
  id: 'v1',
  kind: 'dated_point_timeline',
  title: '合同履行时间线',
  renderer: 'vtl-svg',
  map: { points: [] },
  emphasisSource: 'none',
  origin: 'projection',
  createdAt: '2026-03-01T08:00:00+00:00',
};

await check('图表: a saved workspace, a style change, a stale change, a restore', async (page, problems) => {
  await openTab(page, '图表', 'case-charts');
  await page.getByTestId('charts-empty').waitFor({ timeout: 30000 });

  await invoke('save_case_visual_workspace_v5', {
    input: { caseFileId: caseId, workspace: { schemaVersion: 1, visualMode: '松烟风', views: [timeline] } },
  });
  await openTab(page, '图表', 'case-charts');
  await page.getByTestId('charts-view').first().waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('charts-view').first().textContent(), /合同履行时间线.*日期时间轴/);
  assert.equal(await textOf(page, 'charts-revision', '第 1 版'), '第 1 版');

  async function chooseMode(mode) {
    await page.getByTestId('charts-mode').click();
    await page.locator('.el-select-dropdown__item:visible', { hasText: mode }).click();
  }
  await chooseMode('白描');
  assert.equal(await textOf(page, 'charts-revision', '第 2 版'), '第 2 版');
  // The history is read again after the save; it may list the new row a moment later.
  await until('two history rows', async () => (await page.getByTestId('charts-history-row').count()) === 2, 15000);

  // Another client saves revision 3; the page, still on 2, is refused and reads again.
  await invoke('save_case_visual_workspace_v5', {
    input: { caseFileId: caseId, expectedRevision: 2, workspace: { schemaVersion: 1, visualMode: '白描', views: [] }, source: 'user_edit' },
  });
  await chooseMode('点阵风');
  assert.equal(await errorShown(page, 'charts-error'), '图表已在别处修改，已重新读取，请再操作一次（visual_workspace_stale_revision）');
  assert.equal(await textOf(page, 'charts-revision', '第 3 版'), '第 3 版');
  await page.getByTestId('charts-no-views').waitFor({ timeout: 30000 });

  // Revision 1 brought back as revision 4.
  await page.getByTestId('charts-history-row').filter({ hasText: '第 1 版' }).getByTestId('charts-restore').click();
  assert.equal(await textOf(page, 'charts-revision', '第 4 版'), '第 4 版');
  await page.getByTestId('charts-view').first().waitFor({ timeout: 30000 });
  const history = await invoke('list_case_visual_revisions_v5', { caseFileId: caseId });
  assert.deepEqual(history.map((h) => [h.revision, h.source, h.summary]).slice(0, 2), [
    [4, 'restore', '恢复历史版本'],
    [3, 'user_edit', '律师修改图表'],
  ]);
  assert.deepEqual(problems, []);
});

await finish();
