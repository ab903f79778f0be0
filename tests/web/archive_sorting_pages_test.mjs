// 案卷归档 → 材料分拣 against the real program: the catalogue with its
// counts, the unit table, the sorting of a folder with an appeal judgment,
// a Word appeal, an old Word file, a PDF locked by a password, a symbolic
// link and files the scan leaves out, a 10-page PDF split into page spans
// from its thumbnails (by the spans its recognised headings suggest, or as
// written, with the uncovered pages filled in), the thumbnails of a longer
// PDF a group at a time, a duplicate pair with the copy the lawyer keeps,
// three screenshots of one chat offered as a conversation, the picture
// viewer, the original's
// path, file manager and default application (on a private session bus,
// QM_DESKTOP_STANDINS names the recording stand-ins; without one, the
// refusals), and the draft saved after each change: reopened as
// it was, and stopped with a reopen prompt when another window saved first
// or the stored draft is damaged; units moved by the lawyer keep their order
// when it opens again. The materials are recognised first (a
// provider on the fake model server on 127.0.0.1, recognition on our box).
//
//   node archive_sorting_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, writeDocx, writePdf, useOurBox, until, caseFolderFixture } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;
const fixture = caseFolderFixture('archive_sorting_pages_test');
const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-sorting-test', respond: reporterAgent() });

const folder = join(work, '甲公司诉乙公司买卖合同纠纷');
mkdirSync(folder, { recursive: true });
const para = (t) => `<p>${t}</p>`;
await writePdf(join(folder, '起诉状.pdf'), ['民事起诉状', '事实与理由', '此致'].map(para));
// A complaint of three pages bound before the evidence list: the headings
// of pages 1 and 4 suggest the spans.
await writePdf(
  join(folder, '证据.pdf'),
  Array.from({ length: 10 }, (_, i) => (i === 0 ? para('民事起诉状') : i === 3 ? para('证据目录') : '') + para(`第${i + 1}页 编号${4200 + i}`)),
);
await writePdf(join(folder, '合同.pdf'), [para('买卖合同 甲方 乙方')]);
copyFileSync(join(folder, '合同.pdf'), join(folder, '合同副本.pdf'));
// The appeal court's judgment, sorted by its text rather than its name.
await writePdf(join(folder, '终审文书.pdf'), [['北京市第三中级人民法院', '民事判决书', '（2024）京03民终2号', '驳回上诉，维持原判。'].map(para).join('')]);
// A hearing record longer than one group of thumbnails.
await writePdf(join(folder, '庭审笔录.pdf'), Array.from({ length: 15 }, (_, i) => (i === 0 ? para('庭审笔录') : '') + para(`第${i + 1}页`)));
// A Word appeal whose name says nothing, an old Word file named for a
// meeting, and a PDF nobody opens without its password.
writeDocx(join(folder, '材料甲.docx'), ['民事上诉状', '上诉人：甲公司', '被上诉人：乙公司']);
writeFileSync(join(folder, '会见笔录.doc'), Buffer.from('d0cf11e0a1b11ae1', 'hex'));
await writePdf(join(work, 'plain-preservation.pdf'), [para('财产保全申请书')]);
execFileSync(fixture, ['lock-pdf', join(work, 'plain-preservation.pdf'), join(folder, '保全申请书.pdf'), 'Bq#2026-保全']);
// A link to a file of the folder is never a material of its own.
symlinkSync(join(folder, '起诉状.pdf'), join(folder, '链接.pdf'));
// A chat screenshot: the browser's picture of a conversation.
async function writeChat(path, lines) {
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
    await page.setContent(
      `<!doctype html><meta charset="utf-8"><body style="font-size: 34px; line-height: 1.8; padding: 50px; background: #fff">` +
        lines.map((l) => `<div>${l}</div>`).join('') +
        `</body>`,
    );
    writeFileSync(path, await page.screenshot({ type: 'png' }));
  } finally {
    await browser.close();
  }
}
await writeChat(join(folder, '聊天一.png'), ['会话：项目群', '明天上午九点在法院门口集合', '收到我把证据目录带上']);
await writeChat(join(folder, '聊天二.png'), ['会话：项目群', '收到我把证据目录带上', '好的我负责打印起诉状']);
await writeChat(join(folder, '聊天三.png'), ['会话：项目群', '好的我负责打印起诉状', '下午三点前发到群里']);
// Left out of the sorting by the scan: counted as passed over, except the
// text file, which is no material at all.
writeFileSync(join(folder, 'Thumbs.db'), 'x');
writeFileSync(join(folder, '~$草稿.docx'), 'x');
writeFileSync(join(folder, '旧材料.zip'), 'x');
writeFileSync(join(folder, '说明.txt'), '归档说明');

