// 案卷归档 → 材料分拣 → AI 整理 against the real program: a complaint and two
// chat screenshots of one conversation, recognised on our box, sorted by a
// stand-in model on 127.0.0.1. A first run is cancelled while the model
// holds its request, with the note that the call may still be billed. The
// next run's screenshot batch fails, so the job ends partial with its notes,
// the complaint's page spans with their excerpts and the fee page withheld;
// the next start offers the saved
// batches, and resuming sends only the screenshot grouping; a confirmed
// suggestion is taken into the plan, the group is confirmed into one
// image-group unit that takes the other screenshot's suggestion (kept when
// the draft is opened again, and shown as decided when the groups are
// restored) and split apart.
//
//   node archive_ai_sorting_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, field, invoker, writePdf, useOurBox, until } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const work = process.env.QM_WORK;

// The stand-in model: the complaint's two pages as a complaint and a fee
// voucher, every other source of a sorting batch filed whole; a screenshot
// batch answered with its shots paired in order, or with 502 while
// `groupingFails` holds. While `holdSorting` is set a sorting request gets
// no answer until `releaseHeld()`.
let groupingFails = true;
let groupingRequests = 0;
let holdSorting = false;
let releaseHeld = () => {};
const otherwise = reporterAgent();
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-ai-sorting-test',
  respond: (request) => {
    const prompt = request.messages?.[0]?.content ?? '';
    if (typeof prompt === 'string' && prompt.includes('属于同一段聊天/会话')) {
      groupingRequests += 1;
      if (groupingFails) return { status: 502, message: 'bad gateway' };
      const ids = [...prompt.matchAll(/- id=(img-\d{4}) /g)].map((m) => m[1]);
      const groups = [];
      for (let i = 0; i + 1 < ids.length; i += 2) groups.push({ members: [ids[i], ids[i + 1]], title: '项目群', orderBasis: 'none' });
      return { content: JSON.stringify({ groups, note: '' }) };
    }
    if (typeof prompt === 'string' && prompt.includes('### 来源')) {
      if (holdSorting) return { until: new Promise((resolve) => (releaseHeld = resolve)), content: '{"items":[],"note":""}' };
      const paths = [...new Set([...prompt.matchAll(/relPath=([^（\n]+)（/g)].map((m) => m[1]))];
      const items = paths.flatMap((relPath) =>
        relPath === '起诉状.pdf'
          ? [
              { relPath, code: 'lt_7', confidence: 0.9, reason: '起诉状', sourceRole: 'our', start: 1, end: 1, quote: '民事起诉状' },
              { relPath, code: 'lt_5', confidence: 0.6, reason: '收费凭证', sourceRole: 'our', start: 2, end: 2, quote: '事实与理由' },
            ]
          : [{ relPath, code: 'lt_10', confidence: 0.8, reason: '关联材料', sourceRole: 'unknown' }],
      );
      return { content: JSON.stringify({ items, note: '' }) };
    }
    return otherwise(request);
  },
});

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

const folder = join(work, '丙公司诉丁公司服务合同纠纷');
mkdirSync(folder, { recursive: true });
await writePdf(join(folder, '起诉状.pdf'), ['<p>民事起诉状</p>', '<p>事实与理由</p>']);
await writeChat(join(folder, '聊天一.png'), ['会话：项目群', '明天上午九点在法院门口集合', '收到我把证据目录带上']);
await writeChat(join(folder, '聊天二.png'), ['会话：项目群', '明天上午九点在法院门口集合', '好的我负责打印起诉状']);

const { check, finish } = await startBrowser();
let caseId = '';

const notesOf = (page) => page.getByTestId('archive-ai-note').allTextContents();
const stageOf = (page) => page.getByTestId('archive-ai').getAttribute('data-stage');

// `rows`: the units the plan shows (3, or 2 with the screenshots grouped).
async function openSorting(page, rows = 3) {
  await openRoute(page, info, `/case/${caseId}/archive`);
  await page.getByTestId('archive-file').nth(rows - 1).waitFor({ timeout: 60000 });
}

// The unit table as path:range:members rows.
const unitRows = (page) =>
  page.getByTestId('archive-file').evaluateAll((rows) => rows.map((r) => `${r.dataset.path}:${r.dataset.coverage}:${r.dataset.members}`).sort());
const revisionOf = async (page) => Number(await page.getByTestId('archive-save-state').getAttribute('data-revision'));
async function savedAfter(page, before) {
  await until('the draft saved', async () => {
    const state = page.getByTestId('archive-save-state');
    return (await revisionOf(page)) > before && (await state.getAttribute('data-state')) === 'saved';
  }, 30000);
}

