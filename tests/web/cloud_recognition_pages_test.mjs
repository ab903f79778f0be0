// Recognition on the cloud route a fresh installation starts with (TextIn's
// free lane), its service a stand-in on 127.0.0.1 that records every request:
// a short court notice drawn as text is read from its PDF and never uploaded,
// while a screenshot in the same folder is uploaded and comes back with the
// service's text, so the route was live all along.
//
//   node cloud_recognition_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFakeModelServer } from './fake_model_server.mjs';
import { runtimeInfo, startBrowser, openRoute, invoker, addVerifiedProvider, importThroughPage, until, writeLetterSpacedNotice } from './harness.mjs';
import { reporterAgent } from './reporter_agent.mjs';

const info = runtimeInfo();
const open = (page, route) => openRoute(page, info, route);
const work = process.env.QM_WORK;
const invoke = invoker(info);

// The free lane's parse service: each request's path and uploaded file
// (its name and first bytes), answered with one recognised paragraph.
const SERVICE_TEXT = '云端识别：聊天记录截图，赵六称月底还款。';
const uploads = [];
const service = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const name = /filename="([^"]*)"/.exec(body.toString('latin1'))?.[1] ?? '';
    const head = body.indexOf('\r\n\r\n', body.indexOf('filename='));
    uploads.push({
      path: req.url,
      name: Buffer.from(name, 'latin1').toString('utf8'),
      pdf: head >= 0 && body.subarray(head + 4, head + 9).toString('latin1') === '%PDF-',
    });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ code: 200, data: { elements: [{ type: 'NarrativeText', text: SERVICE_TEXT, page_number: 1 }] } }));
  });
});
await new Promise((r) => service.listen(0, '127.0.0.1', r));
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), textin_base_url: `http://127.0.0.1:${service.address().port}` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

// A chat screenshot: a picture, which only recognition can read.
async function writeScreenshot(path) {
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 720, height: 360 } });
    await page.setContent(
      `<!doctype html><meta charset="utf-8"><body style="font-size: 28px; padding: 40px; background: #fff">` +
        `<div>赵六：月底一定还款。</div><div>王五：好的。</div></body>`,
    );
    writeFileSync(path, await page.screenshot({ type: 'png' }));
  } finally {
    await browser.close();
  }
}

const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-cloud-route', respond: reporterAgent() });
const folder = join(work, '王五诉赵六借款纠纷');
mkdirSync(folder, { recursive: true });
await writeLetterSpacedNotice(join(folder, '传票.pdf'));
await writeScreenshot(join(folder, '聊天截图.png'));

const { check, finish } = await startBrowser();

await check('材料 on the cloud route: the notice drawn as text is never uploaded; the screenshot is', async (page, problems) => {
  await open(page, '/settings/ocr');
  const route = page.getByTestId('ocr-route');
  await route.waitFor({ timeout: 30000 });
  assert.equal(await route.getAttribute('data-kind'), 'free_lane');
  await addVerifiedProvider(page, info, model.url, 'sk-cloud-route');

  const caseId = await importThroughPage(page, info, folder);
  assert.ok(caseId);
  const detailOf = () => invoke('load_case_detail_v5', { caseFileId: caseId });
  const read = (d, rel) => {
    const item = d?.materials?.items?.find((i) => i.relativePath === rel);
    return item?.documentLinkId && ['completed', 'partial'].includes(item.processingState);
  };
  await until('both files have their text', async () => {
    const d = await detailOf();
    return read(d, '传票.pdf') && read(d, '聊天截图.png');
  }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify((await detailOf())?.materials?.items)} uploads ${JSON.stringify(uploads)}`));

  assert.deepEqual(uploads.filter((u) => u.pdf || u.name.includes('传票')), [], JSON.stringify(uploads));
  assert.ok(uploads.some((u) => u.path.startsWith('/api/v1/agent/parse/sync') && u.name.endsWith('.png')), JSON.stringify(uploads));

  await open(page, `/case/${caseId}`);
  await page.getByTestId('case-title').waitFor({ timeout: 30000 });
  await page.getByRole('tab', { name: /材料/ }).click();
  const text = page.getByTestId('material-text');
  for (const [rel, shown] of [['传票.pdf', /（2024）京0105民初12345号/], ['聊天截图.png', new RegExp(SERVICE_TEXT)]]) {
    const row = page.locator(`[data-material="${rel}"]`);
    await row.waitFor({ timeout: 30000 });
    assert.equal((await row.getByTestId('material-state').textContent()).trim(), '已识别', rel);
    await row.click();
    await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('[data-testid="material-text"]')?.textContent.replace(/\s+/g, '') ?? ''), shown.source, { timeout: 30000 });
  }
  assert.ok(await text.isVisible());
  assert.deepEqual(problems, []);
});

service.close();
await finish();
