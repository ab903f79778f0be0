// 全局检索 against the real program: a provider on the fake model server
// (scripted as the reporter's agent) so that the imported folders' files
// become materials; three cases imported, one of them linked to a
// bankruptcy project by a fixture program (QM_SEED_BANKRUPTCY_PROJECT);
// a standalone workspace; the hits of the
// whole board and of the case list, "%", "_" and "\" matching only
// themselves, the 100-character limit shown with the command's own text
// while the field keeps its input, and hits opening the case page's
// materials tab and the workspace.
//
//   node global_search_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, useOurBox } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_BANKRUPTCY_PROJECT;
if (!seedProgram) {
  console.error('global_search_pages_test: QM_SEED_BANKRUPTCY_PROJECT names no fixture program');
  process.exit(2);
}

function caseFolder(name, files) {
  const folder = join(work, name);
  mkdirSync(folder, { recursive: true });
  for (const [file, text] of Object.entries(files)) writeFileSync(join(folder, file), text);
  return folder;
}
const loan = caseFolder('张三借款纠纷', { '借款合同.txt': '借款人张三，出借人李四，借款十万元。' });
const linked = caseFolder('破产关联借款案', { '借款清单.txt': '债权人赵七向债务人某公司出借款项共计五十万元，附清单。' });
const sale = caseFolder('王五买卖合同纠纷', {
  '利率100%_确认书.txt': '买卖双方确认逾期付款按年利率百分之十计算违约金。',
  '利率100X确认书.txt': '买卖双方确认货物已于二〇二五年三月交付完毕。',
});
let loanId = '';
let linkedId = '';
let workspaceId = '';

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-search-test', respond: reporterAgent() });
const { check, finish } = await startBrowser();

const hits = (page) => page.getByTestId('search-hit');
async function searchFor(page, text, scopeLabel = '全部') {
  await openRoute(page, info, '/search');
  await field(page, 'search-query').fill(text);
  if (scopeLabel !== '全部') {
    await page.getByTestId('search-scope').click();
    await page.getByRole('option', { name: scopeLabel }).click();
  }
  await page.getByTestId('search-run').click();
  await page.waitForSelector('[data-testid="search-hit"], [data-testid="search-empty"], [data-testid="search-error"]', {
    timeout: 30000,
  });
}
async function titles(page) {
  return (await hits(page).getByTestId('search-hit-open').allTextContents()).map((t) => t.trim());
}

await check('three imported cases, one linked to a bankruptcy project, a standalone workspace', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('检索测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-search-test');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
  await useOurBox(page, info);

  const imported = [];
  for (const folder of [loan, linked, sale]) {
    const r = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
    assert.equal(r.analysisHandoffStatus, 'queued', JSON.stringify(r));
    imported.push(r.caseId);
  }
  [loanId, linkedId] = imported;
  const saleId = imported[2];
  assert.ok(loanId && linkedId && saleId && loanId !== linkedId);
  // Each file becomes a material once the case's first analysis has looked at it.
  for (const [id, files] of [[loanId, 1], [linkedId, 1], [saleId, 2]]) {
    const deadline = Date.now() + 300000;
    for (;;) {
      const materials = (await invoke('load_case_detail_v5', { caseFileId: id })).materials;
      if (materials.items.length === files && materials.items.every((i) => i.documentLinkId)) break;
      if (Date.now() > deadline) assert.fail(`not materialised: ${JSON.stringify(materials.analysis)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    const ended = ['succeeded', 'partial', 'failed', 'cancelled'];
    for (;;) {
      const analysis = (await invoke('load_case_detail_v5', { caseFileId: id })).materials.analysis;
      if (ended.includes(analysis?.state)) break;
      if (Date.now() > deadline) assert.fail(`analysis not over: ${JSON.stringify(analysis)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
  execFileSync(seedProgram, [info.dataRoot, linkedId]);
  workspaceId = (await invoke('create_ai_workspace_v5', { title: '借款利率研究', kind: 'research' })).workspaceId;
  assert.ok(workspaceId);
  assert.deepEqual(problems, []);
});

await check('the whole board leaves the linked case out; the case list shows cases only', async (page, problems) => {
  await searchFor(page, '借款');
  const all = await titles(page);
  assert.ok(all.includes('张三借款纠纷'), all.join('|'));
  assert.ok(all.includes('借款合同.txt'), all.join('|'));
  assert.ok(all.includes('借款利率研究'), all.join('|'));
  assert.ok(!all.includes('破产关联借款案'), all.join('|'));
  assert.ok(!all.includes('借款清单.txt'), all.join('|'));

  await searchFor(page, '借款', '仅案件');
  assert.deepEqual(await titles(page), ['张三借款纠纷']);
  assert.deepEqual(await hits(page).evaluateAll((els) => els.map((e) => e.dataset.kind)), ['case']);
  assert.deepEqual(problems, []);
});

// The paper's recognised copy (an artifact of the case workbench) carries
// its name too.
await check('"%", "_" and "\\" match only themselves', async (page, problems) => {
  const literal = ['利率100%_确认书.txt', '利率100%_确认书.txt（识别稿）'];
  await searchFor(page, '100%');
  assert.deepEqual((await titles(page)).sort(), literal);
  await searchFor(page, '%_');
  assert.deepEqual((await titles(page)).sort(), literal);
  await searchFor(page, '0_');
  await page.getByTestId('search-empty').waitFor();
  await searchFor(page, '\\');
  await page.getByTestId('search-empty').waitFor();
  // The plain text finds both papers.
  await searchFor(page, '确认书');
  const both = await titles(page);
  assert.ok(both.includes('利率100%_确认书.txt') && both.includes('利率100X确认书.txt'), both.join('|'));
  assert.deepEqual(problems, []);
});

await check('100 characters pass, 101 are refused with the command text', async (page, problems) => {
  const hundred = '借'.repeat(100);
  await searchFor(page, hundred);
  await page.getByTestId('search-empty').waitFor();
  await searchFor(page, hundred + '借');
  const alert = page.getByTestId('search-error');
  await alert.waitFor();
  assert.equal((await alert.locator('.el-alert__title').textContent()).trim(), '检索词过长(上限 100 字符)');
  assert.equal(await field(page, 'search-query').inputValue(), hundred + '借');
  assert.deepEqual(problems, []);
});

await check('a material opens the case page on its materials, a workspace opens itself', async (page, problems) => {
  await searchFor(page, '借款合同');
  await hits(page).getByTestId('search-hit-open').getByText('借款合同.txt', { exact: true }).click();
  await page.waitForFunction((id) => location.hash.startsWith(`#/case/${id}`), loanId, { timeout: 30000 });
  assert.match(page.url(), /tab=materials/);
  await page.getByRole('tab', { name: /材料/, selected: true }).waitFor({ timeout: 30000 });

  await searchFor(page, '利率研究');
  await hits(page).getByTestId('search-hit-open').getByText('借款利率研究', { exact: true }).click();
  await page.waitForFunction((id) => location.hash === `#/workbench/${id}`, workspaceId, { timeout: 30000 });
  assert.deepEqual(problems, []);
});

await finish();
