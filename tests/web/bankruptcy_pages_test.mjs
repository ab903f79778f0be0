// 破产工作台 and 任务页 against the real program on a fresh home: a project
// refused for a blank name with the form kept, then made with a task whose
// flags show; the due-soon window saved; the project and the task edited, the
// flags and the next node following their dates and status; a management item
// refused without a blocked reason, then made and resolved; a task deleted to
// 回收站 and restored; a session refused before the project has a case; the
// project linked to an imported case through the picker and its materials
// listed; the session opened in it, a draft saved, the task's output folder
// listed, a file of the case folder picked through the chooser opening at that
// folder (a pick outside it refused), progress registered with it and an output,
// the entry listed and its output opened and revealed (on a private session
// bus with the desktop stand-ins); the case unlinked.
//
//   node bankruptcy_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司破产清算案');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '债权申报登记表.txt'), '债权人乙公司申报货款债权人民币一百万元。');

// The desktop stand-ins, when the test runs on its own session bus: the file
// manager on the bus, and a default application for text files that writes
// down what it was given (GIO reads both from the test's home).
const standinsProgram = process.env.QM_DESKTOP_STANDINS;
const withDesktop = Boolean(standinsProgram && process.env.DBUS_SESSION_BUS_ADDRESS);
const record = join(work, 'desktop-record');
let standins = null;
if (withDesktop) {
  writeFileSync(record, '');
  const home = process.env.HOME;
  const apps = join(process.env.XDG_DATA_HOME || join(home, '.local', 'share'), 'applications');
  const config = process.env.XDG_CONFIG_HOME || join(home, '.config');
  mkdirSync(apps, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opener = join(work, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf 'open %s\\n' "$1" >>'${record}'\n`);
  chmodSync(opener, 0o755);
  writeFileSync(join(apps, 'qm-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %f\nMimeType=text/plain;\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\ntext/plain=qm-test-opener.desktop\n');
  standins = spawn(standinsProgram, [record], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    standins.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    standins.on('exit', (code) => reject(new Error(`desktop stand-ins ended with ${code}`)));
  });
}
const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n') : []);

// Calendar dates as the workbench counts them (China time), some days away.
const dayFromToday = (days) => new Date(Date.now() + 8 * 3600e3 + days * 86400e3).toISOString().slice(0, 10);
// A local task's output folder inside its case folder.
const outputDir = (project, task) =>
  `产出/破产-${createHash('sha256').update(JSON.stringify(['local', project, task])).digest('hex').slice(0, 8)}`;
const flagsShown = async (page) =>
  (await page.locator('[data-testid="task-flags"] [data-flag]').evaluateAll((els) => els.map((e) => e.dataset.flag))).sort();
async function choose(page, testId, text) {
  await page.getByTestId(testId).click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: text }).first().click();
}
async function saveEditor(page) {
  await page.getByTestId('editor-save').click();
}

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

  // The project's fields: with no dated task, its key date is the next node.
  const meeting = dayFromToday(20);
  await page.getByTestId('project-edit').click();
  await field(page, 'edit-project-phase').fill('债权申报');
  await field(page, 'edit-project-owners').fill('张三、李四');
  await page.getByTestId('edit-key-date-add').click();
  await field(page, 'edit-key-date-label').fill('第一次债权人会议');
  await field(page, 'edit-key-date-value').fill(meeting);
  await saveEditor(page);
  await until('the key date is the next node', async () =>
    ((await page.getByTestId('next-node').textContent().catch(() => '')) ?? '').includes(`第一次债权人会议 ${meeting}`), 30000);
  assert.match(await page.getByTestId('project-facts').textContent(), /当前阶段：债权申报[\s\S]*负责人：张三、李四/);
  let project = (await invoke('bankruptcy_read_local_snapshot')).projects[0];
  assert.deepEqual([project.revision, project.owners.map((o) => o.name), project.keyDates.map((k) => [k.label, k.value])],
    [2, ['张三', '李四'], [['第一次债权人会议', meeting]]]);

  // The task's fields: each status and date gives its own flags; a suspended
  // task is no next node, a dated open one is.
  const steps = [
    { status: '挂起', planned: dayFromToday(-3), flags: ['arrangementUnverified', 'overdue', 'suspended'], next: `第一次债权人会议 ${meeting}` },
    { status: '办理中', planned: dayFromToday(3), flags: ['arrangementUnverified', 'dueSoon'], next: `债权审查 ${dayFromToday(3)}` },
  ];
  for (const step of steps) {
    await page.getByTestId('task-edit').click();
    await field(page, 'edit-task-owners').fill('王五');
    await choose(page, 'edit-task-status', step.status);
    await field(page, 'edit-task-planned').fill(step.planned);
    await saveEditor(page);
    await until(`the flags of ${step.status}`, async () =>
      JSON.stringify(await flagsShown(page)) === JSON.stringify(step.flags), 30000);
    assert.equal((await page.getByTestId('task-status').textContent()).trim(), step.status);
    assert.equal((await page.getByTestId('next-node').textContent()).trim(), `下一节点：${step.next}`);
  }
  const edited = (await invoke('bankruptcy_read_local_snapshot')).tasks[0];
  assert.deepEqual([edited.revision, edited.owners.map((o) => o.name), edited.plannedCompletionDate], [3, ['王五'], dayFromToday(3)]);

  // A management item: blocked without a reason is refused with the form
  // kept; made, its past follow-up is due until it is resolved.
  await page.getByTestId('items-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('item-new').click();
  await field(page, 'edit-item-title').fill('协调税务机关核定欠税');
  await choose(page, 'edit-item-type', '协调');
  await choose(page, 'edit-item-task', '债权审查');
  await field(page, 'edit-item-followup').fill('2026-01-05T09:00:00+08:00');
  await page.getByTestId('edit-item-blocked').click();
  await field(page, 'edit-item-blocked-reason').fill('\u3000 ');
  await saveEditor(page);
  await page.getByTestId('editor-error').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('editor-error').textContent(), /标为受阻时请填写受阻原因。/);
  assert.equal(await field(page, 'edit-item-title').inputValue(), '协调税务机关核定欠税', 'the form keeps its input');
  await field(page, 'edit-item-blocked-reason').fill('等待税务机关回复');
  await saveEditor(page);
  await page.getByTestId('item').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('item-title').textContent()).trim(), '协调税务机关核定欠税');
  await page.getByTestId('item-followup-due').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('item-blocked').textContent(), /受阻：等待税务机关回复/);
  let item = (await invoke('bankruptcy_read_local_snapshot')).managementItems[0];
  assert.deepEqual([item.itemType, item.status, item.taskIds, item.followUpDue], ['协调', '待处理', [taskId], true]);

  await page.getByTestId('item-edit').click();
  assert.equal(await field(page, 'edit-item-blocked-reason').inputValue(), '等待税务机关回复', 'the editor starts from the item');
  await choose(page, 'edit-item-status', '已解决');
  await page.getByTestId('edit-item-blocked').click();
  await saveEditor(page);
  await until('the item resolved', async () => (await page.getByTestId('item-status').textContent()).trim() === '已解决', 30000);
  // The tags leave with their fade-out.
  await until('a resolved item is never due', async () => (await page.getByTestId('item-followup-due').count()) === 0, 5000);
  await until('the item no longer blocked', async () => (await page.getByTestId('item-blocked').count()) === 0, 5000);
  item = (await invoke('bankruptcy_read_local_snapshot')).managementItems[0];
  assert.deepEqual([item.revision, item.blocked, item.blockedReason, item.followUpDue], [2, false, null, false]);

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
  // The linked case's materials come through the read-only case reader; a
  // case not yet catalogued (no recognition here) answers an empty list,
  // never a refusal.
  await page.getByTestId('case-materials').click();
  await page.getByTestId('materials').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('action-error').count(), 0, 'the materials are read');
  const listed = await invoke('bankruptcy_list_case_materials', { projectId });
  assert.equal(await page.getByTestId('material').count(), listed.length);
  if (listed.length === 0) assert.match(await page.getByTestId('materials').textContent(), /关联案件里还没有材料。/);
  else assert.match(await page.getByTestId('materials').textContent(), /债权申报登记表/);

  // A file the agent left in the task's output folder.
  const output = `${outputDir(projectId, taskId)}/债权表.txt`;
  mkdirSync(join(folder, outputDir(projectId, taskId)), { recursive: true });
  writeFileSync(join(folder, output), '债权人乙公司 1000000.00 元');

  await openRoute(page, info, `/bankruptcy/${projectId}/tasks/${taskId}`);
  await page.getByTestId('task-title').waitFor({ timeout: 30000 });
  await page.getByTestId('session-open').click();
  await page.getByTestId('session-entry').waitFor({ timeout: 30000 });
  const sessions = await invoke('bankruptcy_list_task_sessions', { input: { origin: 'local' } });
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].caseId, caseId);

  await page.getByTestId('output-file').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('output-file').textContent(), new RegExp(`${output}`));

  await field(page, 'progress-note').fill('已核对乙公司申报材料');
  // The file chooser opens at the case folder; what it gives is checked by
  // the program and kept as the path inside that folder. The chooser itself
  // answers in the browser: first a file of the case, then one outside it.
  const chooser = [];
  const picks = [join(folder, '债权申报登记表.txt'), join(work, 'desktop-outside.txt')];
  writeFileSync(picks[1], '别处的文件');
  await page.route(/\/ipc\/plugin%3Adialog%7Copen$/, async (route) => {
    chooser.push(JSON.parse(route.request().postData() || '{}').options);
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([picks[chooser.length - 1]]) });
  });
  await page.getByTestId('progress-pick').click();
  await until('the pick listed', async () => /债权申报登记表\.txt/.test(await page.getByTestId('progress-files').textContent()), 30000);
  assert.equal(chooser[0].defaultPath, realpathSync(folder));
  await page.getByTestId('progress-pick').click();
  await until('the outside pick refused', async () =>
    /只能选择关联案件文件夹内的文件。/.test(await page.getByTestId('action-error').textContent().catch(() => '')), 30000);
  await page.unroute(/\/ipc\/plugin%3Adialog%7Copen$/);
  await page.getByTestId('draft-save').click();
  await until('the draft saved', async () => (await page.getByTestId('draft-notice').textContent()).includes('草稿已保存'), 30000);
  const draft = await invoke('bankruptcy_load_work_draft', { sessionId: sessions[0].sessionId });
  assert.equal(draft.revision, 1);
  assert.deepEqual(draft.payload.files, ['债权申报登记表.txt']);

  await field(page, 'progress-file').fill(output);
  await page.getByTestId('progress-file-add').click();
  const before = (await invoke('bankruptcy_read_local_snapshot')).tasks[0].revision;
  await page.getByTestId('progress-register').click();
  await page.getByTestId('progress-entry').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('progress-entry-note').textContent(), /已核对乙公司申报材料/);
  const entries = await invoke('bankruptcy_list_task_progress', { input: { source: 'local', projectId, taskId } });
  assert.equal(entries.length, 1);
  assert.deepEqual(entries[0].files.slice().sort(), [output, '债权申报登记表.txt'].sort());
  assert.equal(entries[0].sessionId, sessions[0].sessionId);
  const snap = await invoke('bankruptcy_read_local_snapshot');
  assert.equal(snap.tasks[0].revision, before + 1, 'the registration advanced the task');

  // The output of the entry, opened and revealed.
  const outputRow = page.getByTestId('progress-entry').locator('.row', { hasText: '债权表.txt' });
  await outputRow.getByTestId('progress-open').click();
  const answered = async () =>
    ((await page.getByTestId('file-notice').textContent().catch(() => '')) || (await page.getByTestId('action-error').textContent().catch(() => '')) || '').trim();
  await until('the open answered', async () => (await answered()) !== '', 30000);
  const opened = await answered();
  await outputRow.getByTestId('progress-reveal').click();
  await until('the reveal answered', async () => !['', opened].includes(await answered()), 30000);
  const revealed = await answered();
  if (withDesktop) {
    assert.equal(opened, '已用系统程序打开成果文件。');
    assert.equal(revealed, '已在文件夹中显示成果文件。');
    await until('the default application got the output', async () => recorded().includes(`open ${join(folder, output)}`), 15000);
    await until('the file manager was asked', async () => recorded().includes(`show-items ${pathToFileURL(join(folder, output)).href}`), 15000);
  } else {
    assert.match(opened, /^(已用系统程序打开成果文件。|无法打开成果文件。)$/);
    assert.match(revealed, /^(已在文件夹中显示成果文件。|无法在文件夹中显示成果文件。)$/);
  }
  assert.deepEqual(problems, []);
});

await check('破产工作台: the case unlinked', async (page, problems) => {
  await openRoute(page, info, '/bankruptcy');
  await page.getByTestId('case-unlink').click();
  await until('the case unlinked', async () => (await page.getByTestId('project-case').textContent()).trim() === '未关联案件', 30000);
  assert.equal(await page.getByTestId('case-materials').count(), 0);
  const snap = await invoke('bankruptcy_read_local_snapshot');
  assert.equal(snap.projects[0].caseId, null);
  assert.deepEqual(problems, []);
});

if (standins) standins.kill('SIGTERM');
await finish();
