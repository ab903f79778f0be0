// 办理提交, 审查 and 自建任务 against the real program on a fresh home, with
// the Feishu tool's stand-in as the program's tool holding a joined Base
// whose collaboration tables the program created, and a project linked to an
// imported case: on the task's page a preparation of no file is refused with
// its text and keeps the note; two files of the case folder are prepared
// into a preview with their fingerprints and the digest, confirmed with the
// progress shown up to "提交核对结束", listed as succeeded and reconciled;
// the record lands once in the submissions table with both attachments. The
// project's owner then sees it verified in 管理事项, looks at its attachments
// in a view-only preview, a 退回 with a blank
// comment is refused with its text, and 通过 is written. A task created for
// oneself on the Base's page lands in the tasks table with its date. A
// second submission whose operation a bare record in Feishu already names
// ends "unknown" without creating anything; 放弃 is refused with its text
// and 核对 leaves it "conflict" for a person to check. A third one, prepared
// and left, is confirmed after a reload from the list, from its preview
// shown again. After a reload 核对 leaves a prepared one confirmable from
// the list; a creation that Feishu answers without a record ends "unknown"
// and 放弃 settles it "abandoned". The 协作视图 of a local project whose own
// Base this is shows the project's management items and the submissions
// with their state, and its owner's 退回 is written.
//
//   node bankruptcy_submission_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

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
const token = 'bascnSubmitPage01';
const tables = [['tblP', '项目表'], ['tblT', '任务表'], ['tblA', '档案表'], ['tblR', '归档申请'], ['tblD', '文件起草'], ['tblS', '发文记录']];
const fields = {
  tblP: [{ field_id: 'fP1', name: '项目名称', type: 'text', is_primary: true }, { field_id: 'fP2', name: '项目负责人', type: 'user' }],
  tblT: [{ field_id: 'fT1', name: '任务名称', type: 'text', is_primary: true }, { field_id: 'fT2', name: '所属项目', type: 'link', link_table: 'tblP' },
    { field_id: 'fT3', name: '经办人', type: 'user' }, { field_id: 'fT4', name: '是否已完成', type: 'select' },
    { field_id: 'fT5', name: '计划完成日期', type: 'datetime' }, { field_id: 'fT6', name: '备注', type: 'text' }],
};
const records = {
  tblP: [{ record_id: 'recP1', 项目名称: '甲公司破产清算', 项目负责人: [{ id: 'ou_alice', name: '张三' }] }],
  tblT: [{ record_id: 'recT1', 任务名称: '债权审查', 所属项目: [{ id: 'recP1' }], 经办人: [{ id: 'ou_alice', name: '张三' }], 是否已完成: '办理中' }],
};
for (const [id] of tables.slice(2)) {
  fields[id] = [{ field_id: 'f1', name: '文件名', type: 'text' }];
  records[id] = [];
}
const basePath = join(state, 'bases', `${token}.json`);
writeFileSync(basePath, JSON.stringify({
  keep_definitions: true, tables: tables.map(([table_id, name]) => ({ table_id, name })), fields, records,
}));
const stored = () => JSON.parse(readFileSync(basePath, 'utf8'));
const tableId = (name) => stored().tables.find((t) => t.name === name).table_id;
const link = `https://acme.feishu.cn/base/${token}`;

// Joined, with both collaboration tables created by the program.
const joinPreview = await invoke('bankruptcy_join_source_preview', { url: link });
await invoke('bankruptcy_join_source_confirm', { preview: joinPreview });
const account = await invoke('bankruptcy_check_identity');
const setup = await invoke('bankruptcy_preview_setup', { baseToken: token });
await invoke('bankruptcy_apply_setup', { baseToken: token, fingerprint: setup.fingerprint });
assert.deepEqual(stored().tables.map((t) => t.name).slice(6), ['管理事项', '办理提交记录']);

const taskRoute = `/bankruptcy/sources/${token}/recP1/tasks/recT1?account=${account}`;
const { check, finish } = await startBrowser();

// The case the project is linked to, with two result files.
const folder = join(work, '甲公司破产清算案');
mkdirSync(join(folder, '成果'), { recursive: true });
writeFileSync(join(folder, '成果', '债权审查报告.txt'), '经审查，确认债权人甲的债权金额为人民币十万元。');
writeFileSync(join(folder, '成果', '债权表.csv'), '债权人,金额\n甲,100000\n');
let operation = '';

