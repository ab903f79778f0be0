// The 执行 tab's four pages against the real program: an enforcement case
// imported through the path field and given, by a small fixture program
// (QM_SEED_EXECUTION_WORKSPACE), a current enforcement procedure with its
// parties, title, one obligation of 100 yuan, a voucher, and award notices
// its debtor won (the debtor's name is markup, which must stay text). The
// pages then register progress, receipts and work records and decide who
// the debtor is, each through the back end's own command; refusals show the
// command's text. A lead research run, started by the same fixture through
// the research's own tool, is shown on 线索 and cancelled there. 进展 shows
// the five rule notes the view gives, and 总览 the board of a report version
// that a second fixture (QM_SEED_EXECUTION_REPORT) saves as a report run
// would. A civil case gets no 执行 tab; one whose overview reads as
// resumed enforcement gets it, without registering.
//
//   node execution_workspace_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker, importThroughPage } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_EXECUTION_WORKSPACE;
if (!seedProgram) {
  console.error('execution_workspace_pages_test: QM_SEED_EXECUTION_WORKSPACE names no fixture program');
  process.exit(2);
}
const reportProgram = process.env.QM_SEED_EXECUTION_REPORT;
if (!reportProgram) {
  console.error('execution_workspace_pages_test: QM_SEED_EXECUTION_REPORT names no fixture program');
  process.exit(2);
}
const seedCase = (id, ...args) => execFileSync(seedProgram, [info.dataRoot, id, ...args], { encoding: 'utf8' }).trim().split(' ');
// A report version saved as a report run leaves it, with its board.
const seedReport = (workspaceId, body, ...how) =>
  execFileSync(reportProgram, [info.dataRoot, workspaceId, caseId, body, ...how], { encoding: 'utf8' }).trim().split(' ');
const seed = (...args) => seedCase(caseId, ...args);

const hostile = '<img src=x onerror="window.__pwned=1">乙公司';
let caseId = '';
let obligationId = '';
let debtorKey = '';

function caseFolder(name, text) {
  const folder = join(work, name);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, '执行申请书.txt'), text);
  return folder;
}

const { check, finish } = await startBrowser();

async function openPage(page, name) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  if (name !== '总览') await page.getByTestId('execution-pages').getByRole('tab', { name }).click();
}
async function choose(page, selectTestId, optionText, scope = page) {
  await scope.getByTestId(selectTestId).first().click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: optionText }).first().click();
}
const text = async (locator) => ((await locator.textContent()) ?? '').trim();
const noMarkupRan = async (page) => {
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'markup from the data ran');
};

await check('an imported enforcement case with its procedure, baseline, voucher and award hits', async (page, problems) => {
  caseId = await importThroughPage(page, info, caseFolder('张甲申请执行乙公司', '申请执行人张甲，被执行人乙公司，请求执行判决确定的借款本金一百元。'), 'enforcement');
  assert.ok(caseId, 'the import named its case');
  [, obligationId, debtorKey] = seed('baseline', '张甲', hostile);
  assert.equal(seed('awards', debtorKey, hostile, '某区学校食堂采购项目中标公告', '<b>某区</b>办公设备采购中标公告')[0], '2');
  assert.deepEqual(problems, []);
});

await check('总览: the procedure, its baseline and what is missing', async (page, problems) => {
  await openPage(page, '总览');
  assert.equal(await text(page.getByTestId('execution-procedure-label')), '执行');
  assert.match(await text(page.getByTestId('execution-obligations')), /借款本金\s*¥100\.00/);
  assert.match(await text(page.getByTestId('execution-parties')), /申请执行人：张甲/);
  assert.ok((await text(page.getByTestId('execution-parties'))).includes(`被执行人：${hostile}`));
  // Procedure, parties, title and obligation are confirmed: nothing blocks.
  assert.equal(await page.locator('[data-testid="execution-gaps"] [data-gap^="missing_"]').count(), 0);
  assert.equal(await page.getByTestId('execution-report-state').getAttribute('data-state'), 'none');
  assert.equal(await page.locator('[data-testid="execution-panel"] img').count(), 0);
  await noMarkupRan(page);
  assert.deepEqual(problems, []);
});

