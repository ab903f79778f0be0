// The case cards and the status lines of an analysis, on a folder of our own
// making (court papers with a text layer, plain texts, a statement locked
// with a password, a legacy .doc, a damaged PDF), against the real program
// with our box and the stand-in model scripted as the reporter:
// - the cards' 待核对 opens the case's field review; once the lawyer confirms
//   the proposed case number, court and parties there, the cards show them;
// - the board's progress says what it counts, never "materials analysed";
// - the last failure over the locked statement, the refused .doc and the
//   damaged PDF names each one's cause, and tells a retry only where one
//   can help; a report the program refuses reads as such;
// - a round of deletions only ends without "内部错误".
// The proposed case number and court are the analysis's own: its report's
// case elements, anchored on the complaint where they stand (the number found
// though the report writes its brackets half-width), and the parties join the
// procedure a hearing in the report gave the case.
//
//   node case_cards_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_CASE_FOLDER_FIXTURE: the fixture program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, invoker, useOurBox, importThroughPage, caseFolderFixture, until } from './harness.mjs';
import { realisticOverviewReport, toolResults } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const fixture = caseFolderFixture('case_cards_pages_test');
const invoke = invoker(info);

// The reporter: lists and reads one material, or in a later round reads the
// previous report and the change set and then only what the change set names
// (nothing, after deletions). `lazy` hands a report in without reading
// anything (the program refuses it); `holdMs` keeps the round's first answer
// back so the page can be read while the analysis is still running.
const reporter = { lazy: false, holdMs: 0, rounds: [] };
function respond(request) {
  const tools = (request.tools ?? []).map((t) => t.function?.name);
  if (!tools.includes('write_case_overview_report')) return null;
  const done = toolResults(request);
  const write = { toolCalls: [{ id: 'call-write', name: 'write_case_overview_report', arguments: JSON.stringify({ markdown: report() }) }] };
  if (done.has('write_case_overview_report')) return { content: '案件总览已写入。' };
  if (reporter.lazy) return done.size === 0 ? write : { content: '好的。' };
  const held = (answer) => (done.size === 0 && reporter.holdMs > 0 ? { ...answer, delayMs: reporter.holdMs } : answer);
  if (done.size === 0 && tools.includes('read_case_overview_change_set'))
    return held({ toolCalls: [
      { id: 'call-previous', name: 'read_previous_case_overview_report', arguments: '{}' },
      { id: 'call-changes', name: 'read_case_overview_change_set', arguments: '{}' },
    ] });
  const changes = done.get('read_case_overview_change_set') ?? '';
  if (!changes.includes('must_read_this_round')) {
    // Not a later round: read one material as a first round does.
    if (!done.has('list_case_docs')) return held({ toolCalls: [{ id: 'call-list', name: 'list_case_docs', arguments: '{}' }] });
    if (!done.has('read_case_doc')) {
      const id = /"doc_id"\s*:\s*"([^"]+)"/.exec(done.get('list_case_docs'));
      if (!id) return { content: '没有可读的材料。' };
      return { toolCalls: [{ id: 'call-read', name: 'read_case_doc', arguments: JSON.stringify({ doc_id: id[1] }) }] };
    }
    return write;
  }
  let must = [];
  try {
    must = JSON.parse(changes).must_read_this_round ?? [];
  } catch {}
  reporter.rounds.push({ mustRead: must });
  if (must.length > 0 && !done.has('read_case_doc'))
    return { toolCalls: [{ id: 'call-read', name: 'read_case_doc', arguments: JSON.stringify({ doc_id: must[0] }) }] };
  return write;
}
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-cards', respond });

// The report as a model writes it: the case number with half-width
// brackets (the complaint has the court's full-width ones), and a hearing
// in its timeline, so the case has its first-instance procedure before the
// lawyer reviews the parties.
function report() {
  const r = realisticOverviewReport()
    .replace('- 审判案号：（2026）京0105民初1234号', '- 审判案号：(2026)京0105民初1234号')
    .replace('| 举证期限届满 |', '| 开庭 | 2026-05-10 09:30 | 朝阳法院第三法庭 |  |\n| 举证期限届满 |');
  assert.ok(r.includes('(2026)京0105民初1234号') && r.includes('| 开庭 |'));
  return r;
}

