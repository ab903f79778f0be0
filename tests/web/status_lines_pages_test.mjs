// The status lines a lawyer reads on a case folder of our own making (short
// texts, a court paper, a damaged PDF, a statement locked with a password, a
// recording), each as it should read: the notices that no AI service is
// enabled go once one is; during a round each row shows its own material's
// state, and during a 重新分析 a recognised row keeps its state and a row
// that failed before its failure; the case
// page follows the 重新分析 round to its end and says how it ended; the
// import page heads a damaged file's group with the damage; the report's
// coverage line reads in the lawyer's words; the selection survives 重新识别;
// the wrong-password text stands clear of the checkbox; the recording's
// message names a menu the settings page has; the task center opens a
// failure's whole text.
//
//   node status_lines_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_CASE_FOLDER_FIXTURE: the fixture program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, renameSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, invoker, useOurBox, importThroughPage, caseFolderFixture, until } from './harness.mjs';
import { realisticOverviewReport, reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const fixture = caseFolderFixture('status_lines_pages_test');
const invoke = invoker(info);

// The reporter, whose report write the test can hold: a round held there is
// still running, with its materials recognised.
const gate = { held: false, waiting: 0, promise: null, release: null };
function hold() {
  gate.promise = new Promise((resolve) => (gate.release = resolve));
  gate.held = true;
  gate.waiting = 0;
}
function release() {
  gate.held = false;
  gate.release?.();
}
const reporter = reporterAgent({ report: realisticOverviewReport(['起诉状.pdf', '案情摘要.txt', '转账说明.txt']) });
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-status-lines',
  respond: (request) => {
    const answer = reporter(request);
    if (answer && gate.held && answer.toolCalls?.[0]?.name === 'write_case_overview_report') {
      gate.waiting += 1;
      return { ...answer, until: gate.promise };
    }
    return answer;
  },
});
// A second model whose gateway fails every analysis request (its provider
// check still passes).
const failing = await startFakeModelServer({
  model: 'flaky-chat',
  key: 'sk-flaky',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (tools.includes('quillmark_capability_ping')) return null;
    if (tools.length) return { status: 502, message: 'Bad Gateway' };
    return null;
  },
});

const PASSWORD = 'Ls#2026-流水';
const folder = join(work, '张三诉李四借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), ['民事起诉状。原告张三诉称，被告李四于2025年3月向原告借款五万元，至今未还。']);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款五万元，\n约定半年内归还。');
writeFileSync(join(folder, '证据', '转账说明.txt'), '2025年3月2日原告向被告转账五万元。');
writeFileSync(join(folder, '证据', '损坏的借条.pdf'), '%PDF-1.4\n这不是一份完整的 PDF\n');
writeFileSync(join(folder, '证据', '通话录音.mp3'), Buffer.concat([Buffer.from('ID3'), Buffer.alloc(4096, 0x11)]));
const plainStatement = join(work, '银行流水-未加密.pdf');
await writePdf(plainStatement, ['中国建设银行个人账户交易明细。2025年3月2日 转账支出 50000.00 元，收款人李四。']);
execFileSync(fixture, ['lock-pdf', plainStatement, join(folder, '证据', '银行流水.pdf'), PASSWORD]);

// The recognition boxes this run's program started (the run's mark is in
// the environment they inherit).
const runMark = `QM_PAGE_TEST_RUN=${dirname(work)}`;
function runBoxes() {
  const out = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (basename(readlinkSync(`/proc/${pid}/exe`)) !== 'quillmark-ocr-box') continue;
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(runMark)) out.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

// A scanned IOU: the browser's picture of the written note.
async function writeIouScan(path) {
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1240, height: 700 } });
    await page.setContent(
      `<!doctype html><meta charset="utf-8"><body style="font-size: 34px; line-height: 1.8; padding: 60px; background: #fff">` +
        `<div style="text-align: center; font-size: 48px">借条</div>` +
        `<div>今借到张三人民币伍万元整，于2025年12月31日前归还。</div><div>借款人：李四</div></body>`,
    );
    writeFileSync(path, await page.screenshot({ type: 'png' }));
  } finally {
    await browser.close();
  }
}

