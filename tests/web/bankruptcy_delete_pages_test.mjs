// 破产 → 数据来源 → 删除飞书表, against the real program with the Feishu
// tool's stand-in as its tool: a Base owned by a colleague is not offered
// for deletion and says why; for the user's own Base the dialog shows the
// evidence (title, the project in it, the local project tied to it) and the
// two names that may be typed; a name in another letter case cannot be
// confirmed, the title with spaces around it can, the Base is deleted once
// and leaves the list; a deletion that Feishu answers with a task stays
// "待核对" until its result is looked up, which settles it without a second
// delete.
//
//   node bankruptcy_delete_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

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
const deletes = () =>
  (existsSync(join(state, 'invocations.log')) ? readFileSync(join(state, 'invocations.log'), 'utf8').split('\n') : [])
    .filter((line) => line.includes('"+delete"')).length;

// A Base of the six default tables holding one project.
function base(extra) {
  const tables = [['tblP', '项目表'], ['tblT', '任务表'], ['tblA', '档案表'], ['tblR', '归档申请'], ['tblD', '文件起草'], ['tblS', '发文记录']];
  const fields = { tblP: [{ field_id: 'fP1', name: '项目名称', type: 'text', is_primary: true }] };
  const records = { tblP: [{ record_id: 'recP1', 项目名称: '甲公司破产清算' }] };
  for (const [id] of tables.slice(1)) {
    fields[id] = [{ field_id: 'f1', name: '文件名', type: 'text' }];
    records[id] = [];
  }
  return { tables: tables.map(([table_id, name]) => ({ table_id, name })), fields, records, ...extra };
}
const own = 'bascnDelPage01';
const tasked = 'bascnDelPage02';
const colleagues = 'bascnDelPage03';
writeFileSync(join(state, 'bases', `${own}.json`), JSON.stringify(base({ title: 'Ledger 2024' })));
writeFileSync(join(state, 'bases', `${tasked}.json`), JSON.stringify(base({ title: '第二张表', delete_task: true })));
writeFileSync(join(state, 'bases', `${colleagues}.json`), JSON.stringify(base({ title: '同事的表', owner: 'ou_bob' })));

// The three Bases joined through the program's own commands.
const invoke = invoker(info);
for (const token of [own, tasked, colleagues]) {
  const preview = await invoke('bankruptcy_join_source_preview', { url: `https://acme.feishu.cn/base/${token}` });
  await invoke('bankruptcy_join_source_confirm', { preview });
}

const entry = (page, token) => page.locator(`[data-testid="source"][data-token="${token}"]`);
async function openDialog(page, token) {
  await openRoute(page, info, '/bankruptcy/sources');
  await page.locator('[data-testid="bankruptcy-sources"][data-state="live"]').waitFor({ timeout: 60000 });
  await entry(page, token).getByTestId('source-delete').click();
  return entry(page, token).getByTestId('delete-dialog');
}

const { check, finish } = await startBrowser();

await check("a colleague's Base is not offered for deletion", async (page, problems) => {
  const dialog = await openDialog(page, colleagues);
  await dialog.getByTestId('delete-reason').waitFor({ timeout: 60000 });
  assert.equal(await dialog.getByTestId('delete-reason').innerText(), '只有当前飞书账号是表所有者时才能删除。');
  assert.equal(await dialog.getByTestId('delete-preview').count(), 0);
  assert.deepEqual(problems, []);
});

await check('the own Base: evidence, the names that may be typed, one deletion', async (page, problems) => {
  const dialog = await openDialog(page, own);
  await dialog.getByTestId('delete-preview').click();
  await dialog.getByTestId('delete-preview-result').waitFor({ timeout: 60000 });
  assert.equal(await dialog.getByTestId('delete-title').innerText(), 'Ledger 2024');
  assert.equal(await dialog.getByTestId('delete-projects').innerText(), '甲公司破产清算');
  assert.deepEqual(await dialog.getByTestId('delete-allowed').allInnerTexts(), ['Ledger 2024', '甲公司破产清算']);
  await field(page, 'delete-typed').fill('ledger 2024');
  assert.equal(await dialog.getByTestId('delete-confirm').isDisabled(), true);
  await field(page, 'delete-typed').fill('  Ledger 2024 ');
  await dialog.getByTestId('delete-confirm').click();
  await page.getByTestId('source-notice').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('source-notice').innerText(), '飞书表已删除。');
  await page.locator('[data-testid="bankruptcy-sources"][data-state="live"]').waitFor({ timeout: 60000 });
  assert.equal(await entry(page, own).count(), 0);
  assert.equal(existsSync(join(state, 'bases', `${own}.json`)), false);
  assert.equal(deletes(), 1);
  assert.deepEqual(problems, []);
});

await check('a deletion answered with a task waits for its result, then settles', async (page, problems) => {
  let dialog = await openDialog(page, tasked);
  await dialog.getByTestId('delete-preview').click();
  await dialog.getByTestId('delete-preview-result').waitFor({ timeout: 60000 });
  await field(page, 'delete-typed').fill('甲公司破产清算');
  await dialog.getByTestId('delete-confirm').click();
  await dialog.locator('[data-testid="delete-outcome"][data-state="unknown"]').waitFor({ timeout: 60000 });
  assert.equal(await dialog.getByTestId('delete-message').innerText(), '删除结果待核对，请查询原删除任务；不能重复删除。');

  // Opened again, the dialog shows the unsettled deletion, not a new preview.
  dialog = await openDialog(page, tasked);
  await dialog.locator('[data-testid="delete-outcome"][data-state="unknown"]').waitFor({ timeout: 60000 });
  assert.equal(await dialog.getByTestId('delete-preview').count(), 0);
  await dialog.getByTestId('delete-query').click();
  await page.getByTestId('source-notice').waitFor({ timeout: 60000 });
  await page.locator('[data-testid="bankruptcy-sources"][data-state="live"]').waitFor({ timeout: 60000 });
  assert.equal(await entry(page, tasked).count(), 0);
  assert.equal(deletes(), 2);
  assert.deepEqual(problems, []);
});

await finish();
