// The workbench pages against the real program: a folder imported through
// the path field (no AI service needed), its case's workbench opened from
// the case page, where the page opens "新对话 1" itself; conversations made,
// switched, renamed (a refused title shown with the command's text and kept
// in the field) and archived; a document and an artifact that a small
// fixture program (QM_SEED_WORKBENCH_ITEM) files as a run or a drafting turn
// would, the document renamed and read in the case's 成果, the artifact
// edited and saved, and a second page's save from the old version answered
// "stale" with both versions named and its typing kept; the results folder
// refreshed with a Word copy of each document, which LibreOffice reads; the
// document removed from the case's 成果; and a new drafting workspace made
// from the side bar, a blank title refused first.
//
//   node workbench_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram) {
  console.error('workbench_pages_test: QM_SEED_WORKBENCH_ITEM names no fixture program');
  process.exit(2);
}
const seed = (workspace, kind, title, body) =>
  execFileSync(seedProgram, [info.dataRoot, workspace, kind, title, body], { encoding: 'utf8' }).trim();

const folder = join(work, '钱七诉孙八租赁合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '案情摘要.txt'), '原告钱七出租房屋给被告孙八，被告拖欠租金三个月。');

const { check, finish } = await startBrowser();

let caseId = '';
let workspaceId = '';
const conversations = (page) => page.getByTestId('conversation');
const conversationNamed = (page, name) => conversations(page).filter({ hasText: name });
async function confirmBox(page) {
  await page.locator('.el-message-box__btns .el-button--primary').click();
}

await check('案件页 → 工作台: the case opens its workbench, which starts with "新对话 1"', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import named its case');
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  assert.equal(await page.getByTestId('workbench-kind').textContent(), '案件工作台');
  await conversationNamed(page, '新对话 1').waitFor({ timeout: 30000 });
  assert.equal(await conversations(page).count(), 1);
  assert.equal(await conversations(page).first().getAttribute('data-active'), 'true');

  // Opening it again finds the one conversation and makes no second.
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await conversationNamed(page, '新对话 1').waitFor();
  assert.equal(await conversations(page).count(), 1);
  await page.getByTestId('workbench-back-to-case').click();
  await page.waitForFunction((id) => location.hash === `#/case/${id}`, caseId);
  assert.deepEqual(problems, []);
});

await check('对话: new, switch, rename (a refused title stays in the field), archive', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await conversationNamed(page, '新对话 1').waitFor();
  await page.getByTestId('conversation-create').click();
  await conversationNamed(page, '新对话 2').waitFor();
  await until('新对话 2 is current', async () => (await conversationNamed(page, '新对话 2').getAttribute('data-active')) === 'true', 15000);

  await conversationNamed(page, '新对话 1').getByTestId('conversation-select').click();
  await until('新对话 1 is current', async () => (await conversationNamed(page, '新对话 1').getAttribute('data-active')) === 'true', 15000);
  assert.equal(await conversationNamed(page, '新对话 2').getAttribute('data-active'), 'false');

  const second = conversationNamed(page, '新对话 2');
  await second.getByTestId('conversation-rename').click();
  const tooLong = '很'.repeat(81);
  await field(page, 'conversation-title-input').fill(tooLong);
  await page.getByTestId('conversation-title-save').click();
  await page.getByTestId('conversation-title-error').waitFor();
  assert.match(await page.getByTestId('conversation-title-error').textContent(), /标题无效/);
  assert.equal(await field(page, 'conversation-title-input').inputValue(), tooLong);
  await field(page, 'conversation-title-input').fill('  证据梳理  ');
  await page.getByTestId('conversation-title-save').click();
  await conversationNamed(page, '证据梳理').waitFor();
  assert.equal(await conversationNamed(page, '新对话 2').count(), 0);

  await conversationNamed(page, '新对话 1').getByTestId('conversation-archive').click();
  await confirmBox(page);
  await until('新对话 1 archived', async () => (await conversationNamed(page, '新对话 1').count()) === 0, 15000);
  assert.equal(await conversations(page).count(), 1);
  assert.equal(await conversationNamed(page, '证据梳理').getAttribute('data-active'), 'true');

  // The back end agrees.
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  assert.deepEqual(snap.sessions.map((s) => s.label), ['证据梳理']);
  assert.deepEqual(problems, []);
});

