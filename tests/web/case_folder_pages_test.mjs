// A real case folder tried as a new lawyer would: imported before any AI
// service is enabled (its analysis waits, and starts once one is enabled,
// not after the import's back-off has run out), a bank statement that opens
// only with its password (a wrong one is said to be wrong, the right one
// gets it recognised), then a file added to the folder, found by a rescan
// and taken in by 重新分析 from the stale overview; 重新分析 on a case it
// cannot analyse shows the command's own text. A legacy Word file the box
// cannot read (never sent to it) and a damaged PDF each show their own reason, read as failed, and
// can be excluded or recognised again though neither has a document link.
//
//   node case_folder_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_CASE_FOLDER_FIXTURE: the fixture program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, invoker, useOurBox, importThroughPage, caseFolderFixture, until } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const fixture = caseFolderFixture('case_folder_pages_test');

const invoke = invoker(info);

const PASSWORD = 'Ls#2026-流水';
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-case-folder', respond: reporterAgent() });

const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), [
  '民事起诉状。原告王五诉称，被告赵六于2025年1月向原告借款十万元，约定年底前归还本金及利息，至今未还。',
]);
const plainStatement = join(work, '银行流水-未加密.pdf');
await writePdf(plainStatement, ['中国工商银行个人账户交易明细。2025年1月15日 转账支出 100000.00 元，收款人赵六。']);
execFileSync(fixture, ['lock-pdf', plainStatement, join(folder, '证据', '银行流水.pdf'), PASSWORD]);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款十万元，\n约定年底前归还。');

const { check, finish } = await startBrowser();
let caseId = '';

const detailOf = () => invoke('load_case_detail_v5', { caseFileId: caseId });
const ended = (d) => ['succeeded', 'partial', 'failed', 'cancelled'].includes(d?.materials?.analysis?.state);
const describe = (d) =>
  JSON.stringify({
    analysis: d?.materials?.analysis?.state,
    failures: d?.materials?.coverage?.failures,
    items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.processingState, !!i.documentLinkId]),
  });

async function openMaterials(page) {
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
}
const stateTag = (page, rel) => page.locator(`[data-material="${rel}"] [data-testid="material-state"]`);

await check('导入案件: without an AI service the analysis waits for one, and starts as soon as one is enabled', async (page, problems) => {
  // Our recognition box, so that nothing leaves the machine.
  await useOurBox(page, info);

  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const waiting = page.locator('[data-test="analysis-none"][data-waits="ai-service"]');
  await waiting.waitFor({ timeout: 30000 });
  assert.match(await waiting.textContent(), /等待 AI 服务.*启用 AI 服务后分析会自动开始/);
  // The page says so again when it is opened afresh, without the import's answer.
  await open(page, `/import?caseId=${caseId}`);
  await waiting.waitFor({ timeout: 30000 });

  // A long run of tries without an AI service has put the next one an hour off.
  await until('the hand-off failed and was pushed back', async () => Number(execFileSync(fixture, ['push-back-analysis', info.dataRoot, caseId, '3600']).toString().trim()) >= 1, 60000);

  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('案件测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-case-folder');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);

  // Enabling the service handed the case over at once: the hour is not waited out.
  await open(page, `/import?caseId=${caseId}`);
  await page.waitForSelector('[data-test="analysis-state"]', { timeout: 120000 });
  const d = await until('the first analysis ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  });
  const statement = d.materials.items.find((i) => i.relativePath === '证据/银行流水.pdf');
  assert.ok(statement, describe(d));
  assert.ok(d.materials.coverage.failures.some((f) => f.relativePath === '证据/银行流水.pdf' && f.reasonCode.includes('password_required')), describe(d));
  assert.deepEqual(problems, []);
});

