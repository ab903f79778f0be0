// What a lawyer expects of the case, task-center and settings pages, on a
// folder of our own made here: nested folders, PDFs, short text files, a
// statement locked with a password (a material the report could not read)
// and a file of an unknown kind. Each check drives the page and reads the
// same thing over the loopback host.
//
//   node lawyer_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_CASE_FOLDER_FIXTURE: the fixture program)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, invoker, useOurBox, caseFolderFixture, until } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const fixture = caseFolderFixture('lawyer_pages_test');
const invoke = invoker(info);

const ended = (d) => ['succeeded', 'partial', 'failed', 'cancelled'].includes(d?.materials?.analysis?.state);
const describe = (d) =>
  JSON.stringify({
    analysis: d?.materials?.analysis && { state: d.materials.analysis.state, lastFailure: d.materials.analysis.lastFailure },
    failures: d?.materials?.coverage?.failures,
    items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.processingState, i.qualityState]),
  });

// The reporter on one model; a second model whose gateway fails every
// analysis request (its provider check still passes).
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-lawyer', respond: reporterAgent() });
const failing = await startFakeModelServer({
  model: 'flaky-chat',
  key: 'sk-flaky',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    // The provider check's tools probe passes on any JSON answer.
    if (tools.includes('quillmark_capability_ping')) return null;
    if (tools.length) return { status: 502, message: 'Bad Gateway' };
    return null;
  },
});

const PASSWORD = 'Ls#2026-流水';
const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(join(folder, '证据', '转账'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), [
  '民事起诉状。原告王五诉称，被告赵六于2025年1月向原告借款十万元，约定年底前归还本金及利息，至今未还。',
  '诉讼请求：判令被告归还借款本金十万元及利息。此致 北京市朝阳区人民法院',
]);
await writePdf(join(folder, '证据', '借条扫描.pdf'), ['借条：今借到王五人民币十万元整，于2025年12月31日前归还。借款人赵六。']);
const plainStatement = join(work, '银行流水-未加密.pdf');
await writePdf(plainStatement, ['中国工商银行个人账户交易明细。2025年1月15日 转账支出 100000.00 元，收款人赵六。']);
execFileSync(fixture, ['lock-pdf', plainStatement, join(folder, '证据', '银行流水.pdf'), PASSWORD]);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款十万元，\n约定年底前归还。');
writeFileSync(join(folder, '证据', '转账', '说明.txt'), '2025年1月15日原告向被告转账十万元。');
writeFileSync(join(folder, '证据', '录像.xyz'), 'not a format anyone reads');

const { check, finish } = await startBrowser();
let caseId = '';
const detailOf = (id = caseId) => invoke('load_case_detail_v5', { caseFileId: id });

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

await check('案件列表: the list and the banner follow the import and the activation without a reload', async (page, problems) => {
  await useOurBox(page, info);
  await open(page, '/cases');
  await page.locator('[data-test="provider-banner"]').waitFor({ timeout: 30000 });

  // Another page imports (no AI service yet), then enables one.
  const other = await page.context().newPage();
  await open(other, '/import');
  await other.fill('[data-test="import-path"]', folder);
  await other.click('[data-test="import-classification"] [data-value="civil_commercial"]');
  await other.locator('[data-test="import-our-side"] input, input[data-test="import-our-side"]').first().fill('原告');
  await other.click('[data-test="import-submit"]');
  await other.waitForSelector('[data-test="import-result"]', { timeout: 60000 });
  caseId = await other.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('caseId') ?? '');
  assert.ok(caseId);
  await addProvider(other, '案件测试模型', model.url, 'sk-lawyer');
  await other.close();

  // The list page was not reloaded: the analysis's events brought the case
  // and took the banner away.
  await page.locator(`text=王五诉赵六借款纠纷`).first().waitFor({ timeout: 120000 });
  await page.waitForFunction(() => !document.querySelector('[data-test="provider-banner"]'), null, { timeout: 120000 });
  const settings = await invoke('get_settings');
  assert.equal(settings.pi_provider_id, 'quillmark-custom');
  assert.deepEqual(problems, []);
});

