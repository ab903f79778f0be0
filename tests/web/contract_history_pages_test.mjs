// 审查历史 against the real program: reviews written into the history as a
// review run leaves them (each with its managed copy) are listed newest
// first; a record opens with the state of its copy — available, then
// changed once the copy is edited, missing once it is gone; deleting moves a
// record to the recycle bin (also listed in 回收站), from where it comes back;
// 201 records show 200 and say the list is cut.
//
//   node contract_history_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const seedProgram = process.env.QM_SEED_CONTRACT_REVIEW;
if (!seedProgram) {
  console.error('QM_SEED_CONTRACT_REVIEW must be set');
  process.exit(2);
}
const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const seed = (file, count) =>
  execFileSync(seedProgram, [info.dataRoot, file, String(count)], { encoding: 'utf8' }).trim().split('\n');
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

const { check, finish } = await startBrowser();

await check('审查历史: the copy\'s state, the recycle bin and back', async (page, problems) => {
  const source = join(work, '设备买卖合同.docx');
  writeFileSync(source, 'reviewed bytes');
  const [id] = seed(source, 1);
  await openRoute(page, info, '/tools/contract-history');
  const row = page.locator(`[data-testid="history-item"][data-record-id="${id}"]`);
  await row.waitFor({ timeout: 30000 });
  assert.equal(await text(row.getByTestId('history-title')), '设备买卖合同');
  assert.equal(await text(row.getByTestId('history-status')), '已完成');
  assert.equal(await text(row.getByTestId('history-outcome')), '修改后可签');

  const detail = page.getByTestId('history-detail');
  const stateAfterOpening = async () => {
    await row.getByTestId('history-open').click();
    await detail.waitFor({ timeout: 15000 });
    await until('the detail of this record', async () => (await detail.getAttribute('data-source-state')) !== null, 15000);
    return detail.getAttribute('data-source-state');
  };
  assert.equal(await stateAfterOpening(), 'available');
  assert.equal(await text(page.getByTestId('history-source')), '原合同可用');
  assert.match(await text(detail.getByTestId('history-risk')), /P0\s+违约金过高/);
  // The opinion rendered as the tool page renders it: a heading, bold
  // labels, no Markdown marks; markup in it stays text.
  const opinion = page.getByTestId('history-opinion');
  assert.equal(await opinion.evaluate((el) => el.tagName), 'ARTICLE');
  assert.equal(await text(opinion.locator('h1')), '合同审查意见书');
  assert.deepEqual(await opinion.locator('strong').allTextContents(), ['合同类型']);
  assert.doesNotMatch(await text(opinion), /\*\*|^#/m);
  assert.match(await text(opinion), /一、违约金过高 <img src=x/);
  assert.equal(await opinion.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The copy, not the lawyer's file, is what the record is checked against.
  const record = await invoke('get_contract_review_record', { id });
  const copy = record.sourcePath;
  assert.notEqual(copy, source);
  writeFileSync(copy, 'edited bytes');
  await openRoute(page, info, '/tools/contract-history');
  await row.waitFor({ timeout: 30000 });
  assert.equal(await stateAfterOpening(), 'changed');
  assert.match(await text(page.getByTestId('history-source')), /^原合同已变化/);
  rmSync(copy);
  await openRoute(page, info, '/tools/contract-history');
  await row.waitFor({ timeout: 30000 });
  assert.equal(await stateAfterOpening(), 'missing');
  assert.match(await text(page.getByTestId('history-source')), /^原合同已不在/);

  // Deleted: gone from the list, in the recycle bin (here and in 回收站), then back.
  await row.getByTestId('history-delete').click();
  await row.waitFor({ state: 'detached', timeout: 15000 });
  await page.getByTestId('history-deleted').click();
  await row.waitFor({ timeout: 15000 });
  await openRoute(page, info, '/recycle-bin');
  const binned = page.locator(`[data-testid="recycle-item"][data-item-id="${id}"]`);
  await binned.waitFor({ timeout: 30000 });
  assert.equal(await binned.getAttribute('data-object-type'), 'contract_review_record');
  await openRoute(page, info, '/tools/contract-history');
  await page.getByTestId('history-deleted').click();
  await row.getByTestId('history-restore').click();
  await row.waitFor({ state: 'detached', timeout: 15000 });
  await page.getByTestId('history-active').click();
  await row.waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('history-truncated').count(), 0);
  assert.deepEqual(problems, []);
});

await check('审查历史: 201 reviews show 200 and say the list is cut', async (page, problems) => {
  const source = join(work, '租赁合同.docx');
  writeFileSync(source, 'lease bytes');
  const have = (await invoke('list_contract_review_records', {})).records.length;
  seed(source, 201 - have);
  await openRoute(page, info, '/tools/contract-history');
  await page.getByTestId('history-truncated').waitFor({ timeout: 30000 });
  assert.equal(await text(page.getByTestId('history-truncated')), '只列出最近的 200 条，更早的记录未显示。');
  assert.equal(await page.getByTestId('history-item').count(), 200);
  assert.deepEqual(problems, []);
});

await finish();