// The desktop stand-ins, when the test runs on its own session bus: the
// file manager on the bus, and a default application for PDFs that writes
// down what it was given (GIO reads both from the test's home).
const standinsProgram = process.env.QM_DESKTOP_STANDINS;
const withDesktop = Boolean(standinsProgram && process.env.DBUS_SESSION_BUS_ADDRESS);
const record = join(work, 'desktop-record');
let standins = null;
if (withDesktop) {
  writeFileSync(record, '');
  const home = process.env.HOME;
  const apps = join(process.env.XDG_DATA_HOME || join(home, '.local', 'share'), 'applications');
  const config = process.env.XDG_CONFIG_HOME || join(home, '.config');
  mkdirSync(apps, { recursive: true });
  mkdirSync(config, { recursive: true });
  const opener = join(work, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf 'open %s\\n' "$1" >>'${record}'\n`);
  chmodSync(opener, 0o755);
  writeFileSync(join(apps, 'qm-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %f\nMimeType=application/pdf;\nNoDisplay=true\n`);
  writeFileSync(join(config, 'mimeapps.list'), '[Default Applications]\napplication/pdf=qm-test-opener.desktop\n');
  standins = spawn(standinsProgram, [record], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    standins.stdout.on('data', (d) => d.toString().includes('ready') && resolve());
    standins.on('exit', (code) => reject(new Error(`desktop stand-ins ended with ${code}`)));
  });
}
const recorded = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n') : []);

const { check, finish } = await startBrowser();
let caseId = '';
const draftPath = () => join(info.dataRoot, 'v5', 'archive-drafts', `${createHash('sha256').update(caseId).digest('hex')}.json`);

const rowsOf = (page) =>
  page.getByTestId('archive-file').evaluateAll((rows) => rows.map((r) => `${r.dataset.path}:${r.dataset.coverage}:${r.dataset.code}`));
const unitRow = (page, path, coverage) => page.locator(`[data-testid="archive-file"][data-path="${path}"][data-coverage="${coverage}"]`);
// The text field of an input component within `scope`.
const textIn = (scope, id) => scope.locator(`input[data-testid="${id}"], [data-testid="${id}"] input`).first();
const revisionOf = async (page) => Number(await page.getByTestId('archive-save-state').getAttribute('data-revision'));

async function openSorting(page) {
  await openRoute(page, info, `/case/${caseId}/archive`);
  await page.getByTestId('archive-file').nth(3).waitFor({ timeout: 60000 });
}

// Waits for the autosave of every change so far: a revision above `before`.
async function savedAfter(page, before) {
  await until('the draft saved', async () => {
    const state = page.getByTestId('archive-save-state');
    return (await revisionOf(page)) > before && (await state.getAttribute('data-state')) === 'saved';
  }, 30000);
}

async function choose(page, selectId, row, label) {
  await row.getByTestId(selectId).click();
  await page.locator('.el-select-dropdown__item:visible', { hasText: label }).first().click();
}

