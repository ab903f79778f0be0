// The import page follows a real case folder's first analysis as it runs:
// the percent moves and the material in work is named while the files are
// recognised (pictures through our box take their time), the report round
// shows the materials the reporter has read, and at the end a statement
// that opens only with its password is counted as failed instead of a bare
// "已完成 100 %". What the page showed is checked against what the program
// answers over its loopback server.
//
//   node import_progress_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_CASE_FOLDER_FIXTURE: the fixture program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, invoker, useOurBox, caseFolderFixture } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const fixture = caseFolderFixture('import_progress_pages_test');
const invoke = invoker(info);

// The reporter answers slowly, so that the round's steps can be seen.
const agent = reporterAgent();
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-import-progress',
  respond: (request) => {
    const answer = agent(request);
    const reporting = (request.tools ?? []).some((t) => t.function?.name === 'write_case_overview_report');
    return answer && reporting ? { ...answer, delayMs: 3000 } : answer;
  },
});

// Photographed pages: pictures of printed Chinese text.
async function writePictures(pictures, viewport = { width: 900, height: 500 }) {
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage({ viewport });
    for (const [path, text] of pictures) {
      await page.setContent(`<!doctype html><meta charset="utf-8"><body style="margin:40px;background:#fff;font-size:34px;line-height:1.6">${text}</body>`);
      await page.screenshot({ path });
    }
  } finally {
    await browser.close();
  }
}

const folder = join(work, '郑一诉王二借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), [
  '民事起诉状。原告郑一诉称，被告王二于2025年3月向原告借款五万元，约定半年内归还，至今未还。',
]);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款五万元，\n约定半年内归还。');
await writePictures([
  [join(folder, '证据', '借条照片.png'), '借条：今借到郑一人民币五万元整，半年内归还。借款人王二。'],
  [join(folder, '证据', '转账记录.png'), '转账记录：2025年3月1日 郑一向王二转账五万元。'],
  [join(folder, '证据', '催款短信.png'), '短信：王二你好，借款五万元已到期，请尽快归还。郑一。'],
  [join(folder, '证据', '还款承诺.png'), '承诺书：本人王二承诺于2026年底前归还郑一借款五万元。'],
]);
// A bank statement that opens only with its password, which nobody gave.
const plain = join(work, '流水-未加密.pdf');
await writePdf(plain, ['中国建设银行个人账户交易明细。2025年3月1日 转账支出 50000.00 元，收款人王二。']);
execFileSync(fixture, ['lock-pdf', plain, join(folder, '证据', '银行流水.pdf'), 'Ls#2026-密码']);

// Every state of the progress card the page shows, as it shows it.
function recordProgressCard() {
  window.__progress = [];
  const read = (sel) => document.querySelector(sel)?.textContent?.trim() ?? '';
  const take = () => {
    const state = document.querySelector('[data-test="analysis-state"]');
    if (!state) return;
    const bar = document.querySelector('[data-test="analysis-percent"]');
    const shown = {
      state: state.dataset.state ?? '',
      stateText: state.textContent.trim(),
      failed: state.dataset.failed ?? '',
      percent: bar ? Number(bar.dataset.percent) : null,
      barWarns: !!bar?.classList.contains('is-warning'),
      barSucceeds: !!bar?.classList.contains('is-success'),
      phase: state.dataset.phase ?? '',
      phaseText: state.nextElementSibling?.textContent?.trim() ?? '',
      files: read('[data-test="processed-files"]').match(/已处理文件 (\d+) \/ (\d+)/)?.slice(1).map(Number) ?? null,
      preparation: read('[data-test="current-preparation"]'),
      reportPreparation: read('[data-test="report-preparation"]'),
      round: read('[data-test="report-round"]'),
    };
    const last = window.__progress[window.__progress.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(shown)) window.__progress.push(shown);
  };
  new MutationObserver(take).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

const { check, finish } = await startBrowser();

await check('导入案件: the page follows the analysis as it runs and counts the failed material at the end', async (page, problems) => {
  await useOurBox(page, info);
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('进度测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-import-progress');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  await page.addInitScript(recordProgressCard);
  await open(page, '/import');
  await page.fill('[data-test="import-path"]', folder);
  await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await page.click('[data-test="import-submit"]');
  await page.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  const caseId = await page.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('caseId') ?? '');
  assert.ok(caseId);

  await page.waitForFunction(
    () => ['succeeded', 'partial', 'failed', 'cancelled'].includes(document.querySelector('[data-test="analysis-state"]')?.dataset.state ?? ''),
    null,
    { timeout: 420000 },
  );
  const shown = await page.evaluate(() => window.__progress);
  const detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
  const analysis = detail.materials.analysis;
  const trail = JSON.stringify({ shown, analysis, failures: detail.materials.coverage.failures });

  // The program's own answer: done, all seven files counted, one failed.
  assert.equal(analysis.state, 'succeeded', trail);
  assert.equal(analysis.totalSourceFiles, 7, trail);
  assert.equal(analysis.failedSourceFiles, 1, trail);
  assert.ok(detail.materials.coverage.failures.some((f) => f.relativePath === '证据/银行流水.pdf' && f.reasonCode.includes('password_required')), trail);

  // While the files were recognised the page named the material in work
  // and its percent moved, rather than standing at one value until the end.
  const running = shown.filter((s) => s.state === 'running');
  assert.ok(running.some((s) => /^正在处理“[^”]+”/.test(s.preparation)), trail);
  const percents = new Set(running.map((s) => s.percent).filter((p) => p !== null && p < 100));
  assert.ok(percents.size >= 2, `the percent stood still: ${trail}`);
  // Once the files are done the page says what runs until the reporter's
  // own steps show: it is never left without a word.
  for (const s of running.filter((x) => x.phase === 'analyzing')) {
    assert.ok(s.reportPreparation === '正在准备撰写案件总览：核对材料原件与材料目录，启动分析' || s.round !== '', `nothing said what runs: ${JSON.stringify(s)} in ${trail}`);
  }
  // The report round showed the material the reporter read, by name.
  assert.ok(running.some((s) => /^撰写案件总览.*：已读 1( \/ \d+)? 份材料：\S+/.test(s.round)), trail);

  // At the end the page says a material failed, in the state and on the bar.
  const last = shown[shown.length - 1];
  assert.equal(last.stateText, '已完成，1 份材料识别失败', trail);
  assert.equal(last.failed, '1', trail);
  assert.ok(last.barWarns && !last.barSucceeds, trail);
  assert.match(await page.textContent('[data-test="failed-count"]'), /识别失败 1 份/);
  assert.ok(!shown.some((s) => s.state === 'succeeded' && s.stateText === '已完成'), `a bare 已完成 was shown: ${trail}`);
  assert.deepEqual(problems, []);
});

