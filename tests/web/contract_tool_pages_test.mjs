// 合同工具 against the real program, our runtime and a stand-in model on
// 127.0.0.1: an old-format .doc contract (made by LibreOffice) is converted
// first, then reviewed; the result shows the verdict, the contract-type
// checklist, the risk with the receipt of the law it cites, the host's own
// amount check and the opinion, and the review is in 审查历史; the opinion
// goes out as Word and the risks as a redline where the program's own save
// dialog answers (xdotool types the path on the virtual display). A second
// review held by the model is stopped from the page: the stop text, and an
// open 审查历史 shows the stopped record without being refreshed. Before the
// first review the .doc is looked at as LibreOffice converts it and the
// sale pack is chosen from the contract-type list: the run is asked with it
// and the review names it as the lawyer's choice. Each task's workspace is
// discarded once its review has ended, answered or stopped. A review the
// lawyer leaves while the model works is shown under way on coming back,
// then with its result, run and recorded once.
//
//   node contract_tool_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { addVerifiedProvider, field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const REVIEW = {
  contract_type: '买卖合同',
  conclusion: { verdict: '修改后可签', preconditions: [], summary: '违约金条款需调整' },
  risks: [{
    level: 'P0', title: '违约金约定过高', clause_ref: '第三条', paragraph_index: 3, anchor_text: '',
    consequence: '可能被法院调减', basis: '《中华人民共和国民法典》第五百八十五条', suggestion: '调低至实际损失的百分之三十以内',
    recommended_text: '', action: 'comment',
  }],
};

let release;
const held = new Promise((r) => (release = r));
let releaseLate;
const heldLate = new Promise((r) => (releaseLate = r));
let reviews = 0;
const model = await startFakeModelServer({
  model: 'contract-chat',
  key: 'sk-contract-page',
  respond: (request) => {
    if (!JSON.stringify(request.messages ?? []).includes('合同任务宪法')) return null;
    reviews += 1;
    const content = '```json\n' + JSON.stringify(REVIEW) + '\n```';
    // The third review is answered out of its format; asked again, the
    // model answers as it should.
    if (reviews === 3) return { content: '审查意见：违约金过高，建议调整。' };
    if (reviews === 5) return { until: heldLate, content };
    return reviews === 2 ? { until: held, content } : { content };
  },
});

// The contract as the lawyer has it: an old Word file LibreOffice wrote.
const folder = join(work, 'contracts');
mkdirSync(folder, { recursive: true });
const textFile = join(folder, '设备买卖合同.txt');
writeFileSync(textFile, [
  '设备买卖合同',
  '出卖人：甲公司；买受人：乙公司。',
  '第二条 合同总价为¥1,000.00元，大写壹仟零伍拾元整。',
  '第三条 违约方应按合同总价的百分之五十支付违约金。',
].join('\n'));
execFileSync('soffice', [`-env:UserInstallation=file://${join(work, 'lo-profile')}`, '--headless', '--convert-to', 'doc',
  '--outdir', folder, textFile], { stdio: 'ignore', timeout: 120000 });
const doc = join(folder, '设备买卖合同.doc');
assert.ok(existsSync(doc), 'LibreOffice wrote the .doc');

// The program's save dialog: its name field takes the whole path.
async function answerSaveDialog(path) {
  const id = await until('the save dialog', () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^导出审查成果$']).toString().trim().split('\n')[0];
    } catch {
      return '';
    }
  }, 30000);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '20', path]);
  execFileSync('xdotool', ['key', 'Return']);
}
const unzipped = (file, part) => execFileSync('unzip', ['-p', file, part]).toString();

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
// The task workspaces' ledger and the workspaces themselves, as the database holds them.
const database = join(info.dataRoot, 'v5', 'quillmark.db');
const taskWorkspace = (id) => {
  const row = execFileSync('sqlite3', ['-separator', '|', database,
    `SELECT t.disposed_at IS NOT NULL, w.archived_at IS NOT NULL FROM contract_task_workspaces t JOIN workbench_workspaces w ON w.id = t.workspace_id WHERE t.workspace_id = '${id.replace(/'/g, "''")}'`]).toString().trim();
  return row === '' ? null : { disposed: row.split('|')[0] === '1', archived: row.split('|')[1] === '1' };
};

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

