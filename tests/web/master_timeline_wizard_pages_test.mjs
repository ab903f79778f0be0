// 时间轴大师 on the case page against the real program, its conversations
// going through our runtime to the stand-in model on 127.0.0.1, which calls
// the submission tools with answers made from the sentences it is sent:
// - a case of two loan materials: all materials, the time-span round skipped
//   for its seven dates, style 松烟风, the parts, the AI's emphasis, then
//   "completed" and the chart drawn in the 图表 tab;
// - a case of one long ledger: the materials round skipped, the spans, the
//   style left to the AI, a classification in batches that fails on a
//   refused batch and is resumed from its resume point up to the parts;
//   the run listed as unfinished after a reload, opened again, cancelled.
//
//   node master_timeline_wizard_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { addVerifiedProvider, importThroughPage, invoker, openRoute, runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

// The JSON the stage sent as its user message, or null.
function userTask(request) {
  for (const m of request.messages ?? []) {
    if (m.role !== 'user') continue;
    const text = typeof m.content === 'string' ? m.content : (m.content ?? []).map((c) => c.text ?? '').join('');
    try {
      const value = JSON.parse(text);
      if (value && typeof value === 'object') return value;
    } catch {}
  }
  return null;
}
const sentenceText = (s) => (typeof s === 'string' ? s : s.text);
const sentenceIndex = (s, k) => (typeof s === 'string' ? k : s.i);
// "2023年1月5日，原告与被告签订借款合同。" → its time and its fact.
function fact(text) {
  const m = /^(\d{4})年(\d{1,2})月(\d{1,2})日，(.+?)。?$/.exec(text);
  if (!m) return null;
  const [, y, mo, d, head] = m;
  return { raw: `${y}年${mo}月${d}日`, date: `${y}/${mo.padStart(2, '0')}/${d.padStart(2, '0')}`, head };
}

const model = { refuseBatchOf: '', refused: 0, batchCalls: 0 };
let callNumber = 0;
const call = (name, args) => ({ id: `call-${++callNumber}`, name, arguments: JSON.stringify(args) });
function respond(request) {
  const tools = (request.tools ?? []).map((t) => t.function?.name);
  if (!tools.some((t) => t?.startsWith('submit_timeline_'))) return null;
  if ((request.messages ?? []).some((m) => m.role === 'tool')) return { content: '已提交' };
  const user = userTask(request);
  if (!user) return { content: '没有收到任务' };
  if (Array.isArray(user.blocks)) {
    // The partition: every block with events, in order, as one part.
    const sids = user.blocks.filter((b) => b.events > 0).map((b) => b.block);
    return { toolCalls: [call('submit_timeline_parts', { parts: [{ id: 1, name: '还款往来', sids }] })] };
  }
  const sentences = user.sentences ?? [];
  if (user.task === 'submit_timeline_items') {
    const scope = new Set(user.in_scope_sids ?? []);
    const items = [];
    sentences.forEach((s, k) => {
      const i = sentenceIndex(s, k);
      const f = fact(sentenceText(s));
      if (!scope.has(i) || !f) return;
      items.push({ id: String(items.length + 1), src_sids: [i], head: f.head, raw: f.raw, date: f.date, certainty: 'exact', kind: 'occur' });
    });
    return { toolCalls: [call('submit_timeline_items', { items, title: '借款纠纷始末' })] };
  }
  const verdicts = sentences.map((s, k) => ({ i: sentenceIndex(s, k), is_event: true, why: '已经发生的往来' }));
  if (user.task === 'submit_timeline_verdicts_and_parts') {
    const sids = sentences.map((_, k) => k);
    const parts = [{ id: 1, name: '借款与催收', sids, first: sentences[0], last: sentences[sentences.length - 1] }];
    return { toolCalls: [call('submit_timeline_verdicts', { verdicts }), call('submit_timeline_parts', { parts })] };
  }
  // A batch of the classification; the one holding the marked sentence is refused once.
  model.batchCalls += 1;
  if (model.refuseBatchOf && sentences.some((s) => sentenceText(s).includes(model.refuseBatchOf)) && model.refused === 0) {
    model.refused += 1;
    return { status: 403, message: 'insufficient balance' };
  }
  return { toolCalls: [call('submit_timeline_verdicts', { verdicts })] };
}
// A small context window, so a long material's classification goes in batches.
const server = await startFakeModelServer({ model: 'fake-chat', key: 'sk-master-timeline', respond, contextLength: 16384 });