let documentId = '';
let artifactId = '';
await check('文稿: a filed document is read, renamed (a blank title refused) and read again in 成果', async (page, problems) => {
  documentId = seed(workspaceId, 'document', '代理词', '# 代理词\n\n一、借款事实清楚，租金拖欠三个月。');
  artifactId = seed(workspaceId, 'artifact', '风险报告', '# 风险报告\n\n第一版正文');
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '风险报告' }).waitFor();
  // The newest, the artifact, is open first.
  assert.equal(await page.getByTestId('workbench-item').filter({ hasText: '风险报告' }).getAttribute('data-selected'), 'true');

  await page.getByTestId('workbench-item').filter({ hasText: '代理词' }).click();
  await until('the document is open', async () => (await page.getByTestId('panel-title').textContent()) === '代理词', 15000);
  assert.match(await page.getByTestId('panel-body').textContent(), /租金拖欠三个月/);

  await page.getByTestId('document-rename').click();
  await field(page, 'document-title-input').fill('   ');
  await page.getByTestId('document-title-save').click();
  await page.getByTestId('document-title-error').waitFor();
  assert.match(await page.getByTestId('document-title-error').textContent(), /标题无效/);
  await field(page, 'document-title-input').fill('代理意见');
  await page.getByTestId('document-title-save').click();
  await until('renamed', async () => (await page.getByTestId('panel-title').textContent().catch(() => '')) === '代理意见', 15000);
  await page.getByTestId('workbench-item').filter({ hasText: '代理意见' }).waitFor();

  // The case's results list the document; its version reads back.
  await page.getByTestId('workbench-back-to-case').click();
  await page.getByRole('tab', { name: /成果/ }).click();
  const report = page.getByTestId('case-report').filter({ hasText: '代理意见' });
  await report.waitFor({ timeout: 15000 });
  await report.getByTestId('report-read').click();
  await page.getByTestId('report-text').waitFor();
  assert.match(await page.getByTestId('report-text').textContent(), /租金拖欠三个月/);
  assert.equal(await report.getByTestId('report-archive').isVisible(), true);
  assert.deepEqual(problems, []);
});

await check('成果编辑: a save makes the next version; a second page saving from the old one is told so and keeps its text', async (page, problems) => {
  const other = await page.context().newPage();
  for (const p of [page, other]) {
    await openRoute(p, info, `/workbench/${workspaceId}`);
    await p.getByTestId('workbench-item').filter({ hasText: '风险报告' }).click();
    await field(p, 'artifact-editor').waitFor();
    assert.equal(await field(p, 'artifact-editor').inputValue(), '# 风险报告\n\n第一版正文');
  }

  // The second page types first, on version 1.
  const typed = '# 风险报告\n\n另一页的修改。';
  await field(other, 'artifact-editor').fill(typed);

  await field(page, 'artifact-editor').fill('# 风险报告\n\n第二版：补充了违约金的计算。');
  await page.getByTestId('artifact-save').click();
  await page.getByTestId('artifact-save-note').waitFor();
  assert.match(await page.getByTestId('artifact-save-note').textContent(), /已保存为第 2 版/);
  await until('the editor starts from version 2', async () => /第 2 版/.test(await page.getByTestId('workbench-panel').textContent()), 15000);
  assert.equal(await field(page, 'artifact-editor').inputValue(), '# 风险报告\n\n第二版：补充了违约金的计算。');
  // The change reached the second page without taking its typing.
  await until('the second page knows of version 2', async () => /成果 · 第 2 版/.test(await other.getByTestId('workbench-panel').textContent()), 15000);
  assert.equal(await field(other, 'artifact-editor').inputValue(), typed);

  await other.getByTestId('artifact-save').click();
  await other.getByTestId('artifact-save-note').waitFor();
  const note = await other.getByTestId('artifact-save-note').textContent();
  assert.match(note, /第 1 版/);
  assert.match(note, /第 2 版/);
  assert.equal(await field(other, 'artifact-editor').inputValue(), typed);
  // Taking the newer version drops the typing only when asked.
  await other.getByTestId('artifact-load-latest').click();
  await confirmBox(other);
  await until('the other page shows version 2', async () =>
    (await field(other, 'artifact-editor').inputValue()) === '# 风险报告\n\n第二版：补充了违约金的计算。', 15000);

  const snap = await invoke('workbench_select_item_v5', { workspaceId, itemId: artifactId });
  assert.equal(snap.artifact.revision, 2);
  await other.close();
  assert.deepEqual(problems, []);
});