await check('合同工具: a .doc converted, reviewed, its risks, receipts, host check and opinion shown, and kept in 审查历史', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-contract-page');
  const sent = recordCommands(page);
  await openRoute(page, info, '/tools/contract');
  await field(page, 'contract-paths').fill(doc);
  await field(page, 'contract-reviewer').fill('王律师');

  // The .doc as converted, before the review.
  await page.getByTestId('contract-preview').click();
  const preview = page.locator('[data-testid="contract-preview-result"], [data-testid="contract-error"]').first();
  await preview.waitFor({ timeout: 120000 });
  if (await page.getByTestId('contract-error').count()) assert.fail(await text(page.getByTestId('contract-error')));
  assert.deepEqual(sentOf(sent, 'convert_doc_to_docx_bytes'), [{ srcPath: doc }]);
  const paragraphs = (await page.getByTestId('contract-preview-paragraph').allTextContents()).map((t) => t.trim());
  assert.ok(paragraphs.includes('第三条 违约方应按合同总价的百分之五十支付违约金。'), paragraphs.join(' / '));
  assert.equal(await text(page.getByTestId('contract-preview-count')), `共 ${paragraphs.length} 段`);

  // The contract type chosen from the packs the program has.
  assert.deepEqual(await invoke('list_contract_type_packs_v5'), [{ id: 'sale', label: '买卖合同', aliases: ['买卖', '货物买卖', '购销', '销售', '订货'] }]);
  await page.getByTestId('contract-type-hint').click();
  const option = page.locator('.el-select-dropdown__item').filter({ hasText: '买卖合同' });
  await option.waitFor({ timeout: 15000 });
  await option.click();
  const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/run_contract_workbench_task'), { timeout: 180000 });
  await page.getByTestId('contract-start').click();
  const result = page.getByTestId('contract-result');
  await page.locator('[data-testid="contract-result"], [data-testid="contract-error"]').first().waitFor({ timeout: 180000 });
  if (await page.getByTestId('contract-error').count()) assert.fail(await text(page.getByTestId('contract-error')));
  assert.match(await text(page.getByTestId('contract-note')), /设备买卖合同\.doc 已转换为 .*\.docx/);
  assert.match(await text(result.getByTestId('contract-verdict')), /修改后可签/);
  assert.match(await text(result.getByTestId('contract-pack')), /买卖/);
  assert.match(await text(result.getByTestId('contract-risk')), /P0\s+违约金约定过高/);
  assert.match(await text(result.getByTestId('contract-receipt')), /第五百八十五条/);
  assert.match(await text(result.getByTestId('contract-host-check')), /小写 1,000\.00 元；大写 1,050\.00 元；相差 50\.00 元/);
  assert.match(await text(result.getByTestId('contract-opinion')), /违约金约定过高/);
  // The opinion is rendered: bold labels, no Markdown marks, no raw text block.
  const opinion = result.getByTestId('contract-opinion');
  assert.equal(await opinion.evaluate((el) => el.tagName), 'ARTICLE');
  assert.doesNotMatch(await text(opinion), /\*\*|^#/m);
  assert.ok((await opinion.locator('strong').allTextContents()).includes('审查立场'));
  assert.ok(await opinion.locator('h2').count() > 0);
  const [run] = sentOf(sent, 'run_contract_workbench_task');
  assert.equal(run.input.task.contract_type_hint, '买卖合同');
  const review = await (await answered).json();
  assert.deepEqual(review.response.result.type_packs.map((p) => [p.id, p.source]), [['sale', '用户提示']]);

  // The task's workspace went with the answer.
  await until('the workspace discarded', () => sentOf(sent, 'discard_contract_task_workspace').length === 1, 30000);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace'), [{ workspaceId: run.input.workspaceId }]);
  await until('the ledger row closed', () => taskWorkspace(run.input.workspaceId)?.disposed === true, 30000);
  assert.deepEqual(taskWorkspace(run.input.workspaceId), { disposed: true, archived: true });
  assert.equal(await page.getByTestId('contract-note').filter({ hasText: '临时工作区' }).count(), 0);

  // Exports where the save dialog answered (plain names: xdotool types them).
  const out = join(work, 'out');
  mkdirSync(out, { recursive: true });
  for (const [button, name] of [['contract-export-docx', 'opinion.docx'], ['contract-export-redline', 'redline.docx']]) {
    await result.getByTestId(button).click();
    await answerSaveDialog(join(out, name));
    await until(`${name} written`, async () => /^已导出|^导出失败/.test(await text(result.getByTestId('contract-export-note'))), 60000);
    assert.equal(await text(result.getByTestId('contract-export-note')), `已导出：${join(out, name)}`);
  }
  assert.match(unzipped(join(out, 'opinion.docx'), 'word/document.xml'), /违约金约定过高/);
  assert.match(unzipped(join(out, 'redline.docx'), 'word/comments.xml'), /违约金约定过高/);

  const { records } = await invoke('list_contract_review_records', {});
  assert.equal(records.filter((r) => r.status === 'completed' && r.verdict === '修改后可签').length, 1);
  assert.deepEqual(problems, []);
});

