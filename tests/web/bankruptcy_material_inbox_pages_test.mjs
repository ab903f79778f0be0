// 材料收件 against the real program with the Feishu tool's stand-in as its
// tool: a local project linked to an imported case, its project Base on the
// stand-in holding attachments of the project record, a task row and a
// submission. The catalog lists them with their sources; 101 and more ticked
// are refused in the command's words with the ticks kept; a file of 20 MiB
// and one byte is previewed but not shown, a text file is; "飞书收件" as a
// link fails every file without writing; the confirmation writes
// "飞书收件/<date> <label>/001-…" with a version-3 receipt, the case's
// material list shows the files and the catalog marks them received; a
// preview confirmed elsewhere is refused on the page, and its folder took
// " (2)".
//
//   node bankruptcy_material_inbox_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const tool = process.env.QM_FAKE_LARK_CLI;
const state = process.env.FAKE_LARK_CLI_STATE;
const work = process.env.QM_WORK;
if (!tool || !state || !work) {
  console.error('QM_FAKE_LARK_CLI, FAKE_LARK_CLI_STATE and QM_WORK must be set');
  process.exit(2);
}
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
writeFileSync(join(state, 'contacts.json'), JSON.stringify([
  { open_id: 'ou_alice', name: '张三', localized_name: '张三', email: 'zhang@example.com' },
]));
const invoke = invoker(info);

// The local project, its project Base and the case it is linked to.
const created = await invoke('bankruptcy_create_local_project', {
  input: { name: '丙公司破产清算', projectType: null, phase: null, owners: ['张三'], note: null },
});
let project = created.projects.find((p) => p.name === '丙公司破产清算');
await invoke('bankruptcy_create_local_task', {
  input: { projectId: project.id, fields: { name: '债权申报审查', category: null, owners: ['张三'], status: '办理中', requirements: null,
    deadlineNotes: null, startDate: null, plannedCompletionDate: null, actualCompletionDate: null, progressNotes: null, reportedAt: null } },
});
await invoke('bankruptcy_project_base_create', { input: { projectId: project.id } });
const caseFolder = join(work, '丙公司破产清算案');
mkdirSync(caseFolder, { recursive: true });
writeFileSync(join(caseFolder, '破产申请书.txt'), '申请人请求裁定受理丙公司破产清算。');
const imported = await invoke('import_case_folder_v5', { input: { path: caseFolder, primaryClassification: 'civil_commercial' } });
const caseId = imported.caseId;
assert.ok(caseId);
await invoke('bankruptcy_link_local_project_case', { input: { projectId: project.id, expectedRevision: project.revision, caseId } });
await invoke('bankruptcy_save_collaboration_settings', {
  input: { projectLibrariesEnabled: true, teamMembersEnabled: true, teamTransferEnabled: true, materialInboxEnabled: true },
});

// What the team put into the Base: the project record with its materials
// (a large file and 99 small ones among them), a task row with its results
// and a submission of that task.
const baseToken = readdirSync(join(state, 'bases')).map((f) => f.replace(/\.json$/, ''))[0];
const basePath = join(state, 'bases', `${baseToken}.json`);
const base = JSON.parse(readFileSync(basePath, 'utf8'));
const tableOf = (name) => base.tables.find((t) => t.name === name).table_id;
const [tP, tT, tS] = [tableOf('项目表'), tableOf('任务表'), tableOf('办理提交记录')];
base.fields[tP].push({ name: '项目材料', type: 'attachment', field_id: 'fldInboxP' });
base.fields[tT].push({ name: '成果文件、材料', type: 'attachment', field_id: 'fldInboxT' });
mkdirSync(join(state, 'attachments'), { recursive: true });
const attach = (token, name, bytes) => {
  writeFileSync(join(state, 'attachments', token), bytes);
  return { file_token: token, name, size: Buffer.byteLength(bytes) };
};
const big = Buffer.alloc(20 * 1024 * 1024 + 1, 0x41);
base.records[tP] = [{
  record_id: 'recInbP1', 项目名称: '丙公司破产清算', 项目负责人: [{ id: 'ou_alice', name: '张三' }],
  项目材料: [attach('boxP1', '受理裁定.txt', '某某法院裁定受理丙公司破产清算申请。'), attach('boxBig', '大文件.bin', big),
    ...Array.from({ length: 99 }, (_, i) => ({ file_token: `boxF${i}`, name: `附件${i}.pdf`, size: 10 }))],
}];
base.records[tT] = [{ record_id: 'recInbT1', 任务名称: '债权申报审查', 所属项目: [{ id: 'recInbP1' }],
  '成果文件、材料': [attach('boxT1', '债权表.csv', '债权人,金额\n甲,100000\n')] }];
