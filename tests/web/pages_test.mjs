// The lawyer's pages in headless Chromium against the real program on its
// loopback server: the case list, importing a real folder through the path
// field and following its analysis, and the task center.
//
//   node pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const { check, finish } = await startBrowser();
// Opens the page with its key, then goes to a route of the app once the
// first navigation (to the case list) is over, so that it cannot undo it.
async function open(page, route = '/') {
  await page.goto(`${info.url}#token=${info.token}`);
  await page.waitForFunction(() => location.hash.startsWith('#/cases'), null, { timeout: 30000 });
  await page.evaluate((r) => { location.hash = `#${r}`; }, route);
}

// A small case folder: three text materials, one in a sub-folder.
const folder = join(process.env.QM_WORK, '张三诉李四买卖合同纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告张三诉被告李四买卖合同纠纷一案，请求判令被告支付货款人民币壹拾万元。\n');
writeFileSync(join(folder, '答辩状.txt'), '被告李四认为货物存在质量问题，拒绝支付剩余货款。\n');
writeFileSync(join(folder, '证据', '买卖合同.txt'), '甲方张三与乙方李四于2024年3月1日签订买卖合同，约定货款10万元。\n');

let importedCaseId = '';

await check('案件: the case list answers with its command and offers the import', async (page, problems) => {
  await open(page, '/cases');
  await page.waitForSelector('[data-test="case-list-empty"], [data-test="case-list-error"], [data-case-id]', { timeout: 30000 });
  // A fresh data home has no case: the empty state, not a refusal.
  const error = await page.$('[data-test="case-list-error"]');
  assert.equal(error && await error.textContent(), null);
  await page.waitForSelector('[data-test="case-list-empty"]');
  // No provider is active on a fresh data home: the banner leads to 设置.
  await page.waitForSelector('[data-test="provider-banner"]', { timeout: 10000 });
  await page.click('[data-test="go-settings"]');
  await page.waitForFunction(() => location.hash.startsWith('#/settings'));
  await page.click('[data-nav="cases"]');
  await page.click('[data-test="go-import"]');
  await page.waitForSelector('[data-test="import-path"]');
  assert.deepEqual(problems, []);
});

await check('导入案件: a refused import keeps the form and shows the command text', async (page) => {
  await open(page, '/import');
  const missing = join(process.env.QM_WORK, '不存在的文件夹');
  await page.fill('[data-test="import-path"]', missing);
  await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await page.click('[data-test="import-submit"]');
  const error = await page.waitForSelector('[data-test="import-error"]', { timeout: 30000 });
  assert.ok((await error.textContent()).trim().length > 0);
  assert.equal(await page.inputValue('[data-test="import-path"]'), missing);
  // Leaving with the input unsaved asks first; staying keeps it.
  await page.click('[data-nav="tasks"]');
  await page.waitForSelector('.el-message-box', { timeout: 5000 });
  assert.match(await page.textContent('.el-message-box'), /未保存/);
  await page.click('.el-message-box .el-button:has-text("留在此页")');
  assert.ok((await page.evaluate(() => location.hash)).startsWith('#/import'));
  assert.equal(await page.inputValue('[data-test="import-path"]'), missing);
});

await check('导入案件: a real folder through the path field, its analysis, then the case', async (page, problems) => {
  await open(page, '/import');
  await page.fill('[data-test="import-path"]', folder);
  await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await page.fill('[data-test="import-our-side"]', '原告');
  await page.click('[data-test="import-submit"]');
  await page.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  assert.equal((await page.textContent('[data-test="processable-count"]')).trim(), '3');
  importedCaseId = await page.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('caseId') ?? '');
  assert.ok(importedCaseId, 'the address names the imported case');
  // The analysis card reads load_case_detail_v5. A fresh data home has no
  // active provider: no job starts, and the page says why.
  await page.waitForSelector('[data-test="analysis-state"], [data-test="analysis-none"]', { timeout: 60000 });
  const state = await page.$('[data-test="analysis-state"]');
  if (state) {
    assert.ok((await state.getAttribute('data-state')).length > 0);
    assert.doesNotMatch(await state.textContent(), /^[a-z_]+$/, 'a state is shown in Chinese');
  } else {
    assert.match(await page.textContent('[data-test="import-warnings"]'), /尚未启用可用的 AI 服务/);
    assert.match(await page.textContent('[data-test="analysis-none"]'), /启用 AI 服务后分析会自动开始/);
  }
  // Reloading the address keeps following the same case.
  await page.reload();
  await page.waitForSelector('[data-test="analysis-progress"]', { timeout: 30000 });
  await page.click('[data-test="open-case"]');
  await page.waitForFunction((id) => location.hash === `#/case/${encodeURIComponent(id)}`, importedCaseId);
  assert.deepEqual(problems, []);
});