await check('合同工具: a review the model still holds is stopped from the page', async (page, problems) => {
  const history = await page.context().newPage();
  await openRoute(history, info, '/tools/contract-history');
  await history.getByTestId('history-item').first().waitFor({ timeout: 30000 });
  assert.equal(await history.locator('[data-testid="history-item"][data-status="cancelled"]').count(), 0);
  const sent = recordCommands(page);
  await openRoute(page, info, '/tools/contract');
  await field(page, 'contract-paths').fill(doc);
  // A type that is not one of the packs is typed as free text.
  await page.getByTestId('contract-type-hint').click();
  await field(page, 'contract-type-hint').fill('设备采购合同');
  await page.keyboard.press('Enter');
  await page.getByTestId('contract-start').click();
  await page.getByTestId('contract-progress').waitFor({ timeout: 60000 });
  await until('the model was asked', async () => reviews === 2, 120000);
  await page.getByTestId('contract-stop').click();
  const error = page.getByTestId('contract-error');
  await error.waitFor({ timeout: 60000 });
  assert.equal(await text(error), '已停止审查，后台不再调用模型。');
  assert.equal(await page.getByTestId('contract-progress').count(), 0);
  assert.equal(await page.getByTestId('contract-result').count(), 0);
  await history.locator('[data-testid="history-item"][data-status="cancelled"]').waitFor({ timeout: 30000 });
  assert.equal(await text(history.locator('[data-testid="history-item"][data-status="cancelled"]').getByTestId('history-status')), '已停止');
  // The stopped task's workspace goes too.
  const [run] = sentOf(sent, 'run_contract_workbench_task');
  assert.equal(run.input.task.contract_type_hint, '设备采购合同');
  await until('the stopped task discarded', () =>
    taskWorkspace(run.input.workspaceId)?.disposed === true && sentOf(sent, 'discard_contract_task_workspace').length === 1, 30000);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace'), [{ workspaceId: run.input.workspaceId }]);
  release();
  assert.deepEqual(problems, []);
});

await check('合同工具: a review whose result does not read names the file and is tried again from the page', async (page, problems) => {
  await openRoute(page, info, '/tools/contract');
  await field(page, 'contract-paths').fill(doc);
  await page.getByTestId('contract-start').click();
  const failure = page.getByTestId('contract-failure');
  await failure.waitFor({ timeout: 180000 });
  assert.match(await text(failure.locator('.el-alert__title')), /^《设备买卖合同\.doc》审查失败$/);
  assert.match(await text(page.getByTestId('contract-error')), /^结构化审查成果解析失败:/);
  await page.getByTestId('contract-retry').click();
  await page.getByTestId('contract-result').waitFor({ timeout: 180000 });
  assert.equal(await page.getByTestId('contract-failure').count(), 0);
  assert.equal(reviews, 4);
  assert.deepEqual(problems, []);
});

await check('合同工具: a review left while the model works is there, then its result, on coming back; nothing twice', async (page, problems) => {
  const sent = recordCommands(page);
  const recordsBefore = (await invoke('list_contract_review_records', { includeDeleted: false })).records.length;
  await openRoute(page, info, '/tools/contract');
  await field(page, 'contract-paths').fill(doc);
  await page.getByTestId('contract-start').click();
  await page.getByTestId('contract-progress').waitFor({ timeout: 60000 });
  await until('the model was asked', async () => reviews === 5, 120000);
  // Away to another page of the program, and back, while the model holds the answer.
  await page.evaluate(() => { location.hash = '#/tools/contract-history'; });
  await page.getByTestId('history-item').first().waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('contract-tool').count(), 0);
  await page.evaluate(() => { location.hash = '#/tools/contract'; });
  await page.getByTestId('contract-progress').waitFor({ timeout: 30000 });
  assert.ok(await page.getByTestId('contract-start').isDisabled(), 'no second review while the first runs');
  releaseLate();
  await page.getByTestId('contract-result').waitFor({ timeout: 180000 });
  assert.equal(await page.getByTestId('contract-progress').count(), 0);
  assert.equal(await text(page.getByTestId('contract-verdict')).then((t) => t.startsWith('结论：修改后可签')), true);
  assert.equal(await page.getByTestId('contract-risk').count(), 1);
  assert.match(await text(page.getByTestId('contract-risk')), /违约金约定过高/);
  assert.equal(await page.getByTestId('contract-error').count(), 0);
  // One run, one record in the history, one discard of its workspace.
  const runs = sentOf(sent, 'run_contract_workbench_task');
  assert.equal(runs.length, 1);
  assert.equal(reviews, 5);
  await until('the task discarded', () =>
    taskWorkspace(runs[0].input.workspaceId)?.disposed === true && sentOf(sent, 'discard_contract_task_workspace').length === 1, 30000);
  assert.deepEqual(sentOf(sent, 'discard_contract_task_workspace'), [{ workspaceId: runs[0].input.workspaceId }]);
  const records = (await invoke('list_contract_review_records', { includeDeleted: false })).records;
  assert.equal(records.length, recordsBefore + 1);
  assert.deepEqual(problems, []);
});

await finish();
