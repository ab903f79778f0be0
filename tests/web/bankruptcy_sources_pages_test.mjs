// 破产 → 数据来源 against the real program on a fresh home, with the Feishu
// tool's stand-in as the program's tool: nothing registered lists nothing
// and runs no tool; an old connection seen while nobody is signed in shows
// with the tool's text and is removed; a Base whose projects table the
// account cannot read is refused; a Base joined from a link with a query
// and a fragment (preview, then confirm) lists under its canonical link; its
// view shows the tables, the project with key dates and next node, the tasks
// with flags and warnings and the materials, and a task opens in Feishu at
// its exact record link (a default https handler of the test's own, on a
// private session bus); a task refuses a session until its project is
// linked to an imported case through the picker, then opens one, listed
// under the task and reused on a second start; the task's page shows that
// session, offers no completion mark, and registers progress with a file of
// the case folder, whose file then opens with its default application
// (one of the test's own); the session list empties when the link is cleared; paused, the Base is not read and its refresh is
// refused; resumed, it refreshes, and its stored copy then shows before
// the live read answers; left, it is gone; an old connection to it
// is then taken over by the list as a joined Base under its canonical link.
//
//   node bankruptcy_sources_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, importThroughPage, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
const seedLegacy = process.env.QM_SEED_BANKRUPTCY_LEGACY;
if (!tool || !state || !seedLegacy) {
  console.error('QM_FAKE_LARK_CLI, FAKE_LARK_CLI_STATE and QM_SEED_BANKRUPTCY_LEGACY must be set');
  process.exit(2);
}
const work = process.env.QM_WORK;
rmSync(state, { recursive: true, force: true });
mkdirSync(join(state, 'bases'), { recursive: true });

// The stand-in is the program's tool; nobody is signed in yet.
const settingsPath = join(info.dataRoot, 'settings.json');
const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
settings.feishu_lark_cli_path = tool;
writeFileSync(settingsPath, JSON.stringify(settings));
const signIn = () =>
  writeFileSync(join(state, 'account.json'), JSON.stringify({
    brand: 'feishu', appId: 'cli_a1b2c3', appSecret: '****', openId: 'ou_alice', userName: '张三',
    tenantKey: 'tk_1', tenantName: '某某律师事务所',
  }));
const runs = () =>
  existsSync(join(state, 'invocations.log')) ? readFileSync(join(state, 'invocations.log'), 'utf8').split('\n').filter(Boolean) : [];

// A Base of the six default tables: a project with two key dates, an open
// overdue task with its handler, a task with neither status nor handler, an
// archive with its attachment.
const token = 'bascnSrcPage01';
const link = `https://acme.feishu.cn/base/${token}`;
function defaultBase() {
  const tables = [['tblP', '项目表'], ['tblT', '任务表'], ['tblA', '档案表'], ['tblR', '归档申请'], ['tblD', '文件起草'], ['tblS', '发文记录']];
  const fields = {
    tblP: [
      { field_id: 'fP1', name: '项目名称', type: 'text', is_primary: true },
      { field_id: 'fP2', name: '项目负责人', type: 'user' },
      { field_id: 'fP3', name: '法院受理日期', type: 'date' },
      { field_id: 'fP4', name: '债权申报截止日', type: 'text' },
    ],
    tblT: [
      { field_id: 'fT1', name: '任务名称', type: 'text' },
      { field_id: 'fT2', name: '所属项目', type: 'link', link_table: 'tblP' },
      { field_id: 'fT3', name: '经办人', type: 'user' },
      { field_id: 'fT4', name: '是否已完成', type: 'select' },
      { field_id: 'fT5', name: '计划完成日期', type: 'text' },
    ],
    tblA: [{ field_id: 'fA1', name: '文件名', type: 'text' }, { field_id: 'fA2', name: '档案附件', type: 'attachment' }],
  };
  const records = {
    tblP: [{ record_id: 'recP1', 项目名称: '甲公司破产清算', 项目负责人: [{ id: 'ou_alice', name: '张三' }], 法院受理日期: 0, 债权申报截止日: '2099-3-5' }],
    tblT: [
      { record_id: 'recT1', 任务名称: '债权审查', 所属项目: [{ id: 'recP1' }], 经办人: [{ id: 'ou_bob', name: '李四' }], 是否已完成: '办理中', 计划完成日期: '2020-1-2' },
      { record_id: 'recT2', 任务名称: '管理人报告', 所属项目: [{ id: 'recP1' }] },
    ],
    tblA: [{ record_id: 'recA1', 文件名: '受理裁定书', 档案附件: [{ name: '受理裁定书.pdf', size: 1024 }] }],
  };
  for (const [id] of tables.slice(3)) {
    fields[id] = [{ field_id: 'f1', name: '文件名', type: 'text' }];
    records[id] = [];
  }
  return { tables: tables.map(([table_id, name]) => ({ table_id, name })), fields, records };
}
writeFileSync(join(state, 'bases', `${token}.json`), JSON.stringify(defaultBase()));
// A second Base whose projects table the account may not read.
const forbidden = 'bascnSrcPage02';
writeFileSync(join(state, 'bases', `${forbidden}.json`), JSON.stringify(defaultBase()));
writeFileSync(join(state, 'faults.json'), JSON.stringify([{
  match: ['base', '+field-list', '--base-token', forbidden, '--table-id', 'tblP'],
  exit: 1, stdout: JSON.stringify({ error: { type: 'permission' } }),
}]));