await check('a submission of two case files: refused without files, prepared, confirmed with progress, listed and reconciled', async (page, problems) => {
  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId, 'the import names its case');
  await invoke('bankruptcy_set_project_case_link', {
    input: { baseToken: token, projectId: 'recP1', expectedAccountFingerprint: account, caseId, expectedRevision: null },
  });

  await openRoute(page, info, taskRoute);
  await until('the task shown', async () => (await page.getByTestId('task-title').innerText()) === '债权审查', 60000);
  await page.getByTestId('submission-no-session').waitFor({ timeout: 30000 });
  await page.getByTestId('session-open').click();
  await until('the session open', async () => (await page.getByTestId('session-entry').count()) === 1
    && (await page.getByTestId('session-entry').innerText()).startsWith('当前会话'), 60000);
  await page.getByTestId('submission-list-empty').waitFor({ timeout: 30000 });

  // No file: refused with the command's text, the note kept.
  await field(page, 'submission-note').fill('债权审查已完成，报告及债权表见附件。');
  await page.getByTestId('submission-status').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '已完成' }).click();
  await page.getByTestId('submission-prepare').click();
  await page.getByTestId('submission-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('submission-error').innerText(), '请选择 1–50 个成果文件。');
  assert.equal(await field(page, 'submission-note').inputValue(), '债权审查已完成，报告及债权表见附件。');
  assert.equal(await page.getByTestId('submission-preview').count(), 0);

  for (const f of ['成果/债权审查报告.txt', '成果/债权表.csv']) {
    await field(page, 'submission-file').fill(f);
    await page.getByTestId('submission-file-add').click();
  }
  assert.deepEqual(await page.getByTestId('submission-chosen-name').allInnerTexts(), ['债权审查报告.txt', '债权表.csv']);
  await page.getByTestId('submission-prepare').click();
  await page.getByTestId('submission-preview').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('submission-error').count(), 0);
  operation = await page.getByTestId('submission-preview').getAttribute('data-operation');
  assert.match(operation, /^[0-9a-f-]{36}$/);
  assert.match(await page.getByTestId('preview-digest').innerText(), /^[0-9a-f]{64}$/);
  assert.equal(await page.getByTestId('preview-status').innerText(), '已完成');
  assert.equal(await page.getByTestId('preview-note').innerText(), '债权审查已完成，报告及债权表见附件。');
  const previewFiles = await page.getByTestId('preview-file').allInnerTexts();
  assert.equal(previewFiles.length, 2);
  assert.match(previewFiles.join('\n'), /债权审查报告\.txt/);
  assert.match(previewFiles.join('\n'), /债权表\.csv/);
  // Nothing reached Feishu yet; the operation is listed as prepared.
  assert.deepEqual(stored().records[tableId('办理提交记录')] ?? [], []);
  await until('listed as prepared', async () =>
    (await page.locator(`[data-testid="submission-operation"][data-operation="${operation}"]`).getAttribute('data-state')) === 'prepared', 30000);

  await page.getByTestId('submission-confirm').click();
  await page.getByTestId('submission-receipt').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('submission-receipt').getAttribute('data-state'), 'succeeded');
  // The last step may come after the receipt; it is still shown.
  await until('the last step shown', async () =>
    (await page.getByTestId('submission-step').allInnerTexts()).at(-1) === '提交核对结束 2/2', 30000);
  const steps = await page.getByTestId('submission-step').allInnerTexts();
  assert.match(steps[0], /^核对提交范围/);
  assert.ok(steps.some((s) => s === '上传附件 2/2'), steps.join(' | '));

  const row = page.locator(`[data-testid="submission-operation"][data-operation="${operation}"]`);
  await until('listed as succeeded', async () => (await row.getAttribute('data-state')) === 'succeeded', 30000);
  assert.equal(await row.getByTestId('operation-abandon').count(), 0);
  const made = stored().records[tableId('办理提交记录')];
  assert.equal(made.length, 1);
  assert.equal(made[0]['操作标识'], operation);
  assert.deepEqual((made[0]['本次成果文件'] ?? []).map((a) => a.name).sort(), ['债权审查报告.txt', '债权表.csv']);

  // 核对 reads it back and stays succeeded; nothing is created again.
  await row.getByTestId('operation-reconcile').click();
  await until('reconciled', async () => (await row.getByTestId('operation-reconcile').isEnabled())
    && (await row.getAttribute('data-state')) === 'succeeded', 60000);
  assert.equal(await page.getByTestId('submission-list-error').count(), 0);
  assert.equal(stored().records[tableId('办理提交记录')].length, 1);
  assert.deepEqual(problems, []);
});

