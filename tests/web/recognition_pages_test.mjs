// A case folder of our own making, recognised on our box as a new lawyer
// would meet it: folders of the system's pseudo file systems are refused at
// import while an ordinary one imports; a short court notice whose text
// layer keeps the PDF's letter spacing is read from the PDF (the box is not
// even started for it) and its case number, typed without spaces, is found;
// a copy of the program started again with the box already chosen starts
// no box until its first scan; the box starts with the first scan, and a
// scanned IOU reads "部分识别" with its doubtful lines highlighted beside a
// clean text unless every line was read with confidence.
//
//   node recognition_pages_test.mjs <runtime file> <data folder>
//   (QM_WORK: scratch folder; QM_PROGRAM: the program, for the copy)
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeModelServer } from './fake_model_server.mjs';
import {
  runtimeInfo, startBrowser, openRoute, field, invoker, useOurBox, addVerifiedProvider, importThroughPage, until, writeLetterSpacedNotice,
  startProgramCopy,
} from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const invoke = invoker(info);

// The recognition boxes this run's program started (the run's mark is in
// the environment they inherit).
const runMark = `QM_PAGE_TEST_RUN=${dirname(work)}`;
function runBoxes() {
  const out = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (basename(readlinkSync(`/proc/${pid}/exe`)) !== 'quillmark-ocr-box') continue;
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(runMark)) out.push(pid);
    } catch {
      // gone, or not ours to read
    }
  }
  return out;
}

// A scanned IOU: the browser's picture of the written note, its amount in
// words; `amount` is the line as written (the default one is consistent).
async function writeIouScan(path, amount = '今借到王五人民币贰拾万元整（¥200000.00），') {
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1240, height: 900 } });
    await page.setContent(
      `<!doctype html><meta charset="utf-8"><body style="font-size: 34px; line-height: 1.8; padding: 60px; background: #fff">` +
        `<div style="text-align: center; font-size: 48px">借条</div>` +
        `<div>${amount}</div>` +
        `<div>于2025年12月31日前归还。</div>` +
        `<div>借款人：赵六</div><div>2025年1月15日</div></body>`,
    );
    writeFileSync(path, await page.screenshot({ type: 'png' }));
  } finally {
    await browser.close();
  }
}

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-recognition-test', respond: reporterAgent() });

const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(folder, { recursive: true });
await writeLetterSpacedNotice(join(folder, '传票.pdf'));
writeFileSync(join(folder, '案情摘要.txt'), '原告诉称被告拖欠借款二十万元，\n约定年底前归还。');

const { check, finish } = await startBrowser();
let caseId = '';

const detailOf = () => invoke('load_case_detail_v5', { caseFileId: caseId });
const describe = (d) =>
  JSON.stringify({
    analysis: d?.materials?.analysis?.state,
    failures: d?.materials?.coverage?.failures,
    items: (d?.materials?.items ?? []).map((i) => [i.relativePath, i.processingState, i.qualityState, !!i.documentLinkId]),
  });
const stateOf = (page, rel) => page.locator(`[data-material="${rel}"] [data-testid="material-state"]`);

async function openMaterial(page, rel) {
  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  await stateOf(page, rel).waitFor({ timeout: 30000 });
}