// Scanned pages only, each a full page of text: every one is recognised by
// our box and reads as partly recognised, so no unit completes until the
// report; the percent must still move with every file handled.
const scans = join(work, '孙七诉周八买卖合同纠纷');
mkdirSync(scans, { recursive: true });
const scanLines = (n) => Array.from({ length: 18 }, (_, i) => `第${n}页第${i + 1}行：被告周八于2025年4月向原告孙七购买钢材，货款十二万元至今未付。`).join('<br>');
await writePictures(Array.from({ length: 12 }, (_, i) => [join(scans, `扫描件${String(i + 1).padStart(2, '0')}.png`), scanLines(i + 1)]), { width: 1100, height: 1500 });

await check('导入案件: while scans are recognised the percent moves with the files handled', async (page, problems) => {
  await page.addInitScript(recordProgressCard);
  await open(page, '/import');
  await page.fill('[data-test="import-path"]', scans);
  await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await page.click('[data-test="import-submit"]');
  await page.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  await page.waitForFunction(
    () => ['succeeded', 'partial', 'failed', 'cancelled'].includes(document.querySelector('[data-test="analysis-state"]')?.dataset.state ?? ''),
    null,
    { timeout: 420000 },
  );
  const shown = await page.evaluate(() => window.__progress);
  const trail = JSON.stringify(shown);
  const recognising = shown.filter((s) => s.state === 'running' && s.phase === 'observing' && s.percent !== null && s.files && s.files[1] === 12);
  assert.ok(recognising.length >= 2, trail);
  assert.ok(recognising.every((s) => s.phaseText === '（识别材料）'), trail);
  // Every value shown is the share of the files handled so far.
  for (const s of recognising) {
    const handled = s.files[0] + (s.failed ? Number(s.failed) : 0);
    assert.equal(s.percent, Math.min(99, Math.floor((handled * 100) / s.files[1])), `the percent left the files behind: ${JSON.stringify(s)} in ${trail}`);
  }
  assert.ok(new Set(recognising.map((s) => s.percent)).size >= 2, `the percent stood still while the files were recognised: ${trail}`);
  assert.ok(recognising.some((s) => s.percent > 0), trail);
  // After the files the page names what runs until the reporter's steps show.
  for (const s of shown.filter((x) => x.state === 'running' && x.phase === 'analyzing')) {
    assert.ok(s.reportPreparation !== '' || s.round !== '', `nothing said what runs: ${JSON.stringify(s)} in ${trail}`);
  }
  assert.equal(shown[shown.length - 1].state, 'succeeded', trail);
  assert.deepEqual(problems, []);
});

await finish();
