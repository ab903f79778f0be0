// A master-timeline view on the case page's 图表 tab against the real
// program: the chart drawn in the workspace's style with the explanation of
// its drawing, the style switch redrawing it, the review lists of the map
// (quotes, order, what the labels leave out), the printable pages of a long
// vertical chart, a stored map that the renderer has nothing to draw
// from shown with its reason, and the chart exported as a PDF and as a Word
// document with its source index where the program's save dialog answers
// (on a virtual display, QM_PAGE_TEST_XVFB); a path the dialog did not
// answer is refused and the file there kept.
//
//   node master_timeline_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, invoker, importThroughPage, answerSaveDialog } from './harness.mjs';

const info = runtimeInfo();
if (!process.env.DISPLAY) {
  console.error('master_timeline_pages_test: needs a display (QM_PAGE_TEST_XVFB)');
  process.exit(2);
}
const invoke = invoker(info);
const work = process.env.QM_WORK;

const folder = join(work, '甲公司诉乙公司买卖合同纠纷');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, '起诉状.txt'), '原告甲公司，被告乙公司。请求判令被告支付货款五十万元。');
let caseId = '';

const event = (id, date, head, extra = {}) => ({
  id, head, body: `${head}的经过`, time: { certainty: 'exact', date, date_text: date, raw: date }, ...extra,
});
const dated = {
  schema_version: 2,
  title_text: '买卖合同纠纷时间轴',
  layout: 'numbered_point_timeline',
  events: [
    event('e1', '2024/3/1', '被告支付货款', { source: { quote: '被告应于2024年3月1日前支付货款50万元' } }),
    event('e2', '2024/3/13', '交付第一批货物'),
    event('e3', '2024/3/25', '发出催款函'),
    event('e4', '2024/4/6', '对方回函拒付'),
    event('e5', '2024/4/20', '提起诉讼'),
  ],
  review: { quote_issues: [{ id: 'e3', quote: '催款函原文' }], order_issues: ['e4 依材料应在 e3 之后，但日期更早'] },
};
const long = {
  schema_version: 2,
  title_text: '协商经过',
  layout: 'numbered_point_timeline',
  events: Array.from({ length: 60 }, (_, i) => ({
    id: `u${i + 1}`, head: `第${i + 1}次协商未果`, body: '双方协商', time: { certainty: 'order', raw: '其后' },
  })),
};
const empty = { schema_version: 1, title_text: '尚无内容' };
const view = (id, title, map) => ({
  id, kind: 'master_timeline', title, renderer: 'vtl-svg', map, emphasisSource: 'none', origin: 'master_timeline_pipeline',
  createdAt: '2026-03-01T08:00:00+00:00',
});

const { check, finish } = await startBrowser();
const viewRow = (page, id) => page.locator(`[data-testid="charts-view"][data-view-id="${id}"]`);
async function openCharts(page) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByRole('tab', { name: '图表' }).click();
  await page.getByTestId('case-charts').waitFor({ timeout: 30000 });
}

await check('an imported case with master timelines', async (page, problems) => {
  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  await invoke('save_case_visual_workspace_v5', {
    input: {
      caseFileId: caseId,
      workspace: {
        schemaVersion: 1,
        visualMode: '松烟风',
        views: [view('dated', '买卖合同纠纷时间轴', dated), view('long', '协商经过', long), view('empty', '尚无内容', empty)],
      },
    },
  });
  assert.deepEqual(problems, []);
});