await check('the owner sees the verified submission; 退回 needs a comment, 通过 is written', async (page, problems) => {
  await openRoute(page, info, `/bankruptcy/sources/${token}/collaboration?account=${account}`);
  await page.getByTestId('tab-items').click();
  const item = page.locator(`[data-testid="submission"][data-id="${stored().records[tableId('办理提交记录')][0].record_id}"]`);
  await item.waitFor({ timeout: 60000 });
  assert.equal(await item.getAttribute('data-state'), 'succeeded');
  assert.match(await item.getByTestId('submission-state').innerText(), /^已核验：/);
  await item.getByTestId('submission-review-form').waitFor({ timeout: 30000 });

  // The attachments, downloaded for a look before deciding (view only; the
  // material inbox stays switched off).
  await item.getByTestId('review-files').click();
  await item.getByTestId('review-file-list').waitFor({ timeout: 60000 });
  assert.equal(await item.getByTestId('review-error').count(), 0);
  assert.deepEqual((await item.getByTestId('review-file').evaluateAll((rows) => rows.map((r) => r.dataset.name))).sort(),
    ['债权审查报告.txt', '债权表.csv']);
  await item.locator('[data-testid="review-file"][data-name="债权审查报告.txt"]').getByTestId('review-file-view').click();
  await item.getByTestId('viewer-text').waitFor({ timeout: 60000 });
  assert.equal(await item.getByTestId('viewer-text').innerText(), '经审查，确认债权人甲的债权金额为人民币十万元。');

  await item.getByTestId('review-comment').fill('   ');
  await item.getByTestId('review-return').click();
  await item.getByTestId('review-error').waitFor({ timeout: 60000 });
  assert.equal(await item.getByTestId('review-error').innerText(), '退回时请填写审查意见。');
  assert.equal(stored().records[tableId('办理提交记录')][0]['审查结果'] ?? null, null);

  await item.getByTestId('review-comment').fill('报告完整，同意。');
  await item.getByTestId('review-pass').click();
  await until('the review shown', async () => (await item.getByTestId('submission-review').count()) === 1, 60000);
  assert.equal(await item.getByTestId('submission-review').innerText(), '审查：通过（报告完整，同意。）');
  const written = stored().records[tableId('办理提交记录')][0];
  assert.deepEqual([written['审查结果'], written['审查意见']].flat(), ['通过', '报告完整，同意。']);
  assert.deepEqual(problems, []);
});

await check('a task created for oneself lands in the project with its date and handler', async (page, problems) => {
  await openRoute(page, info, `/bankruptcy/sources/${token}?account=${account}`);
  await page.locator('[data-testid="bankruptcy-source"][data-state="done"]').waitFor({ timeout: 60000 });
  await page.getByTestId('own-task-project').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '甲公司破产清算' }).click();
  await field(page, 'own-task-title').fill('补充调查债务人对外投资');
  await field(page, 'own-task-date').fill('2024-02-03');
  await page.getByTestId('own-task-create').click();
  await page.getByTestId('own-task-note').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('own-task-error').count(), 0);
  const made = stored().records.tblT.filter((r) => r['任务名称'] === '补充调查债务人对外投资');
  assert.equal(made.length, 1);
  assert.equal(await page.getByTestId('own-task-note').innerText(), `已在飞书新建任务（记录 ${made[0].record_id}）。`);
  assert.equal(made[0]['计划完成日期'], 1706918400000);
  assert.deepEqual(made[0]['经办人'].map((p) => p.id), ['ou_alice']);
  assert.deepEqual(made[0]['所属项目'].map((p) => p.id), ['recP1']);
  await until('listed under the project', async () =>
    (await page.getByTestId('source-task-name').allInnerTexts()).includes('补充调查债务人对外投资'), 60000);
  assert.equal(await field(page, 'own-task-title').inputValue(), '');
  assert.deepEqual(problems, []);
});

