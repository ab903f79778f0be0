// The drawings of the case page's 图表 tab and of a workbench document
// against the real program: a legal-relation map drawn (its model texts
// shown as text, never as markup), two emphases picked and a third not
// offered, the workspace's styles drawn as the map's own, emphasis refused
// in 白描 with the command's text, a map refused for its size; a
// trial-confrontation analysis drawn, one refused by its rules, one the
// renderer cannot take; its workbook written where the program's save
// dialog answers (on a virtual display, QM_PAGE_TEST_XVFB) under a cleaned
// name, a path the dialog did not answer refused with the file there kept;
// and a document's relation block drawn in the reading view
// (QM_SEED_WORKBENCH_ITEM files the document).
//
//   node case_diagrams_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, invoker, importThroughPage, answerSaveDialog } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const seedProgram = process.env.QM_SEED_WORKBENCH_ITEM;
if (!seedProgram || !process.env.DISPLAY) {
  console.error('case_diagrams_pages_test: needs QM_SEED_WORKBENCH_ITEM and a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}

const folder = join(work, '丙公司诉丁公司租赁合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告丙公司，被告丁公司。请求判令被告支付租金五万元。');
let caseId = '';

// A hostile name: it must reach the page as text inside the picture.
const hostile = '<img src=x onerror="window.__pwned=1">丁公司';
const relationMap = {
  title: '租赁与借款关系',
  nodes: [
    { id: 'A', name: '丙公司' },
    { id: 'B', name: hostile },
    { id: 'C', name: '租赁合同', kind: '客体' },
  ],
  edges: [['A', 'B', '租赁'], { from: 'A', to: 'B', label: '借款' }, { from: 'B', to: 'C', label: '签订' }],
};
// Six modules joined every way forward: 15 relations, of which 13 are kept.
const crowded = { nodes: [], edges: [] };
for (let i = 0; i < 6; i += 1) crowded.nodes.push({ id: `N${i}`, name: `主体${i}` });
for (let i = 0; i < 6; i += 1) for (let j = i + 1; j < 6; j += 1) crowded.edges.push({ from: `N${i}`, to: `N${j}`, label: `关系${i}${j}` });
crowded.edges.length = 13;
// A note too long for its module: drawn, with a remark.
const wordy = {
  nodes: [{ id: 'A', name: '丙公司', note: '备注'.repeat(40) }, { id: 'B', name: '丁公司' }],
  edges: [{ from: 'A', to: 'B', label: '担保' }],
};
const view = (id, kind, title, map) => ({
  id, kind, title, renderer: 'vtl-svg', map, emphasisSource: 'none', origin: 'assistant', createdAt: '2026-03-01T08:00:00+00:00',
});

function element(id, decisive) {
  return {
    id, name: `合同成立${id}`, court_standard: '双方就买卖达成合意 & 交付', layer: '构成要件', kind: '权利发生',
    burden: '提出请求的一方', standard: '高度盖然性', dispute: '有争议待证', facts: '签订合同第3条', claim: '双方于三月签订合同',
    response: '否认签订', response_class: '否认', response_burden: 'claim', class_reason: '一问：是否否认要件事实',
    counter: '提交签字原件', second: '已经清偿', second_class: '权利消灭', second_burden: 'defend',
    prospect: decisive ? '存疑' : '较好', decisive: decisive ? '是' : '否', direction: '请求方有利',
    burden_conclusion: '真伪不明时由请求方承担不利后果', conf_evid: '中', todo: '—',
  };
}
function analysis() {
  return {
    case: {
      title: '庭审对抗分析表 · 丙诉丁租赁合同纠纷',
      procedural: { jurisdiction: '合同约定管辖', parties: '适格', res_judicata: '无' },
      stance: '原告向',
      triage: '胜诉可能较大',
    },
    claims: [{
      id: 'C1', type: '给付钱款',
      fields: { 金额或数量: '5万元', 给付主体: '丁', 标的种类: '租金', 构成及计算方法: '本金' },
      breakdown: [{ item: '本金', amount: 50000, basis: '合同第3条' }],
    }],
    parts: [{
      label: '付款义务', track: '主线', claim_ref: 'C1', method: '要件分析', summary: '要件待证',
      claim_bases: [{
        basis: '民法典第七百二十一条', norm_type: '主要规范', verify: '已核对', concurrence: '独立', recharacterization_risk: '低',
        elements: [element('E1', true), element('E2', false)],
      }],
    }],
    scope: { obtained: ['起诉状', '答辩状', '代理意见', '质证意见'], not_obtained: [], maturity: 'L2' },
  };
}
const wrongType = analysis();
wrongType.claims[0].type = '给付金钱';
const noParts = analysis();
noParts.parts = [{ label: '空' }];

const { check, finish } = await startBrowser();

async function openCharts(page) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '图表' }).click();
  await page.getByTestId('case-charts').waitFor({ timeout: 30000 });
}
const viewRow = (page, id) => page.locator(`[data-testid="charts-view"][data-view-id="${id}"]`);
async function alertText(locator) {
  await locator.waitFor({ timeout: 30000 });
  return (await locator.locator('.el-alert__title').textContent()).trim();
}
async function revision(page, n) {
  await page.waitForFunction((t) => document.querySelector('[data-testid="charts-revision"]')?.textContent?.trim() === t, `第 ${n} 版`, { timeout: 30000 });
}
async function chooseMode(page, mode) {
  await page.getByTestId('charts-mode').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: mode }).click();
}
const svgHeight = (svg) => Number(/<svg[^>]*\sheight="([\d.]+)"/.exec(svg)[1]);
const render = (visualMode, emphasisNodes = [], emphasisEdges = []) =>
  invoke('render_legal_relation_v5', { map: relationMap, visualMode, emphasisNodes, emphasisEdges });