const { check, finish } = await startBrowser();
let caseId = '';
const detailOf = (id = caseId) => invoke('load_case_detail_v5', { caseFileId: id });
const ended = (d) => ['succeeded', 'partial', 'failed', 'cancelled'].includes(d?.materials?.analysis?.state);
const describe = (d) =>
  JSON.stringify({
    analysis: d?.materials?.analysis && { id: d.materials.analysis.id, state: d.materials.analysis.state, phase: d.materials.analysis.phase },
    failures: d?.materials?.coverage?.failures,
    items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.processingState, i.qualityState, !!i.documentLinkId]),
  });
const stateTag = (page, rel) => page.locator(`[data-material="${rel}"] [data-testid="material-state"]`);
const stateOf = async (page, rel) => (await stateTag(page, rel).textContent()).trim();
async function openMaterials(page, id = caseId) {
  await open(page, `/case/${id}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.getByTestId('material-list').waitFor({ timeout: 30000 });
}

async function addProvider(page, name, url, key) {
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill(name);
  await field(page, 'provider-endpoint').fill(url);
  await field(page, 'provider-key').fill(key);
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
}

await check('案件列表 + 导入案件: the notices that no AI service is enabled go once one is', async (page, problems) => {
  await useOurBox(page, info);
  await open(page, '/cases');
  await page.locator('[data-test="provider-banner"]').waitFor({ timeout: 30000 });

  const importing = await page.context().newPage();
  caseId = await importThroughPage(importing, info, folder);
  assert.ok(caseId);
  const warnings = importing.locator('[data-test="import-warnings"]');
  await warnings.waitFor({ timeout: 30000 });
  assert.match(await warnings.textContent(), /尚未启用可用的 AI 服务/);

  // The first round is held at its report, for the next check.
  hold();
  const settings = await page.context().newPage();
  await addProvider(settings, '案件测试模型', model.url, 'sk-status-lines');
  await settings.close();

  // Neither page was reloaded.
  await page.waitForFunction(() => !document.querySelector('[data-test="provider-banner"]'), null, { timeout: 120000 });
  await importing.waitForFunction(
    () => !(document.querySelector('[data-test="import-warnings"]')?.textContent ?? '').includes('尚未启用'),
    null,
    { timeout: 120000 },
  );
  await importing.close();
  assert.deepEqual(problems, []);
});

await check('材料: while the round runs, each row already shows its own material\'s state', async (page, problems) => {
  await until('the round reached its report', async () => gate.waiting > 0, 300000);
  await openMaterials(page);
  await page.locator('[data-material="起诉状.pdf"]').waitFor({ timeout: 30000 });
  await page.waitForFunction(
    () => document.querySelector('[data-material="起诉状.pdf"] [data-testid="material-state"]')?.textContent?.trim() === '已识别',
    null,
    { timeout: 60000 },
  );
  const d = await detailOf();
  assert.ok(!ended(d), `the round is still running: ${describe(d)}`);
  // The two short texts are read whole and marked for review.
  assert.equal(await stateOf(page, '案情摘要.txt'), '待复核', describe(d));
  assert.equal(await stateOf(page, '证据/转账说明.txt'), '待复核', describe(d));
  assert.equal(await stateOf(page, '证据/损坏的借条.pdf'), '识别失败', describe(d));
  assert.equal(await stateOf(page, '证据/通话录音.mp3'), '等待转写', describe(d));
  // No row of a recognised material waits.
  for (const i of d.materials.items) {
    if (i.documentLinkId && i.hasDerivedText) assert.notEqual(await stateOf(page, i.relativePath), '等待识别', i.relativePath);
  }

  release();
  await until('the first round ended', async () => ended(await detailOf()));
  assert.deepEqual(problems, []);
});

await check('材料: a text row shows it is read while a scan of the same round is still being recognised', async (page, problems) => {
  // A case of a short text and a scan; the text comes first in path order.
  const scans = join(work, '张三诉李四借款纠纷-借条');
  mkdirSync(join(scans, '证据'), { recursive: true });
  writeFileSync(join(scans, '案情说明.txt'), '被告李四向原告张三借款五万元，出具借条一张。');
  await writeIouScan(join(scans, '证据', '借条.png'));
  // The box is held (stopped) as soon as this round's scan starts it, so the
  // round is seen while the scan is still being read.
  const held = new Set();
  const holdBoxes = () => {
    for (const pid of runBoxes()) {
      if (held.has(pid)) continue;
      process.kill(pid, 'SIGSTOP');
      held.add(pid);
    }
  };
  holdBoxes();
  const watcher = setInterval(holdBoxes, 20);
  const releaseBoxes = () => {
    clearInterval(watcher);
    for (const pid of held) {
      try {
        process.kill(pid, 'SIGCONT');
      } catch {
        // already gone
      }
    }
  };
  let id = '';
  try {
    id = await importThroughPage(page, info, scans);
    assert.ok(id);
    await until('the text was recognised', async () => {
      const d = await detailOf(id);
      const text = d?.materials?.items?.find((i) => i.relativePath === '案情说明.txt');
      return text?.documentLinkId && text.hasDerivedText;
    }, 120000).catch(async (e) => assert.fail(`${e.message}: ${describe(await detailOf(id))}`));
    await openMaterials(page, id);
    await stateTag(page, '证据/借条.png').waitFor({ timeout: 30000 });
    await page.waitForFunction(
      // A short text: read whole, marked for review.
      () => document.querySelector('[data-material="案情说明.txt"] [data-testid="material-state"]')?.textContent?.trim() === '待复核',
      null,
      { timeout: 60000 },
    );
    const d = await detailOf(id);
    assert.ok(!ended(d), `the round is still running: ${describe(d)}`);
    assert.ok(held.size > 0, `the scan is held on the box: ${describe(d)}`);
    const scan = d.materials.items.find((i) => i.relativePath === '证据/借条.png');
    assert.ok(!scan?.hasDerivedText, describe(d));
    assert.ok(!['已识别', '部分识别'].includes(await stateOf(page, '证据/借条.png')), describe(d));
  } finally {
    releaseBoxes();
  }
  await until('the scan\'s round ended', async () => ended(await detailOf(id)), 300000);
  assert.deepEqual(problems, []);
});

await check('导入案件: the group of a damaged file is headed by the damage, not by the recognition service', async (page, problems) => {
  await open(page, `/import?caseId=${caseId}`);
  const group = page.locator('[data-test="failure-groups"] .failure-group').filter({ hasText: '损坏的借条.pdf' });
  await group.waitFor({ timeout: 30000 });
  assert.equal((await group.locator('[data-test="failure-group-heading"] b').textContent()).trim(), '文件已损坏或无法打开');
  assert.ok(!(await page.locator('[data-test="failure-groups"]').textContent()).includes('识别服务出错'));
  assert.deepEqual(problems, []);
});

await check('案件页: the report\'s coverage line reads in the lawyer\'s words', async (page, problems) => {
  await open(page, `/case/${caseId}`);
  const report = page.getByTestId('overview-report-text');
  await report.waitFor({ timeout: 60000 });
  const quote = await report.locator('blockquote').first().textContent();
  assert.match(quote, /材料阅读情况：总计 \d+ 份/);
  assert.ok(!quote.includes('Host'), quote);
  // The same report read from the case's results.
  await page.getByRole('tab', { name: /成果/ }).click();
  const listed = page.getByTestId('case-report').filter({ hasText: '案件总览' }).first();
  await listed.waitFor({ timeout: 15000 });
  await listed.getByTestId('report-read').click();
  await page.getByTestId('report-text').waitFor();
  const read = await page.getByTestId('report-text').locator('blockquote').first().textContent();
  assert.match(read, /材料阅读情况：总计 \d+ 份/);
  assert.ok(!read.includes('Host'), read);
  assert.deepEqual(problems, []);
});

await check('案件页: 重新分析 is followed to its end, and meanwhile recognised rows keep their state', async (page, problems) => {
  const before = await detailOf();
  // A second case's round, held at its report, keeps the worker busy, so the
  // new round of this case waits before it reads anything.
  const other = join(work, '王五诉赵六合同纠纷');
  mkdirSync(other, { recursive: true });
  writeFileSync(join(other, '合同.txt'), '甲方王五与乙方赵六于2025年签订买卖合同，约定货款三万元。');
  hold();
  const second = await invoke('import_case_folder_v5', { input: { path: other, primaryClassification: 'civil_commercial' } });
  await until('the second case reached its report', async () => gate.waiting > 0, 300000);

  await openMaterials(page);
  await page.locator('[data-material="起诉状.pdf"]').waitFor({ timeout: 30000 });
  assert.equal(await stateOf(page, '起诉状.pdf'), '已识别');
  await page.getByTestId('reanalyze').click();
  const note = page.getByTestId('reanalysis-note');
  await note.waitFor({ timeout: 60000 });
  const started = await until('the new round is the case\'s latest', async () => {
    const d = await detailOf();
    return d.materials.analysis?.id !== before.materials.analysis.id ? d : null;
  }, 60000);
  // Whatever the new round has or has not read yet, a material whose text
  // stands keeps its state.
  for (const [rel, state] of [['起诉状.pdf', '已识别'], ['案情摘要.txt', '待复核'], ['证据/转账说明.txt', '待复核']]) {
    assert.equal(await stateOf(page, rel), state, `${rel}: ${describe(started)}`);
  }
  // A file the round before failed keeps its failure until this round
  // records its own outcome for it.
  assert.equal(await stateOf(page, '证据/损坏的借条.pdf'), '识别失败', describe(started));

  release();
  await until('the second case ended', async () => ended(await detailOf(second.caseId)));
  const done = await until('the new round ended', async () => {
    const d = await detailOf();
    return d.materials.analysis?.id === started.materials.analysis.id && ended(d) ? d : null;
  });
  // The page read the round's end from its events and says how it ended.
  const title = note.locator('.el-alert__title');
  await page.waitForFunction(
    () => /^重新分析(已完成|已结束|失败|已取消)/.test(document.querySelector('[data-testid="reanalysis-note"] .el-alert__title')?.textContent?.trim() ?? ''),
    null,
    { timeout: 60000 },
  );
  const text = (await title.textContent()).trim();
  assert.ok(!text.includes('完成后页面会更新'), text);
  const failed = done.materials.analysis.failedSourceFiles ?? 0;
  if (done.materials.analysis.state === 'succeeded' && failed === 0) assert.equal(text, '重新分析已完成。');
  if (done.materials.analysis.state === 'succeeded' && failed > 0) assert.equal(text, `重新分析已完成，${failed} 份材料识别失败，见“材料”。`);
  if (done.materials.analysis.state === 'partial') assert.match(text, /^重新分析已结束，但没有全部完成/);
  assert.equal(await stateOf(page, '起诉状.pdf'), '已识别');
  assert.deepEqual(problems, []);
});

await check('材料: the chosen material stays chosen after 重新识别, and the wrong-password text stands clear of the checkbox', async (page, problems) => {
  await openMaterials(page);
  await page.locator('[data-material="起诉状.pdf"]').click();
  await page.locator('[data-material="起诉状.pdf"].active').waitFor({ timeout: 30000 });
  await page.getByTestId('reocr').click();
  await page.getByTestId('material-action-note').waitFor({ timeout: 30000 });
  await until('the re-recognition round ended', async () => {
    const d = await detailOf();
    return ended(d) && !d.materials.items.some((i) => i.relativePath === '起诉状.pdf' && i.processingState !== 'completed') ? d : null;
  });
  // Read again after the round (the page says the analysis is over): the
  // same material is still the chosen one.
  await page.waitForFunction(() => /^分析(完整|不完整)/.test(document.querySelector('[data-testid="coverage"]')?.textContent?.trim() ?? ''), null, { timeout: 60000 });
  await page.locator('[data-material="起诉状.pdf"].active').waitFor({ timeout: 30000 });
  assert.equal((await page.locator('.detail-head strong').textContent()).trim(), '起诉状.pdf');
  // With its text, read afresh.
  await page.getByTestId('material-text').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('material-text').textContent(), /民事起诉状/);

  await page.locator('[data-material="证据/银行流水.pdf"]').click();
  await page.getByTestId('unlock').click();
  await field(page, 'unlock-password').fill('不是这个密码');
  await page.getByTestId('unlock-submit').click();
  const error = page.getByTestId('unlock-error');
  await error.waitFor({ timeout: 30000 });
  const dialog = page.locator('.el-dialog').filter({ has: error });
  const [box, label] = await Promise.all([error.boundingBox(), dialog.locator('.el-checkbox').boundingBox()]);
  assert.ok(box.y >= label.y + label.height, JSON.stringify({ box, label }));
  assert.ok((await error.textContent()).trim().length > 0);

  // The right one: the note follows the round the unlock started to its end.
  await field(page, 'unlock-password').fill(PASSWORD);
  await page.getByTestId('unlock-submit').click();
  const note = page.getByTestId('material-action-note');
  await page.waitForFunction(
    () => /^已解锁 1 份材料。/.test(document.querySelector('[data-testid="material-action-note"] .el-alert__title')?.textContent?.trim() ?? ''),
    null,
    { timeout: 120000 },
  );
  await page.waitForFunction(
    () => /^已解锁 1 份材料。重新分析(已完成|已结束)/.test(document.querySelector('[data-testid="material-action-note"] .el-alert__title')?.textContent?.trim() ?? ''),
    null,
    { timeout: 300000 },
  );
  assert.match(await note.textContent(), /已解锁：证据\/银行流水\.pdf/);
  assert.deepEqual(problems, []);
});

await check('材料: a failed file restored after its exclusion does not claim to wait for a round that has ended', async (page, problems) => {
  const rel = '证据/损坏的借条.pdf';
  await openMaterials(page);
  await page.locator(`[data-material="${rel}"]`).click();
  await page.getByTestId('exclude').click();
  await page.locator('.el-message-box__btns .el-button--primary').click();
  await until('the exclusion is recorded', async () =>
    (await detailOf()).materials.exclusions.some((e) => e.state === 'active' && e.relativePath === rel), 30000);
  await page.getByTestId('restore').waitFor({ timeout: 30000 });
  await page.getByTestId('restore').click();
  await page.locator('.el-message-box__btns .el-button--primary').click();
  await until('the exclusion is undone', async () =>
    !(await detailOf()).materials.exclusions.some((e) => e.state === 'active' && e.relativePath === rel), 30000);
  const d = await until('no round is running', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  });
  // Failed again (a round took it up) or plainly not recognised, with 重新分析 at hand; never "waiting".
  await page.waitForFunction(
    (r) => ['识别失败', '未识别，待重新分析'].includes(document.querySelector(`[data-material="${r}"] [data-testid="material-state"]`)?.textContent?.trim() ?? ''),
    rel,
    { timeout: 60000 },
  ).catch(async (e) => assert.fail(`${e.message}: ${await stateOf(page, rel)} ${describe(d)}`));
  assert.ok(await page.getByTestId('reanalyze').isVisible());
  assert.deepEqual(problems, []);
});

await check('材料: a file renamed in the folder is listed by its new name', async (page, problems) => {
  await until('no round is running', async () => ended(await detailOf()));
  renameSync(join(folder, '案情摘要.txt'), join(folder, '案情摘要（修订）.txt'));
  // A rescan right after a round's own scan is put off: try until one runs.
  await until('a rescan that is not put off', async () =>
    (await invoke('rescan_case_material_root_v5', { caseFileId: caseId })).status !== 'throttled', 120000);
  await openMaterials(page);
  const row = page.locator('[data-material="案情摘要（修订）.txt"]');
  await row.waitFor({ timeout: 30000 });
  assert.match((await row.getByTestId('material-name').textContent()).trim(), /^案情摘要（修订）\.txt/);
  assert.equal(await page.locator('[data-material="案情摘要.txt"]').count(), 0);
  assert.deepEqual(problems, []);
});

await check('设置: the menu the recording\'s message names is there', async (page, problems) => {
  const d = await detailOf();
  const recording = d.materials.items.find((i) => i.relativePath === '证据/通话录音.mp3');
  assert.ok(recording, describe(d));
  let message = '';
  try {
    await invoke('request_case_material_transcription', { caseFileId: caseId, inventoryRef: recording.inventoryRef });
  } catch (err) {
    message = String(err.message);
  }
  const named = /设置 → 外部服务 → 录音转文字/.exec(message);
  assert.ok(named, message);

  await open(page, '/settings');
  await page.getByRole('tab', { name: '外部服务' }).click();
  const section = page.getByTestId('transcription-section');
  await section.waitFor({ timeout: 30000 });
  assert.equal((await section.locator('h3').first().textContent()).trim(), '录音转文字');
  await section.getByTestId('transcription-settings').waitFor({ timeout: 30000 });
  // The old address leads to the same place.
  await open(page, '/settings/transcription');
  await page.getByTestId('transcription-section').waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('任务中心: a failure\'s whole text opens in full', async (page, problems) => {
  await addProvider(page, '不稳定的模型', failing.url, 'sk-flaky');
  const third = join(work, '吴九诉郑十劳动争议');
  mkdirSync(third, { recursive: true });
  writeFileSync(join(third, '仲裁申请书.txt'), '申请人吴九请求被申请人郑十支付拖欠工资三万元。');
  const imported = await invoke('import_case_folder_v5', { input: { path: third, primaryClassification: 'civil_commercial' } });
  await until('the failing analysis recorded its failure', async () => (await detailOf(imported.caseId)).materials.analysis?.lastFailure, 300000);
  const task = await until('the task center lists the failure', async () =>
    (await invoke('list_task_center_items')).find((t) => t.error && t.scope?.kind === 'case'), 120000);

  await open(page, '/tasks');
  const card = page.locator(`[data-task-id="${task.id}"]`);
  await card.waitFor({ timeout: 30000 });
  await card.locator('[data-test="task-error-open"]').click();
  const summary = page.locator('[data-test="task-error-summary"]');
  const dialog = page.locator('.el-dialog').filter({ has: summary });
  await summary.waitFor({ timeout: 30000 });
  // Every line of it shows, none cut off.
  const fits = await summary.evaluate((el) => el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1);
  assert.ok(fits);
  assert.ok((await summary.textContent()).trim().length > 0);
  const details = page.locator('[data-test="task-error-details"]');
  if (await details.count()) {
    const raw = (await details.textContent()).trim();
    assert.equal(raw, task.error.trim());
    const box = await details.boundingBox();
    const frame = await dialog.boundingBox();
    assert.ok(box.x >= frame.x && box.x + box.width <= frame.x + frame.width + 1, JSON.stringify({ box, frame }));
  }
  assert.deepEqual(problems, []);
});

await model.close();
await failing.close();
await finish();
