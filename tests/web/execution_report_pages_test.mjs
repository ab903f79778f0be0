// 执行 → 报告, 线索's report and the case catalog against the real program:
// an enforcement case imported through the path field, its workbench opened
// (which starts the lawyer's conversation), and a stand-in model verified as
// the AI service that, on a report run, reads the run's frozen input and
// saves a report citing what it was given. 修改报告 refuses a report that
// only bears the title (a fixture program, QM_SEED_EXECUTION_REPORT, saves a
// run's version of it with no receipt); 生成 runs the report turn and shows
// what came of it; the saved report's board is shown and a correction turn
// corrects it; on 线索 the lead verification report is generated and shown
// as saved. The catalog lists the litigation cases with their board
// summaries, and a case of a bankruptcy project as "破产"
// (QM_SEED_BANKRUPTCY_PROJECT links it). A board still owed offers 补填.
//
//   node execution_report_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedReport = process.env.QM_SEED_EXECUTION_REPORT;
const seedBankruptcy = process.env.QM_SEED_BANKRUPTCY_PROJECT;
if (!seedReport || !seedBankruptcy) {
  console.error('execution_report_pages_test: QM_SEED_EXECUTION_REPORT or QM_SEED_BANKRUPTCY_PROJECT names no fixture program');
  process.exit(2);
}
let caseId = '';
let otherCaseId = '';
let workspaceId = '';
const seed = (body, ...how) =>
  execFileSync(seedReport, [info.dataRoot, workspaceId, caseId, body, ...how], { encoding: 'utf8' }).trim().split(' ');

function caseFolder(name, file, text) {
  const folder = join(work, name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, file), text);
  return folder;
}