await check('an imported case with a chart workspace', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  await invoke('save_case_visual_workspace_v5', {
    input: {
      caseFileId: caseId,
      workspace: {
        schemaVersion: 1,
        visualMode: '松烟风',
        views: [
          view('rel', 'legal_relation', '租赁与借款关系图', relationMap),
          view('crowded', 'legal_relation', '关系太多', crowded),
          view('wordy', 'legal_relation', '备注过长', wordy),
          view('tc', 'trial_confrontation', '付款义务对抗图', analysis()),
          view('tc-bad', 'trial_confrontation', '诉请类型有误', wrongType),
          view('tc-empty', 'trial_confrontation', '没有对抗部分', noParts),
        ],
      },
    },
  });
  assert.deepEqual(problems, []);
});

await check('法律关系图: drawn safely, emphasis picked (at most two), styles, refusals', async (page, problems) => {
  await openCharts(page);
  const rel = viewRow(page, 'rel');
  const figure = rel.getByTestId('relation-svg');
  await figure.locator('svg').waitFor({ timeout: 30000 });
  assert.equal(await figure.getAttribute('data-grid'), (await render('松石风')).grid.join(','));
  // The name is text in the picture; no element came of it.
  assert.equal(await figure.locator('img, script, foreignObject, [onerror]').count(), 0);
  assert.match(await figure.textContent(), /丁公司/);
  assert.match(await figure.textContent(), /<img/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  const wordyRow = viewRow(page, 'wordy');
  await wordyRow.getByTestId('relation-svg').locator('svg').waitFor({ timeout: 30000 });
  const { warnings: remarks } = await invoke('render_legal_relation_v5', { map: wordy, visualMode: '松石风', emphasisNodes: [], emphasisEdges: [] });
  assert.ok(remarks.some((w) => w.includes('模块装不下')), JSON.stringify(remarks));
  assert.deepEqual(await wordyRow.getByTestId('relation-warning').allTextContents(), remarks);

  // A map over the size limit is refused with the map's own reason.
  assert.equal(await alertText(viewRow(page, 'crowded').getByTestId('relation-refused')), '关系 13 条，超过 12 条。请先精简到 12 条以内。');

  // Two emphases; a third is not offered.
  const picker = rel.getByTestId('charts-emphasis');
  const option = (text) => page.locator('.el-select-dropdown__item:visible', { hasText: text });
  async function pickEmphasis(text, n) {
    await picker.click();
    await option(text).click();
    await page.keyboard.press('Escape');
    await revision(page, n);
  }
  await pickEmphasis('主体：丙公司', 2);
  await pickEmphasis('租赁；借款', 3);
  await picker.click();
  assert.match(await option('签订').getAttribute('class'), /is-disabled/);
  await page.keyboard.press('Escape');
  const stored = (await invoke('load_case_visual_workspace_v5', { caseFileId: caseId })).workspace.views[0];
  assert.equal(stored.emphasisSource, 'user');
  assert.deepEqual([stored.map.nodes[0].emphasis, stored.map.edges[0].emphasis, stored.map.edges[2].emphasis], [true, true, undefined]);
  const emphasised = await render('松石风', ['A'], [0]);
  const marks = emphasised.svg.split('data-emph="1"').length - 1;
  assert.ok(marks >= 1);
  await page.waitForFunction(
    () => document.querySelector('[data-view-id="rel"] [data-testid="relation-diagram"]')?.dataset.busy === 'false',
    null, { timeout: 30000 },
  );
  await figure.locator('svg').waitFor({ timeout: 30000 });
  // The emphasised module is drawn as the command draws it.
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-view-id="rel"] [data-testid="relation-svg"] [data-emph="1"]').length === n,
    marks, { timeout: 30000 },
  );

  // 白描 draws no emphasis: the command's refusal is shown.
  await chooseMode(page, '白描');
  await revision(page, 4);
  assert.equal(await alertText(rel.getByTestId('relation-error')), '画不出这张法律关系图：白描不提供强调选项，却带了强调；请改用松石风或清空强调');

  // Emphasis cleared: drawn again; 点阵风 draws the map's 听澜风.
  const closeTag = () => rel.locator('[data-testid="charts-emphasis"] .el-tag__close').first().click();
  await closeTag();
  await revision(page, 5);
  await closeTag();
  await revision(page, 6);
  await figure.locator('svg').waitFor({ timeout: 30000 });
  await chooseMode(page, '点阵风');
  await revision(page, 7);
  const tinglan = await render('听澜风');
  await page.waitForFunction(
    (h) => document.querySelector('[data-view-id="rel"] [data-testid="relation-svg"] svg')?.getAttribute('height') === String(h),
    svgHeight(tinglan.svg), { timeout: 30000 },
  );
  assert.equal(svgHeight(tinglan.svg), svgHeight((await render('松石风')).svg) + 60);
  assert.deepEqual(problems, []);
});

