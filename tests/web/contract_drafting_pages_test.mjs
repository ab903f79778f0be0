// 合同起草 against the real program, our runtime and a stand-in model on
// 127.0.0.1: a plan from the requirement, a draft with what the lawyer
// added, kept as a draft; a revision on feedback becomes its second
// version, which is marked final; the draft goes out as Word where the
// program's own save dialog answers (virtual display) and is deleted with
// its versions. The contract type is chosen from the contract-type packs and
// reaches the tasks; a plan's workspace goes when the draft starts its own,
// and the draft's when the lawyer leaves the page; a draft left while the
// model works discards its workspace once it ends. Drafting preferences are
// added, kept across a restart of the program and deleted from the page.
//
//   node contract_drafting_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder,
//   QM_PROGRAM: the program, started again on a home of the test's own)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, startProgramCopy, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const PLAN = {
  contract_type: '买卖合同', transaction_essence: '甲方向乙方购买数控机床',
  structure_outline: ['标的与数量', '价款与支付', '交付与验收', '违约责任'],
  required_info: [{ field: '设备型号', why: '确定标的', example: 'CK6140', required: true }],
  clarifying_questions: ['是否需要安装调试？'], notes: '',
};
const DRAFT = {
  contract_type: '买卖合同', contract_name: '数控机床买卖合同',
  draft_md: '# 数控机床买卖合同\n\n第一条 标的：CK6140 数控机床一台。\n\n第二条 价款：人民币十万元。',
  key_clauses: [{ clause: '第二条', rationale: '价款固定' }], risks: ['交付期限未定'], assumptions: [], missing_info: ['交付地点'],
};
const REVISED = {
  draft_md: '# 数控机床买卖合同\n\n第一条 标的：CK6140 数控机床一台。\n\n第二条 价款：人民币十万元。\n\n第三条 保密：双方对合同内容保密。',
  change_summary: '增加保密条款', key_clauses: [], risks: [],
};
const asked = [];
// Set by a test, the model holds its next draft's answer until released.
let holdDraft = null;
const model = await startFakeModelServer({
  model: 'drafting-chat',
  key: 'sk-drafting-page',
  respond: (request) => {
    const all = JSON.stringify(request.messages ?? []);
    if (!all.includes('合同任务宪法')) return null;
    const [kind, record] = all.includes('change_summary') ? ['revise', REVISED]
      : all.includes('structure_outline') ? ['plan', PLAN] : ['draft', DRAFT];
    asked.push({ kind, all });
    const content = '```json\n' + JSON.stringify(record) + '\n```';
    if (kind === 'draft' && holdDraft) {
      const until = holdDraft;
      holdDraft = null;
      return { until, content };
    }
    return { content };
  },
});

async function answerSaveDialog(path) {
  const id = await until('the save dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^导出合同草案$']).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
}

// What the page sent: each command with its arguments, in order.
function recordCommands(page) {
  const sent = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith('/ipc/')) return;
    let args = null;
    try {
      args = r.postDataJSON();
    } catch {
      args = null;
    }
    sent.push({ command: path.slice('/ipc/'.length), args });
  });
  return sent;
}
const sentOf = (sent, command) => sent.filter((c) => c.command === command).map((c) => c.args);
const database = join(info.dataRoot, 'v5', 'quillmark.db');
const disposed = (id) => execFileSync('sqlite3', [database,
  `SELECT disposed_at IS NOT NULL FROM contract_task_workspaces WHERE workspace_id = '${id.replace(/'/g, "''")}'`]).toString().trim() === '1';
const sql = (query) => execFileSync('sqlite3', ['-separator', '|', database, query]).toString().trim();
async function choosePack(page, testId, label) {
  await page.getByTestId(testId).click();
  const option = page.locator('.el-select-dropdown__item:visible').filter({ hasText: label });
  await option.waitFor({ timeout: 15000 });
  await option.click();
}

// A type of the lawyer's own, typed into the field and taken with Enter.
async function typeType(page, testId, type) {
  await page.getByTestId(testId).click();
  await page.keyboard.type(type);
  await page.locator('.el-select-dropdown__item:visible').filter({ hasText: type }).first().waitFor({ timeout: 15000 });
  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
}

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();
const noError = async (page) => {
  if (await page.getByTestId('drafting-error').count()) assert.fail(await text(page.getByTestId('drafting-error')));
};