await check('进展: a progress event with its deadline, and a work record', async (page, problems) => {
  await openPage(page, '进展');
  assert.equal(await page.getByTestId('execution-registration-note').count(), 0);
  await field(page, 'execution-progress-label').fill('法院已冻结被执行人账户');
  await field(page, 'execution-progress-summary').fill('冻结 <script>window.__pwned=1</script> 一年');
  await field(page, 'execution-progress-occurred').fill('2026-05-01');
  await field(page, 'execution-progress-due').fill('2099-04-30');
  await page.getByTestId('execution-progress-add').click();
  const row = page.getByTestId('execution-progress-row').filter({ hasText: '法院已冻结被执行人账户' });
  await row.waitFor({ timeout: 30000 });
  assert.equal(await text(row.getByTestId('execution-progress-row-summary')), '冻结 <script>window.__pwned=1</script> 一年');
  assert.match(await text(row), /期限 2099-04-30/);
  assert.match(await text(page.getByTestId('execution-deadlines')), /2099-04-30\s*执行到期 · 法院已冻结被执行人账户/);

  // A correction of that event: the first stays listed, marked, without its deadline.
  await field(page, 'execution-progress-label').fill('冻结期限更正');
  await field(page, 'execution-progress-summary').fill('冻结期限以裁定为准');
  await field(page, 'execution-progress-due').fill('2099-05-31');
  await choose(page, 'execution-progress-supersedes', '法院已冻结被执行人账户');
  await page.getByTestId('execution-progress-add').click();
  await page.getByTestId('execution-progress-row').filter({ hasText: '冻结期限更正' }).waitFor({ timeout: 30000 });
  assert.equal(await row.getAttribute('data-superseded'), 'true');
  assert.match(await text(row), /已被更正/);
  assert.doesNotMatch(await text(row), /期限 2099-04-30/);
  const deadlines = await text(page.getByTestId('execution-deadlines'));
  assert.match(deadlines, /2099-05-31\s*执行到期 · 冻结期限更正/);
  assert.doesNotMatch(deadlines, /2099-04-30/);

  // A blank label is the command's refusal, and the form keeps its text.
  await field(page, 'execution-progress-summary').fill('没有标题的进展');
  await page.getByTestId('execution-progress-add').click();
  await page.getByTestId('execution-progress-error').waitFor({ timeout: 30000 });
  assert.equal(await text(page.getByTestId('execution-progress-error').locator('.el-alert__title')), 'execution_workspace_invalid_input: 执行进展输入无效');
  assert.equal(await field(page, 'execution-progress-summary').inputValue(), '没有标题的进展');

  await field(page, 'execution-record-when').fill('2026-05-02');
  await field(page, 'execution-record-content').fill('电话联系执行法官，询问冻结款项划付时间');
  await page.getByTestId('execution-record-add').click();
  await page.getByTestId('execution-record-row').filter({ hasText: '询问冻结款项划付时间' }).waitFor({ timeout: 30000 });
  await noMarkupRan(page);
  assert.deepEqual(problems, []);
});

await check('进展: the five rule notes beside the deadlines, each with its source and the day it was checked', async (page, problems) => {
  await openPage(page, '进展');
  const notes = page.getByTestId('execution-rule-notes');
  await notes.waitFor({ timeout: 30000 });
  assert.equal(await text(notes.locator('h2')), '期限规则说明');
  assert.deepEqual(await notes.locator('li strong').allTextContents(), [
    '查封、扣押、冻结的期限与续行',
    '终结本次执行程序后的恢复',
    '失信被执行人名单期限',
    '限制高消费',
    '执行异议、复议与申请执行期间',
  ]);
  const sources = (await notes.locator('li .muted').allTextContents()).map((t) => t.trim());
  assert.equal(sources.length, 5);
  assert.match(sources[0], /^依据：民诉法解释第487条（2020修正）（https:\/\/\S+，2026-09-06 核对）$/);
  assert.match(sources[4], /^依据：民诉法（2023修正）第236\/238\/250条（https:\/\/\S+，2026-09-06 核对）$/);
  for (const source of sources) assert.match(source, /，2026-09-06 核对）$/);
  assert.match(await text(notes.locator('li .text').first()), /^冻结银行存款及其他资金不得超过1年；/);
  // The page shows the notes the view gives, as it gives them.
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.deepEqual(await notes.locator('li .text').allTextContents(), view.deadlineRuleNotes.map((n) => n.summary));
  assert.deepEqual(problems, []);
});

