// 破产 → 项目飞书库, against the real program with the Feishu tool's stand-in
// as its tool: every local project is listed; one gets a Base of the
// standard layout generated (9 of 9 tables), another is connected to an
// existing Base from a link with a query and a fragment and shows it under
// its canonical link; 在飞书打开 hands the generated Base's link to the
// desktop's https handler (one of the test's own, which writes down what it
// got); hiding and showing change only the flag; removing the
// local connection offers connecting again; reading again keeps the list;
// a generation whose Base creation's answer is lost shows the recovery
// panel in its row, a restart generates again, and when a table's answer is
// lost "继续生成（已完成 n / 9）" takes that table over and ends with 9 of 9
// tables in one new Base.
//
//   node bankruptcy_project_bases_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
if (!tool || !state) {
  console.error('QM_FAKE_LARK_CLI and FAKE_LARK_CLI_STATE must be set');
  process.exit(2);
}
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

// An existing Base of the six default tables and the management table.
const existing = 'bascnProjPage01';
{
  const tables = [['tblP', '项目表'], ['tblT', '任务表'], ['tblA', '档案表'], ['tblR', '归档申请'], ['tblD', '文件起草'], ['tblS', '发文记录'], ['tblM', '管理事项']];
  const fields = {
    tblP: [{ field_id: 'fP1', name: '项目名称', type: 'text', is_primary: true }, { field_id: 'fP2', name: '项目负责人', type: 'user' }],
    tblT: [{ field_id: 'fT1', name: '任务名称', type: 'text' }, { field_id: 'fT2', name: '所属项目', type: 'link', link_table: 'tblP' }],
  };
  const records = { tblP: [{ record_id: 'recP1', 项目名称: '乙公司破产重整', 项目负责人: [{ id: 'ou_alice', name: '张三' }] }], tblT: [] };
  for (const [id, name] of tables.slice(2)) {
    fields[id] = [{ field_id: 'f1', name: id === 'tblM' ? '事项' : '文件名', type: 'text' }];
    records[id] = [];
  }
  writeFileSync(join(state, 'bases', `${existing}.json`),
    JSON.stringify({ tables: tables.map(([table_id, name]) => ({ table_id, name })), fields, records }));
}

