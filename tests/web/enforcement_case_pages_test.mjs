// An enforcement case folder as a lawyer brings it, against the real
// program: the judgment, the application for enforcement, the court's
// acceptance notice with its case number, and two text files (the
// debtor's property leads and the repayments). It is imported as an
// enforcement case and analysed (the stand-in model on 127.0.0.1 writes
// the overview a reporter would from these papers). The 执行 tab then
// shows what the materials say (the enforcement case number, the court,
// the applicant and the respondent, the judgment as a candidate title, the
// respondent on 线索), offers the way on (linking the procedure, and the
// case's workbench where a report needs a conversation), and the case has
// no 上诉期 tab. 案卷归档 sorts the papers by enforcement's own catalogue
// names and lists the text files as not filed, with the reason.
//
//   node enforcement_case_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, invoker, writePdf, useOurBox, importThroughPage, addVerifiedProvider } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

const row = (name, shown, kind, line) => `| ${name} | ${shown} | ${kind} | 书证 | 我方 | ${line} |\n`;
const report =
  '# 张三申请执行北京乙公司借款合同纠纷案件总览\n\n' +
  '## 一、案件要素\n\n' +
  '- 案由：借款合同纠纷\n- 审判案号：（2023）京0105民初1234号\n- 执行案号：（2024）京0105执6789号\n' +
  '- 受理法院/承办机关：北京市朝阳区人民法院\n- 案件类型：执行\n- 案件领域：民商事\n- 当前程序阶段：执行\n' +
  '- 案件状态：执行中\n- 我方代理立场：申请执行人\n- 委托人：张三\n- 对方当事人：北京乙公司\n- 诉讼金额：100000元\n' +
  '- 立案日期：2024-03-01\n- 预计结案日期：\n- 承办法官：\n- 备注：\n\n' +
  '## 二、当事人\n\n| 角色 | 姓名 | 其他身份 | 电话 | 邮箱 | 证件号 | 地址 | 我方 |\n| --- | --- | --- | --- | --- | --- | --- | --- |\n' +
  '| 申请执行人 | 张三 |  |  |  |  |  | 是 |\n| 被执行人 | 北京乙公司 |  |  |  |  |  | 否 |\n\n' +
  '## 三、争议焦点与事实\n\n生效判决确定北京乙公司偿还张三借款本金十万元及利息，乙公司未履行，张三申请强制执行。\n\n' +
  '## 六、办案建议\n\n尽快申请查控被执行人名下房产、车辆、银行账户和股权。\n\n### 材料目录\n\n' +
  '| 文件名 | 显示名 | 归类 | 材料性质 | 立场 | 一句话说明 |\n| --- | --- | --- | --- | --- | --- |\n' +
  row('民事判决书.pdf', '民事判决书', '法院文书', '一审生效判决，执行依据。') +
  row('强制执行申请书.pdf', '强制执行申请书', '起诉状/申请书', '申请执行人的强制执行申请。') +
  row('执行案件受理通知书.pdf', '执行案件受理通知书', '法院文书', '法院受理执行的通知。') +
  row('财产线索.txt', '财产线索', '证据材料', '被执行人名下财产线索。') +
  row('还款记录.txt', '还款记录', '证据材料', '被执行人的还款记录。') +
  '\n## 七、可投影记录\n\n### 联系人\n\n| role | name | aliases | phone | email | id_no | address | is_our_side |\n' +
  '| --- | --- | --- | --- | --- | --- | --- | --- |\n| 申请执行人 | 张三 |  |  |  |  |  | true |\n| 被执行人 | 北京乙公司 |  |  |  |  |  | false |\n\n' +
  '### 收费\n\n| item | amount | charged_at | receipt_no | note |\n| --- | --- | --- | --- | --- |\n\n' +
  '### 时间轴\n\n| event | date | note | expires_at |\n| --- | --- | --- | --- |\n\n' +
  '### 案件要素\n\n| key | value |\n| --- | --- |\n| 案由 | 借款合同纠纷 |\n| 审判案号 | （2023）京0105民初1234号 |\n' +
  '| 执行案号 | （2024）京0105执6789号 |\n| 受理法院/承办机关 | 北京市朝阳区人民法院 |\n| 案件类型 | 执行 |\n| 案件领域 | 民商事 |\n' +
  '| 当前程序阶段 | 执行 |\n| 案件状态 | 执行中 |\n| 我方代理立场 | 申请执行人 |\n| 委托人 | 张三 |\n| 对方当事人 | 北京乙公司 |\n' +
  '| 诉讼金额 | 100000元 |\n| 立案日期 | 2024-03-01 |\n| 预计结案日期 |  |\n| 承办法官 |  |\n| 备注 |  |\n';

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-enforcement-case', respond: reporterAgent({ report }) });