await check('进展: a receipt of 100 allocated 60 + 40 with its voucher; one more is refused', async (page, problems) => {
  await openPage(page, '进展');
  await field(page, 'repayment-paid-on').fill('2026-05-10');
  await field(page, 'repayment-amount').fill('100');
  await choose(page, 'repayment-evidence', '银行回单');
  await page.getByTestId('execution-repayments').click({ position: { x: 2, y: 2 } });
  const allocations = page.getByTestId('repayment-allocations');
  await allocations.getByTestId('allocation-add').click();
  await allocations.getByTestId('allocation-add').click();
  await field(allocations.getByTestId('allocation-row').nth(0), 'allocation-amount').fill('60');
  await field(allocations.getByTestId('allocation-row').nth(1), 'allocation-amount').fill('40');
  await page.getByTestId('repayment-add').click();
  const row = page.getByTestId('repayment-row').filter({ hasText: '¥100.00' });
  await row.waitFor({ timeout: 30000 });
  assert.match(await text(row.getByTestId('repayment-row-evidence')), /凭证：银行回单/);
  const parts = await row.getByTestId('repayment-allocation').allTextContents();
  // One write gives both the same time: their order is not the point.
  assert.deepEqual(parts.map((p) => p.replace(/\s+/g, '')).sort(), ['本金¥40.00（借款本金）', '本金¥60.00（借款本金）']);
  assert.equal(await text(row.getByTestId('repayment-row-open')), '未分配 ¥0.00');

  await row.getByTestId('repayment-supplement').click();
  const editor = row.getByTestId('repayment-editor');
  await editor.getByTestId('allocation-add').click();
  await field(editor.getByTestId('allocation-row').nth(0), 'allocation-amount').fill('1');
  await editor.getByTestId('repayment-editor-save').click();
  await editor.getByTestId('repayment-editor-error').waitFor({ timeout: 30000 });
  assert.equal(await text(editor.getByTestId('repayment-editor-error').locator('.el-alert__title')), 'execution_repayment_invalid_input: 还款输入无效');
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.equal(view.repayments.length, 1);
  assert.deepEqual(view.repayments[0].allocations.map((a) => a.amountMinor).sort(), [4000, 6000]);
  assert.deepEqual(problems, []);
});

await check('进展: deleting a receipt changed elsewhere is refused as stale, after a refresh it goes', async (page, problems) => {
  await openPage(page, '进展');
  await field(page, 'repayment-paid-on').fill('2026-05-20');
  await field(page, 'repayment-amount').fill('50');
  await page.getByTestId('repayment-add').click();
  const row = page.getByTestId('repayment-row').filter({ hasText: '¥50.00' });
  await row.waitFor({ timeout: 30000 });
  const id = await row.getAttribute('data-repayment-id');
  assert.equal(await row.getAttribute('data-revision'), '1');
  // Meanwhile the receipt is allocated from elsewhere.
  await invoke('supplement_execution_repayment_v5', {
    input: { caseFileId: caseId, repaymentId: id, expectedRevision: 1, evidence: [], allocations: [{ obligationId, bucketKind: 'principal', amountMinor: 1000 }] },
  });
  await row.getByTestId('repayment-delete').click();
  await row.getByTestId('repayment-delete-confirm').click();
  await row.getByTestId('repayment-delete-error').waitFor({ timeout: 30000 });
  assert.equal(await text(row.getByTestId('repayment-delete-error').locator('.el-alert__title')), 'execution_repayment_stale: 还款记录已变化，请刷新后重试');

  await page.getByTestId('execution-reload').click();
  const fresh = page.locator(`[data-testid="repayment-row"][data-repayment-id="${id}"][data-revision="2"]`);
  await fresh.waitFor({ timeout: 30000 });
  await fresh.getByTestId('repayment-delete').click();
  await fresh.getByTestId('repayment-delete-confirm').click();
  await page.locator(`[data-testid="repayment-row"][data-repayment-id="${id}"]`).waitFor({ state: 'detached', timeout: 30000 });
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.deepEqual(view.repayments.map((r) => r.amountMinor), [10000]);
  assert.deepEqual(problems, []);
});