await check('AI 整理: a cancel drops the held request; a failed screenshot batch leaves the next job partial', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('整理测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-ai-sorting-test');
  await page.getByTestId('provider-save').click();
  await page.getByTestId('provider-result').waitFor({ timeout: 60000 });
  await useOurBox(page, info);
  const imported = await invoke('import_case_folder_v5', { input: { path: folder, primaryClassification: 'civil_commercial' } });
  caseId = imported.caseId;
  assert.ok(caseId, JSON.stringify(imported));
  await until('the materials recognised', async () => {
    const items = (await invoke('load_case_detail_v5', { caseFileId: caseId })).materials.items;
    const recognised = items.filter((i) => i.documentLinkId && i.contentKey).map((i) => i.relativePath ?? i.name ?? i.title);
    return ['起诉状.pdf', '聊天一.png', '聊天二.png'].every((name) => recognised.includes(name));
  });
  await openSorting(page);
  const chats = () => model.seen.filter((r) => r.url.endsWith('/chat/completions')).length;

  // Cancelled while the model holds the sorting request: the page says the
  // remote call may still be billed, the job ends cancelled, nothing more is sent.
  holdSorting = true;
  const beforeCancel = chats();
  await page.getByTestId('archive-ai-start').click();
  await until('the sorting request held', async () => chats() === beforeCancel + 1, 60000);
  await page.getByTestId('archive-ai-cancel').click();
  const cancelNote = page.getByTestId('archive-ai-cancel-note');
  await cancelNote.waitFor({ timeout: 15000 });
  assert.equal(
    (await cancelNote.textContent()).trim(),
    '已丢弃本机正在等待的请求。远端服务是否已经停止这次调用无法确认，可能仍会计费。',
  );
  await until('the job cancelled', async () => (await stageOf(page)) === 'cancelled', 15000);
  assert.equal(await page.getByTestId('archive-ai-stage').textContent().then((t) => t.trim()), '已取消');
  assert.equal(await page.getByTestId('archive-ai-cancel').count(), 0);
  assert.equal(await page.getByTestId('archive-ai-file').count(), 0);
  holdSorting = false;
  releaseHeld();
  await page.waitForTimeout(1500);
  assert.equal(chats(), beforeCancel + 1, 'no request after the cancel');

  await page.getByTestId('archive-ai-start').click();
  await until('the job ended', async () => (await stageOf(page)) === 'partial', 120000);
  await page.getByTestId('archive-ai-partial').waitFor();
  assert.equal(await cancelNote.count(), 0);
  const notes = await notesOf(page);
  assert.ok(notes.some((n) => n.startsWith('第1/1批分组请求失败：模型服务暂时不可用（HTTP 502）')), JSON.stringify(notes));
  assert.ok(notes.some((n) => n.startsWith('图片分组未覆盖 2 张：')), JSON.stringify(notes));
  // The suggestions stand: the screenshots whole, the complaint by its pages.
  const files = await page.getByTestId('archive-ai-file').evaluateAll((rows) => rows.map((r) => r.dataset.path).sort());
  assert.deepEqual(files, ['聊天一.png', '聊天二.png', '起诉状.pdf'].sort());
  // Each page span shows its page's own text; the fee page without a payee
  // is held back with its reason and cannot be taken.
  const spans = page.locator('[data-testid="archive-ai-file"][data-path="起诉状.pdf"] [data-testid="archive-ai-span"]');
  assert.equal(await spans.count(), 2);
  assert.equal(await spans.nth(0).getAttribute('data-code'), 'lt_7');
  assert.equal(await spans.nth(0).getAttribute('data-confirmed'), 'yes');
  assert.match(await spans.nth(0).getByTestId('archive-ai-excerpt').textContent(), /民事起诉状/);
  assert.doesNotMatch(await spans.nth(0).getByTestId('archive-ai-excerpt').textContent(), /事实与理由/);
  assert.equal(await spans.nth(0).getByTestId('archive-ai-withheld').count(), 0);
  assert.equal(await spans.nth(1).getAttribute('data-code'), 'unclassified');
  assert.equal(await spans.nth(1).getAttribute('data-confirmed'), 'no');
  assert.match(await spans.nth(1).getByTestId('archive-ai-excerpt').textContent(), /事实与理由/);
  assert.match(await spans.nth(1).getByTestId('archive-ai-withheld').textContent(), /^\s*待核验收费：/);
  assert.ok(await spans.nth(1).getByTestId('archive-ai-span-apply').isDisabled());
  assert.equal(await page.getByTestId('archive-ai-group').count(), 0);
  assert.deepEqual(problems, []);
});