base.records[tS] = [{ record_id: 'recInbS1', 所属任务: [{ id: 'recInbT1' }], 实际提交人: [{ id: 'ou_li', name: '李四' }],
  本次成果文件: [attach('boxS1', '申报书.txt', '债权申报书：申报金额十万元。')] }];
writeFileSync(basePath, JSON.stringify(base));

const { check, finish } = await startBrowser();
const names = ['受理裁定.txt', '债权表.csv', '申报书.txt'];
const row = (page, name) => page.locator(`[data-testid="inbox-file"][data-name="${name}"]`);
const openInbox = async (page) => {
  await openRoute(page, info, '/bankruptcy');
  await page.locator('[data-nav="bankruptcy-inbox"]').click();
  await page.locator('[data-testid="bankruptcy-inbox"][data-state="loaded"]').waitFor({ timeout: 60000 });
  await page.getByTestId('inbox-project').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '丙公司破产清算' }).click();
  await row(page, '受理裁定.txt').waitFor({ timeout: 60000 });
};
const tick = async (page, list) => {
  for (const name of list) await row(page, name).getByTestId('inbox-tick').check();
};
const errorOf = async (page) => {
  await page.getByTestId('inbox-error').waitFor({ timeout: 120000 });
  return page.getByTestId('inbox-error').innerText();
};

await check('catalog with sources; 101 and more refused; 20 MiB and one byte not shown, a text file shown', async (page, problems) => {
  await openInbox(page);
  assert.match(await page.getByTestId('inbox-case').innerText(), /^关联案件：/);
  assert.equal(await page.getByTestId('inbox-file').count(), 103);
  assert.deepEqual(await Promise.all(names.map((n) => row(page, n).getByTestId('inbox-source').innerText())),
    ['项目表 · 项目材料', '任务表 · 成果文件、材料', '办理提交记录 · 本次成果文件']);
  assert.equal(await page.locator('[data-testid="inbox-file"][data-received="yes"]').count(), 0);

  await page.getByTestId('inbox-all').check();
  await page.getByTestId('inbox-preview').click();
  assert.equal(await errorOf(page), '请选择1至100个不同附件。');
  assert.equal(await page.getByTestId('inbox-chosen').innerText(), '已选 103 个（每次 1 至 100 个）');
  assert.equal(await page.getByTestId('inbox-preview-result').count(), 0);

  await page.getByTestId('inbox-all').uncheck();
  await tick(page, ['大文件.bin', '受理裁定.txt']);
  await page.getByTestId('inbox-preview').click();
  await page.getByTestId('inbox-preview-result').waitFor({ timeout: 120000 });
  assert.deepEqual(await page.getByTestId('preview-file').evaluateAll((rows) => rows.map((r) => r.dataset.name)), ['受理裁定.txt', '大文件.bin']);
  await page.locator('[data-testid="preview-file"][data-name="大文件.bin"]').getByTestId('preview-view').click();
  await page.locator('[data-testid="attachment-viewer"][data-state="error"]').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('viewer-error').innerText(), '单个附件预览最多20 MiB，请确认接收后用系统工具打开。');
  await page.locator('[data-testid="preview-file"][data-name="受理裁定.txt"]').getByTestId('preview-view').click();
  await page.getByTestId('viewer-text').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('viewer-text').innerText(), '某某法院裁定受理丙公司破产清算申请。');
  assert.deepEqual(problems, []);
});