await check('进展: a receipt of the old ledger is reviewed into the current procedure and allocated', async (page, problems) => {
  const [legacyId] = seed('legacy', '2026-04-01', '3000');
  await openPage(page, '进展');
  const row = page.locator(`[data-testid="repayment-row"][data-repayment-id="${legacyId}"]`);
  await row.waitFor({ timeout: 30000 });
  assert.match(await text(row), /旧版待复核/);
  await row.getByTestId('repayment-review').click();
  const editor = row.getByTestId('repayment-editor');
  await editor.getByTestId('allocation-add').click();
  await field(editor.getByTestId('allocation-row').nth(0), 'allocation-amount').fill('30');
  await editor.getByTestId('repayment-editor-save').click();
  const reviewed = page.locator(`[data-testid="repayment-row"][data-repayment-id="${legacyId}"][data-revision="2"]`);
  await reviewed.waitFor({ timeout: 30000 });
  assert.match(await text(reviewed), /已确认/);
  assert.equal((await text(reviewed.getByTestId('repayment-allocation'))).replace(/\s+/g, ''), '本金¥30.00（借款本金）');
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  // Confirmed now, it owes only its voucher.
  assert.deepEqual(view.gaps.filter((g) => g.objectId === legacyId).map((g) => g.code), ['repayment_missing_evidence']);
  assert.deepEqual(problems, []);
});

await check('线索: coverage and award hits show the debtor as text; read hits leave none unread', async (page, problems) => {
  await openPage(page, '线索');
  const debtor = page.getByTestId('execution-coverage-debtor').first();
  await debtor.waitFor({ timeout: 30000 });
  assert.equal(await text(debtor.getByTestId('execution-coverage-name')), hostile);
  assert.equal(await debtor.locator('[data-row="A5"]').getAttribute('data-state'), 'verified');
  await page.getByTestId('award-hits-unseen').waitFor({ timeout: 30000 });
  assert.equal(await text(page.getByTestId('award-hits-unseen')), '未读 2');
  const titles = await page.getByTestId('award-hit-title').allTextContents();
  assert.deepEqual(titles.sort(), ['<b>某区</b>办公设备采购中标公告', '某区学校食堂采购项目中标公告'].sort());
  await page.getByTestId('award-hits-mark-seen').click();
  await page.getByTestId('award-hits-unseen').filter({ hasText: '未读 0' }).waitFor({ timeout: 30000 });
  assert.equal(await page.locator('[data-testid="award-hit"][data-seen="false"]').count(), 0);
  assert.equal(await page.locator('[data-testid="execution-leads-page"] img, [data-testid="execution-leads-page"] b').count(), 0);
  await noMarkupRan(page);
  assert.deepEqual(problems, []);
});

await check('线索: skipping the debtor takes it out of the coverage; withdrawing brings it back', async (page, problems) => {
  await openPage(page, '线索');
  const person = page.locator(`[data-testid="identity-debtor"][data-identity-key="${debtorKey}"]`);
  await person.waitFor({ timeout: 30000 });
  assert.equal(await text(person.getByTestId('identity-debtor-name')), hostile);
  await choose(page, 'identity-choice', '跳过此人', person);
  await person.getByTestId('identity-decide').click();
  await person.getByTestId('identity-decided').waitFor({ timeout: 30000 });
  assert.equal(await text(person.getByTestId('identity-decided')), '已记录：跳过此人');
  await page.getByTestId('execution-coverage-debtor').waitFor({ state: 'detached', timeout: 30000 });

  await person.getByTestId('identity-clear').click();
  await person.getByTestId('identity-cleared').waitFor({ timeout: 30000 });
  await page.getByTestId('execution-coverage-debtor').first().waitFor({ timeout: 30000 });
  // A second withdrawal has nothing to withdraw.
  await person.getByTestId('identity-clear').click();
  await person.getByTestId('identity-error').waitFor({ timeout: 30000 });
  assert.equal(await text(person.getByTestId('identity-error').locator('.el-alert__title')), '这位债务人没有已记录的身份判断。');
  assert.deepEqual(problems, []);
});