await check('庭审对抗图: drawn, refused by its rules, not drawable; 导出 Excel', async (page, problems) => {
  await openCharts(page);
  const tc = viewRow(page, 'tc');
  await tc.getByTestId('confrontation-svg').locator('svg').waitFor({ timeout: 30000 });
  assert.equal(await tc.getByTestId('confrontation-svg').locator('script, foreignObject').count(), 0);
  const refused = await invoke('render_trial_confrontation_v5', { map: wrongType });
  assert.equal(refused.ok, false);
  assert.match(refused.reason, /C1 诉请类型在封闭表内（实为 '给付金钱'）/);
  assert.equal(await alertText(viewRow(page, 'tc-bad').getByTestId('confrontation-refused')), refused.reason);
  assert.equal(await alertText(viewRow(page, 'tc-empty').getByTestId('confrontation-error')), '画不出这张庭审对抗图：庭审对抗图输入没有任何对抗部分');

  // The name is cleaned and the workbook written where the save dialog
  // answered.
  const out = join(work, '导出', '二审');
  mkdirSync(out, { recursive: true });
  await tc.getByTestId('confrontation-export').click();
  await answerSaveDialog('导出庭审对抗分析表', join(out, '报告.XLSX'));
  assert.equal(await alertText(tc.getByTestId('confrontation-exported')), `已导出到 ${join(out, '报告.xlsx')}`);
  assert.ok(existsSync(join(out, '报告.xlsx')));

  // A path the dialog did not answer: refused, the file there kept.
  const notes = join(out, 'notes.txt');
  writeFileSync(notes, '案情笔记');
  for (const savePath of [notes, join(out, '报告.xlsx'), '表.xlsx']) {
    const before = existsSync(savePath) ? readFileSync(savePath) : null;
    await assert.rejects(invoke('export_trial_confrontation_xlsx_v5', { caseFileId: caseId, viewId: 'tc', savePath }),
      (err) => err.message.includes(`「${savePath}」不是在保存对话框里选定的位置，未写入`), savePath);
    if (before) assert.ok(readFileSync(savePath).equals(before), savePath);
  }
  assert.deepEqual(problems, []);
});

await check('文稿: a document draws its relation block', async (page, problems) => {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-workbench').click();
  await page.waitForFunction(() => /^#\/workbench\/[0-9a-f-]{36}$/.test(location.hash), null, { timeout: 30000 });
  const workspaceId = await page.evaluate(() => location.hash.split('/').pop());
  // Relations under `relations` and a dashed style, as the save check reads them.
  const block = JSON.stringify({
    layout: 'legal_relation',
    title: '担保关系',
    nodes: [{ id: 'A', label: '丙公司' }, { id: 'B', name: '丁公司' }],
    relations: [{ from: 'A', to: 'B', label: '保证', style: 'dashed' }],
  });
  const body = `# 代理意见\n\n双方关系如下：\n\n\`\`\`quillmark-visual\n${block}\n\`\`\`\n\n以上为关系图。`;
  execFileSync(seedProgram, [info.dataRoot, workspaceId, 'document', '代理意见', body], { encoding: 'utf8' });
  await openRoute(page, info, `/workbench/${workspaceId}`);
  await page.getByTestId('folder-entry').filter({ hasText: '代理意见' }).getByTestId('workbench-item').click();
  const drawn = page.getByTestId('panel-body').getByTestId('document-relation-block');
  await drawn.getByTestId('relation-svg').locator('svg').waitFor({ timeout: 30000 });
  assert.match(await drawn.textContent(), /丙公司.*丁公司|丁公司.*丙公司/s);
  const text = await page.getByTestId('panel-body').textContent();
  assert.match(text, /双方关系如下/);
  assert.match(text, /以上为关系图/);
  assert.doesNotMatch(text, /quillmark-visual|"layout"/);
  assert.deepEqual(problems, []);
});

await finish();
