// The case page's 执行 tab against the real program: an enforcement case
// imported through the path field, its workbench opened (which starts the
// lawyer's execution conversation), a stand-in model verified as the AI
// service, and report versions that a small fixture program
// (QM_SEED_EXECUTION_REPORT) saves as a report run would. The tab shows the
// report's state and board as the back end reads them; 补填 answers with the
// command's own sentence: nothing to refill without a report, with a board
// already projected, or for a report of the old flow; and on an owed board
// the refill's turn runs and, with no board submitted, the page says so and
// the board is still owed.
//
//   node execution_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_EXECUTION_REPORT;
if (!seedProgram) {
  console.error('execution_pages_test: QM_SEED_EXECUTION_REPORT names no fixture program');
  process.exit(2);
}
let caseId = '';
let workspaceId = '';
const seed = (body, ...how) =>
  execFileSync(seedProgram, [info.dataRoot, workspaceId, caseId, body, ...how], { encoding: 'utf8' }).trim().split(' ');

const folder = join(work, '赵一申请执行钱二');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '执行申请书.txt'), '申请执行人赵一，被执行人钱二，请求执行判决确定的借款本金五万元。');

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-execution-page' });
const { check, finish } = await startBrowser();

const state = (page) => page.getByTestId('execution-report-state');
const note = (page) => page.getByTestId('execution-refill-note');

async function openExecutionTab(page) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await state(page).waitFor({ timeout: 30000 });
}
// Clicks 补填 and answers the sentence shown once the back end has answered.
async function refill(page) {
  await page.getByTestId('execution-refill').click();
  await note(page).waitFor({ timeout: 120000 });
  return (await note(page).locator('.el-alert__title').textContent()).trim();
}

await check('an enforcement case with its execution conversation and a verified AI service', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('自建模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-execution-page');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);

  caseId = await importThroughPage(page, info, folder, 'enforcement');
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  await page.getByTestId('conversation').filter({ hasText: '新对话 1' }).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('执行: without a saved report there is nothing to refill', async (page, problems) => {
  await openExecutionTab(page);
  assert.equal(await state(page).getAttribute('data-state'), 'none');
  assert.match(await state(page).textContent(), /本案还没有执行助手保存的执行工作报告/);
  assert.equal(await refill(page), '没有已保存的执行工作报告，不能补填执行看板');
  assert.equal(await page.getByTestId('execution-board').count(), 0);
  assert.deepEqual(problems, []);
});

await check('执行: a projected board is shown, and refilling it is refused', async (page, problems) => {
  const [, version] = seed('# 执行工作报告\n一、执行要素\n第一版正文', 'promised', 'projected');
  await openExecutionTab(page);
  assert.equal(await state(page).getAttribute('data-state'), 'projected');
  assert.match(await state(page).textContent(), new RegExp(`第 ${version} 版的执行看板已投影`));
  const board = page.getByTestId('execution-board');
  assert.equal(await board.locator('[data-board-cell="enforcementCaseNumber"]').textContent(), '（2025）沪0101执123号');
  assert.equal(await board.locator('[data-board-cell="respondent"]').textContent(), '钱二');
  assert.equal(await board.locator('[data-board-cell="closingKind"]').textContent(), '—');
  assert.equal(await refill(page), '当前报告的执行看板已经投影，无需再补填');
  assert.deepEqual(problems, []);
});

await check('执行: a report saved outside the receipt flow cannot be refilled', async (page, problems) => {
  seed('# 执行工作报告\n旧流程的第二版', 'unpromised');
  await openExecutionTab(page);
  assert.equal(await refill(page), '当前执行工作报告不是新流程生成的，不能补填执行看板');
  assert.deepEqual(problems, []);
});

await check('执行: an owed board is shown as owed, and 补填 asks for the turn that submits it', async (page, problems) => {
  const [, version] = seed('# 执行工作报告\n一、执行要素\n第三版，封面未能投影', 'promised');
  await openExecutionTab(page);
  assert.equal(await state(page).getAttribute('data-state'), 'pending');
  assert.equal((await state(page).locator('p').textContent()).trim(),
    `执行工作报告第 ${version} 版：执行看板待填：执行工作报告已保存，但封面「一、执行要素」未能投影，且尚未提交执行看板 JSON。`);
  // The refill gets past every check of its own and runs its waited turn;
  // the stand-in model submits no board, which the page says.
  assert.equal(await refill(page), '补填未能写入执行看板，请再试一次。');
  assert.equal(await state(page).getAttribute('data-state'), 'pending');
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.equal(view.boardPending.sourceDocumentVersion, Number(version));
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
