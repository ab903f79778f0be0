// The case page on a folder the real program has recognised: a provider on
// the fake model server (scripted as the reporter's agent), recognition on
// our box, a folder with two PDFs and a text file imported and recognised;
// then the lawyer reads a material's text, views a PDF original, excludes
// and restores a material, overrides a value of the overview board that
// the reporter wrote, and opens a recognised material in the case's
// workbench, all against the real back end.
//
//   node material_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, writePdf, invoker, useOurBox, until } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;

const invoke = invoker(info);

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-material-test', respond: reporterAgent() });

const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(join(folder, '证据'), { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), [
  '民事起诉状。原告王五诉称，被告赵六于2025年1月向原告借款十万元，约定年底前归还本金及利息，至今未还。',
  '诉讼请求：判令被告归还借款本金十万元及利息。此致 北京市朝阳区人民法院',
]);
await writePdf(join(folder, '证据', '借条扫描.pdf'), ['借条：今借到王五人民币十万元整，于2025年12月31日前归还。借款人赵六。']);
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款十万元，\n约定年底前归还。');

const { check, finish } = await startBrowser();

let caseId = '';
let detail = null;

function describe(d) {
  return JSON.stringify({ analysis: d?.materials?.analysis, coverage: d?.materials?.coverage, items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.documentLinkId ?? null, i.recognitionState ?? i.state ?? null]) });
}