await check('导入案件: /proc and /sys are refused with their text; a normal folder beside them imports', async (page, problems) => {
  for (const [path, kind] of [['/proc', 'proc'], ['/sys', 'sysfs']]) {
    await open(page, '/import');
    await page.fill('[data-test="import-path"]', path);
    await page.click('[data-test="import-classification"] [data-value="civil_commercial"]');
    await page.click('[data-test="import-submit"]');
    const error = await page.waitForSelector('[data-test="import-error"]', { timeout: 30000 });
    assert.match((await error.textContent()).trim(), new RegExp(`虚拟文件系统（${kind}）上.*不能作为案件导入`));
    assert.equal(await page.inputValue('[data-test="import-path"]'), path);
  }
  
  await open(page, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('识别测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-recognition-test');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  assert.match(await page.getByTestId('provider-result').textContent(), /验证通过，已启用/);
  // The box chosen, and nothing for it to do yet: it is not running.
  await useOurBox(page, info);
  assert.deepEqual(runBoxes(), [], 'no box runs before a page needs recognising');

  caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  assert.deepEqual(problems, []);
});

await check('材料: the court notice is read from its PDF, the box is never started, and its case number is found as typed', async (page, problems) => {
  const d = await until('the notice has its text', async () => {
    const d = await detailOf();
    const notice = d?.materials?.items?.find((i) => i.relativePath === '传票.pdf');
    return notice?.documentLinkId && ['completed', 'partial'].includes(notice.processingState) ? d : null;
  }).catch(async (e) => assert.fail(`${e.message}: ${describe(await detailOf())}`));
  assert.ok(d);
  assert.deepEqual(runBoxes(), [], 'a PDF drawn as text reaches no recognition engine');

  await openMaterial(page, '传票.pdf');
  assert.equal((await stateOf(page, '传票.pdf').textContent()).trim(), '已识别');
  await page.locator('[data-material="传票.pdf"]').click();
  const text = page.getByTestId('material-text');
  await text.waitFor({ timeout: 30000 });
  assert.match(await text.textContent(), /（2024）京0105民初/);
  await field(page, 'text-search').fill('（2024）京0105民初12345号');
  await page.waitForFunction(() => document.querySelectorAll('mark[data-match]').length === 1, null, { timeout: 10000 });
  assert.equal((await page.getByTestId('text-hits').textContent()).trim(), '1 / 1');
  assert.equal((await page.locator('mark[data-match]').textContent()).replace(/\s+/g, ''), '（2024）京0105民初12345号');
  assert.deepEqual(runBoxes(), []);
  assert.deepEqual(problems, []);
});

await check('设置 → 识别服务: started again with the box already chosen, the program starts no box until its first scan', async (page, problems) => {
  // The driver's program has started no box so far, so every box counted
  // here is the copy's.
  assert.deepEqual(runBoxes(), []);
  const home = join(work, 'restart-home');
  let copy = await startProgramCopy(home);
  try {
    await addVerifiedProvider(page, copy.info, model.url, 'sk-recognition-test');
    await useOurBox(page, copy.info);
    await copy.stop();
    copy = null;

    copy = await startProgramCopy(home);
    await openRoute(page, copy.info, '/settings/ocr');
    await page.waitForFunction(() => document.querySelector('[data-testid="ocr-route"]')?.dataset.kind === 'our_box', null, { timeout: 30000 });
    assert.deepEqual(runBoxes(), [], 'no box runs after a start with the box chosen');

    // Work with nothing to recognise still starts none.
    const texts = join(work, '重启后-文字材料');
    mkdirSync(texts, { recursive: true });
    writeFileSync(join(texts, '情况说明.txt'), '被告承认借款事实，\n但称已部分归还。');
    const copyInvoke = invoker(copy.info);
    const textCase = await importThroughPage(page, copy.info, texts);
    assert.ok(textCase);
    await until('the text was read', async () => {
      const d = await copyInvoke('load_case_detail_v5', { caseFileId: textCase });
      const item = d?.materials?.items?.find((i) => i.relativePath === '情况说明.txt');
      return item?.documentLinkId && ['completed', 'partial'].includes(item.processingState);
    });
    assert.deepEqual(runBoxes(), [], 'a text material needs no box');

    // The first scan starts it.
    const scans = join(work, '重启后-借条');
    mkdirSync(scans, { recursive: true });
    await writeIouScan(join(scans, '借条.png'));
    const scanCase = await importThroughPage(page, copy.info, scans);
    assert.ok(scanCase);
    await until('the first scan started the box', async () => runBoxes().length >= 1, 120000);
    await until('the scan was recognised', async () => {
      const d = await copyInvoke('load_case_detail_v5', { caseFileId: scanCase });
      const item = d?.materials?.items?.find((i) => i.relativePath === '借条.png');
      return item?.documentLinkId && ['completed', 'partial'].includes(item.processingState);
    });
  } finally {
    if (copy) await copy.stop();
  }
  // The box ended with the copy, before the driver's program needs one.
  await until('the copy\'s box ended with it', async () => runBoxes().length === 0, 30000);
  assert.deepEqual(problems, []);
});

await check('材料: the box starts with the first scan; a clean IOU reads 已识别, one whose figures contradict its words 部分识别 with its doubtful lines highlighted beside a clean text', async (page, problems) => {
  // A second case of two scans: the first pages that need recognising. The
  // second IOU's figures say 300,000 where its words say 200,000, so its
  // amount line cannot pass.
  const scans = join(work, '王五诉赵六借款纠纷-借条');
  mkdirSync(scans, { recursive: true });
  await writeIouScan(join(scans, '借条.png'));
  await writeIouScan(join(scans, '借条二.png'), '今借到王五人民币贰拾万元整（¥300000.00），');
  caseId = await importThroughPage(page, info, scans);
  assert.ok(caseId);
  const d = await until('both IOUs were recognised', async () => {
    const d = await detailOf();
    const read = ['借条.png', '借条二.png'].map((rel) => d?.materials?.items?.find((i) => i.relativePath === rel));
    return read.every((iou) => iou?.documentLinkId && ['completed', 'partial'].includes(iou.processingState)) ? d : null;
  }).catch(async (e) => assert.fail(`${e.message}: ${describe(await detailOf())}`));
  assert.ok(d);
  assert.ok(runBoxes().length >= 1, 'the first scan started the box');

  const readOf = async (rel) => {
    await openMaterial(page, rel);
    await page.locator(`[data-material="${rel}"]`).click();
    const text = page.getByTestId('material-text');
    await text.waitFor({ timeout: 30000 });
    await until(`${rel}'s text is shown`, async () => ((await text.textContent()) ?? '').includes('借款人') || null);
    const read = await text.textContent();
    const amountLine = read.split('\n').find((l) => /王五|人民币|¥|贰拾万/.test(l)) ?? '';
    return { read, amountLine: amountLine.replace(/\s+/g, ''), state: (await stateOf(page, rel).textContent()).trim() };
  };

  // The clean IOU: every line passes, the amount exactly as written.
  const clean = await readOf('借条.png');
  console.log(`# the clean IOU as read:\n${clean.read}`);
  assert.equal(clean.state, '已识别', clean.read);
  assert.ok(!clean.read.includes('【待核对】'), clean.read);
  assert.ok(clean.amountLine.includes('今借到王五人民币贰拾万元整（¥200000.00），'), clean.read);
  assert.equal(await page.getByTestId('doubtful-lines').count(), 0);

  // The contradicting IOU: the row partly recognised, its text clean (what
  // 复制全文 copies and the model reads), its amount line highlighted
  // beside the text, the viewer naming how many lines to check.
  const wrong = await readOf('借条二.png');
  console.log(`# the contradicting IOU as read:\n${wrong.read}`);
  assert.equal(wrong.state, '部分识别', wrong.read);
  assert.ok(!wrong.read.includes('【待核对】'), wrong.read);
  const highlighted = (await page.locator('[data-testid="material-text"] [data-doubtful]').allTextContents()).map((t) =>
    t.replace(/\s+/g, ''),
  );
  console.log(`# highlighted lines: ${JSON.stringify(highlighted)}`);
  assert.ok(highlighted.includes(wrong.amountLine), `the contradicting amount line is not highlighted: ${wrong.amountLine}`);
  assert.match(await page.getByTestId('doubtful-lines').textContent(), new RegExp(`有 ${highlighted.length} 行识别把握不足`));
  // The stored text and the model's read of it hold no mark either.
  const wrongItem = (await detailOf()).materials.items.find((i) => i.relativePath === '借条二.png');
  const lines = await invoke('case_material_doubtful_lines_v5', {
    caseFileId: caseId, inventoryRef: wrongItem.inventoryRef, documentLinkId: wrongItem.documentLinkId, contentKey: wrongItem.contentKey,
  });
  assert.ok(lines.length >= 1 && lines.every((l) => l.line >= 1 && l.reason), JSON.stringify(lines));
  assert.deepEqual(problems, []);
});

await finish();