await check('合同起草: plan, draft, revision as a second version marked final, Word export, delete', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-drafting-page');
  const sent = recordCommands(page);
  await openRoute(page, info, '/tools/contract-drafting');
  await page.getByTestId('drafting-no-drafts').waitFor({ timeout: 30000 });
  // Two preferences kept on the page's form, their types typed: one of the
  // chosen type in its short form, one of another type.
  for (const [type, topic, preference] of [['买卖', '付款', '验收合格后十日内付清'], ['租赁合同', '押金', '押金不超过两个月租金']]) {
    await typeType(page, 'drafting-preference-type', type);
    await field(page, 'drafting-preference-topic').fill(topic);
    await field(page, 'drafting-preference-input').fill(preference);
    const count = await page.getByTestId('drafting-preference').count();
    await page.getByTestId('drafting-preference-add').click();
    await until(`the preference ${topic}`, async () => (await page.getByTestId('drafting-preference').count()) === count + 1, 15000);
  }
  assert.equal(await page.locator('[data-testid="drafting-preference-group"][data-type="买卖"] [data-testid="drafting-preference"]').count(), 1);
  assert.deepEqual(sentOf(sent, 'add_contract_preference'), [
    { contractType: '买卖', topic: '付款', preference: '验收合格后十日内付清' },
    { contractType: '租赁合同', topic: '押金', preference: '押金不超过两个月租金' },
  ]);
  await field(page, 'drafting-requirement').fill('甲方购买数控机床一台，请起草买卖合同');
  await choosePack(page, 'drafting-type-hint', '买卖合同');

  await page.getByTestId('drafting-plan').click();
  await page.locator('[data-testid="drafting-plan-result"], [data-testid="drafting-error"]').first().waitFor({ timeout: 180000 });
  await noError(page);
  assert.deepEqual((await page.getByTestId('drafting-outline').allTextContents()).map((t) => t.trim()), PLAN.structure_outline);
  assert.match(await text(page.getByTestId('drafting-required')), /设备型号/);

  await field(page, 'drafting-collected').fill('设备型号 CK6140，总价十万元');
  await page.getByTestId('drafting-draft').click();
  await page.locator('[data-testid="drafting-result"], [data-testid="drafting-error"]').first().waitFor({ timeout: 180000 });
  await noError(page);
  assert.match(await text(page.getByTestId('drafting-text')), /第二条 价款：人民币十万元。/);
  assert.ok(asked.find((a) => a.kind === 'draft')?.all.includes('设备型号 CK6140'), 'the draft was asked with what the lawyer added');
  // Both runs were asked with the kept preference of their type (kept as
  // 买卖, asked as 买卖合同), not another type's.
  for (const kind of ['plan', 'draft']) {
    const all = asked.find((a) => a.kind === kind)?.all ?? '';
    assert.ok(all.includes('付款：验收合格后十日内付清'), `the ${kind} run reads the kept preference`);
    assert.ok(!all.includes('押金不超过两个月租金'), `the ${kind} run leaves another type's preference`);
  }
  // Both tasks named the chosen type; the plan's workspace went when the draft started its own.
  const [planRun, draftRun] = sentOf(sent, 'run_contract_workbench_task');
  assert.deepEqual([planRun.input.task.contract_type_hint, draftRun.input.task.contract_type_hint], ['买卖合同', '买卖合同']);
  assert.notEqual(planRun.input.workspaceId, draftRun.input.workspaceId);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace'), [{ workspaceId: planRun.input.workspaceId }]);
  assert.ok(disposed(planRun.input.workspaceId) && !disposed(draftRun.input.workspaceId));

  await page.getByTestId('drafting-save').click();
  const stored = page.getByTestId('drafting-stored');
  await stored.waitFor({ timeout: 15000 });
  assert.match(await text(stored.getByTestId('drafting-stored-state')), /起草中 · 第 1 版/);

  await field(page, 'drafting-feedback').fill('增加保密条款');
  await page.getByTestId('drafting-revise').click();
  await page.locator('[data-testid="drafting-change-summary"], [data-testid="drafting-error"]').first().waitFor({ timeout: 180000 });
  await noError(page);
  assert.match(await text(page.getByTestId('drafting-text')), /第三条 保密/);
  await until('the second version', async () => (await stored.getByTestId('drafting-version').count()) === 2, 15000);
  assert.ok(asked.find((a) => a.kind === 'revise')?.all.includes('第二条 价款'), 'the revision was asked with the draft in hand');
  // The revision names the type too and reads the same kept preferences.
  const reviseAll = asked.find((a) => a.kind === 'revise').all;
  assert.ok(reviseAll.includes('付款：验收合格后十日内付清') && !reviseAll.includes('押金不超过两个月租金'), 'the revision reads the kept preference of its type');
  assert.equal(sentOf(sent, 'run_contract_workbench_task')[2].input.task.contract_type_hint, '买卖合同');

  await stored.locator('[data-testid="drafting-version"][data-version="2"]').getByTestId('drafting-mark-final').click();
  await until('marked final', async () => (await stored.getAttribute('data-status')) === 'final', 15000);
  assert.match(await text(stored.getByTestId('drafting-stored-state')), /已定稿 · 第 2 版/);

  const out = join(work, 'out');
  mkdirSync(out, { recursive: true });
  await stored.getByTestId('drafting-export-docx').click();
  await answerSaveDialog(join(out, 'draft.docx'));
  await until('the export', async () => (await stored.getByTestId('drafting-stored-note').count()) === 1, 60000);
  assert.equal(await text(stored.getByTestId('drafting-stored-note')), `已导出：${join(out, 'draft.docx')}`);
  assert.match(execFileSync('unzip', ['-p', join(out, 'draft.docx'), 'word/document.xml']).toString(), /双方对合同内容保密/);

  await stored.getByTestId('drafting-delete').click();
  await page.getByTestId('drafting-no-drafts').waitFor({ timeout: 15000 });
  assert.deepEqual(await invoke('list_contract_drafts'), []);

  // The revision ran where its draft was made; leaving the page discards that workspace.
  const runs = sentOf(sent, 'run_contract_workbench_task');
  assert.equal(runs.length, 3);
  assert.equal(runs[2].input.workspaceId, draftRun.input.workspaceId);
  assert.ok(!disposed(draftRun.input.workspaceId));
  // Within the program, as the lawyer goes to another page.
  await page.evaluate(() => { location.hash = '#/tools/contract-history'; });
  // (The browser's report of the request may come after the database shows its effect.)
  await until('the draft workspace discarded', () =>
    disposed(draftRun.input.workspaceId) && sentOf(sent, 'discard_contract_task_workspace').length === 2, 30000);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace').map((a) => a.workspaceId),
    [planRun.input.workspaceId, draftRun.input.workspaceId]);
  assert.deepEqual(problems, []);
});