const folder = join(work, '张三申请执行北京乙公司');
mkdirSync(folder, { recursive: true });
const para = (t) => `<p>${t}</p>`;
await writePdf(join(folder, '民事判决书.pdf'), [[
  '北京市朝阳区人民法院', '民事判决书', '（2023）京0105民初1234号', '原告：张三。被告：北京乙公司。',
  '判决如下：被告北京乙公司于本判决生效之日起十日内偿还原告张三借款本金100000元及利息。',
].map(para).join('')]);
await writePdf(join(folder, '强制执行申请书.pdf'), [[
  '强制执行申请书', '申请执行人：张三', '被执行人：北京乙公司',
  '请求事项：请求强制执行（2023）京0105民初1234号民事判决书确定的借款本金100000元及利息。', '此致 北京市朝阳区人民法院',
].map(para).join('')]);
await writePdf(join(folder, '执行案件受理通知书.pdf'), [[
  '北京市朝阳区人民法院', '执行案件受理通知书', '（2024）京0105执6789号',
  '张三：你申请执行北京乙公司借款合同纠纷一案，依据（2023）京0105民初1234号民事判决书，本院已立案执行。',
].map(para).join('')]);
writeFileSync(join(folder, '财产线索.txt'),
  '被执行人北京乙公司财产线索：\n1. 房产：北京市朝阳区某小区1号楼101室\n2. 车辆：京A12345\n3. 银行账户：中国工商银行北京朝阳支行 6222000011112222\n4. 股权：持有北京丙公司30%股权\n');
writeFileSync(join(folder, '还款记录.txt'), '2024年3月1日，北京乙公司还款5000元。\n');

const { check, finish } = await startBrowser();
const text = async (locator) => ((await locator.textContent()) ?? '').trim();
let caseId = '';