await check('材料分拣: the catalogue counts the units and lists what is missing or suggested, duplicates are grouped, ignored files are left out', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('分拣测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-sorting-test');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  await useOurBox(page, info);
  const imported = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
  caseId = imported.caseId;
  assert.ok(caseId, JSON.stringify(imported));
  await until('the materials recognised', async () => {
    const items = (await invoke('load_case_detail_v5', { caseFileId: caseId })).materials.items;
    // One of the two identical contracts is recognised for both, and the
    // archive not at all.
    const recognised = items.filter((i) => i.documentLinkId && i.contentKey).map((i) => i.relativePath ?? i.name ?? i.title);
    return ['证据.pdf', '起诉状.pdf', '终审文书.pdf', '庭审笔录.pdf', '聊天一.png', '聊天二.png', '聊天三.png'].every((name) => recognised.includes(name)) &&
      recognised.some((name) => name.startsWith('合同'));
  });
  // What the sorting makes of the folder: one file row per material (no
  // link, no passed-over file), and each sorted by what it says.
  const preview = await invoke('archive_preview', { caseId });
  const materials = ['会见笔录.doc', '保全申请书.pdf', '合同.pdf', '合同副本.pdf', '庭审笔录.pdf', '材料甲.docx', '终审文书.pdf', '起诉状.pdf', '证据.pdf',
    '聊天一.png', '聊天三.png', '聊天二.png'];
  assert.deepEqual(preview.files.map((f) => f.relPath).sort(), [...materials].sort());
  assert.equal(preview.files.find((f) => f.relPath === '材料甲.docx').ext, 'docx');
  assert.equal(preview.ignoredCount, 3);
  const sorted = Object.fromEntries(preview.assignments.map((a) => [a.relPath, a]));
  for (const [rel, code, confidence, reason, stage] of [
    ['终审文书.pdf', 'lt_17', 0.9, 'ocr:判决书', 'second_instance'],
    ['材料甲.docx', 'lt_7', 0.9, 'ocr:上诉状', 'second_instance'],
    ['起诉状.pdf', 'lt_7', 0.9, 'ocr:起诉状', 'first_instance'],
    // Neither has a text to sort by: their names decide.
    ['会见笔录.doc', 'lt_9', 0.66, 'filename:会见', undefined],
    ['保全申请书.pdf', 'lt_11', 0.66, 'filename:保全', undefined],
  ]) {
    const a = sorted[rel];
    assert.ok(a, `${rel}: ${JSON.stringify(preview.assignments)}`);
    assert.deepEqual([a.code, a.confidence, a.reason], [code, confidence, reason], rel);
    if (stage) assert.equal(a.procedureStage, stage, rel);
  }
  assert.ok(!('链接.pdf' in sorted) && !('说明.txt' in sorted));
  // The locked PDF answers no pages, with the reason, and no thumbnails.
  const locked = await invoke('archive_source_pages', {
    caseId,
    relPath: '保全申请书.pdf',
    expectedSha256: preview.contentIdentities.find((i) => i.relPath === '保全申请书.pdf').contentSha256,
  });
  assert.deepEqual([locked.pageCount, locked.readable, locked.readError, locked.suggestions], [0, false, '这份 PDF 设有打开密码，读不到页数。', []]);

  await openSorting(page);
  const rows = await rowsOf(page);
  assert.deepEqual(rows.map((r) => r.split(':').slice(0, 2).join(':')).sort(),
    materials.map((m) => `${m}:${m.endsWith('.png') ? '图片' : '整份'}`).sort());
  assert.equal(rows.find((r) => r.startsWith('终审文书.pdf')), '终审文书.pdf:整份:lt_17');
  assert.equal(rows.find((r) => r.startsWith('材料甲.docx')), '材料甲.docx:整份:lt_7');
  // Every unit is counted once, under its category.
  const counted = await page.getByTestId('archive-catalogue-item').evaluateAll((items) => items.reduce((n, i) => n + Number(i.dataset.count), 0));
  assert.equal(counted, materials.length);
  assert.equal(await page.locator('[data-testid="archive-catalogue-item"][data-code="lt_17"]').getAttribute('data-count'), '1');
  const unsorted = rows.filter((r) => r.endsWith(':unclassified')).length;
  assert.equal(await page.locator('[data-testid="archive-catalogue-item"][data-code="unclassified"]').getAttribute('data-count'), String(unsorted));
  assert.deepEqual((await page.getByTestId('archive-duplicate-member').allTextContents()).map((t) => t.trim()).sort(), ['合同.pdf', '合同副本.pdf']);
  // The checklist against those counts: a required category without a unit
  // is missing, a recommended one suggested; generated ones never listed.
  const placed = Object.fromEntries(await page.getByTestId('archive-catalogue-item').evaluateAll((items) => items.map((i) => [i.dataset.code, Number(i.dataset.count)])));
  const gaps = (need, prefix) => preview.items.filter((i) => i.need === need && !placed[i.code]).map((i) => `${prefix}${i.name}`);
  const shown = async (id) => (await page.getByTestId(id).allTextContents()).map((t) => t.trim());
  assert.deepEqual(await shown('archive-gap-missing'), gaps('required', '缺少：'));
  assert.ok(gaps('required', '缺少：').length > 0, 'the fixture leaves a required category empty');
  assert.deepEqual(await shown('archive-gap-suggested'), gaps('recommended', '建议补充：'));
  assert.ok((await shown('archive-gap-suggested')).includes('建议补充：集体讨论记录'));
  for (const code of ['lt_9', 'lt_11', 'lt_17']) {
    const item = preview.items.find((i) => i.code === code);
    assert.ok(placed[code] > 0, code);
    assert.ok(!(await shown('archive-gap-missing')).concat(await shown('archive-gap-suggested')).some((t) => t.endsWith(`：${item.name}`)), code);
  }
  assert.deepEqual(problems, []);
});