// The default https handler: a desktop entry that writes down the link it got.
const work = process.env.QM_WORK;
const record = join(work, 'opened');
writeFileSync(record, '');
{
  const apps = join(process.env.XDG_DATA_HOME || join(process.env.HOME, '.local', 'share'), 'applications');
  const config = process.env.XDG_CONFIG_HOME || join(process.env.HOME, '.config');
  mkdirSync(apps, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opener = join(work, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${record}'\n`);
  chmodSync(opener, 0o755);
  writeFileSync(join(apps, 'qm-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${opener} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\n');
}

const invoke = invoker(info);
const made = [];
for (const name of ['甲公司破产清算', '乙公司破产重整']) {
  const snapshot = await invoke('bankruptcy_create_local_project', { input: { name, projectType: null, phase: null, note: null } });
  made.push(snapshot.projects.find((p) => p.name === name).id);
}
const [first, second] = made;

const row = (page, id) => page.locator(`[data-testid="project-base"][data-project="${id}"]`);
const settled = (page) => page.locator('[data-testid="bankruptcy-project-bases"][data-state="loaded"]').waitFor({ timeout: 120000 });
async function open(page) {
  await openRoute(page, info, '/bankruptcy/project-bases');
  await settled(page);
}

const { check, finish } = await startBrowser();

await check('generate one Base, connect another from a link', async (page, problems) => {
  await open(page);
  assert.equal(await page.getByTestId('project-base').count(), 2);
  await row(page, first).getByTestId('base-create').click();
  await page.locator(`[data-testid="project-base"][data-project="${first}"][data-stage="ready"]`).waitFor({ timeout: 120000 });
  assert.equal(await row(page, first).getByTestId('base-tables').innerText(), '9 / 9');

  await row(page, second).getByTestId('base-link').fill(`https://acme.feishu.cn/base/${existing}?table=tblP&view=v1#top`);
  await row(page, second).getByTestId('base-connect').click();
  await page.getByTestId('bases-notice').waitFor({ timeout: 120000 });
  await settled(page);
  assert.equal(await row(page, second).getByTestId('base-url').innerText(), `https://acme.feishu.cn/base/${existing}`);
  assert.deepEqual(problems, []);
});

await check('reached from the side bar; 在飞书打开 hands the Base link to the desktop', async (page, problems) => {
  await openRoute(page, info, '/bankruptcy');
  await page.locator('[data-nav="bankruptcy-project-bases"]').click();
  await settled(page);
  assert.match(await page.locator('[data-nav="bankruptcy-project-bases"]').getAttribute('class'), /is-active/);
  const link = await row(page, first).getByTestId('base-url').innerText();
  assert.match(link, /^https:\/\/acme\.feishu\.cn\/base\/[A-Za-z0-9]+$/);
  await row(page, first).getByTestId('base-open').click();
  await page.locator('[data-testid="bases-notice"]', { hasText: '已在飞书打开。' }).waitFor({ timeout: 60000 });
  const opened = await until('the handler ran', async () => readFileSync(record, 'utf8').split('\n').filter(Boolean), 30000);
  assert.deepEqual(opened, [link]);
  assert.deepEqual(problems, []);
});

await check('hide and show; remove the local connection; read again', async (page, problems) => {
  await open(page);
  await row(page, first).getByTestId('base-hide').click();
  await page.locator(`[data-testid="project-base"][data-project="${first}"][data-hidden="yes"]`).waitFor({ timeout: 60000 });
  await row(page, first).getByTestId('base-show').click();
  await page.locator(`[data-testid="project-base"][data-project="${first}"][data-hidden="no"]`).waitFor({ timeout: 60000 });
  assert.equal(await row(page, first).getByTestId('base-tables').innerText(), '9 / 9');

  await row(page, second).getByTestId('base-disconnect').click();
  await row(page, second).getByTestId('base-connect').waitFor({ timeout: 60000 });
  await page.getByTestId('bases-refresh').click();
  await settled(page);
  assert.deepEqual(
    await page.getByTestId('project-base').evaluateAll((rows) => rows.map((r) => [r.dataset.project, r.dataset.stage])),
    [[first, 'ready'], [second, 'none']],
  );
  assert.deepEqual(problems, []);
});

// The next answers of the stand-in, scripted; earlier scripts and their use
// counts go.
const script = (rules) => {
  for (const f of readdirSync(state)) if (/^fault-\d+\.(count|seen)$/.test(f)) rmSync(join(state, f));
  writeFileSync(join(state, 'faults.json'), JSON.stringify(rules));
};
const lost = (verb, extra = {}) => ({
  match: ['base', verb], times: 1, exit: 1, ...extra,
  stderr: JSON.stringify({ ok: false, error: { type: 'network', message: 'reset' } }),
});
const bases = () => readdirSync(join(state, 'bases')).map((f) => f.replace(/\.json$/, '')).sort();

await check('a lost Base answer: restart from the row; a lost table answer: continue from n of 9', async (page, problems) => {
  const snapshot = await invoke('bankruptcy_create_local_project', { input: { name: '丙公司破产和解', projectType: null, phase: null, note: null } });
  const third = snapshot.projects.find((p) => p.name === '丙公司破产和解').id;
  const before = bases();
  script([lost('+base-create')]);
  await open(page);
  await row(page, third).getByTestId('base-create').click();
  await page.getByTestId('bases-error').waitFor({ timeout: 120000 });
  await settled(page);
  assert.match(await page.getByTestId('bases-error').innerText(), /^生成结果待核对。/);
  await row(page, third).getByTestId('base-recovery').waitFor();
  assert.equal(await row(page, third).getAttribute('data-stage'), 'creating');
  assert.equal(await row(page, third).getByTestId('base-continue').count(), 0);
  assert.deepEqual(bases(), before);

  // Checked in Feishu: nothing there, so restart; the new Base's fourth
  // table is made but its answer lost.
  script([lost('+table-create', { after: 3, apply: true })]);
  await row(page, third).getByTestId('recovery-restart').click();
  await row(page, third).locator('[data-testid="recovery-preview"][data-action="restart"]').waitFor({ timeout: 60000 });
  await row(page, third).getByTestId('recovery-confirm').click();
  await page.locator('[data-testid="bases-error"]', { hasText: '建表结果' }).waitFor({ timeout: 120000 });
  await settled(page);
  assert.equal(await page.getByTestId('bases-error').innerText(), '建表结果待核对，请点继续生成；卷宗台会先检查同名表。');
  assert.equal(await row(page, third).getByTestId('base-recovery').count(), 0);
  assert.equal(await row(page, third).getByTestId('base-tables').innerText(), '4 / 9');
  assert.equal(await row(page, third).getByTestId('base-continue').innerText(), '继续生成（已完成 4 / 9）');
  const made = bases().filter((b) => !before.includes(b));
  assert.equal(made.length, 1);

  // Continued: the table whose answer was lost is taken over, none made twice.
  script([]);
  await row(page, third).getByTestId('base-continue').click();
  await page.locator(`[data-testid="project-base"][data-project="${third}"][data-stage="ready"]`).waitFor({ timeout: 120000 });
  await settled(page);
  assert.equal(await row(page, third).getByTestId('base-tables').innerText(), '9 / 9');
  assert.equal(await row(page, third).getByTestId('base-url').innerText(), `https://acme.feishu.cn/base/${made[0]}`);
  assert.deepEqual(bases().filter((b) => !before.includes(b)), made);
  const names = JSON.parse(readFileSync(join(state, 'bases', `${made[0]}.json`), 'utf8')).tables.map((t) => t.name);
  assert.equal(new Set(names).size, names.length, names.join(','));
  assert.equal(names.length, 9, names.join(','));
  assert.deepEqual(problems, []);
});

await finish();