const CASE_NUMBER = '（2026）京0105民初1234号';
const COURT = '北京市朝阳区人民法院';
const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), [`民事起诉状。原告王五诉被告赵六民间借贷纠纷一案，案号${CASE_NUMBER}。此致 ${COURT}`]);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款十万元，\n约定年底前归还。');
writeFileSync(join(folder, '还款说明.txt'), '赵六称已归还部分借款，但未提供凭证。');

// The three files whose reading fails, each for its own reason.
const plainStatement = join(work, '银行流水-未加密.pdf');
await writePdf(plainStatement, ['中国工商银行个人账户交易明细。2025年1月15日 转账支出 100000.00 元。']);
async function failingFile(dir, kind) {
  mkdirSync(join(dir, '证据'), { recursive: true });
  if (kind === 'locked') {
    execFileSync(fixture, ['lock-pdf', plainStatement, join(dir, '证据', '银行流水.pdf'), 'Ls#2026']);
    return '证据/银行流水.pdf';
  }
  if (kind === 'doc') {
    // A legacy Word file: only its compound-file signature; the box reads no Office document.
    const doc = Buffer.alloc(4096);
    Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]).copy(doc);
    writeFileSync(join(dir, '证据', '买卖合同.doc'), doc);
    return '证据/买卖合同.doc';
  }
  writeFileSync(join(dir, '证据', '转账凭证.pdf'), Buffer.concat([Buffer.from('%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R'), Buffer.alloc(2048, 0x41)]));
  return '证据/转账凭证.pdf';
}
for (const kind of ['locked', 'doc', 'damaged']) await failingFile(folder, kind);

const { check, finish } = await startBrowser();
let caseId = '';
const detailOf = (id = caseId) => invoke('load_case_detail_v5', { caseFileId: id });
const ended = (d) => ['succeeded', 'partial', 'failed', 'cancelled'].includes(d?.materials?.analysis?.state);
const describe = (d) => JSON.stringify({ analysis: d?.materials?.analysis, failures: d?.materials?.coverage?.failures });
const boardCard = (page) => page.locator(`[data-test="board-card"][data-case-id="${caseId}"]`);
const listRow = (page) => page.locator(`.case-row[data-case-id="${caseId}"]`);

