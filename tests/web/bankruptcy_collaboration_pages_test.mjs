// 飞书协作设置 against the real program on a fresh home, with the Feishu
// tool's stand-in as the program's tool and a joined Base on it: a refused
// read names the signed-in organisation in full; saved table names are
// trimmed (a full-width space too) and an unfit existing table is listed
// with its issues; the preview plans the two collaboration tables and
// applying it creates them; a management item is written to Feishu, listed
// with the Base's submissions and opens at its record link, an owner outside
// the ledger is refused; a creation whose result cannot be read back shows
// its operation id, still does after a reload, and the same content written
// again settles it; the reminder tab shows the probe as unverified with its
// evidence, previews a draft with its delivery key, saves it into the draft
// list and says that nothing is sent.
//
//   node bankruptcy_collaboration_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
if (!tool || !state) {
  console.error('QM_FAKE_LARK_CLI and FAKE_LARK_CLI_STATE must be set');
  process.exit(2);
}
const work = process.env.QM_WORK;
mkdirSync(work, { recursive: true });
rmSync(state, { recursive: true, force: true });
mkdirSync(join(state, 'bases'), { recursive: true });

const settingsPath = join(info.dataRoot, 'settings.json');
const settings = existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, 'utf8') || '{}') : {};
settings.feishu_lark_cli_path = tool;
writeFileSync(settingsPath, JSON.stringify(settings));
writeFileSync(join(state, 'account.json'), JSON.stringify({
  brand: 'feishu', appId: 'cli_a1b2c3', appSecret: '****', openId: 'ou_alice', userName: '张三',
  tenantKey: 'tk_1', tenantName: '某某律师事务所',
}));
writeFileSync(join(state, 'contacts.json'), JSON.stringify([{ open_id: 'ou_alice', name: '张三' }]));

// The six default tables, one project led by 张三 and one task he handles.
const token = 'bascnCollabPage01';
const tables = [['tblP', '项目表'], ['tblT', '任务表'], ['tblA', '档案表'], ['tblR', '归档申请'], ['tblD', '文件起草'], ['tblS', '发文记录'],
  ['tblO', '旧事项']];
const fields = {
  tblP: [{ field_id: 'fP1', name: '项目名称', type: 'text', is_primary: true }, { field_id: 'fP2', name: '项目负责人', type: 'user' }],
  tblT: [{ field_id: 'fT1', name: '任务名称', type: 'text', is_primary: true }, { field_id: 'fT2', name: '所属项目', type: 'link', link_table: 'tblP' },
    { field_id: 'fT3', name: '经办人', type: 'user' }, { field_id: 'fT4', name: '计划完成日期', type: 'datetime' }],
};
const records = {
  tblP: [{ record_id: 'recP1', 项目名称: '甲公司破产清算', 项目负责人: [{ id: 'ou_alice', name: '张三' }] }],
  tblT: [{ record_id: 'recT1', 任务名称: '债权审查', 所属项目: [{ id: 'recP1' }], 经办人: [{ id: 'ou_alice', name: '张三' }], 计划完成日期: '2030-03-01' }],
};
for (const [id] of tables.slice(2, 6)) {
  fields[id] = [{ field_id: 'f1', name: '文件名', type: 'text' }];
  records[id] = [];
}
// A table of the lawyer's own that cannot serve as the management table.
fields.tblO = [{ field_id: 'fO1', name: '标题', type: 'text', is_primary: true }];
records.tblO = [];
const basePath = join(state, 'bases', `${token}.json`);
writeFileSync(basePath, JSON.stringify({
  keep_definitions: true, tables: tables.map(([table_id, name]) => ({ table_id, name })), fields, records,
}));
const stored = () => JSON.parse(readFileSync(basePath, 'utf8'));
const tableId = (name) => stored().tables.find((t) => t.name === name).table_id;
const faults = (rules) => writeFileSync(join(state, 'faults.json'), JSON.stringify(rules));
const link = `https://acme.feishu.cn/base/${token}`;