await check('总时间轴: drawn with its explanation and review lists, restyled, paginated', async (page, problems) => {
  await openCharts(page);
  const row = viewRow(page, 'dated');
  const figure = row.getByTestId('timeline-svg');
  await figure.locator('svg').waitFor({ timeout: 30000 });
  assert.equal((await row.getByTestId('timeline-kind').textContent()).trim(), '日期型 · 横向');
  assert.match(await row.getByTestId('timeline-why').textContent(), /^5 个时点全部有精确日期/);
  assert.match(await figure.textContent(), /交付第一批货物/);
  assert.match(await row.getByTestId('timeline-quote-issues').textContent(), /(^|[^e0-9])3：催款函原文/);
  assert.match(await row.getByTestId('timeline-order-issues').textContent(), /e4 依材料应在 e3 之后/);
  // Every card hides its body; the first also leaves the amount out of its label.
  const omissions = row.getByTestId('timeline-omission');
  assert.equal(await omissions.count(), 5);
  const amount = omissions.filter({ hasText: '金额：50万元' });
  assert.equal(await amount.count(), 1);
  assert.match(await amount.textContent(), /^1图上/);
  assert.match(await amount.textContent(), /略去：应于2024年3月1日前／50万元/);

  // The style switch redraws the chart in the new look.
  await page.getByTestId('charts-mode').click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: '白描' }).click();
  await page.waitForFunction(() => {
    const svg = document.querySelector('[data-view-id="dated"] [data-testid="timeline-svg"] svg');
    return svg && svg.outerHTML.includes('#111111');
  }, null, { timeout: 30000 });
  await page.waitForFunction(
    () => document.querySelector('[data-testid="charts-revision"]')?.textContent?.trim() === '第 2 版', null, { timeout: 30000 });

  // The long vertical chart offers its printable pages.
  const longRow = viewRow(page, 'long');
  await longRow.getByTestId('timeline-svg').locator('svg').waitFor({ timeout: 30000 });
  assert.equal((await longRow.getByTestId('timeline-kind').textContent()).trim(), '编号型 · 纵向');
  const why = await longRow.getByTestId('timeline-why').textContent();
  const pages = Number(/已另出 (\d+) 页可直接打印/.exec(why)[1]);
  assert.ok(pages >= 2, why);
  await longRow.getByTestId('timeline-pages-toggle').click();
  await longRow.getByTestId('timeline-page').first().locator('svg').waitFor({ timeout: 30000 });
  assert.equal(await longRow.getByTestId('timeline-page').count(), pages);
  assert.match(await longRow.getByTestId('timeline-page').nth(1).textContent(), /协商经过（接上页）/);

  // A map with nothing to draw says so.
  const refused = viewRow(page, 'empty').getByTestId('timeline-refused');
  await refused.waitFor({ timeout: 30000 });
  assert.equal((await refused.locator('.el-alert__title').textContent()).trim(), '这份地图既没有期间也没有事件，无从落笔。');
  assert.deepEqual(problems, []);
});

await check('总时间轴: exported as a PDF and as a Word document', async (page, problems) => {
  await openCharts(page);
  const row = viewRow(page, 'dated');
  await row.getByTestId('timeline-svg').locator('svg').waitFor({ timeout: 30000 });
  const out = join(work, '导出');
  mkdirSync(out, { recursive: true });
  const done = row.getByTestId('timeline-exported');

  await row.getByTestId('timeline-export-pdf').click();
  await answerSaveDialog('导出总时间轴 PDF', join(out, '案情时间轴.PDF'));
  await done.waitFor({ timeout: 60000 });
  const pdf = join(out, '案情时间轴.pdf');
  assert.equal((await done.locator('.el-alert__title').textContent()).trim(), `已导出到 ${pdf}`);
  assert.equal(readFileSync(pdf).subarray(0, 5).toString(), '%PDF-');
  const text = execFileSync('pdftotext', [pdf, '-']).toString().replace(/\s+/g, '');
  for (const want of ['溯源索引', '被告支付货款', '交付第一批货物', '未上图的原文', '50万元']) assert.ok(text.includes(want), want);

  await row.getByTestId('timeline-export-docx').click();
  await answerSaveDialog('导出总时间轴 Word', join(out, '案情时间轴.docx'));
  await page.waitForFunction(
    () => document.querySelector('[data-view-id="dated"] [data-testid="timeline-exported"]')?.textContent?.includes('.docx'),
    null, { timeout: 60000 });
  const docx = join(out, '案情时间轴.docx');
  assert.equal((await done.locator('.el-alert__title').textContent()).trim(), `已导出到 ${docx}`);
  // A Word package holding the picture the page drew (entry names are
  // stored as written in the archive).
  const bytes = readFileSync(docx);
  assert.equal(bytes.subarray(0, 2).toString(), 'PK');
  assert.ok(bytes.includes(Buffer.from('word/media/image1.png')));

  // A path the dialog did not answer: refused, the file there kept.
  const notes = join(out, 'notes.txt');
  writeFileSync(notes, '案情笔记');
  const svg = await row.getByTestId('timeline-svg').innerHTML();
  for (const savePath of [notes, pdf, '案情时间轴.pdf', join(out, '新目录', '图.pdf')]) {
    const before = existsSync(savePath) ? readFileSync(savePath) : null;
    await assert.rejects(invoke('export_master_timeline_pdf_v5', { caseFileId: caseId, viewId: 'dated', svg, savePath }),
      (err) => err.message.includes(`「${savePath}」不是在保存对话框里选定的位置，未写入`), savePath);
    if (before) assert.ok(readFileSync(savePath).equals(before), savePath);
  }
  assert.ok(!existsSync(join(out, '新目录')));
  assert.deepEqual(problems, []);
});

await finish();