const loanFolder = join(work, '张三诉李四借款纠纷');
mkdirSync(loanFolder, { recursive: true });
writeFileSync(join(loanFolder, '起诉状.txt'),
  '2023年1月5日，原告与被告签订借款合同。2023年2月6日，原告交付借款十万元。2023年3月1日，被告出具借条。');
writeFileSync(join(loanFolder, '催收记录.txt'),
  '2023年5月4日，双方约定还款。2023年6月1日，原告催收。2023年6月20日，原告再次催收。2023年6月28日，被告拒绝还款。');

// One ledger of 200 dated payments: too many for one conversation, so the
// classification goes in batches.
const ledgerFolder = join(work, '王五诉赵六借款纠纷');
mkdirSync(ledgerFolder, { recursive: true });
const day = (k) => new Date(Date.UTC(2022, 0, 3 + k * 2));
const ledger = Array.from({ length: 200 }, (_, k) => {
  const d = day(k);
  return `${d.getUTCFullYear()}年${d.getUTCMonth() + 1}月${d.getUTCDate()}日，被告第${k + 1}次还款一千元。`;
});
writeFileSync(join(ledgerFolder, '还款流水.txt'), ledger.join(''));
model.refuseBatchOf = '被告第1次还款';

const { check, finish } = await startBrowser();
let loanCase = '';
let ledgerCase = '';

async function openWizard(page, caseId) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '时间轴大师' }).click();
  await page.getByTestId('mt-wizard').waitFor({ timeout: 30000 });
}
const phaseIs = (page, phase, ms = 240000) =>
  page.waitForFunction((p) => document.querySelector('[data-testid="mt-wizard"]')?.dataset.phase === p, phase, { timeout: ms });
const promptRound = async (page) => Number(await page.getByTestId('mt-prompt').getAttribute('data-round'));
const option = (page, id) => page.locator(`[data-testid="mt-option"][data-option-id="${id}"]`);

await check('two imported cases and the stand-in model as the AI service', async (page, problems) => {
  loanCase = await importThroughPage(page, info, loanFolder);
  ledgerCase = await importThroughPage(page, info, ledgerFolder);
  assert.ok(loanCase && ledgerCase);
  await addVerifiedProvider(page, info, server.url, 'sk-master-timeline');
  assert.deepEqual(problems, []);
});