await check('线索: the latest lead research run with its subjects, findings and queue as text; cancel ends a run under way', async (page, problems) => {
  const related = '<b onclick="window.__pwned=1">丙</b>公司';
  const [runId] = seed('leads', hostile, related, 'found');
  await openPage(page, '线索');
  const run = page.getByTestId('lead-run');
  await run.waitFor({ timeout: 30000 });
  assert.equal(await run.getAttribute('data-state'), 'completed');
  assert.equal(await text(page.getByTestId('lead-state')), '已完成');
  assert.equal(await page.getByTestId('lead-cancel').count(), 0);
  // The root the search confirmed, and the enterprise its summary named one level down.
  const subjects = page.locator('[data-testid="lead-subjects"] li');
  assert.equal(await subjects.count(), 2);
  assert.equal(await subjects.nth(0).getAttribute('data-depth'), '0');
  assert.ok((await text(subjects.nth(0))).startsWith(hostile));
  assert.ok((await text(subjects.nth(1))).startsWith(related));
  // The anomaly of the summary, and the two awards the debtor won as receivables.
  const investigation = page.locator('[data-channel="investigation"] [data-testid="lead-finding"]');
  assert.equal(await investigation.count(), 1);
  assert.match(await text(investigation), /经营异常/);
  assert.ok((await text(investigation)).includes(`主体：${hostile}`));
  const receivables = await page.locator('[data-channel="receivable"] [data-testid="lead-finding"]').allTextContents();
  assert.equal(receivables.length, 2);
  assert.ok(receivables.some((r) => r.includes('<b>某区</b>办公设备采购中标公告')));
  assert.ok((await text(page.getByTestId('lead-deferred'))).includes(related));
  const view = await invoke('list_execution_lead_research_v5', { caseFileId: caseId });
  assert.equal(view.id, runId);
  assert.ok(view.reportDocumentId);
  const report = page.getByTestId('lead-report');
  assert.equal(await report.getAttribute('data-document-id'), view.reportDocumentId);
  assert.match(await text(report), new RegExp(`执行线索报告 ${runId.slice(0, 8)}`));
  assert.equal(await page.locator('[data-testid="lead-research"] img, [data-testid="lead-research"] b').count(), 0);
  await noMarkupRan(page);

  // A research still under way can be cancelled from the page.
  seed('lead-state', runId, 'running');
  await openPage(page, '线索');
  await page.locator('[data-testid="lead-run"][data-state="running"]').waitFor({ timeout: 30000 });
  await page.getByTestId('lead-cancel').click();
  await page.locator('[data-testid="lead-run"][data-state="cancelled"]').waitFor({ timeout: 30000 });
  assert.equal(await text(page.getByTestId('lead-state')), '已取消');
  assert.equal(await page.getByTestId('lead-cancel').count(), 0);
  assert.equal((await invoke('list_execution_lead_research_v5', { caseFileId: caseId })).state, 'cancelled');
  assert.deepEqual(problems, []);
});