// The default https handler: a desktop entry that writes down the link it got.
const record = join(work, 'opened');
writeFileSync(record, '');
const apps = join(process.env.XDG_DATA_HOME || join(process.env.HOME, '.local', 'share'), 'applications');
const config = process.env.XDG_CONFIG_HOME || join(process.env.HOME, '.config');
mkdirSync(apps, { recursive: true });
mkdirSync(config, { recursive: true });
const opener = join(work, 'opener.sh');
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${record}'\n`);
chmodSync(opener, 0o755);
writeFileSync(join(apps, 'qm-test-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${opener} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
// Text files open with one that writes down the path it got.
const fileRecord = join(work, 'opened-files');
writeFileSync(fileRecord, '');
const fileOpener = join(work, 'file-opener.sh');
writeFileSync(fileOpener, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${fileRecord}'\n`);
chmodSync(fileOpener, 0o755);
writeFileSync(join(apps, 'qm-test-file-opener.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test file opener\nExec=${fileOpener} %f\nMimeType=text/plain;\nNoDisplay=true\n`);
writeFileSync(join(config, 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\ntext/plain=qm-test-file-opener.desktop\n');

const texts = (page, id) => page.getByTestId(id).allInnerTexts();
const source = (page) => page.getByTestId('source').first();
// The list once its live read has answered.
const settled = (page) => page.locator('[data-testid="bankruptcy-sources"][data-state="live"]').waitFor({ timeout: 60000 });
async function listed(page) {
  await openRoute(page, info, '/bankruptcy/sources');
  await settled(page);
}

const { check, finish } = await startBrowser();

await check('nothing registered: an empty list and no tool run', async (page, problems) => {
  await listed(page);
  await page.getByTestId('sources-empty').waitFor();
  assert.deepEqual(runs(), []);
  assert.deepEqual(problems, []);
});

await check('an old connection while nobody is signed in shows the tool text and is removed', async (page, problems) => {
  const legacyLink = 'https://acme.feishu.cn/base/bascnOldConn01';
  execFileSync(seedLegacy, [info.dataRoot, JSON.stringify({ baseUrl: legacyLink, tableNames: {} })]);
  await listed(page);
  assert.equal(await page.getByTestId('source').count(), 1);
  assert.deepEqual(await texts(page, 'source-type'), ['旧连接']);
  assert.equal(await source(page).getByTestId('source-url').innerText(), legacyLink);
  assert.equal(await source(page).getByTestId('source-error').innerText(), '飞书登录已失效或当前用户无权读取，请检查登录与资源权限。');
  assert.equal(await page.getByTestId('source-refresh').count(), 0);
  await page.getByTestId('source-remove-legacy').click();
  await page.getByTestId('sources-empty').waitFor({ timeout: 60000 });
  assert.deepEqual(problems, []);
});

signIn();

await check('a Base whose projects table cannot be read is not joined', async (page, problems) => {
  await listed(page);
  await field(page, 'join-link').fill(`https://acme.feishu.cn/base/${forbidden}`);
  await page.getByTestId('join-preview').click();
  await page.getByTestId('join-error').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('join-error').innerText(), /当前账号无法读取项目表，未加入。/);
  assert.equal(await page.getByTestId('join-confirm').count(), 0);
  await page.getByTestId('sources-reload').click();
  await page.getByTestId('sources-empty').waitFor({ timeout: 60000 });
  assert.deepEqual(problems, []);
});

await check('join: the preview of a pasted link, then the confirmed Base under its canonical link', async (page, problems) => {
  await listed(page);
  await field(page, 'join-link').fill(`${link}?table=tblT&view=vew1#top`);
  await page.getByTestId('join-preview').click();
  await page.getByTestId('join-preview-result').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('preview-projects').innerText(), '甲公司破产清算');
  assert.equal(await page.getByTestId('preview-roles').innerText(), '负责人');
  assert.equal(await page.getByTestId('preview-table').count(), 6);
  await page.getByTestId('join-confirm').click();
  await page.getByTestId('source-notice').waitFor({ timeout: 60000 });
  await settled(page);
  assert.equal(await page.getByTestId('source').count(), 1);
  assert.equal(await source(page).getByTestId('source-url').innerText(), link);
  assert.deepEqual(await texts(page, 'source-type'), ['已加入']);
  assert.equal(await source(page).getByTestId('source-projects').innerText(), '甲公司破产清算');
  assert.equal(await page.getByTestId('join-preview-result').count(), 0);
  assert.deepEqual(problems, []);
});

await check('the source view: tables, project, tasks, materials; a task, the project and a material open at their record links', async (page, problems) => {
  await listed(page);
  await source(page).getByTestId('source-view').click();
  await page.locator('[data-testid="bankruptcy-source"][data-state="done"]').waitFor({ timeout: 60000 });
  await until('the fresh read', async () => (await page.getByTestId('snapshot-state').innerText()).startsWith('已从飞书读取'), 60000);
  assert.equal(await page.getByTestId('table-status').count(), 6);
  assert.deepEqual(
    await page.locator('[data-testid="table-read"]').evaluateAll((els) => els.map((e) => e.dataset.status)),
    ['ready', 'ready', 'ready', 'empty', 'empty', 'empty'],
  );
  assert.equal(await page.getByTestId('source-project-name').innerText(), '甲公司破产清算');
  // Every key date shows; 0 ms is 1970-01-01 in China time, "2099-3-5" reads as a date.
  assert.deepEqual(await texts(page, 'source-key-date'), [
    '法院受理日期：1970-01-01', '指定管理人日期：未定', '发布破产受理公告日期：未定',
    '债权申报截止日：2099-03-05', '一债会时间：未定', '程序终结日期：未定',
  ]);
  // The overdue open task comes before the future key date.
  assert.equal(await page.getByTestId('source-next-node').innerText(), '下一节点：债权审查 2020-01-02');
  assert.deepEqual(await texts(page, 'source-task-name'), ['债权审查', '管理人报告']);
  const flags = await page.getByTestId('source-task-flags').evaluateAll((cells) =>
    cells.map((c) => [...c.querySelectorAll('[data-flag]')].map((e) => e.dataset.flag).sort()));
  assert.deepEqual(flags, [['arrangementUnverified', 'overdue'], ['missingOwner']]);
  assert.deepEqual(await texts(page, 'source-task-status'), ['办理中', '状态缺失']);
  assert.deepEqual(await texts(page, 'source-task-warnings'), [
    '未记录可核验的汇报时间。',
    '任务状态缺失或不属于既有四种状态，请到原记录核对。；未记录可核验的汇报时间。',
  ]);
  assert.deepEqual(await texts(page, 'source-material-name'), ['受理裁定书']);
  assert.equal(await page.getByTestId('source-material').first().getAttribute('data-id'), 'Archives:recA1:Archive');

  await page.getByTestId('open-task').first().click();
  await page.getByTestId('open-note').waitFor({ timeout: 30000 });
  const openedLinks = (n) => until(`link ${n} opened`, async () => {
    const lines = readFileSync(record, 'utf8').split('\n').filter(Boolean);
    return lines.length >= n && lines;
  }, 30000);
  assert.deepEqual(await openedLinks(1), [`${link}?table=tblT&record=recT1`]);
  // The project's and the material's rows open at their own records too.
  await page.getByTestId('open-project').first().click();
  await openedLinks(2);
  await page.getByTestId('open-material').first().click();
  assert.deepEqual(await openedLinks(3), [
    `${link}?table=tblT&record=recT1`, `${link}?table=tblP&record=recP1`, `${link}?table=tblA&record=recA1`,
  ]);
  assert.equal(await page.getByTestId('open-error').count(), 0);
  assert.deepEqual(problems, []);
});

await check('a project linked to a local case; its task opens one session, its page registers progress and opens its file; unlinked, the list empties', async (page, problems) => {
  const folder = join(work, '甲公司破产清算案');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '受理裁定书.txt'), '本院裁定受理甲公司破产清算申请。');
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import names its case');
  const view = async () => {
    await openRoute(page, info, `/bankruptcy/sources/${token}`);
    await page.locator('[data-testid="bankruptcy-source"][data-state="done"]').waitFor({ timeout: 60000 });
    await until('the case link read', async () => (await page.getByTestId('source-project-case').innerText()) !== '', 30000);
  };
  const sessionsShown = () => page.getByTestId('task-session').count();
  await view();
  assert.equal(await page.getByTestId('source-project-case').innerText(), '未关联案件');
  await page.getByTestId('task-session-open').first().click();
  await page.getByTestId('session-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('session-error').innerText(), '请先给项目关联一个本机案件，再办理任务。');

  await page.getByTestId('source-case-picker').click();
  await page.locator('.el-select-dropdown__item', { hasText: '甲公司' }).first().click();
  await page.getByTestId('source-case-link-set').click();
  await until('the case linked', async () => /^关联案件：/.test(await page.getByTestId('source-project-case').innerText()), 30000);
  assert.equal(await page.getByTestId('link-error').count(), 0);

  await page.getByTestId('task-session-open').first().click();
  await until('the session listed', async () => (await sessionsShown()) === 1, 60000);
  const first = await page.getByTestId('task-session').innerText();
  // The second start reuses the session; a fresh page lists it under the task.
  await page.getByTestId('task-session-open').first().click();
  await view();
  await until('the session listed again', async () => (await sessionsShown()) === 1, 60000);
  assert.equal(await page.getByTestId('task-session').innerText(), first);
  assert.equal(await page.getByTestId('session-error').count(), 0);
  const rows = await page.getByTestId('source-task').evaluateAll((trs) => trs.map((tr) => tr.querySelectorAll('[data-testid="task-session"]').length));
  assert.deepEqual(rows, [1, 0]);

  // The task's page: the same session, progress with a file of the case folder.
  await page.getByTestId('task-page').first().click();
  await until('the task shown', async () => (await page.getByTestId('task-title').innerText()) === '债权审查', 60000);
  assert.equal(await page.getByTestId('task-status').innerText(), '办理中');
  await page.getByTestId('session-entry').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('session-entry').count(), 1);
  assert.equal(await page.getByTestId('progress-complete').count(), 0);
  await page.getByTestId('progress-empty').waitFor({ timeout: 30000 });
  await page.getByTestId('session-open').click();
  await until('the session kept', async () => (await page.getByTestId('session-entry').innerText()).startsWith('当前会话'), 30000);
  assert.equal(await page.getByTestId('session-entry').count(), 1);
  await field(page, 'progress-note').fill('已调取受理裁定书');
  await field(page, 'progress-file').fill('受理裁定书.txt');
  await page.getByTestId('progress-file-add').click();
  await page.getByTestId('progress-register').click();
  await page.getByTestId('progress-entry').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('progress-entry-note').innerText(), '已调取受理裁定书');
  assert.match(await page.getByTestId('progress-entry').innerText(), /受理裁定书\.txt/);
  assert.equal(await page.getByTestId('action-error').count(), 0);
  // The entry's file opens with its default application.
  await page.getByTestId('progress-open').click();
  await page.getByTestId('file-notice').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('file-notice').innerText(), '已用系统程序打开成果文件。');
  const files = await until('the file handler ran', async () => readFileSync(fileRecord, 'utf8').split('\n').filter(Boolean), 30000);
  assert.deepEqual(files, [realpathSync(join(folder, '受理裁定书.txt'))]);
  await view();
  await until('the session listed after the progress', async () => (await sessionsShown()) === 1, 60000);

  await page.getByTestId('source-case-unlink').click();
  await until('the link cleared', async () => (await page.getByTestId('source-project-case').innerText()) === '未关联案件', 30000);
  await until('the session list emptied', async () => (await sessionsShown()) === 0, 30000);
  assert.deepEqual(problems, []);
});

await check('paused: not read, its refresh refused; resumed: refreshed', async (page, problems) => {
  await listed(page);
  await source(page).getByTestId('source-pause').click();
  await source(page).getByTestId('source-paused').waitFor({ timeout: 60000 });
  await settled(page);
  assert.equal(await source(page).getByTestId('source-counts').count(), 0);
  assert.equal(await source(page).getByTestId('source-refresh').isDisabled(), true);
  await source(page).getByTestId('source-view').click();
  await page.getByTestId('source-view-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('source-view-error').innerText(), '这张表已暂停读取。');

  await listed(page);
  await source(page).getByTestId('source-resume').click();
  await source(page).getByTestId('source-pause').waitFor({ timeout: 60000 });
  await settled(page);
  await source(page).getByTestId('source-refresh').click();
  await page.getByTestId('source-notice').waitFor({ timeout: 60000 });
  assert.match(await source(page).getByTestId('source-counts').innerText(), /项目 1 · 任务 2 · 材料 1/);
  assert.deepEqual(problems, []);
});

await check('the stored copy shows while the live read is still out', async (page, problems) => {
  // The live list's answer is held back in the browser until the copy was seen.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/ipc/bankruptcy_list_sources', async (route) => {
    if (JSON.parse(route.request().postData() || '{}').cachedOnly === false) await held;
    await route.continue();
  });
  await openRoute(page, info, '/bankruptcy/sources');
  await page.getByTestId('source-counts').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('sources-reading').innerText(), '已显示本机快照，正在读取飞书…');
  assert.equal(await source(page).getByTestId('source-counts').innerText(), '项目 1 · 任务 2 · 材料 1');
  release();
  await settled(page);
  assert.equal(await source(page).getByTestId('source-counts').innerText(), '项目 1 · 任务 2 · 材料 1');
  assert.deepEqual(problems, []);
});

await check('left: the Base is gone from the list', async (page, problems) => {
  await listed(page);
  await source(page).getByTestId('source-leave').click();
  await source(page).getByTestId('source-leave-confirm').click();
  await page.getByTestId('sources-empty').waitFor({ timeout: 60000 });
  assert.deepEqual(problems, []);
});

await check('an old connection to a readable Base is taken over by the list', async (page, problems) => {
  execFileSync(seedLegacy, [info.dataRoot, JSON.stringify({ baseUrl: `${link}?table=tblP`, tableNames: {} })]);
  await listed(page);
  assert.equal(await page.getByTestId('source').count(), 1);
  assert.deepEqual(await texts(page, 'source-type'), ['已加入']);
  assert.equal(await source(page).getByTestId('source-url').innerText(), link);
  await page.getByTestId('sources-reload').click();
  await settled(page);
  assert.equal(await page.getByTestId('source-remove-legacy').count(), 0);
  assert.equal(await page.getByTestId('source').count(), 1);
  assert.deepEqual(problems, []);
});

await finish();
