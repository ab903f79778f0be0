// 破产工作台 and 任务页 against the real program on a fresh home: a project
// refused for a blank name with the form kept, then made with a task whose
// flags show; the due-soon window saved; a task deleted to 回收站 and
// restored; a session refused before the project has a case; the project
// linked to an imported case through the picker, the session opened in it,
// a draft saved, progress registered with a file of the case folder and the
// entry listed.
//
//   node bankruptcy_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司破产清算案');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '债权申报登记表.txt'), '债权人乙公司申报货款债权人民币一百万元。');

const { check, finish } = await startBrowser();
let projectId = '';
let taskId = '';

await check('破产工作台: a project and a task with their flags, the window, the trash', async (page, problems) => {
  await openRoute(page, info, '/bankruptcy');
  await page.getByTestId('bankruptcy-empty').waitFor({ timeout: 30000 });
  await field(page, 'project-name').fill('\u3000');
  await field(page, 'project-type').fill('破产清算');
  await page.getByTestId('project-create').click();
  await page.getByTestId('action-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('action-error').textContent(), /请填写项目名称。/);
  assert.equal(await field(page, 'project-type').inputValue(), '破产清算', 'the form keeps its input');

  await field(page, 'project-name').fill('甲公司破产清算案');
  await page.getByTestId('project-create').click();
  await page.getByTestId('project').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('project-title').textContent()).trim(), '甲公司破产清算案');
  await field(page, 'task-new-name').fill('债权审查');
  await page.getByTestId('task-create').click();
  await page.getByTestId('task').waitFor({ timeout: 30000 });
  await page.locator('[data-testid="task-flags"] [data-flag="missingOwner"]').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('task-flags').textContent(), /未定经办人/);

  const snap = await invoke('bankruptcy_read_local_snapshot');
  projectId = snap.projects[0].id;
  taskId = snap.tasks[0].id;

  await field(page, 'due-soon').fill('7');
  await page.getByTestId('due-soon-save').click();
  await until('the window saved', async () => (await invoke('bankruptcy_get_settings')).dueSoonDays === 7, 30000);

  await page.getByTestId('task-delete').click();
  await until('the task gone', async () => (await page.getByTestId('task').count()) === 0, 30000);
  await page.getByTestId('open-trash').click();
  await page.getByTestId('trash-entry').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('trash-entry').textContent(), /任务：债权审查/);
  await page.getByTestId('trash-restore').click();
  await page.getByTestId('trash-empty').waitFor({ timeout: 30000 });
  await page.keyboard.press('Escape');
  await until('the task back', async () => (await page.getByTestId('task').count()) === 1, 30000);
  assert.deepEqual(problems, []);
});

await check('任务页: no case refuses the session; linked, the session opens and progress is registered', async (page, problems) => {
  await openRoute(page, info, `/bankruptcy/${projectId}/tasks/${taskId}`);
  await page.getByTestId('task-title').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('task-title').textContent()).trim(), '债权审查');
  await page.getByTestId('session-open').click();
  await until('the refusal', async () =>
    /请先给本机项目关联一个案件，再开办理会话。/.test((await page.getByTestId('action-error').textContent().catch(() => '')) ?? ''), 30000);

  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import names its case');
  await openRoute(page, info, '/bankruptcy');
  await page.getByTestId('case-picker').click();
  await page.locator('.el-select-dropdown__item', { hasText: '甲公司' }).first().click();
  await page.getByTestId('case-link').click();
  await until('the case linked', async () => /关联案件：/.test(await page.getByTestId('project-case').textContent()), 30000);

  await openRoute(page, info, `/bankruptcy/${projectId}/tasks/${taskId}`);
  await page.getByTestId('task-title').waitFor({ timeout: 30000 });
  await page.getByTestId('session-open').click();
  await page.getByTestId('session-entry').waitFor({ timeout: 30000 });
  const sessions = await invoke('bankruptcy_list_task_sessions', { input: { origin: 'local' } });
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].caseId, caseId);

  await field(page, 'progress-note').fill('已核对乙公司申报材料');
  await field(page, 'progress-file').fill('债权申报登记表.txt');
  await page.getByTestId('progress-file-add').click();
  await page.getByTestId('draft-save').click();
  await until('the draft saved', async () => (await page.getByTestId('draft-notice').textContent()).includes('草稿已保存'), 30000);
  const draft = await invoke('bankruptcy_load_work_draft', { sessionId: sessions[0].sessionId });
  assert.equal(draft.revision, 1);
  assert.deepEqual(draft.payload.files, ['债权申报登记表.txt']);

  await page.getByTestId('progress-register').click();
  await page.getByTestId('progress-entry').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('progress-entry-note').textContent(), /已核对乙公司申报材料/);
  const entries = await invoke('bankruptcy_list_task_progress', { input: { source: 'local', projectId, taskId } });
  assert.equal(entries.length, 1);
  assert.deepEqual(entries[0].files, ['债权申报登记表.txt']);
  assert.equal(entries[0].sessionId, sessions[0].sessionId);
  const snap = await invoke('bankruptcy_read_local_snapshot');
  assert.equal(snap.tasks[0].revision, 4, 'the registration advanced the task');
  assert.deepEqual(problems, []);
});

await finish();
