// Drives the start page in headless Chromium against a running program's
// loopback server: the page must show the version, the variant and the data
// folder that its commands answer, break no rule of the page's security
// policy, and get nothing from the back end without the key.
//
//   node start_page_test.mjs <runtime file> <expected data folder>
import assert from 'node:assert/strict';
import { runtimeInfo, startBrowser } from './harness.mjs';

const info = runtimeInfo();
const expectedDataRoot = info.dataRoot;
const { check, finish } = await startBrowser();

await check('the start page shows what its commands answer', async (page, problems) => {
  await page.goto(`${info.url}#token=${info.token}`);
  await page.waitForSelector('#page-status[data-state="ready"]', { timeout: 30000 });
  assert.equal(await page.textContent('#app-version'), 'v0.5.43');
  assert.equal(await page.textContent('#app-variant'), '卷宗台（stable）');
  assert.equal(await page.textContent('#data-root'), expectedDataRoot);
  assert.equal(await page.textContent('#product-name'), '卷宗台');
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

await finish();
