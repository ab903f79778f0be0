// 反馈 and 我的反馈 against the real program, which has no feedback service
// configured: the form shows the diagnostic bundle before anything is sent,
// 发送 answers the configuration text with how to configure it and names
// the Markdown copy it kept, 另存为 MD writes the report file, and 我的反馈
// says the service is not configured and shows no ticket and no badge.
//
//   node feedback_pages_test.mjs <runtime file> <data folder>   (QM_WORK: scratch folder)
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { runtimeInfo, startBrowser, openRoute, field, invoker } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const home = join(info.dataRoot, '..', '..', '..', '..');
const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(32, 1)]);

const { check, finish } = await startBrowser();

await check('反馈: the bundle is shown, and 发送 without a service keeps the report as a file', async (page, problems) => {
  await openRoute(page, info, '/feedback');
  const preview = page.getByTestId('feedback-diagnostic-json');
  await page.getByTestId('feedback-diagnostic').locator('summary').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="feedback-diagnostic-json"]')?.textContent?.includes('"installation_id"'), null, { timeout: 30000 });
  assert.match(await preview.textContent(), /"location_kind": "feedback"/);
  await field(page, 'feedback-description').fill('导入案件后页面空白');
  await page.getByTestId('feedback-screenshots').setInputFiles({ name: 'a.png', mimeType: 'image/png', buffer: png });
  await page.getByTestId('feedback-shot').first().waitFor({ timeout: 30000 });
  assert.equal(await page.getByTestId('feedback-shot').count(), 1);
  await page.getByTestId('feedback-send').click();
  const result = page.getByTestId('feedback-result');
  await result.waitFor({ timeout: 30000 });
  const text = await result.textContent();
  assert.match(text, /反馈上传未配置:缺少 QUILLMARK_TELEMETRY_URL \/ KEY/);
  assert.match(text, /hosted_backend_base_url/, 'the page says how to configure it');
  const saved = /报告已保存在：(.+\.md)/.exec(text)?.[1];
  assert.ok(saved, text);
  assert.ok(saved.startsWith(join(home, 'Documents', 'QuillMark 5', 'feedback')), saved);
  assert.match(readFileSync(saved, 'utf8'), /导入案件后页面空白/);
  assert.deepEqual(problems, []);
});

await check('反馈: 另存为 MD writes the report', async (page, problems) => {
  await openRoute(page, info, '/feedback');
  await page.waitForFunction(() => !document.querySelector('[data-testid="feedback-save-md"]')?.hasAttribute('disabled'), null, { timeout: 30000 });
  await field(page, 'feedback-description').fill('另存一份');
  await page.getByTestId('feedback-save-md').click();
  const result = page.getByTestId('feedback-result');
  await result.waitFor({ timeout: 30000 });
  const path = /已另存为：(.+\.md)/.exec(await result.textContent())?.[1];
  assert.ok(path && existsSync(path), path);
  assert.match(readFileSync(path, 'utf8'), /## 用户描述\n\n另存一份\n/);
  assert.deepEqual(problems, []);
});

await check("反馈: the page's own console errors and warnings travel in the bundle and the report", async (page, problems) => {
  await openRoute(page, info, '/cases');
  await page.evaluate(() => {
    window.dispatchEvent(new ErrorEvent('error', { message: '测试用前端错误', error: new Error('测试用前端错误') }));
    console.warn('测试用前端警告', { step: 2 });
    location.hash = '#/feedback';
  });
  await page.waitForFunction(() => !document.querySelector('[data-testid="feedback-save-md"]')?.hasAttribute('disabled'), null, { timeout: 30000 });
  await page.getByTestId('feedback-diagnostic').locator('summary').click();
  const bundle = JSON.parse(await page.getByTestId('feedback-diagnostic-json').textContent());
  assert.deepEqual(
    bundle.console_errors.map((e) => [e.level, e.message.split('\n')[0]]),
    [['error', '测试用前端错误'], ['warn', '测试用前端警告 {"step":2}']],
  );
  for (const e of bundle.console_errors) assert.ok(!Number.isNaN(Date.parse(e.at)), e.at);
  await page.getByTestId('feedback-save-md').click();
  const result = page.getByTestId('feedback-result');
  await result.waitFor({ timeout: 30000 });
  const path = /已另存为：(.+\.md)/.exec(await result.textContent())?.[1];
  assert.ok(path && existsSync(path), path);
  const md = readFileSync(path, 'utf8');
  assert.match(md, /## 前端 console \/ window\.onerror\(2 条\)\n\n- \*\*\[error\]\*\* \d{4}-\d\d-\d\dT[^\n]+\n  > 测试用前端错误/);
  assert.match(md, /- \*\*\[warn\]\*\* [^\n]+\n  > 测试用前端警告/);
  assert.deepEqual(problems, []);
});

await check('我的反馈: not configured, no tickets, no badge', async (page, problems) => {
  await openRoute(page, info, '/feedback/tickets');
  await page.getByTestId('my-feedback-empty').waitFor({ timeout: 30000 });
  assert.match(await page.getByTestId('my-feedback-note').textContent(), /反馈上传未配置/);
  assert.equal(await page.getByTestId('feedback-unread-badge').count(), 0);
  assert.deepEqual(await invoke('list_feedback_tickets'), []);
  assert.deepEqual(problems, []);
});

await finish();