await check('材料分拣: a PDF split into spans from its thumbnails, the rest of its pages filled in, saved', async (page, problems) => {
  await openSorting(page);
  const before = await revisionOf(page);
  await unitRow(page, '证据.pdf', '整份').getByTestId('archive-unit-open').click();
  await until('the pages counted', async () => (await page.getByTestId('archive-pages-count').count()) > 0, 30000);
  assert.equal((await page.getByTestId('archive-pages-count').textContent()).trim(), '共 10 页');
  await until('ten thumbnails', async () => (await page.getByTestId('archive-thumb').count()) === 10, 60000);
  // The recognised headings suggest the spans; taken as they are, they
  // name their units, and the PDF goes back whole.
  assert.deepEqual((await page.getByTestId('archive-page-suggestion').allTextContents()).map((t) => t.trim()), [
    '起诉状：第 1–3 页',
    '证据目录：第 4–10 页',
  ]);
  await page.getByTestId('archive-split-suggested').click();
  await until('the suggested spans', async () => (await unitRow(page, '证据.pdf', '第 4–10 页').count()) === 1, 15000);
  const names = await page.locator('[data-testid="archive-file"][data-path="证据.pdf"] [data-testid="archive-unit-open"]').allTextContents();
  assert.deepEqual(names.map((t) => t.trim()), ['起诉状', '证据目录']);
  await page.getByTestId('archive-join').click();
  await until('whole again', async () => (await unitRow(page, '证据.pdf', '整份').count()) === 1, 15000);
  await textIn(page, 'archive-split-spans').waitFor();
  // A span the PDF does not have is refused with the way to write it.
  await textIn(page, 'archive-split-spans').fill('4-12');
  await page.getByTestId('archive-split').click();
  assert.match(await page.getByTestId('archive-split-error').textContent(), /不超过 10 页/);
  await textIn(page, 'archive-split-spans').fill('4-6');
  await page.getByTestId('archive-split').click();
  await until('the spans', async () => (await unitRow(page, '证据.pdf', '第 7–10 页').count()) === 1, 15000);
  const spans = (await rowsOf(page)).filter((r) => r.startsWith('证据.pdf'));
  assert.deepEqual(spans, ['证据.pdf:第 1–3 页:unclassified', '证据.pdf:第 4–6 页:unclassified', '证据.pdf:第 7–10 页:unclassified']);
  await choose(page, 'archive-file-category', unitRow(page, '证据.pdf', '第 4–6 页'), '调查材料');
  await until('the span sorted', async () => (await unitRow(page, '证据.pdf', '第 4–6 页').getAttribute('data-review')) === 'confirmed', 15000);
  await savedAfter(page, before);

  // Opened again: the saved plan, its spans and category as they were.
  await openSorting(page);
  assert.deepEqual(
    (await rowsOf(page)).filter((r) => r.startsWith('证据.pdf')).map((r) => r.split(':').slice(0, 2).join(':')),
    ['证据.pdf:第 1–3 页', '证据.pdf:第 4–6 页', '证据.pdf:第 7–10 页'],
  );
  assert.equal(await unitRow(page, '证据.pdf', '第 4–6 页').getAttribute('data-review'), 'confirmed');
  assert.match(await page.getByTestId('archive-save-state').textContent(), /已打开保存的草稿/);
  assert.deepEqual(problems, []);
});