await check('an enforcement case folder imported and analysed', async (page, problems) => {
  await addVerifiedProvider(page, info, model.url, 'sk-enforcement-case');
  await useOurBox(page, info);
  caseId = await importThroughPage(page, info, folder, 'enforcement');
  assert.ok(caseId, 'the import named its case');
  const deadline = Date.now() + 300000;
  for (;;) {
    const d = await invoke('load_case_detail_v5', { caseFileId: caseId });
    const items = d.materials.items;
    const read = items.length === 5 && items.every((i) => i.documentLinkId && i.contentKey);
    const ended = ['succeeded', 'partial', 'failed', 'cancelled'].includes(d.materials.analysis?.state);
    if (read && ended && d.overview?.reportProjection?.rows?.length) break;
    if (Date.now() > deadline) assert.fail(`the folder was not read and reported on: ${JSON.stringify(d.materials)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
  assert.deepEqual(problems, []);
});

async function openExecution(page, name = '总览') {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '执行', exact: true }).click();
  await page.getByTestId('execution-pages').waitFor({ timeout: 30000 });
  if (name !== '总览') await page.getByTestId('execution-pages').getByRole('tab', { name }).click();
}

await check('执行 → 总览: the procedure, the parties and the title the materials give, offered to be linked; no 上诉期', async (page, problems) => {
  await openExecution(page);
  assert.equal(await page.getByRole('tab', { name: '上诉期' }).count(), 0);
  const offer = page.getByTestId('execution-procedure-offer');
  await offer.waitFor({ timeout: 30000 });
  assert.equal(await offer.getAttribute('data-state'), 'create');
  assert.equal(await text(page.getByTestId('execution-offer-case-no')), '（2024）京0105执6789号');
  assert.equal(await text(page.getByTestId('execution-offer-authority')), '北京市朝阳区人民法院');
  const parties = await text(offer.locator('dl'));
  assert.match(parties, /申请执行人\s*张三（我方）/);
  assert.match(parties, /被执行人\s*北京乙公司/);
  assert.equal(await text(page.getByTestId('execution-procedure-link')), '确认并关联执行程序');
  assert.match(await text(page.getByTestId('execution-title-candidates')), /执行依据候选：民事判决书（法院文书，待确认）/);
  assert.deepEqual(problems, []);
});

await check('执行 → 线索: the respondent the overview names is the debtor to check', async (page, problems) => {
  await openExecution(page, '线索');
  const debtor = page.getByTestId('execution-coverage-name');
  await debtor.first().waitFor({ timeout: 30000 });
  assert.deepEqual((await debtor.allTextContents()).map((t) => t.trim()), ['北京乙公司']);
  assert.deepEqual(problems, []);
});

await check('执行 → 报告: without a conversation the page links to the case\'s workbench', async (page, problems) => {
  await openExecution(page, '报告');
  await page.getByTestId('execution-report-page').getByTestId('execution-report-generate').click();
  const error = page.getByTestId('execution-report-page').getByTestId('execution-report-error');
  await error.waitFor({ timeout: 30000 });
  assert.equal(await text(error.locator('.el-alert__title')), '本案工作台还没有对话，请先打开工作台。');
  const link = page.getByTestId('execution-report-open-workbench');
  assert.equal(await text(link), '打开本案工作台，开始一个对话');
  await link.click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('执行 → 总览: the lawyer links the procedure; what was missing of it is no longer', async (page, problems) => {
  await openExecution(page);
  await page.getByTestId('execution-procedure-link').click();
  await page.getByTestId('execution-procedure-label').waitFor({ timeout: 30000 });
  assert.equal(await text(page.getByTestId('execution-procedure-label')), '执行');
  assert.match(await text(page.getByTestId('execution-procedure')), /案号\s*（2024）京0105执6789号/);
  const parties = await text(page.getByTestId('execution-parties'));
  assert.match(parties, /申请执行人：张三/);
  assert.match(parties, /被执行人：北京乙公司/);
  const gaps = await page.locator('[data-testid="execution-gaps"] [data-gap]').evaluateAll((l) => l.map((e) => e.dataset.gap));
  for (const gone of ['missing_execution_procedure', 'missing_confirmed_creditor', 'missing_confirmed_debtor']) assert.ok(!gaps.includes(gone), gone);
  // The title and the obligations remain the lawyer's to confirm.
  assert.ok(gaps.includes('missing_confirmed_title'), JSON.stringify(gaps));
  const view = await invoke('get_execution_workspace_v5', { caseFileId: caseId });
  assert.equal(view.overview.procedureCaseNo, '（2024）京0105执6789号');
  assert.equal(view.overview.procedureAuthority, '北京市朝阳区人民法院');
  assert.equal(await page.getByTestId('execution-procedure-offer').count(), 0);
  assert.deepEqual(problems, []);
});

await check('案卷归档: the papers sorted by enforcement\'s catalogue, the text files listed as not filed', async (page, problems) => {
  await openRoute(page, info, `/case/${caseId}/archive`);
  await page.getByTestId('archive-file').nth(2).waitFor({ timeout: 60000 });
  const item = (code) => page.locator(`[data-testid="archive-catalogue-item"][data-code="${code}"]`);
  const placed = async (code) => [((await item(code).locator('span').first().textContent()) ?? '').trim(), await item(code).getAttribute('data-count')];
  assert.deepEqual(await placed('lt_7'), ['强制执行申请书', '1']);
  assert.deepEqual(await placed('lt_14'), ['受理通知书、执行通知书等法院通知', '1']);
  assert.deepEqual(await placed('lt_17'), ['执行依据（判决书、裁定书、调解书、裁决书）及执行裁定', '1']);
  assert.equal(await item('unclassified').getAttribute('data-count'), '0');
  assert.equal(await item('exclude').getAttribute('data-not-filed'), '2');
  const notFiled = (await page.getByTestId('archive-not-filed').allTextContents()).map((t) => t.replace(/\s+/g, ''));
  assert.deepEqual(notFiled, ['财产线索.txt.txt文件不能装订，未入卷；需要入卷时请另存为PDF', '还款记录.txt.txt文件不能装订，未入卷；需要入卷时请另存为PDF']);
  // The application is no judgment of the first instance.
  const preview = await invoke('archive_preview', { caseId });
  const application = preview.assignments.find((a) => a.relPath === '强制执行申请书.pdf');
  assert.equal(application.code, 'lt_7');
  assert.equal(preview.items.find((i) => i.code === 'lt_7').need, 'required');
  assert.deepEqual(problems, []);
});

await finish();
