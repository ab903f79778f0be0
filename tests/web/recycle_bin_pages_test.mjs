// The case list's archive action and the recycle bin against the real
// program: a case imported through the path field is archived from its row
// (asked first: kept when the lawyer says no), waits in 回收站, a restore with
// a revision the list no longer holds is answered as a conflict, and 恢复
// brings the case back to the list. Archived again, 彻底删除 (asked first:
// kept when the lawyer says no) removes it for good.
//
//   node recycle_bin_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, invoker, importThroughPage, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '戊公司诉己公司租赁合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告戊公司，被告己公司，请求支付租金三万元并解除租赁合同。');
let caseId = '';

const { check, finish } = await startBrowser();
const row = (page) => page.locator(`.case-row[data-case-id="${caseId}"]`);
const binItem = (page) => page.locator(`[data-testid="recycle-item"][data-item-id="${caseId}"]`);

await check('an imported case', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  assert.deepEqual(problems, []);
});

await check('归档: asked first, then the case leaves the list for the recycle bin', async (page, problems) => {
  await openRoute(page, info, '/cases');
  await row(page).waitFor({ timeout: 30000 });
  const archive = page.locator(`[data-test="case-archive"][data-case-id="${caseId}"]`);
  await archive.click();
  await page.locator('.el-message-box__btns .el-button:not(.el-button--primary)').click();
  await page.waitForTimeout(300);
  assert.equal(await row(page).count(), 1, 'kept when the lawyer says no');
  await archive.click();
  // The question says what archiving does: the case goes to the bin, its
  // analysis stops, and the bin restores or deletes it.
  assert.match(await page.locator('.el-message-box__message').textContent(), /移入回收站.*不再出现在案件列表里.*分析会停止.*可以恢复.*彻底删除/);
  await page.locator('.el-message-box__btns .el-button--primary').click();
  await page.locator('[data-test="case-archive-note"]').waitFor({ timeout: 30000 });
  assert.match(await page.locator('[data-test="case-archive-note"]').textContent(), /已归档，案件已移入回收站，可在那里恢复/);
  await until('the case left the list', async () => (await row(page).count()) === 0, 30000);

  await page.locator('[data-nav="recycle-bin"]').click();
  await binItem(page).waitFor({ timeout: 30000 });
  assert.equal((await binItem(page).getByTestId('recycle-title').textContent()).trim(), '戊公司诉己公司租赁合同纠纷');
  assert.equal(await binItem(page).getAttribute('data-object-type'), 'case_file');
  assert.deepEqual(problems, []);
});

await check('恢复: a stale revision is a conflict; the listed one brings the case back', async (page, problems) => {
  const listed = (await invoke('list_deleted_items_v5')).find((i) => i.id === caseId);
  assert.ok(listed, 'the case is in the bin');
  const stale = await invoke('restore_deleted_item_v5', { objectType: 'case_file', itemId: caseId, expectedRevision: listed.revision - 1 });
  assert.equal(stale.status, 'conflict');

  await openRoute(page, info, '/recycle-bin');
  await binItem(page).waitFor({ timeout: 30000 });
  await binItem(page).getByTestId('recycle-restore').click();
  await until('the case left the bin', async () => (await binItem(page).count()) === 0, 30000);
  await openRoute(page, info, '/cases');
  await row(page).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('彻底删除: asked first, then the case is gone for good', async (page, problems) => {
  await invoke('archive_case_file_v5', { caseFileId: caseId });
  await openRoute(page, info, '/recycle-bin');
  await binItem(page).waitFor({ timeout: 30000 });
  const purge = binItem(page).getByTestId('recycle-purge');
  await purge.click();
  await page.locator('.el-message-box__btns .el-button:not(.el-button--primary)').click();
  await page.waitForTimeout(300);
  assert.equal(await binItem(page).count(), 1, 'kept when the lawyer says no');
  await purge.click();
  await page.locator('.el-message-box__btns .el-button--primary').click();
  await until('the case left the bin', async () => (await binItem(page).count()) === 0, 30000);
  assert.equal(await page.getByTestId('recycle-note').count(), 0);
  assert.equal((await invoke('list_deleted_items_v5')).find((i) => i.id === caseId), undefined);
  await assert.rejects(invoke('restore_deleted_item_v5', { objectType: 'case_file', itemId: caseId, expectedRevision: 1 }),
    /恢复对象不存在或不属于当前 DataSpace/);
  await openRoute(page, info, '/cases');
  await page.locator('.case-row').first().waitFor({ timeout: 30000 }).catch(() => {});
  assert.equal(await row(page).count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
