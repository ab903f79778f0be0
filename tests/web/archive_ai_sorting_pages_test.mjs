// 案卷归档 → 材料分拣 → AI 整理 against the real program: a complaint and two
// chat screenshots of one conversation, recognised on our box, sorted by a
// stand-in model on 127.0.0.1. The first run's screenshot batch fails, so
// the job ends partial with its notes; the next start offers the saved
// batches, and resuming sends only the screenshot grouping, whose group is
// then confirmed, and a confirmed suggestion is taken into the plan.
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

// The stand-in model: every source of a sorting batch filed whole; a
// screenshot batch answered with its shots paired in order, or with 502
// while `groupingFails` holds.
let groupingFails = true;
let groupingRequests = 0;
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
      const paths = [...new Set([...prompt.matchAll(/relPath=([^（\n]+)（/g)].map((m) => m[1]))];
      const items = paths.map((relPath) => ({ relPath, code: 'lt_10', confidence: 0.8, reason: '关联材料', sourceRole: 'unknown' }));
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

async function openSorting(page) {
  await openRoute(page, info, `/case/${caseId}/archive`);
  await page.getByTestId('archive-file').nth(2).waitFor({ timeout: 60000 });
}

await check('AI 整理: a failed screenshot batch leaves the job partial with its notes', async (page, problems) => {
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
  await page.getByTestId('archive-ai-start').click();
  await until('the job ended', async () => (await stageOf(page)) === 'partial', 120000);
  await page.getByTestId('archive-ai-partial').waitFor();
  const notes = await notesOf(page);
  assert.ok(notes.some((n) => n.startsWith('第1/1批分组请求失败：模型服务暂时不可用（HTTP 502）')), JSON.stringify(notes));
  assert.ok(notes.some((n) => n.startsWith('图片分组未覆盖 2 张：')), JSON.stringify(notes));
  // The suggestions stand, each file with its whole-file span.
  const files = await page.getByTestId('archive-ai-file').evaluateAll((rows) => rows.map((r) => r.dataset.path).sort());
  assert.deepEqual(files, ['聊天一.png', '聊天二.png', '起诉状.pdf'].sort());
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
  await page.getByTestId('archive-ai-group-confirm').click();
  assert.equal(await group.getAttribute('data-state'), 'confirmed');
  // A confirmed suggestion taken into the plan gives the screenshot's unit its category.
  await page.locator('[data-testid="archive-ai-file"][data-path="聊天一.png"] [data-testid="archive-ai-span-apply"]').click();
  await until('the unit sorted', async () =>
    (await page.locator('[data-testid="archive-file"][data-path="聊天一.png"]').first().getAttribute('data-code')) === 'lt_10', 15000);
  assert.deepEqual(problems, []);
});

await model.close?.();
await finish();