await check('confirmation: a linked 飞书收件 writes nothing; then received, registered, marked; a used preview refused', async (page, problems) => {
  // "飞书收件" is a link to a folder elsewhere.
  const elsewhere = join(work, '别处');
  mkdirSync(elsewhere, { recursive: true });
  symlinkSync(elsewhere, join(caseFolder, '飞书收件'));
  await openInbox(page);
  await tick(page, names);
  await page.getByTestId('inbox-preview').click();
  await page.getByTestId('inbox-preview-result').waitFor({ timeout: 120000 });
  await page.getByTestId('inbox-confirm').click();
  await page.getByTestId('inbox-result').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('inbox-result-message').innerText(), '本次没有成功接收文件，请查看逐项原因并重新预览。');
  assert.deepEqual(await page.getByTestId('result-file').evaluateAll((rows) => rows.map((r) => r.dataset.status)), ['failed', 'failed', 'failed']);
  assert.deepEqual(await page.getByTestId('result-error').allInnerTexts(), Array(3).fill('收件目录不是普通文件夹或包含符号链接，已停止写入。'));
  assert.deepEqual(readdirSync(elsewhere), []);
  assert.equal(await page.getByTestId('inbox-preview-result').count(), 0);
  rmSync(join(caseFolder, '飞书收件'));

  await tick(page, names);
  await page.getByTestId('inbox-preview').click();
  await page.getByTestId('inbox-preview-result').waitFor({ timeout: 120000 });
  await page.getByTestId('inbox-confirm').click();
  await until('the result shown', async () => (await page.getByTestId('result-file').evaluateAll(
    (rows) => rows.map((r) => r.dataset.status))).join() === 'downloaded,downloaded,downloaded', 180000);
  assert.equal(await page.getByTestId('inbox-error').count(), 0);
  const message = await page.getByTestId('inbox-result-message').innerText();
  assert.match(message, /^已接收 3\/3 个文件。/);
  const paths = await page.getByTestId('result-path').allInnerTexts();
  for (const p of paths) assert.match(p, /^飞书收件\/\d{4}-\d{2}-\d{2} [^/]+\/00\d-/);
  assert.deepEqual(paths.map((p) => p.replace(/^.*\/\d{3}-/, '')), names);
  assert.ok(paths[0].endsWith('/001-受理裁定.txt'), paths[0]);
  for (const p of paths) assert.ok(lstatSync(join(caseFolder, p)).isFile(), p);
  assert.equal(readFileSync(join(caseFolder, paths[2]), 'utf8'), '债权申报书：申报金额十万元。');
  const receipt = await page.getByTestId('inbox-receipt').innerText();
  assert.match(receipt, /^飞书收件\/[^/]+\/收件回执\.json$/);
  const stored = JSON.parse(readFileSync(join(caseFolder, receipt), 'utf8'));
  assert.equal(stored.formatVersion, 3);
  assert.equal(stored.projectId, project.id);

  // The case's material list holds them; the catalog marks them received.
  if (await page.getByTestId('inbox-result').getAttribute('data-registered') === 'yes') {
    const detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
    const listed = detail.materials.items.map((i) => i.relativePath);
    for (const p of paths) assert.ok(listed.includes(p), `${p} not in ${listed.join(', ')}`);
  } else assert.fail(`not registered: ${message}`);
  await until('marked received', async () => (await page.locator('[data-testid="inbox-file"][data-received="yes"]').evaluateAll(
    (rows) => rows.map((r) => r.dataset.name))).join() === names.join(), 60000);

  // A preview confirmed in another window first: the page's confirmation
  // is refused; the other one took the plain folder's name with " (2)".
  await tick(page, ['受理裁定.txt']);
  await page.getByTestId('inbox-preview').click();
  await page.getByTestId('inbox-preview-result').waitFor({ timeout: 120000 });
  const confirmationId = await page.getByTestId('inbox-preview-result').getAttribute('data-confirmation');
  const elsewhereAnswer = await invoke('bankruptcy_confirm_material_inbox', { input: { confirmationId } });
  assert.equal(elsewhereAnswer.files[0].status, 'downloaded');
  assert.equal(elsewhereAnswer.folders[0], `${paths[0].split('/')[1]} (2)`);
  await page.getByTestId('inbox-confirm').click();
  assert.equal(await errorOf(page), '材料预览已使用或已失效，请重新预览。');
  assert.equal(await page.getByTestId('inbox-preview-result').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();