await check('时间轴大师: five rounds to a completed chart drawn in the 图表 tab', async (page, problems) => {
  await openWizard(page, loanCase);
  assert.equal((await page.getByTestId('mt-case-progress').textContent()).trim(), '尚未开始');
  await page.getByTestId('mt-start').click();
  await phaseIs(page, 'select_materials', 30000);
  assert.equal(await promptRound(page), 1);
  assert.match(await page.getByTestId('mt-prompt').textContent(), /第一轮 · 制作图表的材料来源（2 份）/);
  assert.equal(await page.getByTestId('mt-option').count(), 2);
  assert.equal(await page.getByTestId('mt-answer').isDisabled(), true);
  await page.getByTestId('mt-all').click();

  // Seven dates: the time-span round answers itself.
  await phaseIs(page, 'select_style', 30000);
  assert.match(await page.getByTestId('mt-skipped').first().textContent(), /^已自动跳过：材料里只有 7 个日期/);
  // The style's own "let the AI decide" is the round's button, not an option.
  assert.deepEqual(await page.getByTestId('mt-option').evaluateAll((els) => els.map((e) => e.dataset.optionId)), ['1', '2', '3']);
  await option(page, '1').click();
  await page.getByTestId('mt-answer').click();

  // The model classifies while the page polls; then the parts round.
  await phaseIs(page, 'select_parts');
  assert.equal(await promptRound(page), 4);
  const part = option(page, '1');
  assert.match(await part.textContent(), /借款与催收/);
  assert.match(await part.textContent(), /7 句，其中 7 句是事实/);
  await part.click();
  await page.getByTestId('mt-answer').click();

  await phaseIs(page, 'select_emphasis');
  assert.equal(await promptRound(page), 5);
  assert.match(await page.getByTestId('mt-prompt').textContent(), /深红只标一处/);
  assert.ok((await page.getByTestId('mt-option').count()) >= 2);
  await page.getByTestId('mt-ai').click();

  await phaseIs(page, 'completed');
  assert.equal((await page.getByTestId('mt-progress').textContent()).trim(), '已完成');
  await page.getByTestId('mt-open-chart').click();
  await page.getByTestId('case-charts').waitFor({ timeout: 30000 });
  const runs = await invoke('master_timeline_get_v5', { input: { caseFileId: loanCase } });
  assert.deepEqual(runs.unfinished, []);
  const row = page.locator('[data-testid="charts-view"].focused');
  await row.getByTestId('timeline-svg').locator('svg').waitFor({ timeout: 30000 });
  const viewId = await row.getAttribute('data-view-id');
  assert.match(viewId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(await row.getByTestId('timeline-svg').textContent(), /被告拒绝还款/);
  assert.equal((await page.getByTestId('charts-revision').textContent()).trim(), '第 1 版');
  assert.match(await page.getByTestId('charts-history-row').first().textContent(), /创建可视化工作区/);
  assert.deepEqual(problems, []);
});

await check('时间轴大师: a failed batch resumed from its resume point; an unfinished run reopened and cancelled', async (page, problems) => {
  await openWizard(page, ledgerCase);
  await page.getByTestId('mt-start').click();
  await phaseIs(page, 'select_spans', 30000);
  assert.match(await page.getByTestId('mt-skipped').first().textContent(), /^已自动跳过：只有一份材料（还款流水）/);
  assert.equal(await promptRound(page), 2);
  await page.getByTestId('mt-all').click();
  await phaseIs(page, 'select_style', 30000);
  await page.getByTestId('mt-ai').click();

  // One batch is refused for good: the run fails and keeps what was done.
  await phaseIs(page, 'failed');
  assert.equal(model.refused, 1);
  const failed = page.getByTestId('mt-failed');
  assert.match(await failed.textContent(), /^判定 · 第 \d+\/\d+ 批：/);
  const askedBefore = model.batchCalls;
  await page.getByTestId('mt-resume-failed').click();
  await phaseIs(page, 'select_parts');
  assert.ok(model.batchCalls > askedBefore, 'the refused batch was asked again');
  assert.match(await option(page, '1').textContent(), /还款往来/);

  // Left in the parts round, the run is listed as unfinished and opens again.
  await openWizard(page, ledgerCase);
  const unfinished = page.getByTestId('mt-unfinished');
  await unfinished.first().waitFor({ timeout: 30000 });
  assert.equal(await unfinished.count(), 1);
  assert.match(await unfinished.textContent(), /第四轮 · 部分/);
  assert.match((await page.getByTestId('mt-case-progress').textContent()).trim(), /^有 1 条未完成的精品时间轴$/);
  await page.getByTestId('mt-resume').click();
  await phaseIs(page, 'select_parts', 30000);
  assert.equal(await promptRound(page), 4);

  await page.getByTestId('mt-cancel').click();
  await phaseIs(page, 'cancelled', 30000);
  assert.equal((await invoke('master_timeline_get_v5', { input: { caseFileId: ledgerCase } })).unfinished.length, 0);
  await page.getByTestId('mt-back').click();
  await page.getByTestId('mt-start').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('mt-unfinished').count(), 0);
  assert.deepEqual(problems, []);
});

await finish();