await check('设置: no empty profile is listed; a model chosen again hands a waiting case over at once', async (page, problems) => {
  const d = await until('the first analysis ended', async () => {
    const d = await detailOf();
    return ended(d) ? d : null;
  });
  assert.ok(d.materials.analysis, describe(d));

  // Loopback: the empty first profile is kept aside in the settings …
  const settings = await invoke('get_settings');
  assert.ok(settings.custom_llm_saved.some((p) => !p.endpoint && !p.model), JSON.stringify(settings.custom_llm_saved));
  await open(page, '/settings/providers');
  await page.locator('.profile').first().waitFor({ timeout: 30000 });
  // … and the page lists only the profile the lawyer set up.
  assert.deepEqual(await page.locator('.profile strong').allTextContents(), ['案件测试模型']);
  assert.ok(!(await page.getByTestId('providers').textContent()).includes('未设置地址'));

  // A second case imported while no model is chosen waits, an hour off.
  await invoke('save_settings', { payload: { ...settings, pi_provider_id: null } });
  const second = join(work, '孙七诉周八合同纠纷');
  mkdirSync(second, { recursive: true });
  writeFileSync(join(second, '合同.txt'), '甲方孙七与乙方周八于2025年签订买卖合同，约定货款五万元。');
  const imported = await invoke('import_case_folder_v5', { input: { path: second, primaryClassification: 'civil_commercial' } });
  assert.notEqual(imported.analysisHandoffStatus, 'queued', JSON.stringify(imported));
  await until('the hand-off failed and was pushed back', async () =>
    Number(execFileSync(fixture, ['push-back-analysis', info.dataRoot, imported.caseId, '3600']).toString().trim()) >= 1, 60000);
  // The materials tab of the waiting case does not say "in progress".
  await open(page, `/case/${imported.caseId}`);
  await page.getByRole('tab', { name: /材料/ }).click();
  const coverage = (await page.getByTestId('coverage').textContent()).trim();
  assert.ok(!coverage.includes('分析进行中'), coverage);

  // Choosing the verified model on the page: the case is handed over now.
  await open(page, '/settings/providers');
  await page.getByTestId('model-choice').click();
  // The page lists the models in more than one choice; only the open one's items are visible.
  await page.locator('.el-select-dropdown__item:visible', { hasText: 'fake-chat' }).first().click();
  await until('the chosen model is saved', async () => (await invoke('get_settings')).pi_model_id === 'fake-chat', 30000);
  await until('the waiting case was handed over', async () => (await detailOf(imported.caseId)).materials.analysis, 60000);
  assert.deepEqual(problems, []);
});

await check('案件页: the report\'s own text beside its board, and the side the lawyer declared', async (page, problems) => {
  const d = await detailOf();
  const ref = d.overview.reportProjection;
  assert.ok(ref, describe(d));
  const text = await invoke('read_case_report_version_v5', { caseFileId: caseId, reportId: ref.reportDocumentId, sourceKind: 'workbench_document', version: ref.reportVersion });
  assert.equal(text.title, '案件总览');
  assert.match(text.markdown, /^# 案件总览\n\n> Host 覆盖口径：总计 \d+ 份/);
  assert.match(text.markdown, /失败\/排除文件：[^\n]*银行流水\.pdf/, text.markdown.slice(0, 600));
  assert.equal(d.lawyerStance?.ourSide, '原告方', JSON.stringify(d.lawyerStance));

  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('our-side').textContent()).trim().startsWith('我方身份：原告方'), true);
  const report = page.getByTestId('overview-report-text');
  await report.waitFor({ timeout: 30000 });
  // Rendered, not shown as Markdown source: headings, the coverage quote, tables.
  assert.equal(await report.locator('h1').first().textContent(), '案件总览');
  // The program's coverage line, in the lawyer's words.
  assert.match(await report.locator('blockquote').first().textContent(), /材料阅读情况：总计/);
  assert.ok(!(await report.locator('blockquote').first().textContent()).includes('Host'));
  assert.match(await report.locator('blockquote').first().textContent(), /失败\/排除文件：[^\n]*银行流水\.pdf/);
  assert.ok((await report.locator('h2').allTextContents()).some((h) => h.includes('一、案件要素')));
  assert.ok((await report.locator('table').count()) >= 1);
  assert.ok(!(await report.textContent()).includes('| ---'));
  // Beside the board's rows, which came from the same report version.
  assert.ok((await page.locator('[data-testid="cell-value"]').count()) > 0);
  const [board, side] = await Promise.all([page.locator('.board').boundingBox(), page.getByTestId('overview-report').boundingBox()]);
  assert.ok(side.x >= board.x + board.width - 1 && Math.abs(side.y - board.y) < 40, JSON.stringify({ board, side }));
  assert.deepEqual(problems, []);
});