await check('材料分拣: the thumbnails of a long PDF, a group of twelve at a time', async (page, problems) => {
  await openSorting(page);
  await unitRow(page, '庭审笔录.pdf', '整份').getByTestId('archive-unit-open').click();
  await until('the pages counted', async () => (await page.getByTestId('archive-pages-count').count()) > 0, 30000);
  assert.equal((await page.getByTestId('archive-pages-count').textContent()).trim(), '共 15 页');
  const shown = () => page.getByTestId('archive-thumb').evaluateAll((figs) => figs.map((f) => Number(f.dataset.page)));
  await until('the first twelve', async () => (await shown()).length === 12, 60000);
  assert.deepEqual(await shown(), Array.from({ length: 12 }, (_, i) => i + 1));
  assert.equal((await page.getByTestId('archive-thumbs-range').textContent()).trim(), '第 1–12 页');
  assert.equal(await page.getByTestId('archive-thumbs-previous').isDisabled(), true);
  await page.getByTestId('archive-thumbs-next').click();
  await until('the last three', async () => JSON.stringify(await shown()) === '[13,14,15]', 60000);
  assert.equal((await page.getByTestId('archive-thumbs-range').textContent()).trim(), '第 13–15 页');
  assert.equal(await page.getByTestId('archive-thumbs-next').isDisabled(), true);
  const last = page.locator('[data-testid="archive-thumb"][data-page="15"] img');
  await until('page 15 drawn', async () => last.evaluate((img) => img.complete && img.naturalWidth > 0), 15000);
  // Back to the first group: drawn already, shown at once.
  await page.getByTestId('archive-thumbs-previous').click();
  await until('the first twelve again', async () => (await shown()).length === 12, 15000);
  // The locked PDF has no pages to draw, and says why.
  await unitRow(page, '保全申请书.pdf', '整份').getByTestId('archive-unit-open').click();
  await until('the locked PDF answered', async () => /设有打开密码/.test(await page.getByTestId('archive-original').textContent()), 30000);
  assert.equal(await page.getByTestId('archive-thumb').count(), 0);
  assert.deepEqual(problems, []);
});

await check('材料分拣: the copy kept of two identical files, the other left out; saved and shown again', async (page, problems) => {
  await openSorting(page);
  const before = await revisionOf(page);
  // Not the first member: the lawyer keeps the copy.
  await page.locator('[data-testid="archive-duplicate-keep-one"][data-path="合同副本.pdf"]').click();
  const first = unitRow(page, '合同.pdf', '整份');
  await until('the other copy left out', async () => (await first.getAttribute('data-code')) === 'exclude', 15000);
  assert.equal(await textIn(first, 'archive-unit-exclusion').inputValue(), '与 合同副本.pdf 内容相同，只保留一份');
  assert.equal(await first.getByTestId('archive-unit-exclusion-missing').count(), 0);
  assert.notEqual(await unitRow(page, '合同副本.pdf', '整份').getAttribute('data-code'), 'exclude');
  await savedAfter(page, before);
  const saved = JSON.parse(readFileSync(draftPath(), 'utf8')).state;
  assert.deepEqual(saved.duplicateDecisions.map((d) => [d.choice, d.keptRelPath, d.members.map((m) => m.relPath).sort()]), [
    ['keep_one', '合同副本.pdf', ['合同.pdf', '合同副本.pdf']],
  ]);
  await openSorting(page);
  const kept = page.locator('[data-testid="archive-duplicate-keep-one"][data-path="合同副本.pdf"]');
  assert.match(await kept.getAttribute('class'), /is-checked/);
  assert.doesNotMatch(await page.locator('[data-testid="archive-duplicate-keep-one"][data-path="合同.pdf"]').getAttribute('class'), /is-checked/);
  assert.equal(await unitRow(page, '合同.pdf', '整份').getAttribute('data-code'), 'exclude');
  assert.deepEqual(problems, []);
});