await check('合同起草: a draft left while the model works discards its workspace once, when it ends', async (page, problems) => {
  const sent = recordCommands(page);
  await openRoute(page, info, '/tools/contract-drafting');
  await page.getByTestId('drafting-no-drafts').waitFor({ timeout: 30000 });
  await field(page, 'drafting-requirement').fill('乙方租赁办公用房一层，请起草租赁合同');
  let release;
  holdDraft = new Promise((r) => (release = r));
  const draftsAsked = asked.filter((a) => a.kind === 'draft').length;
  await page.getByTestId('drafting-draft').click();
  await page.getByTestId('drafting-progress').waitFor({ timeout: 30000 });
  await until('the model was asked', () => asked.filter((a) => a.kind === 'draft').length === draftsAsked + 1, 120000);
  const [run] = sentOf(sent, 'run_contract_workbench_task');
  const workspaceId = run.input.workspaceId;
  // Away to another page of the program while the model holds its answer:
  // the task's workspace stays while the task runs.
  await page.evaluate(() => { location.hash = '#/tools/contract-history'; });
  await page.getByTestId('contract-history').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('contract-drafting').count(), 0);
  assert.equal(disposed(workspaceId), false);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace'), []);
  release();
  // (The browser's report of the request may come after the database shows its effect.)
  await until('the task workspace discarded', () =>
    disposed(workspaceId) && sentOf(sent, 'discard_contract_task_workspace').length === 1, 60000);
  assert.equal(sql(`SELECT archived_at IS NOT NULL FROM workbench_workspaces WHERE id = '${workspaceId}'`), '1');
  // Back on the page and away again: nothing is left to discard, no task
  // workspace stays, and the one task was discarded once.
  await page.evaluate(() => { location.hash = '#/tools/contract-drafting'; });
  await page.getByTestId('drafting-no-drafts').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('drafting-result').count(), 0);
  await page.evaluate(() => { location.hash = '#/tools/contract-history'; });
  await page.getByTestId('contract-history').waitFor({ timeout: 30000 });
  assert.equal(sql('SELECT COUNT(*) FROM contract_task_workspaces WHERE disposed_at IS NULL'), '0');
  assert.equal(sentOf(sent, 'run_contract_workbench_task').length, 1);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace'), [{ workspaceId }]);
  assert.deepEqual(problems, []);
});