await check('材料: sorted with folders first, a short text file reads as read but marked for review, excluded rows last with their reason', async (page, problems) => {
  const d = await detailOf();
  const summary = d.materials.items.find((i) => i.relativePath === '案情摘要.txt');
  assert.ok(summary, describe(d));
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  const rows = () => page.locator('[data-material]').evaluateAll((els) => els.map((e) => e.getAttribute('data-material')));
  await page.locator('[data-material="案情摘要.txt"]').waitFor({ timeout: 30000 });
  assert.deepEqual(
    (await rows()).filter((r) => d.materials.items.some((i) => i.relativePath === r)),
    ['证据/转账/说明.txt', '证据/借条扫描.pdf', '证据/录像.xyz', '证据/银行流水.pdf', '案情摘要.txt', '起诉状.pdf'].filter((r) => d.materials.items.some((i) => i.relativePath === r)),
  );
  const state = (rel) => page.locator(`[data-material="${rel}"] [data-testid="material-state"]`).textContent();
  // Read whole, but under 300 characters: marked for review, as the board counts it.
  assert.equal((await state('案情摘要.txt')).trim(), '待复核', describe(d));
  // Once the analysis is over, nothing says it is still going on.
  assert.ok(!(await page.getByTestId('coverage').textContent()).includes('分析进行中'));

  // Excluded by the lawyer: the row goes last and says why.
  await page.locator('[data-material="证据/转账/说明.txt"]').click();
  await page.getByTestId('exclude').click();
  await page.locator('.el-message-box__btns .el-button--primary').click();
  await until('the exclusion is recorded', async () =>
    (await detailOf()).materials.exclusions.some((e) => e.state === 'active' && e.source === 'user'), 30000);
  await page.waitForFunction(() => {
    const all = [...document.querySelectorAll('[data-material]')].map((e) => e.getAttribute('data-material'));
    return all[all.length - 1] === '证据/转账/说明.txt';
  }, null, { timeout: 30000 });
  assert.match(await page.locator('[data-material="证据/转账/说明.txt"] [data-testid="excluded-reason"]').textContent(), /律师手动排除/);
  assert.deepEqual(problems, []);
});

await check('材料: a PDF original opens at the width of its pane', async (page, problems) => {
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.locator('[data-material="起诉状.pdf"]').click();
  await page.getByRole('tab', { name: '原件' }).click();
  await page.waitForSelector('[data-testid="pdf-pages"] .pdf-page', { timeout: 30000 });
  const fit = await page.evaluate(() => {
    const pane = document.querySelector('[data-testid="pdf-pages"]');
    const box = pane.querySelector('.pdf-page');
    const style = getComputedStyle(pane);
    return { inner: pane.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight), page: box.getBoundingClientRect().width, scroll: pane.scrollWidth - pane.clientWidth };
  });
  assert.ok(fit.page <= fit.inner && fit.page >= fit.inner - 12, JSON.stringify(fit));
  assert.ok(fit.scroll <= 1, `no sideways scrolling: ${JSON.stringify(fit)}`);
  assert.deepEqual(problems, []);
});

await check('任务中心: Chinese titles, the case named once, a provider failure summarised with its details folded', async (page, problems) => {
  // A case analysed on a model whose gateway fails.
  await addProvider(page, '不稳定的模型', failing.url, 'sk-flaky');
  const third = join(work, '吴九诉郑十劳动争议');
  mkdirSync(third, { recursive: true });
  writeFileSync(join(third, '仲裁申请书.txt'), '申请人吴九请求被申请人郑十支付拖欠工资三万元。');
  const imported = await invoke('import_case_folder_v5', { input: { path: third, primaryClassification: 'civil_commercial' } });
  const failed = await until('the failing analysis recorded its failure', async () => {
    const d = await detailOf(imported.caseId);
    return d.materials.analysis?.lastFailure ? d : null;
  }, 300000);
  const raw = failed.materials.analysis.lastFailure.message;

  const tasks = await invoke('list_task_center_items');
  const mine = tasks.filter((t) => t.scope.kind === 'case');
  assert.ok(mine.some((t) => t.source.label.includes(t.scope.label)), 'the source label names the case');
  await open(page, '/tasks');
  await page.locator('[data-task-id]').first().waitFor({ timeout: 30000 });
  for (const t of tasks) {
    const card = page.locator(`[data-task-id="${t.id}"]`);
    if (!(await card.count())) continue;
    assert.match(await card.locator('[data-test="task-title"]').textContent(), /[\u4e00-\u9fff]/);
    const origin = await card.locator('[data-test="task-origin"]').textContent();
    if (t.scope.kind === 'case') assert.equal(origin.split(t.scope.label).length - 1, 1, origin);
  }

  // Where the raw text is internal, the lawyer reads a sentence first.
  await open(page, `/import?caseId=${imported.caseId}`);
  const last = page.locator('[data-test="last-failure"]');
  await last.waitFor({ timeout: 60000 });
  const summary = await last.getByTestId('message-summary').textContent();
  assert.match(summary, /^最近一次失败：.*[\u4e00-\u9fff]/);
  assert.ok(!/status=|code=|_[a-z]/.test(summary), summary);
  if (await last.getByTestId('message-details').count()) {
    assert.equal(await last.locator('details').getAttribute('open'), null, 'the details start folded');
    assert.ok((await last.locator('details code').textContent()).length > 0);
  } else {
    assert.equal(summary, `最近一次失败：${raw.replace(/「设置\s*→\s*(AI|必要设置)」/g, '「设置 → AI 服务」')}`);
  }
  assert.deepEqual(problems, []);
});

await model.close();
await failing.close();
await finish();