await check('材料分拣: stage, role and an exclusion with its reason; the original shown and its path copied', async (page, problems) => {
  await openSorting(page);
  const before = await revisionOf(page);
  const meeting = unitRow(page, '会见笔录.doc', '整份');
  await choose(page, 'archive-file-category', meeting, '不入卷');
  await meeting.getByTestId('archive-unit-exclusion-missing').waitFor();
  await textIn(meeting, 'archive-unit-exclusion').fill('空白的会见记录模板');
  await until('the reason taken', async () => (await meeting.getByTestId('archive-unit-exclusion-missing').count()) === 0, 15000);
  const claim = unitRow(page, '起诉状.pdf', '整份');
  await choose(page, 'archive-unit-stage', claim, '二审');
  await until('the stage prefix', async () => (await claim.getByTestId('archive-unit-open').textContent()).startsWith('二审-'), 15000);
  await choose(page, 'archive-unit-role', claim, '我方');
  await savedAfter(page, before);

  await claim.getByTestId('archive-unit-open').click();
  assert.equal((await page.getByTestId('archive-original-path').textContent()).trim(), '起诉状.pdf');
  await page.getByTestId('archive-original-copy').click();
  await page.getByTestId('archive-original-note').waitFor();
  assert.ok((await page.getByTestId('archive-original-note').textContent()).includes(join(folder, '起诉状.pdf')));
  // Handed to the file manager, or the refusal where no desktop answers.
  await page.getByTestId('archive-original-reveal').click();
  await until('the reveal answered', async () => /已在文件管理器中显示原件。|无法定位原件/.test(await page.getByTestId('archive-original-note').textContent()), 15000);
  assert.deepEqual(problems, []);
});

await check('材料分拣: the screenshots offered as one conversation, a picture shown, the original opened by the desktop', async (page, problems) => {
  await openSorting(page);
  // The three shots of 项目群 are a candidate the lawyer confirms, not a unit yet.
  const group = page.getByTestId('archive-image-group');
  await group.first().waitFor({ timeout: 15000 });
  assert.equal(await group.count(), 1);
  assert.match(await group.textContent(), /项目群.*（3 张）会话「项目群」/s);
  assert.deepEqual((await page.getByTestId('archive-image-group-member').allTextContents()).map((t) => t.trim()).sort(),
    ['聊天一.png', '聊天三.png', '聊天二.png']);
  assert.equal(await unitRow(page, '聊天一.png', '图片').count(), 1);

  // A picture is drawn from its original's bytes in the browser.
  await unitRow(page, '聊天一.png', '图片').getByTestId('archive-unit-open').click();
  const picture = page.getByTestId('archive-original-picture');
  await picture.waitFor({ timeout: 15000 });
  assert.ok((await picture.getAttribute('src')).startsWith('blob:'), await picture.getAttribute('src'));
  await until('the picture drawn', async () => picture.evaluate((img) => img.complete && img.naturalWidth > 0), 15000);

  // 打开原件 hands the PDF to the default application.
  const claim = join(folder, '起诉状.pdf');
  await page.locator('[data-testid="archive-file"][data-path="起诉状.pdf"] [data-testid="archive-unit-open"]').click();
  assert.equal(await page.getByTestId('archive-original-picture').count(), 0);
  await page.getByTestId('archive-original-open').click();
  await page.getByTestId('archive-original-note').waitFor({ timeout: 15000 });
  const opened = (await page.getByTestId('archive-original-note').textContent()).trim();
  if (withDesktop) {
    assert.equal(opened, '已用系统程序打开原件。');
    await until('the default application got the original', async () => recorded().includes(`open ${claim}`), 15000);
    await page.getByTestId('archive-original-reveal').click();
    await until('the file manager was asked', async () => recorded().includes(`show-items ${pathToFileURL(claim).href}`), 15000);
  } else {
    assert.equal(opened, '无法用系统程序打开原件');
  }
  assert.deepEqual(problems, []);
});

// The lawyer's own order: a unit moved down, another moved up, kept in the
// saved draft and shown as it was when the wizard opens again.
await check('材料分拣: moved units keep their order when the draft is opened again', async (page, problems) => {
  await openSorting(page);
  const units = async () => (await rowsOf(page)).map((r) => r.split(':').slice(0, 2).join(':'));
  const order = await units();
  assert.ok(order.length >= 4, JSON.stringify(order));
  const moves = [
    { index: 0, button: 'archive-unit-down', swap: [0, 1] },
    { index: order.length - 1, button: 'archive-unit-up', swap: [order.length - 2, order.length - 1] },
  ];
  let expected = order;
  for (const m of moves) {
    const before = await revisionOf(page);
    expected = [...expected];
    [expected[m.swap[0]], expected[m.swap[1]]] = [expected[m.swap[1]], expected[m.swap[0]]];
    await page.getByTestId('archive-file').nth(m.index).getByTestId(m.button).click();
    const want = JSON.stringify(expected);
    await until(`${m.button} on row ${m.index}`, async () => JSON.stringify(await units()) === want, 15000);
    await savedAfter(page, before);
  }
  await openSorting(page);
  assert.deepEqual(await units(), expected);
  assert.deepEqual(problems, []);
});

