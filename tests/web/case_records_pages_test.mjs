// The case page's 待办 and 工作记录 tabs and the open to-dos of all cases,
// against the real program: two cases imported through the path field,
// to-dos added, completed and cancelled from the page, refusals shown with
// the command's own text while the form keeps its input (an impossible due
// date, a list read before another client wrote), the open list grouped by
// case title, and work log entries written and deleted.
//
//   node case_records_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

function caseFolder(name, text) {
  const folder = join(work, name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '起诉状.txt'), text);
  return folder;
}
const first = caseFolder('甲公司诉乙公司买卖合同纠纷', '原告甲公司，被告乙公司，请求支付货款十万元。');
const second = caseFolder('Alpha 借款纠纷', '原告丙某，被告丁某，请求归还借款两万元。');
let firstId = '';
let secondId = '';

const { check, finish } = await startBrowser();

const rows = (page) => page.getByTestId('todo-row');
async function openTab(page, caseId, name, ready) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name }).click();
  await page.getByTestId(ready).waitFor({ timeout: 30000 });
}
async function errorShown(page, id) {
  const alert = page.getByTestId(id);
  await alert.waitFor({ timeout: 30000 });
  return (await alert.locator('.el-alert__title').textContent()).trim();
}

await check('two imported cases', async (page, problems) => {
  firstId = await importThroughPage(page, info, first);
  secondId = await importThroughPage(page, info, second);
  assert.ok(firstId && secondId && firstId !== secondId);
  assert.deepEqual(problems, []);
});

await check('待办: add, refuse with the command text, complete and cancel', async (page, problems) => {
  await openTab(page, firstId, '待办', 'case-todos');
  await page.getByTestId('todo-empty').waitFor();

  await field(page, 'todo-title').fill('提交证据目录');
  await field(page, 'todo-due').fill('2026-02-30');
  await page.getByTestId('todo-add').click();
  assert.equal(await errorShown(page, 'todo-error'), 'case_todo_invalid_input: 待办输入无效');
  assert.equal(await field(page, 'todo-title').inputValue(), '提交证据目录');

  await field(page, 'todo-due').fill('2026-03-10');
  await page.getByTestId('todo-add').click();
  await rows(page).first().waitFor();
  assert.equal(await rows(page).count(), 1);
  assert.match(await rows(page).first().textContent(), /提交证据目录.*截止 2026-03-10/);
  assert.equal(await field(page, 'todo-title').inputValue(), '');

  // Another client writes; the page's revision is stale until it reads again.
  const list = await invoke('list_case_todos_v5', { caseFileId: firstId });
  await invoke('create_case_todo_v5', {
    input: { requestId: 'other-client-1', caseFileId: firstId, expectedDomainRevision: list.domainRevision, title: '准备质证意见' },
  });
  await field(page, 'todo-title').fill('联系法官助理');
  await page.getByTestId('todo-add').click();
  assert.equal(await errorShown(page, 'todo-error'), 'case_todo_stale_revision: 案件 revision 已变化，请刷新后重试');
  assert.equal(await field(page, 'todo-title').inputValue(), '联系法官助理');

  await openTab(page, firstId, '待办', 'case-todos');
  await rows(page).nth(1).waitFor();
  const target = rows(page).filter({ hasText: '提交证据目录' });
  await target.getByTestId('todo-status').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '已完成' }).click();
  await page.locator('[data-testid="todo-row"][data-status="completed"]').waitFor({ timeout: 30000 });
  assert.match(await rows(page).filter({ hasText: '提交证据目录' }).textContent(), /完成于/);

  await rows(page).filter({ hasText: '准备质证意见' }).getByTestId('todo-cancel').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="todo-row"]').length === 1, null, { timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('全部待办: open to-dos of all cases, grouped by case title', async (page, problems) => {
  const list = await invoke('list_case_todos_v5', { caseFileId: secondId });
  await invoke('create_case_todo_v5', {
    input: { requestId: 'second-1', caseFileId: secondId, expectedDomainRevision: list.domainRevision, title: '核对借条原件', dueDate: '2026-04-01' },
  });
  const firstList = await invoke('list_case_todos_v5', { caseFileId: firstId });
  await invoke('create_case_todo_v5', {
    input: { requestId: 'first-open', caseFileId: firstId, expectedDomainRevision: firstList.domainRevision, title: '递交代理词' },
  });
  await openRoute(page, info, '/todos');
  await page.getByTestId('open-todo-group').nth(1).waitFor({ timeout: 30000 });
  const cases = await page.getByTestId('open-todo-case').allTextContents();
  assert.deepEqual(cases.map((t) => t.trim()).slice(0, 2).map((t) => t.startsWith('Alpha')), [true, false]);
  const texts = await page.getByTestId('open-todo').allTextContents();
  assert.ok(texts.some((t) => t.includes('核对借条原件') && t.includes('截止 2026-04-01')));
  assert.ok(texts.some((t) => t.includes('递交代理词')));
  assert.ok(!texts.some((t) => t.includes('提交证据目录')), 'a completed to-do is not open');
  assert.ok(!texts.some((t) => t.includes('准备质证意见')), 'a cancelled to-do is not open');
  assert.deepEqual(problems, []);
});

await check('工作记录: write, refuse an impossible time, delete', async (page, problems) => {
  await openTab(page, firstId, '工作记录', 'case-work-logs');
  await page.getByTestId('work-log-empty').waitFor({ timeout: 30000 });
  await field(page, 'work-log-time').fill('2026-02-30T09:30');
  await field(page, 'work-log-content').fill('阅卷并整理证据');
  await page.getByTestId('work-log-add').click();
  assert.equal(await errorShown(page, 'work-log-error'), 'case_work_log_invalid_input: 工作记录输入无效');
  assert.equal(await field(page, 'work-log-content').inputValue(), '阅卷并整理证据');

  await field(page, 'work-log-time').fill('2026-03-02T09:30');
  await page.getByTestId('work-log-add').click();
  await page.getByTestId('work-log-row').first().waitFor({ timeout: 30000 });
  await field(page, 'work-log-time').fill('2026-03-05T14:00');
  await field(page, 'work-log-content').fill('出庭');
  await page.getByTestId('work-log-add').click();
  await page.getByTestId('work-log-row').nth(1).waitFor({ timeout: 30000 });
  const contents = await page.getByTestId('work-log-row-content').allTextContents();
  assert.deepEqual(contents, ['出庭', '阅卷并整理证据']);

  await page.getByTestId('work-log-row').filter({ hasText: '出庭' }).getByTestId('work-log-delete').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="work-log-row"]').length === 1, null, { timeout: 30000 });
  const older = await invoke('list_case_logs', { caseId: firstId });
  assert.deepEqual(older.map((e) => e.content), ['阅卷并整理证据']);
  assert.deepEqual(problems, []);
});

await finish();