// The default https handler: a desktop entry that writes down the link it got.
const opened = join(work, 'opened');
writeFileSync(opened, '');
const apps = join(process.env.XDG_DATA_HOME || join(process.env.HOME, '.local', 'share'), 'applications');
const config = process.env.XDG_CONFIG_HOME || join(process.env.HOME, '.config');
mkdirSync(apps, { recursive: true });
mkdirSync(config, { recursive: true });
const opener = join(work, 'opener.sh');
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${opened}'\n`);
chmodSync(opener, 0o755);
writeFileSync(join(apps, 'qm-test-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${opener} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n');

const preview = await invoke('bankruptcy_join_source_preview', { url: link });
await invoke('bankruptcy_join_source_confirm', { preview });
const account = await invoke('bankruptcy_check_identity');
const route = `/bankruptcy/sources/${token}/collaboration?account=${account}`;

const { check, finish } = await startBrowser();

await check('a refused read shows the whole sentence naming the organisation', async (page, problems) => {
  // Pausing and resuming drops the cached reads of the Base.
  await invoke('bankruptcy_set_source_paused', { baseToken: token, paused: true });
  await invoke('bankruptcy_set_source_paused', { baseToken: token, paused: false });
  faults([{ match: ['base', '+table-list'], exit: 1, stderr: JSON.stringify({ error: { subtype: 'wrong_tenant' } }) }]);
  try {
    await openRoute(page, info, route);
    await page.getByTestId('tables-error').waitFor({ timeout: 60000 });
    assert.equal(await page.getByTestId('tables-error').innerText(),
      '当前登录的组织是「某某律师事务所」，项目表不在这个组织。请到「飞书接入」核对登录组织。');
  } finally {
    faults([]);
    await invoke('bankruptcy_set_source_paused', { baseToken: token, paused: true });
    await invoke('bankruptcy_set_source_paused', { baseToken: token, paused: false });
  }
  assert.deepEqual(problems.filter((p) => !p.includes('当前登录的组织')), []);
});

await check('saved names are trimmed and an unfit existing table is listed with its issues', async (page, problems) => {
  await openRoute(page, info, route);
  await until('the preview', async () => (await page.getByTestId('setup-action').count()) === 2, 60000);
  await field(page, 'management-name').fill('\u3000旧事项\u3000');
  await page.getByTestId('save-names').click();
  await until('the issues', async () => (await page.getByTestId('setup-issue').count()) > 0, 60000);
  assert.equal(await page.getByTestId('tables-note').innerText(), '表名已保存。');
  assert.equal(await field(page, 'management-name').inputValue(), '旧事项');
  assert.ok((await page.getByTestId('setup-issue').allInnerTexts()).includes('旧事项缺少字段「操作标识」。'));
  assert.deepEqual(await page.getByTestId('setup-action').allInnerTexts(), ['新建「办理提交记录」（16 个字段）']);
  assert.equal(await page.getByTestId('apply-setup').isDisabled(), true);
  await field(page, 'management-name').fill('管理事项');
  await page.getByTestId('save-names').click();
  await until('the issues gone', async () => (await page.getByTestId('setup-issue').count()) === 0
    && (await page.getByTestId('setup-action').count()) === 2, 60000);
  assert.deepEqual(await invoke('bankruptcy_get_collaboration_config', { baseToken: token }),
    { managementTableName: '管理事项', submissionsTableName: '办理提交记录' });
  assert.deepEqual(stored().fields.tblO.map((f) => f.name), ['标题']);
  assert.deepEqual(problems, []);
});

await check('the preview plans both tables and applying creates them', async (page, problems) => {
  await openRoute(page, info, route);
  await until('the preview', async () => (await page.getByTestId('setup-action').count()) === 2, 60000);
  assert.deepEqual(await page.getByTestId('setup-action').allInnerTexts(),
    ['新建「管理事项」（13 个字段）', '新建「办理提交记录」（16 个字段）']);
  await page.getByTestId('apply-setup').click();
  await page.getByTestId('setup-ready').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('tables-note').innerText(), '协作表已按预览创建。');
  assert.deepEqual(stored().tables.map((t) => t.name).slice(7), ['管理事项', '办理提交记录']);
  assert.deepEqual(problems, []);
});

