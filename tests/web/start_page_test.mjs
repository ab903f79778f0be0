// Drives the start page in headless Chromium against a running program's
// loopback server: the page must show the version, the variant and the data
// folder that its commands answer, break no rule of the page's security
// policy, and get nothing from the back end without the key.
//
//   node start_page_test.mjs <runtime file> <expected data folder>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const [infoPath, expectedDataRoot] = process.argv.slice(2);
if (!infoPath || !expectedDataRoot) {
  console.error('usage: node start_page_test.mjs <loopback-ipc.json> <data root>');
  process.exit(2);
}
const info = JSON.parse(readFileSync(infoPath, 'utf8'));
const executablePath = process.env.QM_CHROMIUM || '/usr/bin/chromium';

const browser = await chromium.launch({ executablePath, headless: true });
let failed = 0;
let passed = 0;

async function check(name, fn) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // A command's refusal is the page's to show, not a page fault; what the
    // policy blocks logs its own "Refused to …" line.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
  });

  try {
    await fn(page, problems);
    console.log(`ok - ${name}`);
    passed += 1;
  } catch (err) {
    console.error(`not ok - ${name}\n${err.stack || err}`);
    failed += 1;
  } finally {
    await context.close();
  }
}

await check('the start page shows what its commands answer', async (page, problems) => {
  await page.goto(`${info.url}#token=${info.token}`);
  await page.waitForSelector('#page-status[data-state="ready"]', { timeout: 30000 });
  assert.equal(await page.textContent('#app-version'), 'v0.5.43');
  assert.equal(await page.textContent('#app-variant'), 'vuzIdo（stable）');
  assert.equal(await page.textContent('#data-root'), expectedDataRoot);
  assert.equal(await page.textContent('#product-name'), 'vuzIdo');
  assert.match(await page.textContent('#page-status'), /已连接后台/);
  // Nothing the policy blocked, no script error.
  assert.deepEqual(problems, []);
  // The key never went into a request line: the fragment stays in the page.
  assert.ok(!(await page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.includes('token')))));
});

await check('without the key the page gets refusals, not answers', async (page) => {
  await page.goto(info.url);
  await page.waitForSelector('#page-status[data-state="error"]', { timeout: 30000 });
  assert.equal(await page.getAttribute('#app-version', 'data-state'), 'error');
  assert.match(await page.textContent('#app-version'), /缺少有效的访问令牌/);
  assert.equal(await page.getAttribute('#data-root', 'data-state'), 'error');
});

await check('inline script is refused by the policy', async (page) => {
  await page.goto(`${info.url}#token=${info.token}`);
  await page.waitForSelector('#page-status[data-state="ready"]', { timeout: 30000 });
  const ran = await page.evaluate(() => new Promise((resolve) => {
    window.__inlineRan = false;
    document.addEventListener('securitypolicyviolation', () => resolve(window.__inlineRan), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    setTimeout(() => resolve(window.__inlineRan), 2000);
  }));
  assert.equal(ran, false);
});

await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