// The work report the stand-in model saves: the fixed headings, a cover the
// board is projected from, and an appendix of exactly the references the
// run's frozen input offered (or the gap, when it offered none).
const caseNumber = '（2025）沪0101执456号';
const respondent = '<b>李四</b>'; // the model's text: shown as text
function workReport(references) {
  const appendix = references.length ? references.map((r) => `- ${r}`).join('\n') : '- 尚缺：本案尚无可引用的来源';
  return [
    '# 执行工作报告',
    '## 一、执行要素',
    '| key | value |', '| --- | --- |', `| 执行案号 | ${caseNumber} |`, '| 申请执行人 | 孙三 |', `| 被执行人 | ${respondent} |`,
    '## 二、执行依据与义务', '判决书确定的借款本金五万元。',
    '## 三、执行进程', '| 日期 | 环节 | 事项 | 结果/状态 | 下一动作 | 到期日 | 来源 |', '| --- | --- | --- | --- | --- | --- | --- |',
    '## 四、财产线索', '| 被执行人 | 线索类型 | 线索内容 | 来源 | 来源日期 | 状态 | 可执行性 | 建议动作 |', '| --- | --- | --- | --- | --- | --- | --- | --- |',
    '## 五、下一步执行材料指引', '| 事项 | 类型 | 建议期限 | 依据 |', '| --- | --- | --- | --- |', '| 申请财产查询 | 查控 | 2025-04-01 | 执行依据 |',
    '## 来源引用附录', appendix, '',
  ].join('\n');
}
// The lead verification report: its five sections, a line of markup the
// page must show as text, and the same appendix.
const markup = '<img src=x onerror="window.__pwned=1">';
function leadsReport(references) {
  const appendix = references.length ? references.map((r) => `- ${r}`).join('\n') : '- 尚缺：本案尚无可引用的来源';
  return [
    '# 执行线索核验报告',
    '## 一、线索与执行摘要', `被执行人名下暂无核实的财产线索。${markup}`,
    '## 二、已确认执行事项与下一步行动', '申请财产查询。',
    '## 三、保全、回款与余额核对', '尚无回款。',
    '## 四、初步执行路径（待核验）', '网络查控。',
    '## 五、证据、来源与待补缺口', '尚缺银行流水。',
    '## 来源引用附录', appendix, '',
  ].join('\n');
}
const toolNames = (request) => (request.tools ?? []).map((t) => t.function?.name);
const toolResults = (request) => (request.messages ?? []).filter((m) => m.role === 'tool').map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content)));
const correctedNumber = '（2025）沪0101执789号';
let reportRequests = 0;
let correctionRequests = 0;
// A correction turn: read the report whole with the restricted reader, then
// change its case number at the revision read.
function correct(request) {
  correctionRequests += 1;
  const results = toolResults(request);
  if (results.length === 0) {
    const reader = request.tools.find((t) => t.function?.name === 'read_artifact');
    const documentId = reader.function.parameters.properties.document_id.enum[0];
    return { toolCalls: [{ id: 'read-1', name: 'read_artifact', arguments: JSON.stringify({ document_id: documentId }) }] };
  }
  if (results.length === 1) {
    const revision = Number(/\\?"revision\\?"\s*:\s*(\d+)/.exec(results[0])?.[1] ?? 0);
    const changes = [{ find: caseNumber, replace: correctedNumber }];
    return { toolCalls: [{ id: 'fix-1', name: 'save_execution_report_correction', arguments: JSON.stringify({ title: '执行工作报告', expected_revision: revision, changes }) }] };
  }
  return { content: '已按要求修改执行案号。' };
}
// A refill turn: the first one submits nothing, a later one the board.
const refilledNumber = '（2025）沪0101执999号';
let refillTurns = 0;
function refillBoard(request) {
  if (toolResults(request).length > 0) return { content: '已补填执行看板。' };
  refillTurns += 1;
  if (refillTurns === 1) return { content: '暂时无法补填。' };
  return { toolCalls: [{ id: 'board-1', name: 'submit_execution_board_projection', arguments: JSON.stringify({ board: { 执行案号: refilledNumber } }) }] };
}
function respond(request) {
  const names = toolNames(request);
  if (names.includes('save_execution_report_correction') && names.includes('read_artifact')) return correct(request);
  if (names.includes('submit_execution_board_projection') && !names.includes('save_artifact')) return refillBoard(request);
  if (!names.includes('save_artifact') || !names.includes('get_execution_workspace_context')) return null;
  const tool = (name) => request.tools.find((t) => t.function?.name === name).function.parameters.properties;
  const section = tool('get_execution_workspace_context').section.enum[0];
  const title = tool('save_artifact').title.enum[0];
  if (title === '执行工作报告') reportRequests += 1;
  const results = toolResults(request);
  if (results.length === 0) return { toolCalls: [{ id: 'ctx-1', name: 'get_execution_workspace_context', arguments: JSON.stringify({ section }) }] };
  if (results.length === 1) {
    const references = [...new Set([...results[0].matchAll(/\\?"sourceReference\\?"\s*:\s*\\?"([^"\\]+)\\?"/g)].map((m) => m[1]))];
    const body = title === '执行工作报告' ? workReport(references) : leadsReport(references);
    return { toolCalls: [{ id: 'save-1', name: 'save_artifact', arguments: JSON.stringify({ title, content_md: body }) }] };
  }
  return { content: `${title}已保存。` };
}

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-execution-report-page', respond });
const { check, finish } = await startBrowser();

async function openReportPage(page) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  await page.getByTestId('execution-pages').getByRole('tab', { name: '报告' }).click();
  await page.getByTestId('execution-report-page').waitFor({ timeout: 30000 });
}
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

await check('an enforcement case with its workbench, a civil case and a verified AI service', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('自建模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-execution-report-page');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);

  caseId = await importThroughPage(page, info, caseFolder('孙三申请执行李四', '执行申请书.txt', '申请执行人孙三，被执行人李四，请求执行判决确定的借款本金五万元。'), 'enforcement');
  assert.ok(caseId, 'the import named its case');
  otherCaseId = await importThroughPage(page, info, caseFolder('周五诉吴六破产债权确认', '起诉状.txt', '原告周五请求确认对吴六公司的破产债权。'));
  assert.ok(otherCaseId, 'the second import named its case');
  execFileSync(seedBankruptcy, [info.dataRoot, otherCaseId]);

  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  await page.getByTestId('conversation').filter({ hasText: '新对话 1' }).waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('报告: 修改报告 refuses a report that only bears the title', async (page, problems) => {
  seed('# 执行工作报告\n律师自己写的稿子', 'handmade');
  await openReportPage(page);
  await page.getByTestId('execution-report-correct').click();
  const note = page.getByTestId('execution-report-correction-note');
  await note.waitFor({ timeout: 30000 });
  assert.equal(await text(note.locator('.el-alert__title')), '当前同名文稿缺少可信执行报告身份，无法安全修改。');
  assert.equal(await page.getByTestId('execution-report-correction-target').count(), 0);
  assert.deepEqual(problems, []);
});

await check('报告: 生成 runs the report turn and shows its outcome, the board and the correction target', async (page, problems) => {
  await openReportPage(page);
  await page.getByTestId('execution-report-generate').click();
  const banner = page.getByTestId('execution-report-outcome');
  await page.waitForFunction(() => {
    const b = document.querySelector('[data-testid="execution-report-outcome"]');
    return b && b.getAttribute('data-state') !== 'running';
  }, null, { timeout: 180000 });
  assert.equal(await banner.getAttribute('data-state'), 'succeeded', await text(banner));
  assert.match(await text(banner), /^执行工作报告第 \d+ 版已保存。$/);
  assert.equal(reportRequests, 3, 'context, save and the closing answer');
  const board = page.getByTestId('execution-report-board');
  await board.waitFor({ timeout: 30000 });
  assert.equal(await text(board.locator('[data-board-cell="enforcementCaseNumber"]')), caseNumber);
  assert.equal(await text(board.locator('[data-board-cell="respondent"]')), respondent);
  assert.equal(await board.locator('b').count(), 0);
  assert.equal(await page.getByTestId('execution-report-refill').count(), 0, 'a projected board owes nothing');

  await page.getByTestId('execution-report-correct').click();
  const target = page.getByTestId('execution-report-correction-target');
  await target.waitFor({ timeout: 30000 });
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.match(await text(target), new RegExp(`执行工作报告第 ${view.board.sourceDocumentVersion} 版`));
  assert.equal(await page.getByTestId('execution-report-correction-send').isDisabled(), true, 'nothing to send without an instruction');
  assert.deepEqual(problems, []);
});

await check('报告: 修改报告 goes as a correction turn that reads the report whole and corrects it', async (page, problems) => {
  await openReportPage(page);
  await page.getByTestId('execution-report-correct').click();
  await page.getByTestId('execution-report-correction-target').waitFor({ timeout: 30000 });
  await field(page, 'execution-report-correction-text').fill('执行案号写错了，改为 789 号');
  await page.getByTestId('execution-report-correction-send').click();
  const note = page.getByTestId('execution-report-correction-note');
  await page.waitForFunction(() => {
    const n = document.querySelector('[data-testid="execution-report-correction-note"] .el-alert__title');
    return n && n.textContent.includes('修改已完成') || (n && n.textContent.includes('未完成'));
  }, null, { timeout: 180000 });
  assert.equal(await text(note.locator('.el-alert__title')), '修改已完成，请在工作台核对报告。');
  assert.equal(correctionRequests, 3, 'read, save and the closing answer');
  const board = page.getByTestId('execution-report-board');
  await page.waitForFunction((n) => document.querySelector('[data-testid="execution-report-board"] [data-board-cell="enforcementCaseNumber"]')?.textContent.trim() === n, correctedNumber, { timeout: 30000 });
  assert.equal(await text(board.locator('[data-board-cell="enforcementCaseNumber"]')), correctedNumber);
  assert.deepEqual(problems, []);
});

await check('线索: the lead verification report is generated and shown as saved, as text', async (page, problems) => {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  const leads = page.getByTestId('execution-leads-report');
  await leads.waitFor({ timeout: 30000 });
  assert.equal(await leads.getByTestId('execution-leads-report-none').count(), 1);
  await leads.getByTestId('execution-report-generate').click();
  await page.waitForFunction(() => {
    const b = document.querySelector('[data-testid="execution-leads-report"] [data-testid="execution-report-outcome"]');
    return b && b.getAttribute('data-state') !== 'running';
  }, null, { timeout: 180000 });
  const banner = leads.getByTestId('execution-report-outcome');
  assert.equal(await banner.getAttribute('data-state'), 'succeeded', await text(banner));
  assert.match(await text(banner), /^执行线索核验报告第 \d+ 版已保存。$/);
  const body = leads.getByTestId('execution-leads-report-body');
  await body.waitFor({ timeout: 30000 });
  assert.ok((await text(body)).includes(`## 一、线索与执行摘要\n被执行人名下暂无核实的财产线索。${markup}`), await text(body));
  assert.equal(await body.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'markup from the report ran');
  assert.deepEqual(problems, []);
});

await check('案件目录: litigation cases with their board summaries, a bankruptcy project\'s as 破产', async (page, problems) => {
  await openRoute(page, info, '/cases');
  await page.locator('[data-test="go-catalog"]').click();
  const row = page.locator(`[data-catalog-case="${caseId}"]`);
  await row.waitFor({ timeout: 30000 });
  const catalog = await invoke('list_case_catalog_v5', {});
  assert.deepEqual(new Set(catalog.map((e) => e.caseId)), new Set([caseId, otherCaseId]));
  assert.equal(await text(row.locator('[data-test="catalog-board"]')), `执行案号：${correctedNumber}`);
  assert.equal(await row.locator('[data-test="catalog-stage"]').count(), 0);
  const other = page.locator(`[data-catalog-case="${otherCaseId}"]`);
  assert.equal(await text(other.locator('[data-test="catalog-stage"]')), '破产');
  assert.equal(await other.locator('[data-test="catalog-no-board"]').count(), 1);
  const title = catalog.find((e) => e.caseId === otherCaseId).title;
  assert.ok((await text(other)).startsWith(title), `${await text(other)} / ${title}`);
  assert.deepEqual(problems, []);
});

await check('报告: an owed board offers 补填; a turn that submits nothing says so, the next one fills the board', async (page, problems) => {
  const [, version] = seed('# 执行工作报告\n一、执行要素\n封面未能投影的一版', 'promised');
  await openReportPage(page);
  const state = page.getByTestId('execution-report-tab-state');
  assert.equal(await state.getAttribute('data-state'), 'pending');
  assert.match(await text(state), new RegExp(`执行工作报告第 ${version} 版：执行看板待填`));
  await page.getByTestId('execution-report-refill').click();
  const note = page.getByTestId('execution-report-refill-note');
  await note.waitFor({ timeout: 180000 });
  // The stand-in model submits no board on the first refill's turn.
  assert.equal(await text(note.locator('.el-alert__title')), '补填未能写入执行看板，请再试一次。');
  // 补填 again: this turn submits the board, and the report is no longer owing.
  await page.getByTestId('execution-report-refill').click();
  await page.locator('[data-testid="execution-report-refill-note"].el-alert--success').waitFor({ timeout: 180000 });
  assert.equal(await text(page.getByTestId('execution-report-refill-note').locator('.el-alert__title')),
    `补填完成：执行工作报告第 ${version} 版的执行看板已投影。`);
  assert.equal(refillTurns, 2);
  await page.waitForFunction(() => document.querySelector('[data-testid="execution-report-tab-state"]')?.getAttribute('data-state') !== 'pending', null, { timeout: 30000 });
  assert.equal(await page.getByTestId('execution-report-refill').count(), 0);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
