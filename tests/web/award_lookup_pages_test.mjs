// 查中标 on 执行 → 线索 against the real program: an imported enforcement
// case without an enterprise debtor is not searched; the page shows the
// lookup's note and its coverage note, and the lookup's progress entry is
// gone afterwards. A lookup of an unknown case is refused in words.
//
//   node award_lookup_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { importThroughPage, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });
const { check, finish } = await startBrowser();

await check('查中标: a case without enterprise debtors gets the note, nothing is searched', async (page) => {
  const folder = join(work, '张甲申请执行');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '执行申请书.txt'), '申请执行人张甲，被执行人李乙，请求执行判决确定的借款本金一百元。');
  const caseId = await importThroughPage(page, info, folder, 'enforcement');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await page.getByTestId('award-lookup-start').click();
  await page.getByTestId('award-lookup-outcome').waitFor({ timeout: 60000 });
  assert.equal((await page.getByTestId('award-lookup-note').first().textContent()).trim(),
    '本案没有可查的企业被执行人（自然人按设计不外查，身份待判定的请先在线索页确认）');
  assert.match(await page.getByTestId('award-lookup-coverage').textContent(), /^只查了中国政府采购网近一年的中标/);
  assert.equal(await invoke('read_execution_award_lookup_progress_v5', { caseFileId: caseId }), null);
  assert.equal(await invoke('cancel_execution_award_lookup_v5', { caseFileId: caseId }), false);
});

await check('查中标: an id that is no case', async () => {
  await assert.rejects(invoke('lookup_execution_award_v5', { caseFileId: 'not-a-case' }), /案件标识无效/);
});

await finish();