await check('设置 + 导入案件: a provider on the fake model and our box, then a folder recognised', async (page, problems) => {
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('总览测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-material-test');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
  await useOurBox(page, info);

  const imported = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
  assert.equal(imported.analysisHandoffStatus, 'queued', JSON.stringify(imported));
  caseId = imported.caseId;
  // The worker recognises the three files and each gets its source view.
  const deadline = Date.now() + 240000;
  for (;;) {
    detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
    const items = detail.materials.items;
    if (items.length === 3 && items.every((i) => i.documentLinkId && i.contentKey)) break;
    if (Date.now() > deadline) assert.fail(`the folder was not recognised: ${describe(detail)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }

  // The import page follows the job to its end: the state and the counts it
  // shows are the ones the back end answers once the job is over.
  await open(page, `/import?caseId=${caseId}`);
  await page.waitForSelector('[data-test="analysis-state"]', { timeout: 30000 });
  await page.waitForFunction(
    () => ['succeeded', 'partial', 'failed', 'cancelled'].includes(document.querySelector('[data-test="analysis-state"]')?.dataset.state ?? ''),
    null,
    { timeout: 300000 },
  );
  const ended = (await invoke('load_case_detail_v5', { caseFileId: caseId })).materials.analysis;
  assert.equal(await page.getAttribute('[data-test="analysis-state"]', 'data-state'), ended.state);
  assert.equal(ended.totalSourceFiles, 3, JSON.stringify(ended));
  const card = await page.textContent('[data-test="analysis-progress"]');
  assert.ok(card.includes(`已处理文件 ${ended.processedSourceFiles} / 3`), card);
  assert.deepEqual(problems, []);
});

async function openMaterial(page, relativePath) {
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.locator(`[data-material="${relativePath}"]`).click();
}

await check('材料: a material\'s recognised text is shown and searchable', async (page, problems) => {
  await openMaterial(page, '案情摘要.txt');
  const text = page.getByTestId('material-text');
  await text.waitFor({ timeout: 30000 });
  assert.match(await text.textContent(), /约定年底前归还/);
  await field(page, 'text-search').fill('借款');
  await page.waitForFunction(() => document.querySelectorAll('mark[data-match]').length >= 1);
  assert.match(await page.getByTestId('text-hits').textContent(), /^1 \/ \d+$/);
  await field(page, 'text-search').fill('并无此句');
  await page.waitForFunction(() => document.querySelector('[data-testid="text-hits"]')?.textContent === '无结果');
  assert.deepEqual(problems, []);
});

await check('材料: a PDF original is drawn with its text layer and zooms', async (page, problems) => {
  await openMaterial(page, '起诉状.pdf');
  await page.getByRole('tab', { name: '原件' }).click();
  await page.getByTestId('pdf-viewer').waitFor({ timeout: 30000 });
  // pdf.js's text layer holds the original's own words, on both pages.
  const layerText = () => page.evaluate(() => (document.querySelector('[data-testid="pdf-pages"]')?.textContent ?? '').replace(/\s+/g, ''));
  await page.waitForFunction(() => (document.querySelector('[data-testid="pdf-pages"]')?.textContent ?? '').replace(/\s+/g, '').includes('此致'), null, { timeout: 30000 })
    .catch(async (e) => assert.fail(`text layer: ${await layerText()} (${e.message})`));
  assert.match(await layerText(), /2025年1/);
  const before = await page.getByTestId('zoom').textContent();
  await page.getByTestId('zoom-in').click();
  await page.waitForFunction((b) => document.querySelector('[data-testid="zoom"]')?.textContent !== b, before);
  assert.deepEqual(problems, []);
});

await check('材料: a material excluded after asking, then restored, leaves the coverage as it was', async (page, problems) => {
  const coverage = async () => (await invoke('load_case_detail_v5', { caseFileId: caseId })).materials.coverage;
  const before = await coverage();
  await openMaterial(page, '证据/借条扫描.pdf');
  await page.getByTestId('exclude').click();
  // Nothing happens until the lawyer says so.
  const dialog = page.locator('.el-message-box');
  await dialog.waitFor();
  await dialog.getByRole('button', { name: '取消' }).click();
  await page.getByTestId('exclude').waitFor();
  await page.getByTestId('exclude').click();
  await dialog.getByRole('button', { name: '排除' }).click();
  await page.getByTestId('restore').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('excluded-at').textContent(), /排除/);
  const exclusions = (await invoke('load_case_detail_v5', { caseFileId: caseId })).materials;
  assert.notDeepEqual(await coverage(), before, `the exclusion did not show in the coverage: ${JSON.stringify(exclusions.coverage)}`);

  await page.getByTestId('restore').click();
  await page.locator('.el-message-box').getByRole('button', { name: '恢复' }).click({ timeout: 30000 });
  await page.getByTestId('exclude').waitFor({ timeout: 30000 });
  assert.deepEqual(await coverage(), before);
  assert.deepEqual(problems, []);
});

// The reporter's round follows the recognition; its board is the overview.
async function waitForReport() {
  const deadline = Date.now() + 240000;
  for (;;) {
    const d = await invoke('load_case_detail_v5', { caseFileId: caseId });
    if (d.overview?.reportProjection?.rows?.length) return d.overview.reportProjection;
    if (Date.now() > deadline) assert.fail(`no overview report was written: ${JSON.stringify(d.overview?.reportProjection ?? null)} ${describe(d)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}

await check('概览: a board value the lawyer overrides shows beside the report\'s own and survives a reload; a stale edit is refused with its text kept', async (page, problems) => {
  const report = await waitForReport();
  const elements = report.rows.find((r) => r.tableName === 'case_elements');
  assert.ok(elements, JSON.stringify(report.rows.map((r) => r.tableName)));
  assert.equal(elements.values.handling_judge, '李明');

  const row = (p) => p.locator('tr[data-field="handling_judge"]');
  const input = (p) => row(p).locator('textarea[data-testid="override-input"], [data-testid="override-input"] textarea');
  const openOverview = async (p) => {
    await open(p, `/case/${caseId}`);
    await row(p).waitFor({ timeout: 30000 });
  };
  await openOverview(page);
  assert.equal(await row(page).getByTestId('cell-value').textContent(), '李明');
  assert.equal(await row(page).getByTestId('cell-label').textContent(), '承办法官');
  assert.match(await row(page).textContent(), /报告第 1 版/);
  // A second window on the same case has read the value before the change.
  const other = await page.context().newPage();
  await openOverview(other);

  await row(page).getByRole('button', { name: '修改' }).click();
  await input(page).fill('张法官');
  await row(page).getByRole('button', { name: '保存' }).click();
  await page.waitForFunction(() => document.querySelector('tr[data-field="handling_judge"] [data-testid="cell-value"]')?.textContent === '张法官', null, { timeout: 30000 });
  assert.match(await row(page).textContent(), /报告原值：李明/);
  assert.match(await row(page).textContent(), /已人工修改/);

  // The stale window's edit is refused with the command's text; what was
  // typed stays in the field and the saved value is untouched.
  await row(other).getByRole('button', { name: '修改' }).click();
  await input(other).fill('赵法官');
  await row(other).getByRole('button', { name: '保存' }).click();
  await row(other).getByTestId('override-error').waitFor({ timeout: 30000 });
  assert.equal((await row(other).getByTestId('override-error').textContent()).trim(), '概览值已变化，请刷新后重试');
  assert.equal(await input(other).inputValue(), '赵法官');
  await other.close();

  // A fresh load shows the lawyer's value over the report's.
  await openOverview(page);
  assert.equal(await row(page).getByTestId('cell-value').textContent(), '张法官');
  assert.match(await row(page).textContent(), /报告原值：李明/);
  const after = (await invoke('load_case_detail_v5', { caseFileId: caseId })).overview.reportProjection;
  const override = after.rows.find((r) => r.tableName === 'case_elements').valueOverrides.find((o) => o.fieldName === 'handling_judge');
  assert.ok(override, JSON.stringify(after.rows.find((r) => r.tableName === 'case_elements')));
  assert.equal(override.reportValue, '李明');
  assert.equal(override.differsFromReport, true);
  assert.deepEqual(problems, []);
});

await check('导入案件 + 材料: a material whose analysis fails is named with its reason in words, never by its code', async (page, problems) => {
  writeFileSync(join(folder, '损坏的文件.pdf'), '%PDF-1.4\n这不是一份完整的 PDF\n');
  const rescan = await invoke('rescan_case_material_root_v5', { caseFileId: caseId });
  const started = await invoke('reanalyze_case_file_v5', { caseFileId: caseId });
  const deadline = Date.now() + 240000;
  let failure = null;
  for (;;) {
    const detail = await invoke('load_case_detail_v5', { caseFileId: caseId });
    failure = (detail.materials.coverage?.failures ?? []).find((f) => f.relativePath === '损坏的文件.pdf');
    const ended = ['succeeded', 'partial', 'failed', 'cancelled'].includes(detail.materials.analysis?.state);
    if (failure && ended) break;
    if (Date.now() > deadline) assert.fail(`the broken file did not fail: ${JSON.stringify(rescan)} ${JSON.stringify(started)} ${describe(detail)}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
  const inWords = (text) => {
    assert.ok(!text.includes(failure.reasonCode), `the code is on the page: ${text}`);
    assert.match(text, /^[\u4e00-\u9fff，、（）]+$/, text);
  };

  await open(page, `/import?caseId=${caseId}`);
  const group = page.locator('[data-test="failure-groups"] .failure-group').filter({ hasText: '损坏的文件.pdf' });
  await group.waitFor({ timeout: 30000 });
  inWords((await group.locator('b').first().textContent()).trim());

  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await page.getByText(/分析失败的材料/).click();
  const line = page.locator('.failures').getByText('损坏的文件.pdf：');
  await line.waitFor({ timeout: 30000 });
  inWords((await line.textContent()).trim().replace(/^损坏的文件\.pdf：/, ''));
  assert.deepEqual(problems, []);
});

await check('工作台: the case\'s recognised materials are listed under 材料 with their status, one opens with its text noted, and the snapshot has its 20 keys', async (page, problems) => {
  const { workspaceId } = await invoke('resolve_workbench_workspace_v5', { scopeKind: 'case', ownerId: caseId });
  const snap = await invoke('workbench_shell_snapshot_v5', { workspaceId });
  assert.deepEqual(Object.keys(snap), [
    'schemaVersion', 'scope', 'scopeKind', 'dataSpaceId', 'workspaceId', 'workspaceRevision', 'caseId', 'caseSeriesId',
    'title', 'items', 'folders', 'selectedItemId', 'material', 'artifact', 'sessions', 'activeSessionId', 'permissionMode',
    'visualCapability', 'availableQuickActions', 'generatedAt',
  ]);
  assert.equal(snap.schemaVersion, 4);
  const ready = snap.items.find((i) => i.kind === 'source' && i.status === 'ready');
  assert.ok(ready, `no recognised material among ${JSON.stringify(snap.items)}`);
  assert.equal(ready.memberCaseId, caseId);

  await open(page, `/workbench/${workspaceId}`);
  const item = page.getByTestId('workbench-source').filter({ hasText: ready.title });
  await item.waitFor({ timeout: 30000 });
  assert.equal((await item.getByTestId('source-status').textContent()).trim(), '已识别');
  await item.click();
  await until('the material is open', async () => (await page.getByTestId('panel-title').textContent()) === ready.title, 15000);
  assert.match(await page.getByTestId('material-status').textContent(), /已有识别文本/);
  assert.equal(await item.getAttribute('data-selected'), 'true');
  assert.deepEqual(problems, []);
});

await model.close();
await finish();