await check('线索: two enterprises of the name wait for the lawyer; the chosen one is researched, its failed summary shown as such', async (page, problems) => {
  const other = await importThroughPage(page, info, caseFolder('钱辛申请执行丁公司', '申请执行人钱辛，被执行人丁公司，请求执行判决确定的货款。'), 'enforcement');
  assert.ok(other);
  seedCase(other, 'baseline', '钱辛', '丁公司');
  seedCase(other, 'leads', '丁公司', '戊公司', 'twice');
  await openRoute(page, info, `/case/${other}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await page.locator('[data-testid="lead-run"][data-state="awaiting_identity_confirmation"]').waitFor({ timeout: 30000 });
  const decisions = page.getByTestId('lead-identity-decisions');
  assert.match(await text(decisions), /丁公司：检索到 2 个同名候选，请选出被执行人本人/);
  assert.equal(await decisions.getByTestId('lead-choose').count(), 2);
  assert.equal(await page.getByTestId('lead-cancel').count(), 1);
  // The second candidate is the debtor; the page reads again once the choice is stored.
  const listed = page.waitForResponse((r) => r.url().includes('/ipc/list_execution_lead_research_v5'), { timeout: 30000 });
  await decisions.getByTestId('lead-choose').nth(1).click();
  await listed;
  assert.equal(await page.getByTestId('lead-action-error').count(), 0);

  // The next start takes the lawyer's choice without a search, and its summary fails.
  seedCase(other, 'leads', '丁公司', '戊公司', 'failing');
  await openRoute(page, info, `/case/${other}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').getByRole('tab', { name: '线索' }).click();
  await page.locator('[data-testid="lead-run"][data-state="partial"]').waitFor({ timeout: 30000 });
  const view = await invoke('list_execution_lead_research_v5', { caseFileId: other });
  const root = view.candidates.find((s) => s.depth === 0);
  assert.equal(root.identityState, 'confirmed');
  assert.equal(root.externalEntityId, 'E-SEED-3');
  assert.equal(await page.getByTestId('lead-identity-decisions').count(), 0);
  assert.deepEqual(await page.getByTestId('lead-marker').allTextContents(), ['部分 Connector 查询失败；失败不等于没有财产或没有线索']);
  assert.match(await text(page.getByTestId('lead-failure').first()), /^丁公司 · 企业聚合查询：/);
  assert.deepEqual(problems, []);
});

await check('保全: the case has no confirmed measure yet', async (page, problems) => {
  await openPage(page, '保全');
  await page.getByTestId('execution-preservations-empty').waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('总览: the board of the newest report as the view reads it, its cells as text', async (page, problems) => {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  const workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  const [, version] = seedReport(workspaceId, '# 执行工作报告\n一、执行要素\n第一版正文', 'promised', 'projected');
  await openPage(page, '总览');
  const board = page.getByTestId('execution-board');
  await board.waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('execution-report-state').getAttribute('data-state'), 'projected');
  assert.match(await text(board.locator('h2')), new RegExp(`第 ${version} 版`));
  const cell = async (key) => text(board.locator(`[data-board-cell="${key}"]`));
  assert.equal(await cell('enforcementCaseNumber'), '（2025）沪0101执123号');
  assert.equal(await cell('enforcementAuthority'), '上海市黄浦区人民法院');
  assert.equal(await cell('respondent'), '钱二');
  assert.equal(await cell('outstandingAmount'), '50000元');
  // A cell the report left empty shows as empty, and nothing is owed.
  assert.equal(await cell('closingKind'), '—');
  assert.equal(await page.getByTestId('execution-board-zero-reason').count(), 0);
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.equal(view.board.sourceDocumentVersion, Number(version));
  assert.equal(view.boardPending, null);
  assert.equal(view.hasExecutionReport, true);
  assert.deepEqual(problems, []);
});

await check('a civil case has no 执行 tab', async (page, problems) => {
  const civil = await importThroughPage(page, info, caseFolder('王丙诉丁戊借款', '原告王丙诉被告丁戊民间借贷纠纷。'), 'civil_commercial');
  assert.ok(civil);
  // The page asks the workspace whether the case is one it opens for.
  const asked = page.waitForResponse((r) => r.url().includes('/ipc/get_execution_workspace_v5'), { timeout: 60000 });
  await openRoute(page, info, `/case/${civil}`);
  const answer = await asked;
  assert.equal(answer.status() >= 400, true);
  assert.match(await answer.text(), /execution_workspace_scope_not_found/);
  // Once the page has taken the answer in (a frame later), the tab is not there.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  await page.getByRole('tab', { name: '上诉期' }).waitFor({ timeout: 30000 });
  assert.equal(await page.getByRole('tab', { name: '执行', exact: true }).count(), 0);
  assert.deepEqual(problems, []);
});

await check('a case its overview reads as resumed enforcement shows 执行, but registers nothing until it is confirmed', async (page, problems) => {
  const resumed = await importThroughPage(page, info, caseFolder('孙己申请恢复执行', '申请人孙己申请恢复执行，被执行人周庚。'), 'civil_commercial');
  assert.ok(resumed);
  seedCase(resumed, 'stage', '恢复执行');
  await openRoute(page, info, `/case/${resumed}`);
  await page.getByRole('tab', { name: '执行' }).click();
  await page.getByTestId('execution-pages').getByRole('tab', { name: '进展' }).click();
  const note = page.getByTestId('execution-registration-note');
  await note.waitFor({ timeout: 30000 });
  assert.equal(await text(note.locator('.el-alert__title')), '当前只按程序阶段打开了执行工作台，案件还没确认为执行案件，还不能登记执行进展和工作记录。');
  for (const id of ['execution-progress-add', 'repayment-add', 'execution-record-add']) {
    assert.equal(await page.getByTestId(id).isDisabled(), true, id);
  }
  assert.deepEqual(problems, []);
});

await finish();