await check('a record of the operation already in Feishu: unknown, 放弃 refused with its text, 核对 finds it unproven', async (page, problems) => {
  await openRoute(page, info, taskRoute);
  await until('the task shown', async () => (await page.getByTestId('task-title').innerText()) === '债权审查', 60000);
  await page.getByTestId('session-open').click();
  await until('the session open', async () => (await page.getByTestId('session-entry').innerText()).startsWith('当前会话'), 60000);
  await field(page, 'submission-note').fill('补充债权表。');
  await field(page, 'submission-file').fill('成果/债权表.csv');
  await page.getByTestId('submission-file-add').click();
  await page.getByTestId('submission-prepare').click();
  await page.getByTestId('submission-preview').waitFor({ timeout: 60000 });
  const second = await page.getByTestId('submission-preview').getAttribute('data-operation');
  assert.notEqual(second, operation);
  // A teammate's copy of this operation is already in the table.
  const base = stored();
  base.records[tableId('办理提交记录')].push({ record_id: 'recCopy', 操作标识: second });
  writeFileSync(basePath, JSON.stringify(base));

  await page.getByTestId('submission-confirm').click();
  await page.getByTestId('submission-receipt').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('submission-receipt').getAttribute('data-state'), 'unknown');
  assert.equal(await page.getByTestId('submission-receipt').innerText(), '结果未核实：创建结果未核实，请按原操作标识回查；不会自动再次创建。');
  assert.equal(stored().records[tableId('办理提交记录')].length, 2);
  const row = page.locator(`[data-testid="submission-operation"][data-operation="${second}"]`);
  await until('listed as unknown', async () => (await row.getAttribute('data-state')) === 'unknown', 30000);
  await row.getByTestId('operation-abandon').click();
  await page.getByTestId('submission-list-error').waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('submission-list-error').innerText(), '飞书里已经有这个操作的记录，不能放弃；请先点击核对。');
  assert.equal(await row.getAttribute('data-state'), 'unknown');
  await row.getByTestId('operation-reconcile').click();
  await until('reconciled', async () => (await row.getAttribute('data-state')) !== 'unknown', 60000);
  // The copy carries nothing that proves it: it stays for a person to check.
  assert.equal(await row.getAttribute('data-state'), 'conflict');
  assert.equal(await row.getByTestId('operation-message').innerText(), '共享提交缺少可核对的「提交账号指纹」。');
  assert.equal(stored().records[tableId('办理提交记录')].length, 2);
  assert.deepEqual(problems, []);
});

await check('a prepared operation is confirmed from the list after a reload, from its preview shown again', async (page, problems) => {
  const openTask = async () => {
    await openRoute(page, info, taskRoute);
    await until('the task shown', async () => (await page.getByTestId('task-title').innerText()) === '债权审查', 60000);
    await page.getByTestId('session-open').click();
    await until('the session open', async () => (await page.getByTestId('session-entry').innerText()).startsWith('当前会话'), 60000);
  };
  await openTask();
  await field(page, 'submission-note').fill('补充审查报告。');
  await field(page, 'submission-file').fill('成果/债权审查报告.txt');
  await page.getByTestId('submission-file-add').click();
  await page.getByTestId('submission-prepare').click();
  await page.getByTestId('submission-preview').waitFor({ timeout: 60000 });
  const third = await page.getByTestId('submission-preview').getAttribute('data-operation');
  const digest = await page.getByTestId('preview-digest').innerText();
  const before = stored().records[tableId('办理提交记录')].length;

  // The page again: only the list knows the operation.
  await openTask();
  const row = page.locator(`[data-testid="submission-operation"][data-operation="${third}"]`);
  await until('listed as prepared', async () => (await row.count()) === 1 && (await row.getAttribute('data-state')) === 'prepared', 30000);
  assert.equal(await page.getByTestId('submission-preview').count(), 0);
  // Only a confirmable operation offers it: the succeeded and the conflicting ones do not.
  assert.equal(await page.getByTestId('operation-review').count(), 1);
  await row.getByTestId('operation-review').click();
  await page.getByTestId('submission-preview').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('submission-preview').getAttribute('data-operation'), third);
  assert.equal(await page.getByTestId('preview-digest').innerText(), digest);
  assert.equal(await page.getByTestId('preview-note').innerText(), '补充审查报告。');
  const shownFiles = await page.getByTestId('preview-file').allInnerTexts();
  assert.equal(shownFiles.length, 1);
  assert.match(shownFiles[0], /债权审查报告\.txt/);
  assert.equal(stored().records[tableId('办理提交记录')].length, before);

  await page.getByTestId('submission-confirm').click();
  await page.getByTestId('submission-receipt').waitFor({ timeout: 120000 });
  assert.equal(await page.getByTestId('submission-receipt').getAttribute('data-state'), 'succeeded');
  // The last step may come after the receipt; it is still shown.
  await until('the last step shown', async () =>
    (await page.getByTestId('submission-step').allInnerTexts()).at(-1) === '提交核对结束 1/1', 30000);
  await until('listed as succeeded', async () => (await row.getAttribute('data-state')) === 'succeeded', 30000);
  assert.equal(await page.getByTestId('operation-review').count(), 0);
  const made = stored().records[tableId('办理提交记录')].filter((r) => r['操作标识'] === third);
  assert.equal(made.length, 1);
  assert.deepEqual((made[0]['本次成果文件'] ?? []).map((a) => a.name), ['债权审查报告.txt']);
  assert.deepEqual(problems, []);
});

