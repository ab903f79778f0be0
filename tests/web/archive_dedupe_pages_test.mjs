// 案卷归档 → 查重 against the real program: a case whose evidence bundle
// fills most of the first batch, a judgment and its copy on either side of
// the batch boundary. One batch at a time carries the cursor and the
// fingerprints into the next, where the copy is matched with the earlier
// judgment; the continuous run does the same in one go and ends with the
// reminder that nothing is excluded. The materials are recognised first (a
// provider on the fake model server on 127.0.0.1, recognition on our box).
//
//   node archive_dedupe_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, writePdf, useOurBox, until } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-dedupe-test', respond: reporterAgent() });

const lines = (text) => text.split('\n').map((l) => `<p>${l}</p>`).join('');
const judgment = lines(`北京市朝阳区人民法院
民事判决书
（2024）京0105民初200号
原告：甲公司。被告：乙公司。
本院认为，被告应当支付货款。
判决如下：被告于本判决生效之日起十日内支付货款十万元。
审判员 赵六`);

const folder = join(work, '甲公司诉乙公司货款纠纷');
mkdirSync(folder, { recursive: true });
// 23 pages of different evidence, then the judgment, then a copy: the
// first batch (24 PDF pages) ends after the judgment.
const bundle = Array.from({ length: 23 }, (_, i) => lines(`第${i + 1}份证据\n付款凭证编号${1000 + i}，金额${(i + 1) * 37}元`));
await writePdf(join(folder, 'A证据汇编.pdf'), bundle);
await writePdf(join(folder, '判决书.pdf'), [judgment]);
// The copy carries a stamp line of its own, so it is a file of its own.
await writePdf(join(folder, '判决书副本.pdf'), [`${judgment}<p>（复印件）</p>`]);

const { check, finish } = await startBrowser();
let caseId = '';

const text = async (page, id) => (await page.getByTestId(id).textContent()).trim();

async function openDedupe(page) {
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-archive').click();
  await page.getByTestId('archive-file').nth(2).waitFor({ timeout: 60000 });
  await page.getByTestId('archive-to-dedupe').click();
  await page.getByTestId('archive-dedupe-step').waitFor();
}

async function hintRows(page) {
  return page.getByTestId('archive-scan-hint').evaluateAll((rows) =>
    rows.map((r) => [r.dataset.left, r.dataset.right, r.dataset.related]),
  );
}

await check('the case is imported and its three materials recognised', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('查重测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-dedupe-test');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  await useOurBox(page, info);
  const imported = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
  caseId = imported.caseId;
  assert.ok(caseId, JSON.stringify(imported));
  // The pages' texts come with the recognition; the scan pairs pages by them.
  await until('the materials recognised', async () => {
    const items = (await invoke('load_case_detail_v5', { caseFileId: caseId })).materials.items;
    return items.length === 3 && items.every((i) => i.documentLinkId && i.contentKey);
  });
  await openRoute(page, info, `/case/${caseId}`);
  await page.getByTestId('open-case-archive').click();
  await page.getByTestId('archive-file').nth(2).waitFor({ timeout: 60000 });
  assert.deepEqual(problems, []);
});

await check('查重 one batch at a time: the cursor and fingerprints go on to the next batch', async (page, problems) => {
  await openDedupe(page);
  const button = page.getByTestId('archive-scan-batch');
  assert.equal((await button.textContent()).trim(), '查一批');
  await button.click();
  await until('the first batch', async () => (await page.getByTestId('archive-scan-batches').count()) > 0, 120000);
  assert.equal(await text(page, 'archive-scan-batches'), '1');
  assert.equal(await text(page, 'archive-scan-pages'), '24');
  const note = await text(page, 'archive-scan-note');
  assert.ok(note.includes('本批检查图片 0 张、PDF 24 页。尚未检查图片 0 张、PDF 1 页。'), note);
  assert.ok(note.includes('下一批从「判决书副本.pdf」第 1 页继续。这一批不是全覆盖。'), note);
  assert.equal(await page.getByTestId('archive-scan-done').count(), 0);
  assert.equal((await button.textContent()).trim(), '查下一批');

  await button.click();
  await until('the second batch', async () => (await text(page, 'archive-scan-batches')) === '2', 120000);
  assert.equal(await text(page, 'archive-scan-pages'), '25');
  const second = await text(page, 'archive-scan-note');
  assert.ok(second.includes('跨批复用指纹 24 条'), second);
  await page.getByTestId('archive-scan-done').waitFor();
  assert.ok((await text(page, 'archive-scan-done')).includes('不会自动排除'));
  assert.deepEqual(await hintRows(page), [['判决书.pdf', '判决书副本.pdf', 'false']]);
  assert.ok((await text(page, 'archive-scan-hints')).includes('画面哈希接近，且正文特征接近，仍需对照原图，不能自动排除'));
  assert.deepEqual(problems, []);
});

await check('查重 continuous to the end: both batches in one run, the same hint', async (page, problems) => {
  await openDedupe(page);
  await page.getByTestId('archive-scan-all').click();
  await page.getByTestId('archive-scan-done').waitFor({ timeout: 240000 });
  assert.equal(await text(page, 'archive-scan-batches'), '2');
  assert.equal(await text(page, 'archive-scan-pages'), '25');
  assert.deepEqual(await hintRows(page), [['判决书.pdf', '判决书副本.pdf', 'false']]);
  // The run's results stay while the wizard is open; 重新开始 clears them.
  await page.getByTestId('archive-step-sorting').click();
  // Leaving the sorting saves it first; the step changes once that answers.
  await page.getByTestId('archive-to-dedupe').click();
  await page.getByTestId('archive-dedupe-step').waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('archive-scan-hint').count(), 1);
  await page.getByTestId('archive-scan-reset').click();
  assert.equal(await page.getByTestId('archive-scan-hint').count(), 0);
  assert.equal(await page.getByTestId('archive-scan-totals').count(), 0);
  assert.deepEqual(problems, []);
});

await model.close?.();
await finish();