await check('合同起草: a drafting preference added, listed again after a restart, and deleted', async (page, problems) => {
  const home = join(work, 'preferences-home');
  let copy = await startProgramCopy(home);
  try {
    await openRoute(page, copy.info, '/tools/contract-drafting');
    await page.getByTestId('drafting-no-preferences').waitFor({ timeout: 30000 });
    // A blank preference is refused in the command's words, the form kept.
    await field(page, 'drafting-preference-topic').fill('违约责任');
    await field(page, 'drafting-preference-input').fill('   ');
    await page.getByTestId('drafting-preference-add').click();
    await page.getByTestId('drafting-preference-error').waitFor({ timeout: 15000 });
    assert.equal(await text(page.getByTestId('drafting-preference-error')), '偏好内容不能为空');
    assert.equal(await field(page, 'drafting-preference-topic').inputValue(), '违约责任');

    await choosePack(page, 'drafting-preference-type', '买卖合同');
    await field(page, 'drafting-preference-input').fill('违约金不超过合同总价的百分之二十');
    await page.getByTestId('drafting-preference-add').click();
    await page.getByTestId('drafting-preference').waitFor({ timeout: 15000 });
    // One for no type at all, listed first (the empty type sorts first) as 通用.
    await field(page, 'drafting-preference-topic').fill('');
    await field(page, 'drafting-preference-input').fill('金额同时写大小写');
    await page.getByTestId('drafting-preference-type').hover();
    await page.getByTestId('drafting-preference-type').locator('.el-select__clear, .el-input__clear').first().click();
    await page.getByTestId('drafting-preference-add').click();
    await until('two preferences', async () => (await page.getByTestId('drafting-preference').count()) === 2, 15000);
  } finally {
    await copy.stop();
  }

  copy = await startProgramCopy(home);
  try {
    await openRoute(page, copy.info, '/tools/contract-drafting');
    await page.getByTestId('drafting-preference').first().waitFor({ timeout: 30000 });
    const groups = page.getByTestId('drafting-preference-group');
    assert.deepEqual(await groups.evaluateAll((g) => g.map((x) => x.dataset.type)), ['通用', '买卖合同']);
    assert.match(await text(groups.nth(1).getByTestId('drafting-preference')), /^违约责任：违约金不超过合同总价的百分之二十/);
    assert.equal(await text(groups.nth(0).getByTestId('drafting-preference-text')), '金额同时写大小写');
    const kept = await invoker(copy.info)('list_contract_preferences');
    assert.deepEqual(kept.map((p) => [p.contract_type, p.topic, p.preference, p.source]),
      [['', '', '金额同时写大小写', 'user'], ['买卖合同', '违约责任', '违约金不超过合同总价的百分之二十', 'user']]);

    await groups.nth(1).getByTestId('drafting-preference-delete').click();
    await until('one preference left', async () => (await page.getByTestId('drafting-preference').count()) === 1, 15000);
    assert.deepEqual((await invoker(copy.info)('list_contract_preferences')).map((p) => p.preference), ['金额同时写大小写']);
  } finally {
    await copy.stop();
  }
  assert.deepEqual(problems.filter((p) => !/偏好内容不能为空/.test(p)), []);
});

await finish();