await check('AI 整理: the next start offers the saved batches and resuming groups the screenshots', async (page, problems) => {
  groupingFails = false;
  const before = groupingRequests;
  const sent = model.seen.length;
  await openSorting(page);
  await page.getByTestId('archive-ai-start').click();
  await page.getByTestId('archive-ai-recovery').waitFor({ timeout: 30000 });
  await page.getByTestId('archive-ai-resume').click();
  await until('the job ended', async () => ['done', 'partial'].includes(await stageOf(page)), 120000);
  assert.equal(await stageOf(page), 'done', JSON.stringify(await notesOf(page)));
  // Only the screenshot batch was asked: the sorting batch came from its checkpoint.
  assert.equal(groupingRequests - before, 1);
  assert.equal(model.seen.slice(sent).filter((r) => r.url.endsWith('/chat/completions')).length, 1);
  const group = page.getByTestId('archive-ai-group');
  assert.equal(await group.count(), 1);
  assert.equal(await group.getAttribute('data-title'), '项目群');
  assert.match(await group.textContent(), /聊天一\.png/);
  assert.match(await group.textContent(), /聊天二\.png/);
  assert.ok((await notesOf(page)).includes('图片分组：提出 1 组建议，等待第二步复核后采用。'));
  // A confirmed suggestion taken into the plan gives the screenshot's unit its category.
  await page.locator('[data-testid="archive-ai-file"][data-path="聊天一.png"] [data-testid="archive-ai-span-apply"]').click();
  await until('the unit sorted', async () =>
    (await page.locator('[data-testid="archive-file"][data-path="聊天一.png"]').first().getAttribute('data-code')) === 'lt_10', 15000);
  // The confirmed group becomes one unit of both screenshots, in the group's order.
  const revision = await revisionOf(page);
  await page.getByTestId('archive-ai-group-confirm').click();
  assert.equal(await group.getAttribute('data-state'), 'confirmed');
  await until('the group unit', async () => (await page.getByTestId('archive-file').count()) === 2, 15000);
  const grouped = page.locator('[data-testid="archive-file"][data-coverage="图片组（2 张）"]');
  assert.equal(await grouped.count(), 1);
  const members = (await grouped.getAttribute('data-members')).split('、');
  assert.deepEqual([...members].sort(), ['聊天一.png', '聊天二.png'].sort());
  assert.equal(await grouped.getAttribute('data-path'), members[0]);
  // The other screenshot's suggestion, taken now, gives the group's unit its category.
  await page.locator('[data-testid="archive-ai-file"][data-path="聊天二.png"] [data-testid="archive-ai-span-apply"]').click();
  await until('the group unit sorted', async () => (await grouped.getAttribute('data-code')) === 'lt_10', 15000);
  assert.equal(await page.getByTestId('archive-file').count(), 2);
  await savedAfter(page, revision);
  assert.deepEqual(problems, []);
});

await check('AI 整理: the saved group unit stays, and splitting the group gives each screenshot its own unit', async (page, problems) => {
  await openSorting(page, 2);
  const saved = await unitRows(page);
  assert.equal(saved.length, 2);
  assert.ok(saved.some((r) => r.includes(':图片组（2 张）:')), JSON.stringify(saved));
  // The groups again from the saved work, without asking the model.
  const sent = model.seen.length;
  await page.getByTestId('archive-ai-start').click();
  await page.getByTestId('archive-ai-recovery').waitFor({ timeout: 30000 });
  await page.getByTestId('archive-ai-restore').click();
  await until('the job ended', async () => ['done', 'partial', 'failed'].includes(await stageOf(page)), 120000);
  assert.equal(model.seen.slice(sent).filter((r) => r.url.endsWith('/chat/completions')).length, 0);
  const group = page.getByTestId('archive-ai-group');
  assert.equal(await group.count(), 1, JSON.stringify(await notesOf(page)));
  // The plan holds the group's unit, so the restored group shows as decided;
  // splitting gives the pictures back.
  assert.equal(await group.getAttribute('data-state'), 'confirmed');
  assert.ok(await page.getByTestId('archive-ai-group-confirm').isDisabled());
  assert.equal(await page.getByTestId('archive-file').count(), 2);
  const before = await revisionOf(page);
  await page.getByTestId('archive-ai-group-split').click();
  assert.equal(await group.getAttribute('data-state'), 'split');
  await until('the pictures apart', async () => (await page.getByTestId('archive-file').count()) === 3, 15000);
  assert.deepEqual(await unitRows(page), ['聊天一.png:图片:聊天一.png', '聊天二.png:图片:聊天二.png', '起诉状.pdf:整份:起诉状.pdf']);
  await savedAfter(page, before);
  await openSorting(page);
  assert.deepEqual(await unitRows(page), ['聊天一.png:图片:聊天一.png', '聊天二.png:图片:聊天二.png', '起诉状.pdf:整份:起诉状.pdf']);
  assert.equal(await page.getByTestId('archive-ai-group-error').count(), 0);
  assert.deepEqual(problems, []);
});

await model.close?.();
await finish();