await check('核对 keeps a prepared operation confirmable; a creation left unverified without a record is abandoned', async (page, problems) => {
  const openTask = async () => {
    await openRoute(page, info, taskRoute);
    await until('the task shown', async () => (await page.getByTestId('task-title').innerText()) === '债权审查', 60000);
    await page.getByTestId('session-open').click();
    await until('the session open', async () => (await page.getByTestId('session-entry').innerText()).startsWith('当前会话'), 60000);
  };
  await openTask();
  await field(page, 'submission-note').fill('补充债权表说明。');
  await field(page, 'submission-file').fill('成果/债权表.csv');
  await page.getByTestId('submission-file-add').click();
  await page.getByTestId('submission-prepare').click();
  await page.getByTestId('submission-preview').waitFor({ timeout: 60000 });
  const fourth = await page.getByTestId('submission-preview').getAttribute('data-operation');
  const before = stored().records[tableId('办理提交记录')].length;

  // After a reload 核对 answers "prepared" from this device, and the row
  // can still be confirmed from its preview.
  await openTask();
  const row = page.locator(`[data-testid="submission-operation"][data-operation="${fourth}"]`);
  await until('listed as prepared', async () => (await row.count()) === 1 && (await row.getAttribute('data-state')) === 'prepared', 30000);
  const answered = '这项操作尚未确认，未上传文件。';
  assert.notEqual(await row.getByTestId('operation-message').innerText(), answered);
  await row.getByTestId('operation-reconcile').click();
  await until('reconciled', async () => (await row.getByTestId('operation-reconcile').isEnabled())
    && (await row.getByTestId('operation-message').innerText()) === answered, 60000);
  assert.equal(await page.getByTestId('submission-list-error').count(), 0);
  assert.equal(await row.getAttribute('data-state'), 'prepared');
  assert.equal(await row.getByTestId('operation-review').count(), 1);
  await row.getByTestId('operation-review').click();
  await page.getByTestId('submission-preview').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('submission-preview').getAttribute('data-operation'), fourth);

  // Feishu answers the creation without naming a record, and has none.
  const faultsPath = join(state, 'faults.json');
  writeFileSync(faultsPath, JSON.stringify([{ match: ['base', '+record-batch-create'], times: 1,
    stdout: JSON.stringify({ ok: true, identity: 'user', data: {} }) }]));
  try {
    await page.getByTestId('submission-confirm').click();
    await page.getByTestId('submission-receipt').waitFor({ timeout: 120000 });
  } finally {
    rmSync(faultsPath, { force: true });
  }
  assert.equal(await page.getByTestId('submission-receipt').getAttribute('data-state'), 'unknown');
  assert.equal(await page.getByTestId('submission-receipt').innerText(), '结果未核实：创建结果未核实，请按原操作标识回查；不会自动再次创建。');
  await until('listed as unknown', async () => (await row.getAttribute('data-state')) === 'unknown', 30000);

  await row.getByTestId('operation-abandon').click();
  await until('abandoned', async () => (await row.getAttribute('data-state')) === 'abandoned', 60000);
  assert.equal(await page.getByTestId('submission-list-error').count(), 0);
  assert.equal(await row.getByTestId('operation-state').innerText(), '已放弃');
  assert.equal(await row.getByTestId('operation-message').innerText(),
    '已放弃此操作：飞书中没有读到该操作的记录。需要提交请重新准备，旧操作不会再被使用。');
  assert.equal(await row.getByTestId('operation-abandon').count(), 0);
  assert.equal(await row.getByTestId('operation-review').count(), 0);
  const now = stored().records[tableId('办理提交记录')];
  assert.equal(now.length, before);
  assert.equal(now.filter((r) => r['操作标识'] === fourth).length, 0);
  assert.deepEqual(problems, []);
});