// Every file under a folder, however deep.
function filesUnder(root) {
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

await check('成果文件夹: the button refreshes a Word copy of each document and says how the opening went', async (page, problems) => {
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('open-results-folder').click();
  const note = page.getByTestId('results-folder-note');
  await note.waitFor({ timeout: 30000 });
  // Without a desktop session nothing can show the folder; the page then
  // names the reason instead of claiming success.
  const said = await note.textContent();
  assert.match(said, /已打开「写文书成果」文件夹|未能打开成果文件夹：\S/);
  const copies = filesUnder(info.dataRoot).filter((f) => f.includes('写文书成果') && f.endsWith('.docx'));
  const copy = copies.find((f) => f.endsWith('代理意见.docx'));
  assert.ok(copy, `a copy of the renamed document: ${copies.join(', ')}`);
  // Not opened: the note names the folder the copies are in.
  if (said.includes('未能打开')) assert.ok(said.includes(dirname(copy)), `${said} names ${dirname(copy)}`);
  assert.equal(readFileSync(copy).subarray(0, 2).toString('latin1'), 'PK');
  // LibreOffice opens the copy and reads the document's text from it.
  const scratch = join(process.env.QM_WORK, 'results-copy');
  mkdirSync(scratch, { recursive: true });
  execFileSync('soffice', [`-env:UserInstallation=file://${join(scratch, 'lo-profile')}`, '--headless', '--convert-to',
    'txt:Text (encoded):UTF8', '--outdir', scratch, copy]);
  assert.match(readFileSync(join(scratch, '代理意见.txt')).toString(), /借款事实清楚，租金拖欠三个月。/);
  // The artifact is no document: it gets no copy.
  assert.ok(!copies.some((f) => f.endsWith('风险报告.docx')));
  assert.deepEqual(problems, []);
});

await check('成果 · 删除: the case page moves a written document out of its results; the workbench no longer lists it', async (page, problems) => {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: /成果/ }).click();
  const report = page.getByTestId('case-report').filter({ hasText: '代理意见' });
  await report.waitFor({ timeout: 15000 });
  await report.getByTestId('report-archive').click();
  await confirmBox(page);
  await until('the document left the results', async () => (await report.count()) === 0, 15000);
  assert.equal(await page.getByTestId('report-error').count(), 0);
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('workbench-item').filter({ hasText: '风险报告' }).waitFor();
  assert.equal(await page.getByTestId('workbench-item').filter({ hasText: '代理意见' }).count(), 0);
  assert.deepEqual(problems, []);
});

await check('侧栏 → 工作台: the page for work outside a case offers a new workspace with the catalog\'s document types', async (page, problems) => {
  await openRoute(page, info, '/cases');
  await page.locator('[data-nav="workbench"]').click();
  await page.waitForFunction(() => location.hash === '#/workbench');
  await page.getByTestId('new-workspace').click();
  await page.getByTestId('new-workspace-title').waitFor();
  await page.getByTestId('new-workspace-doc-type').click();
  await page.locator('.el-select-dropdown__item').first().waitFor();
  assert.ok((await page.locator('.el-select-dropdown__item').count()) > 0);
  assert.deepEqual(problems, []);
});

await check('新建写作工作区: a blank title is refused and kept open; a titled one opens with "新文稿" and "新对话"', async (page, problems) => {
  await openRoute(page, info, '/workbench');
  await page.getByTestId('new-workspace').click();
  await field(page, 'new-workspace-title').fill('   ');
  await page.getByTestId('new-workspace-submit').click();
  await page.getByTestId('new-workspace-error').waitFor({ timeout: 15000 });
  assert.ok((await page.getByTestId('new-workspace-error').textContent()).trim().length > 0);
  assert.equal(await page.evaluate(() => location.hash), '#/workbench');

  await field(page, 'new-workspace-title').fill('房屋租赁合同审查意见');
  await page.getByTestId('new-workspace-submit').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  await until('the new workspace is drawn', async () => (await page.getByTestId('workbench-title').textContent().catch(() => '')) === '房屋租赁合同审查意见', 15000);
  await page.getByTestId('workbench-item').filter({ hasText: '新文稿' }).waitFor({ timeout: 15000 });
  await conversationNamed(page, '新对话').first().waitFor({ timeout: 15000 });
  assert.equal(await conversations(page).count(), 1);
  assert.deepEqual(problems, []);
});

await finish();