await check('a management item is written, opens in Feishu, and an unknown owner is refused', async (page, problems) => {
  await openRoute(page, info, route);
  await page.getByTestId('tab-items').click();
  await field(page, 'item-project').fill('recP1');
  await field(page, 'item-task').fill('recT1');
  await field(page, 'item-title').fill('债权人会议场地协调');
  await field(page, 'item-owners').fill('ou_zed');
  await page.getByTestId('create-item').click();
  await page.getByTestId('item-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('item-error').innerText(), '请选择当前台账中已确认的责任人。');
  await field(page, 'item-owners').fill('ou_alice');
  await page.getByTestId('create-item').click();
  await page.getByTestId('created-item').waitFor({ timeout: 60000 });
  const id = await page.getByTestId('created-item').getAttribute('data-id');
  const made = stored().records[tableId('管理事项')];
  assert.equal(made.length, 1);
  assert.equal(made[0].record_id, id);
  assert.equal(made[0]['标题'], '债权人会议场地协调');
  await page.getByTestId('open-item').click();
  await until('the record link', async () => readFileSync(opened, 'utf8').includes(`record=${id}`), 60000);
  assert.equal(readFileSync(opened, 'utf8').trim(), `${link}?table=${tableId('管理事项')}&record=${id}`);
  await until('the listed item', async () => (await page.getByTestId('management-item').count()) === 1, 60000);
  assert.equal(await page.getByTestId('management-item').getAttribute('data-id'), id);
  assert.match(await page.getByTestId('management-item').innerText(), /债权人会议场地协调/);
  assert.deepEqual(problems, []);
});

await check('the list shows the items of the projects and each submission with its proof', async (page, problems) => {
  const base = stored();
  const items = tableId('管理事项');
  base.records[items].push({ record_id: 'recMOther', 标题: '别的项目的事项', 所属项目: [{ id: 'recP9' }] });
  base.records[tableId('办理提交记录')] = [
    { record_id: 'recS1', 所属任务: [{ id: 'recT1' }], 实际提交人: [{ id: 'ou_alice', name: '张三' }] },
  ];
  writeFileSync(basePath, JSON.stringify(base));
  await openRoute(page, info, route);
  await page.getByTestId('tab-items').click();
  await page.getByTestId('reload-items').click();
  await until('the submission', async () => (await page.getByTestId('submission').count()) === 1, 60000);
  assert.deepEqual(await page.getByTestId('management-item').locator('strong').allInnerTexts(), ['债权人会议场地协调']);
  assert.equal(await page.getByTestId('submission').getAttribute('data-state'), 'conflict');
  assert.equal(await page.getByTestId('submission-state').innerText(), '须人工核对：共享提交缺少可核对的「操作标识」。');
  assert.deepEqual(problems, []);
});

await check('a creation that cannot be read back keeps its operation id across a reload', async (page, problems) => {
  const answer = JSON.stringify({ ok: true, identity: 'user', data: { record_id_list: ['recLost'], ignored_fields: ['x'] } });
  faults([
    { match: ['base', '+record-batch-create'], apply: true, stdout: answer },
    { match: ['base', '+record-list', '--base-token', token, '--table-id', tableId('管理事项')], exit: 1,
      stderr: JSON.stringify({ ok: false, error: { type: 'api_error', message: 'busy' } }) },
  ]);
  const fill = async () => {
    await page.getByTestId('tab-items').click();
    await field(page, 'item-project').fill('recP1');
    await field(page, 'item-title').fill('场地费用核对');
    await field(page, 'item-owners').fill('ou_alice');
    await page.getByTestId('create-item').click();
  };
  let operation;
  try {
    await openRoute(page, info, route);
    await fill();
    await page.getByTestId('pending-item').waitFor({ timeout: 60000 });
    operation = /操作编号 ([0-9a-f-]{36})$/.exec(await page.getByTestId('pending-operation').innerText())?.[1];
    assert.ok(operation);
    assert.match(await page.getByTestId('pending-item').innerText(), new RegExp(`场地费用核对：.*${operation}`));
  } finally {
    faults([]);
  }
  await openRoute(page, info, route);
  await page.getByTestId('tab-items').click();
  await page.getByTestId('pending-item').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('pending-operation').innerText(), `操作编号 ${operation}`);
  await fill();
  await page.getByTestId('created-item').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('pending-item').count(), 0);
  const made = stored().records[tableId('管理事项')].filter((r) => r['标题'] === '场地费用核对');
  assert.deepEqual(made.map((r) => r['操作标识']), [operation]);
  assert.equal(await page.getByTestId('created-item').getAttribute('data-id'), made[0].record_id);
  assert.deepEqual(problems, []);
});

await check('a reminder is only a draft: probe, preview, save, list', async (page, problems) => {
  await openRoute(page, info, route);
  await page.getByTestId('tab-reminders').click();
  await page.getByTestId('reminder-capability').waitFor({ timeout: 60000 });
  assert.deepEqual(await page.getByTestId('evidence').allInnerTexts(),
    ['关闭桌面后仍可触发', '真实投递记录及未知结果回查', '规则版本、改期与完成后取消', '重复执行与接收人变更', '权限撤回后的停发']);
  assert.match(await page.getByTestId('reminder-capability').innerText(), /尚未验证/);
  assert.equal(await page.getByTestId('reminder-note').innerText(), '提醒只保存为草稿：本页不会发送、排定或投递任何提醒。');
  await field(page, 'reminder-project').fill('recP1');
  await field(page, 'reminder-task').fill('recT1');
  await field(page, 'reminder-recipients').fill('ou_alice');
  await page.getByTestId('prepare-reminder').click();
  await page.getByTestId('reminder-preview').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('reminder-scheduled').innerText(), '债权审查：2030-03-01T09:00:00+08:00（Asia/Shanghai）');
  assert.match(await page.getByTestId('delivery-key').innerText(), /^张三：[0-9a-f]{64}$/);
  assert.match(await page.getByTestId('reminder-blocked').innerText(), /本草稿不会发送提醒/);
  await page.getByTestId('save-reminder').click();
  await page.getByTestId('reminder-draft').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('reminder-saved').innerText(), '草稿已保存（不会发送提醒）。');
  assert.match(await page.getByTestId('reminder-draft').innerText(), /债权审查：2030-03-01T09:00:00\+08:00/);
  assert.deepEqual(problems, []);
});

await finish();