// Leaving the sorting step saves the placements to the folder's sort memory;
// a pinned file edited meanwhile is refused with its sentence and the lawyer
// stays on the step.
await check('材料分拣: leaving the step saves the sort memory', async (page, problems) => {
  const memory = join(folder, '卷宗装订', '分类记忆.json');
  const claimPath = join(folder, '起诉状.pdf');
  const claimBytes = readFileSync(claimPath);
  await openSorting(page);
  writeFileSync(claimPath, Buffer.concat([claimBytes, Buffer.from('\n% edited\n')]));
  await page.getByTestId('archive-to-summary').click();
  await page.getByTestId('archive-sort-save-error').waitFor({ timeout: 30000 });
  assert.ok((await page.getByTestId('archive-sort-save-error').textContent()).includes('材料内容已变化，请重新打开归档后再保存：起诉状.pdf'));
  assert.equal(await page.getByTestId('archive-sorting').count(), 1);
  assert.ok(!existsSync(memory));
  writeFileSync(claimPath, claimBytes);

  await openSorting(page);
  await page.getByTestId('archive-to-summary').click();
  await page.getByTestId('archive-summary-step').waitFor({ timeout: 30000 });
  const saved = JSON.parse(readFileSync(memory, 'utf8'));
  // The stage the lawyer set on 起诉状.pdf, pinned to the file's digest.
  assert.equal(saved.stages['起诉状.pdf'], 'second_instance');
  assert.equal(saved.stage_sha256['起诉状.pdf'], createHash('sha256').update(claimBytes).digest('hex'));
  await page.getByTestId('archive-step-sorting').click();
  assert.deepEqual(problems, []);
});

// Another window's save, then a damaged draft file: each stops saving on the
// page's next change, and 重新打开 picks the draft up again.
const interruptions = [
  {
    name: 'another window saved first',
    word: '其他窗口',
    role: '对方',
    interrupt: async () => {
      const peeked = await invoke('archive_peek_unit_draft', { caseId });
      await invoke('archive_save_unit_draft', { caseId, state: peeked.state, expectedRevision: peeked.revision });
    },
  },
  {
    name: 'the stored draft comes from another version',
    word: '版本',
    role: '我方',
    interrupt: async () => {
      const stored = JSON.parse(readFileSync(draftPath(), 'utf8'));
      writeFileSync(draftPath(), JSON.stringify({ ...stored, state: { ...stored.state, version: 3 } }));
    },
  },
  { name: 'the stored draft is damaged', word: '损坏', role: '我方', interrupt: async () => writeFileSync(draftPath(), '{"revision":') },
];
for (const c of interruptions) {
  await check(`材料分拣: autosave stops when ${c.name}`, async (page, problems) => {
    await openSorting(page);
    await c.interrupt();
    await choose(page, 'archive-unit-role', unitRow(page, '合同.pdf', '整份'), c.role);
    await page.getByTestId('archive-save-stopped').waitFor({ timeout: 30000 });
    assert.ok((await page.getByTestId('archive-save-stopped').textContent()).includes(c.word));
    // A damaged file, or one of another version, stays as it is; nothing is
    // written over it.
    if (c.word === '损坏' || c.word === '版本') {
      if (c.word === '版本') {
        assert.equal(JSON.parse(readFileSync(draftPath(), 'utf8')).state.version, 3);
        unlinkSync(draftPath());
      }
      assert.deepEqual(problems, []);
      return;
    }
    await page.getByTestId('archive-reopen').click();
    await page.getByTestId('archive-file').nth(3).waitFor({ timeout: 60000 });
    const reopened = await revisionOf(page);
    await choose(page, 'archive-unit-role', unitRow(page, '合同.pdf', '整份'), c.role);
    await savedAfter(page, reopened);
    assert.equal(await page.getByTestId('archive-save-stopped').count(), 0);
    assert.deepEqual(problems, []);
  });
}

await model.close?.();
if (standins) standins.kill('SIGTERM');
await finish();