await check('材料: a wrong password is said to be wrong; the right one gets the statement recognised', async (page, problems) => {
  await openMaterials(page);
  const rel = '证据/银行流水.pdf';
  await stateTag(page, rel).waitFor({ timeout: 30000 });
  assert.equal((await stateTag(page, rel).textContent()).trim(), '需要密码');
  await page.locator(`[data-material="${rel}"]`).click();
  await page.getByTestId('unlock').click();

  await field(page, 'unlock-password').fill('不是这个密码');
  await page.getByTestId('unlock-submit').click();
  await page.getByTestId('unlock-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('unlock-error').textContent()).trim(), '密码不正确');
  assert.equal(await page.getByTestId('material-action-note').count(), 0, 'a wrong password is not greeted as right');
  assert.ok(await field(page, 'unlock-password').isVisible(), 'the dialog stays open for another try');

  await field(page, 'unlock-password').fill(PASSWORD);
  await page.getByTestId('unlock-submit').click();
  const note = page.getByTestId('material-action-note');
  await note.waitFor({ timeout: 120000 });
  // The note follows the round it started, which may have moved on already.
  assert.match(await note.textContent(), /已解锁 1 份材料。(已开始重新分析|正在重新分析|重新分析已完成|重新分析已结束)/);
  assert.match(await note.textContent(), /已解锁：证据\/银行流水\.pdf/);
  // The page never shows the password it was given.
  assert.ok(!(await page.content()).includes(PASSWORD));

  // The round recognises the statement from its unlocked copy.
  await page.waitForFunction((r) => document.querySelector(`[data-material="${r}"] [data-testid="material-state"]`)?.textContent?.trim() === '已识别', rel, { timeout: 240000 })
    .catch(async (e) => assert.fail(`${e.message}: ${describe(await detailOf())}`));
  await page.locator(`[data-material="${rel}"]`).click();
  const text = page.getByTestId('material-text');
  await text.waitFor({ timeout: 30000 });
  assert.match(await text.textContent(), /交易明细/);
  assert.deepEqual(problems, []);
});

await check('重新分析: a file added to the folder waits after a rescan and is taken in from the stale overview', async (page, problems) => {
  await until('the unlock\'s round ended', async () => ended(await detailOf()));
  writeFileSync(join(folder, '证据', '还款承诺.txt'), '赵六承诺于2026年6月30日前归还借款十万元。');
  await openMaterials(page);
  // The unlock's round scanned the folder moments ago: the page asks the
  // lawyer to try again shortly, and so the test does.
  const summary = page.getByTestId('rescan-summary');
  await until('a rescan that is not throttled', async () => {
    await page.getByTestId('rescan').click();
    await summary.waitFor({ timeout: 60000 });
    if (!(await summary.textContent()).includes('刚刚已扫描过')) return true;
    await page.waitForTimeout(3000);
    return false;
  }, 90000);
  assert.match(await summary.textContent(), /新增 1 份/);
  assert.match(await summary.textContent(), /\d+ 份变化等待下一轮分析处理/);
  await page.getByTestId('rescan-reanalyze').waitFor();

  await page.getByRole('tab', { name: '概览' }).click();
  await page.getByTestId('overview-stale').waitFor({ timeout: 30000 });
  await page.getByTestId('overview-reanalyze').click();
  const note = page.getByTestId('reanalysis-note');
  await note.waitFor({ timeout: 120000 });
  // The note follows the round, which may have moved on already.
  assert.match(await note.textContent(), /已开始重新分析|正在重新分析|重新分析已完成|重新分析已结束/);

  await page.getByRole('tab', { name: /材料/ }).click();
  const rel = '证据/还款承诺.txt';
  // A plain text file is read as it is, whole; a short one is marked for review.
  await page.waitForFunction((r) => ['已识别', '待复核'].includes(document.querySelector(`[data-material="${r}"] [data-testid="material-state"]`)?.textContent?.trim() ?? ''), rel, { timeout: 240000 })
    .catch(async (e) => assert.fail(`${e.message}: ${describe(await detailOf())}`));
  await page.locator(`[data-material="${rel}"]`).click();
  await page.getByTestId('material-text').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('material-text').textContent(), /2026年6月30日前归还/);
  assert.deepEqual(problems, []);
});