await check('首页 and 案件: after analysis the card\'s 待核对 opens field review; the board says what its progress counts', async (page, problems) => {
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('卡片测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-cards');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
  await useOurBox(page, info);

  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const d = await until('the first analysis ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  });
  assert.equal(d.materials.analysis.state, 'succeeded', describe(d));

  await open(page, '/home');
  await boardCard(page).waitFor({ timeout: 30000 });
  // Nothing is confirmed yet: no number, court or parties, and the 待核对 leads on.
  assert.equal(await boardCard(page).locator('[data-test="board-case-number"], [data-test="board-court"]').count(), 0);
  const progress = boardCard(page).locator('[data-test="board-progress"]');
  // What it counts: the materials the analysis settled in full. Of the six,
  // the complaint's text layer is read whole; the two short texts (under 300
  // characters) are read for review only, and the three failures are not
  // settled: 1 of 6.
  const settled = d.materials.items.filter((i) => ['completed', 'not_applicable', 'excluded'].includes(i.processingState));
  assert.deepEqual(settled.map((i) => i.relativePath), ['起诉状.pdf'], describe(d));
  assert.equal(d.materials.items.length, 6, describe(d));
  assert.equal((await progress.textContent()).trim(), `已完整处理 ${settled.length}/${d.materials.items.length} 项`);
  const hint = await progress.getAttribute('title');
  assert.match(hint, /部分识别、待复核（不足 300 字的文本文件）、识别失败或尚未处理的不计入/);
  assert.doesNotMatch(await boardCard(page).textContent(), /材料分析完成（/);
  // The list marks the short texts the count leaves out as the hint names
  // them; the complaint it counts reads 已识别.
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  for (const [rel, label] of [['起诉状.pdf', '已识别'], ['案情摘要.txt', '待复核'], ['还款说明.txt', '待复核']]) {
    const tag = page.locator(`[data-material="${rel}"] [data-testid="material-state"]`);
    await tag.waitFor({ timeout: 30000 });
    assert.equal((await tag.textContent()).trim(), label, rel);
    if (label === '待复核') {
      assert.ok(hint.includes(label), hint);
      assert.match(await tag.getAttribute('title'), /不足 300 字.*不计入/);
    }
  }
  await open(page, '/home');
  await boardCard(page).waitFor({ timeout: 30000 });
  await boardCard(page).locator('[data-test="card-review"]').click();
  await page.waitForFunction((id) => location.hash === `#/case/${id}?review=fields`, caseId);
  const review = page.locator('[data-testid="field-review"][data-focused="true"]');
  await review.waitFor({ timeout: 30000 });
  // The case page opened at its field review, brought into view.
  await page.waitForFunction(() => {
    const r = document.querySelector('[data-testid="field-review"]')?.getBoundingClientRect();
    return r && r.top < window.innerHeight && r.bottom > 0;
  }, null, { timeout: 10000 });

  // The case list's card leads to the same place.
  await open(page, '/cases');
  await listRow(page).waitFor({ timeout: 30000 });
  await listRow(page).locator('[data-test="card-review"]').click();
  await page.waitForFunction((id) => location.hash === `#/case/${id}?review=fields`, caseId);
  await review.waitFor({ timeout: 30000 });
  assert.deepEqual(problems, []);
});

await check('字段核对: confirming the proposed case number, court and parties shows them on the cards at once', async (page, problems) => {
  await open(page, '/home');
  await boardCard(page).locator('[data-test="card-review"]').click();
  await page.locator('[data-testid="field-review"]').waitFor({ timeout: 30000 });
  for (const [key, value] of [['s:case.case_number', CASE_NUMBER], ['s:case.authority', COURT]]) {
    const item = page.locator(`[data-review="${key}"]`);
    await item.waitFor({ timeout: 30000 });
    assert.equal((await item.getByTestId('review-value').textContent()).trim(), value);
    assert.equal(await item.getByTestId('review-state').getAttribute('data-state'), 'candidate');
    await item.getByRole('button', { name: '确认无误' }).click();
    await page.waitForFunction((k) => document.querySelector(`[data-review="${k}"] [data-testid="review-state"]`)?.dataset.state === 'confirmed', key, { timeout: 30000 });
  }
  // The report's parties, confirmed as the case's parties.
  const parties = page.locator('[data-review="parties"]');
  await parties.waitFor({ timeout: 30000 });
  assert.equal((await parties.getByTestId('review-value').textContent()).trim(), '原告 王五（我方）、被告 赵六');
  assert.equal(await parties.getByTestId('review-state').getAttribute('data-state'), 'candidate');
  await parties.getByRole('button', { name: '确认无误' }).click();
  await page.waitForFunction(() => document.querySelector('[data-review="parties"] [data-testid="review-state"]')?.dataset.state === 'confirmed', null, { timeout: 30000 });
  assert.equal(await page.getByTestId('review-error').count(), 0);

  await open(page, '/home');
  await boardCard(page).locator('[data-test="board-case-number"]').waitFor({ timeout: 30000 });
  assert.equal((await boardCard(page).locator('[data-test="board-parties"]').textContent()).trim(), '王五、赵六');
  assert.equal((await boardCard(page).locator('[data-test="board-court"]').textContent()).trim(), COURT);
  assert.match(await boardCard(page).locator('[data-test="board-case-number"]').textContent(), /京0105民初1234号/);
  // Number, court and parties confirmed: nothing on the card awaits review
  // any more. No page confirms a procedure, so the card does not say one
  // awaits it.
  assert.equal(await boardCard(page).locator('[data-test="card-review"]').count(), 0);
  assert.equal(await boardCard(page).locator('[data-test="card-procedure"]').count(), 0);
  assert.doesNotMatch(await boardCard(page).textContent(), /待核对/);
  await open(page, '/cases');
  await listRow(page).waitFor({ timeout: 30000 });
  const meta = await listRow(page).locator('.case-meta').textContent();
  assert.ok(meta.includes(COURT), meta);
  assert.match(meta, /京0105民初1234号/);
  assert.ok(meta.includes('王五、赵六'), meta);
  assert.equal(await listRow(page).locator('[data-test="card-review"]').count(), 0);
  assert.equal(await listRow(page).locator('[data-test="card-procedure"]').count(), 0);
  assert.doesNotMatch(meta, /待核对/);
  // The parties stand on the procedure the hearing gave the case, the only one.
  const detail = await detailOf();
  assert.deepEqual((detail.procedures ?? []).map((p) => [p.procedureTypeId, p.current]), [['trial_first', true]], JSON.stringify(detail.procedures));
  assert.deepEqual(problems, []);
});

await check('导入案件: the last failure over a locked statement, a refused .doc and a damaged PDF names its own cause', async (page, problems) => {
  const expected = {
    locked: /^最近一次失败：证据\/银行流水\.pdf：文件有打开密码。请到「材料」页选中它，点「输入密码」解锁/,
    doc: /^最近一次失败：证据\/买卖合同\.doc：本地识别服务读不了 \.doc 格式的文件.*MinerU/,
    damaged: /^最近一次失败：证据\/转账凭证\.pdf：文件已损坏或无法打开。请把完好的文件放进案件文件夹/,
  };
  const taskExpected = {
    locked: /^证据\/银行流水\.pdf：文件有打开密码。请到「材料」页选中它，点「输入密码」解锁/,
    doc: /^证据\/买卖合同\.doc：本地识别服务读不了 \.doc 格式的文件.*MinerU/,
  };
  for (const kind of ['locked', 'doc', 'damaged']) {
    const dir = join(work, `单份失败-${kind}`);
    await writePdf(join(dir, '起诉状.pdf'), ['民事起诉状。原告王五诉被告赵六民间借贷纠纷。']);
    await failingFile(dir, kind);
    // The report round waits, so the analysis is still running when the
    // pages are read (the import page, and the task center but for the
    // damaged PDF).
    reporter.holdMs = kind === 'damaged' ? 20000 : 40000;
    const imported = await invoke('import_case_folder_v5', { input: { path: dir, primaryClassification: 'civil_commercial' } });
    await open(page, `/import?caseId=${imported.caseId}`);
    const line = page.locator('[data-test="last-failure"] [data-testid="message-summary"]');
    await line.waitFor({ timeout: 120000 }).catch(async (e) => assert.fail(`${kind}: ${e.message}: ${describe(await detailOf(imported.caseId))}`));
    const text = (await line.textContent()).trim();
    assert.match(text, expected[kind], text);
    assert.doesNotMatch(text, /内部错误|稍后重试|再试/, text);
    // The task center names the same cause on the case's analysis while it runs.
    if (kind !== 'damaged') {
      const tasks = await invoke('list_task_center_items', {});
      const task = (tasks ?? []).find((t) => t.source?.location?.caseId === imported.caseId && t.error);
      assert.ok(task?.error, `${kind}: ${JSON.stringify(task)}`);
      await open(page, '/tasks');
      const error = page.locator(`.task-row[data-task-id="${task.id}"] [data-test="task-error"]`);
      await error.waitFor({ timeout: 30000 });
      const shown = (await error.textContent()).trim();
      assert.match(shown, taskExpected[kind], `${shown} (${task.error})`);
      assert.doesNotMatch(shown, /内部错误|稍后重试|再试/, shown);
    }
    reporter.holdMs = 0;
    await until(`the ${kind} analysis ended`, async () => ended(await detailOf(imported.caseId)));
  }
  assert.deepEqual(problems, []);
});

await check('导入案件 and 任务: a report the program refuses reads as such, not as an internal error', async (page, problems) => {
  const dir = join(work, '报告被拒');
  await writePdf(join(dir, '起诉状.pdf'), ['民事起诉状。原告王五诉被告赵六民间借贷纠纷。']);
  reporter.lazy = true;
  const imported = await invoke('import_case_folder_v5', { input: { path: dir, primaryClassification: 'civil_commercial' } });
  const d = await until('the refused round ended', async () => {
    const d = await detailOf(imported.caseId);
    return ended(d) ? d : null;
  });
  reporter.lazy = false;
  assert.match(d.materials.analysis.lastFailure?.message ?? '', /写入案件总览报告被拒/, describe(d));
  const refusal = 'AI 交来的案件总览报告没有被接受：AI 写报告前没有读过任何一份材料的正文。点「重新分析」可以让 AI 重写一次';
  await open(page, `/import?caseId=${imported.caseId}`);
  const line = page.locator('[data-test="last-failure"] [data-testid="message-summary"]');
  await line.waitFor({ timeout: 30000 });
  assert.ok((await line.textContent()).startsWith(`最近一次失败：${refusal}`), await line.textContent());
  assert.doesNotMatch(await line.textContent(), /内部错误/);
  // The refusal's own words stay folded below for support.
  assert.match(await page.locator('[data-test="last-failure"] [data-testid="message-details"]').textContent(), /Reporter 必须先通过案件正门工具/);

  await open(page, '/tasks');
  const error = page.locator('[data-test="task-error"]').first();
  await error.waitFor({ timeout: 30000 });
  assert.ok((await error.textContent()).startsWith(refusal), await error.textContent());
  // 详情 opens the whole sentence with the refusal's own words below it.
  await page.locator('[data-test="task-error-open"]').first().click();
  const summary = page.locator('[data-test="task-error-summary"]');
  await summary.waitFor({ timeout: 30000 });
  assert.ok((await summary.textContent()).startsWith(refusal), await summary.textContent());
  assert.match(await page.locator('[data-test="task-error-details"]').textContent(), /Reporter 必须先通过案件正门工具/);
  assert.deepEqual(problems, []);
});

await check('重新分析: a round whose only changes are deletions ends without "内部错误"', async (page, problems) => {
  const before = await detailOf();
  rmSync(join(folder, '还款说明.txt'));
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  const summary = page.getByTestId('rescan-summary');
  // A scan moments ago asks to wait a little; the test tries again as a lawyer would.
  await until('a rescan that is not throttled', async () => {
    await page.getByTestId('rescan').click();
    await summary.waitFor({ timeout: 60000 });
    if (!(await summary.textContent()).includes('刚刚已扫描过')) return true;
    await page.waitForTimeout(3000);
    return false;
  }, 120000);
  await page.getByTestId('rescan-reanalyze').click();
  const d = await until('the round of deletions ended', async () => {
    const d = await detailOf();
    return ended(d) && d.materials.analysis.id !== before.materials.analysis.id ? d : null;
  });
  assert.equal(d.materials.analysis.state, 'succeeded', describe(d));
  // The model read the change set, found nothing to read, and wrote its report.
  assert.deepEqual(reporter.rounds.at(-1), { mustRead: [] });
  assert.equal(d.materials.analysis.lastFailure, null, describe(d));
  await open(page, `/import?caseId=${caseId}`);
  await page.locator('[data-test="analysis-state"][data-state="succeeded"]').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('[data-test="last-failure"]').count(), 0);
  assert.doesNotMatch(await page.locator('[data-page="import"]').textContent(), /内部错误/);
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