await check('案件: the imported case is listed, found by its party and opened', async (page, problems) => {
  await open(page, '/cases');
  const row = await page.waitForSelector(`[data-case-id="${importedCaseId}"]`, { timeout: 30000 });
  assert.match(await row.textContent(), /张三诉李四买卖合同纠纷/);
  const search = 'input[data-test="case-search"], [data-test="case-search"] input';
  await page.fill(search, '没有这个当事人');
  await page.waitForSelector('[data-test="case-search-empty"]');
  await page.fill(search, '李四');
  await page.click(`[data-case-id="${importedCaseId}"]`);
  await page.waitForFunction((id) => location.hash === `#/case/${encodeURIComponent(id)}`, importedCaseId);
  assert.deepEqual(problems, []);
});

await check('导入案件: importing the same folder again opens the existing case', async (page) => {
  await open(page, '/import');
  await page.fill('[data-test="import-path"]', folder);
  await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await page.click('[data-test="import-submit"]');
  const card = await page.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  assert.match(await card.textContent(), /已导入过/);
  const again = await page.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('caseId'));
  assert.equal(again, importedCaseId);
});

await check('任务中心: the task list answers with its command', async (page, problems) => {
  await open(page, '/tasks');
  await page.waitForSelector('[data-task-id], [data-test="task-list-empty"], [data-test="task-list-error"]', { timeout: 30000 });
  const error = await page.$('[data-test="task-list-error"]');
  assert.equal(error, null, error ? await error.textContent() : '');
  // Each card's actions are exactly the ones the back end offers.
  const cards = await page.$$('[data-task-id]');
  for (const c of cards) {
    for (const b of await c.$$('[data-action]')) {
      const a = await b.getAttribute('data-action');
      assert.ok(['pause', 'resume', 'cancel', 'retry', 'dismiss', 'open'].includes(a), a);
    }
  }
  assert.deepEqual(problems, []);
});

await check('便签: the note window\'s page saves the general note and reads it back', async (page, problems) => {
  const note = `${info.url}?window=sticky-note#token=${info.token}`;
  await page.goto(note);
  await page.waitForSelector('[data-test="note-text"]:not([disabled])', { timeout: 30000 });
  assert.match(await page.textContent('.note-title'), /通用便签/);
  await page.fill('[data-test="note-text"]', '周五前提交证据目录；联系书记员确认开庭时间。');
  await page.click('[data-test="note-save"]');
  await page.waitForSelector('[data-test="note-save"][disabled], [data-test="note-save"].is-disabled', { timeout: 10000 });
  await page.goto(note);
  await page.waitForFunction(() => document.querySelector('[data-test="note-text"]')?.value.includes('证据目录'), null, { timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('页面错误: an error or a rejection nobody caught reaches the program\'s log', async (page, problems) => {
  await open(page, '/cases');
  await page.waitForSelector('[data-test="case-list-empty"], [data-case-id]', { timeout: 30000 });
  const cases = [
    ['error', () => setTimeout(() => { throw new Error('页面测试故意抛出的错误'); }, 0), '页面测试故意抛出的错误'],
    ['unhandledrejection', () => { void Promise.reject(new Error('页面测试故意未处理的拒绝')); }, '页面测试故意未处理的拒绝'],
  ];
  for (const [kind, raise, text] of cases) {
    const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/report_frontend_error') && r.request().postData()?.includes(text));
    await page.evaluate(raise);
    const response = await answered;
    assert.equal(response.status(), 200, await response.text());
    // The command answers the log it wrote to.
    const log = readFileSync(await response.json(), 'utf8');
    assert.ok(log.includes(`[frontend] ${kind} #/cases: ${text}`), `${kind} not in the log:\n${log.slice(-2000)}`);
  }
  // The only page errors are the two raised on purpose.
  assert.deepEqual(problems.filter((p) => !p.includes('页面测试故意')), []);
});

await finish();