await check('协作视图 of a local project on this Base: its submissions with their state, 退回 written as the owner', async (page, problems) => {
  // A management item of the project and one of a project this Base does not hold.
  const base = stored();
  (base.records[tableId('管理事项')] ??= []).push(
    { record_id: 'recM1', 标题: '债权人会议场地协调', 所属项目: [{ id: 'recP1' }] },
    { record_id: 'recM9', 标题: '别的项目的事项', 所属项目: [{ id: 'recP9' }] },
  );
  writeFileSync(basePath, JSON.stringify(base));
  const created = await invoke('bankruptcy_create_local_project', {
    input: { name: '甲公司破产清算（本机）', projectType: null, phase: null, owners: ['张三'], note: null },
  });
  const localId = created.projects.find((p) => p.name === '甲公司破产清算（本机）').id;
  await invoke('bankruptcy_project_base_connect', {
    input: { projectId: localId, connection: { baseUrl: link, tableNames: {} }, remoteProjectId: 'recP1' },
  });
  await openRoute(page, info, '/bankruptcy/project-bases');
  const entry = page.locator(`[data-testid="project-base"][data-project="${localId}"]`);
  await entry.getByTestId('base-collaboration').click();
  const view = page.locator('[data-testid="bankruptcy-project-collaboration"][data-state="loaded"]');
  await view.waitFor({ timeout: 60000 });
  assert.equal(await page.getByTestId('project-collab-error').count(), 0);
  assert.equal(await page.getByTestId('items-empty').count(), 0);
  const items = page.getByTestId('management-item');
  assert.deepEqual(await items.evaluateAll((rows) => rows.map((r) => r.dataset.id)), ['recM1']);
  assert.equal(await items.locator('strong').innerText(), '债权人会议场地协调');
  const records = stored().records[tableId('办理提交记录')];
  const first = page.locator(`[data-testid="submission"][data-id="${records[0].record_id}"]`);
  assert.equal(await first.getAttribute('data-state'), 'succeeded');
  assert.match(await first.getByTestId('submission-state').innerText(), /^已核验：/);
  assert.equal(await first.getByTestId('submission-attachments').innerText(), '附件：债权审查报告.txt、债权表.csv');
  assert.equal(await first.getByTestId('submission-review').innerText(), '审查：通过（报告完整，同意。）');
  // The bare copy names no task of the project: only the two real submissions are shown.
  assert.equal(await page.getByTestId('submission').count(), 2);

  const latest = records.find((r) => r['本次成果文件']?.length === 1);
  const item = page.locator(`[data-testid="submission"][data-id="${latest.record_id}"]`);
  await item.getByTestId('review-comment').fill('请补充债权表。');
  await item.getByTestId('review-return').click();
  await until('the review shown', async () => (await item.getByTestId('submission-review').count()) === 1, 60000);
  assert.equal(await item.getByTestId('submission-review').innerText(), '审查：退回（请补充债权表。）');
  const written = stored().records[tableId('办理提交记录')].find((r) => r.record_id === latest.record_id);
  assert.deepEqual([written['审查结果'], written['审查意见']].flat(), ['退回', '请补充债权表。']);
  assert.deepEqual(problems, []);
});

await finish();
