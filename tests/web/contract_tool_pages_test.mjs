// 合同工具 against the real program, our runtime and a stand-in model on
// 127.0.0.1: an old-format .doc contract (made by LibreOffice) is converted
// first, then reviewed; the result shows the verdict, the contract-type
// checklist, the risk with the receipt of the law it cites, the host's own
// amount check and the opinion, and the review is in 审查历史; the opinion
// goes out as Word and the risks as a redline where the program's own save
// dialog answers (xdotool types the path on the virtual display). A second
// review held by the model is stopped from the page: the stop text, and an
// open 审查历史 shows the stopped record without being refreshed.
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
let reviews = 0;
const model = await startFakeModelServer({
  model: 'contract-chat',
  key: 'sk-contract-page',
  respond: (request) => {
    if (!JSON.stringify(request.messages ?? []).includes('合同任务宪法')) return null;
    reviews += 1;
    const content = '```json\n' + JSON.stringify(REVIEW) + '\n```';
    return reviews === 1 ? { content } : { until: held, content };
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

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

await check('合同工具: a .doc converted, reviewed, its risks, receipts, host check and opinion shown, and kept in 审查历史', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-contract-page');
  await openRoute(page, info, '/tools/contract');
  await field(page, 'contract-paths').fill(doc);
  await field(page, 'contract-reviewer').fill('王律师');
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
  await openRoute(page, info, '/tools/contract');
  await field(page, 'contract-paths').fill(doc);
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
  release();
  assert.deepEqual(problems, []);
});

await finish();