await check('重新分析: a case with nothing to analyse shows the command\'s own text', async (page, problems) => {
  const empty = join(work, '空白案件');
  mkdirSync(empty, { recursive: true });
  const imported = await invoke('import_case_folder_v5', { input: { path: empty, primaryClassification: 'civil_commercial' } });
  await open(page, `/case/${imported.caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  // What the command itself answers for this case.
  const r = await fetch(new URL('ipc/reanalyze_case_file_v5', info.url), {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ caseFileId: imported.caseId }),
  });
  assert.equal(r.ok, false, 'the command refuses a case without materials');
  const body = JSON.parse(await r.text());
  const refusal = typeof body === 'string' ? body : body.message;
  assert.ok(refusal);
  await page.getByTestId('reanalyze').click();
  const note = page.getByTestId('reanalysis-note');
  await note.waitFor({ timeout: 60000 });
  const title = (await note.locator('.el-alert__title').textContent()).trim();
  if (refusal.startsWith('case_reanalysis_')) {
    // A refusal code reads as a Chinese sentence, the code kept below it.
    assert.match(title, /^重新分析未能开始：[\u4e00-\u9fff]/);
    assert.ok(!title.includes('case_reanalysis_'), title);
    assert.ok((await note.textContent()).includes(`详情：${refusal}`));
  } else {
    assert.equal(title, `重新分析未能开始：${refusal}`);
  }
  assert.deepEqual(problems, []);
});

await check('材料: a format the box refuses and a damaged PDF each show their own reason, are labelled failed, and can be excluded or retried', async (page, problems) => {
  // A legacy Word file (only its compound-file signature: the box reads no
  // Office document, so it is not sent) and a PDF whose body is broken.
  const failing = join(work, '李四诉张三买卖合同纠纷');
  mkdirSync(join(failing, '证据'), { recursive: true });
  await writePdf(join(failing, '起诉状.pdf'), ['民事起诉状。原告李四诉称，被告张三购买货物后未付货款三万元。']);
  const doc = Buffer.alloc(4096);
  Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]).copy(doc);
  writeFileSync(join(failing, '证据', '买卖合同.doc'), doc);
  writeFileSync(join(failing, '证据', '转账凭证.pdf'), Buffer.concat([Buffer.from('%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R'), Buffer.alloc(2048, 0x41)]));
  const imported = await invoke('import_case_folder_v5', { input: { path: failing, primaryClassification: 'civil_commercial' } });
  caseId = imported.caseId;
  const first = await until('the analysis of the failing folder ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  });
  const doc_ = '证据/买卖合同.doc';
  const pdf = '证据/转账凭证.pdf';
  for (const rel of [doc_, pdf]) {
    const item = first.materials.items.find((i) => i.relativePath === rel);
    assert.ok(item && item.documentLinkId === null, describe(first));
  }

  await openMaterials(page);
  await stateTag(page, doc_).waitFor({ timeout: 30000 });
  // Failed, not waiting; and the list names no wrong culprit.
  assert.equal((await stateTag(page, doc_).textContent()).trim(), '识别失败');
  assert.equal((await stateTag(page, pdf).textContent()).trim(), '识别失败');
  assert.ok(!(await page.getByTestId('materials').textContent()).includes('识别服务出错'));
  // The row itself says why.
  const rowReason = (rel) => page.locator(`[data-material="${rel}"] [data-testid="material-row-reason"]`);
  assert.equal((await rowReason(pdf).textContent()).trim(), '文件已损坏或无法打开');
  assert.match(await rowReason(doc_).textContent(), /读不了 \.doc 格式的文件/);

  const reason = page.getByTestId('material-failure-reason');
  await page.locator(`[data-material="${pdf}"]`).click();
  await reason.waitFor({ timeout: 30000 });
  assert.equal((await reason.locator('.el-alert__title').textContent()).trim(), '识别失败：文件已损坏或无法打开');
  await page.locator(`[data-material="${doc_}"]`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="material-failure-reason"]')?.textContent?.includes('.doc'));
  const docReason = (await reason.locator('.el-alert__title').textContent()).trim();
  // Never sent to the box, which reads PDFs and pictures only: the format is named.
  assert.match(docReason, /^识别失败：本地识别服务读不了 \.doc 格式的文件（旧版 Word 文档），没有交给它识别/);
  assert.match(docReason, /云端识别引擎 MinerU 可以识别这种格式/);

  // 排除 works without a document link; the row then reads excluded.
  const exclude = page.getByTestId('exclude');
  assert.equal(await exclude.isDisabled(), false);
  await exclude.click();
  await page.locator('.el-message-box').getByRole('button', { name: '排除' }).click();
  await page.waitForFunction((r) => document.querySelector(`[data-material="${r}"] [data-testid="material-state"]`)?.textContent?.trim() === '已排除', doc_, { timeout: 30000 });
  assert.equal(await page.getByTestId('material-action-error').count(), 0);
  const excluded = await detailOf();
  assert.ok(excluded.materials.exclusions.some((e) => e.targetKind === 'prelink_source' && e.relativePath === doc_ && e.state === 'active'), JSON.stringify(excluded.materials.exclusions));

  // 重新识别 works without one too: a new round tries the PDF again (still
  // damaged, so it fails again with the same reason).
  await page.locator(`[data-material="${pdf}"]`).click();
  const reocr = page.getByTestId('reocr');
  assert.equal(await reocr.isDisabled(), false);
  await reocr.click();
  const note = page.getByTestId('material-action-note');
  await note.waitFor({ timeout: 60000 });
  assert.match(await note.textContent(), /已排队并已开始新一轮重新分析/);
  const again = await until('the retry round ended', async () => {
    const d = await detailOf();
    return ended(d) && d.materials.analysis.id !== first.materials.analysis.id ? d : null;
  });
  const retried = again.materials.coverage.failures.find((f) => f.relativePath === pdf);
  assert.ok(retried, describe(again));
  assert.equal(retried.reasonText, '文件已损坏或无法打开');
  // The excluded .doc was not sent again: the new round counts it excluded.
  assert.ok(!again.materials.coverage.failures.some((f) => f.relativePath === doc_), describe(again));
  await openMaterials(page);
  await stateTag(page, pdf).waitFor({ timeout: 30000 });
  assert.equal((await stateTag(page, pdf).textContent()).trim(), '识别失败');
  assert.equal((await stateTag(page, doc_).textContent()).trim(), '已排除');
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
