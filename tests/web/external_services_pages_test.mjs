// 设置 → 外部服务 against the real program on a fresh home: 企查查 keys are
// proved with a stand-in company-data service on 127.0.0.1 before they are
// kept (a refused key is not saved and the page says why), listed with
// their state, removed, and the switch 「企查查不可用时改用元典」 is kept.
//
//   node external_services_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);

// The company-data MCP server "company": its tool list for the one key it knows.
const goodKey = 'qcc-page-key-7731';
const seen = [];
const qcc = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const msg = JSON.parse(body || '{}');
    seen.push({ path: req.url, method: msg.method, authorization: req.headers.authorization });
    if (req.headers.authorization !== `Bearer ${goodKey}`) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end('{"message":"unauthorized"}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { tools: [{ name: 'get_company_by_query' }, { name: 'get_shareholder_info' }] } }));
  });
});
await new Promise((r) => qcc.listen(0, '127.0.0.1', r));
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), qichacha_base_url: `http://127.0.0.1:${qcc.address().port}/mcp` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const { check, finish } = await startBrowser();
const slots = () => invoke('list_credential_slots', { providerOrConnectorId: 'connector.qcc' });

await check('外部服务: a refused key is not kept, a proved one is listed and removed', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  await page.getByTestId('external-services').waitFor({ timeout: 30000 });
  await page.getByTestId('qcc-slots-empty').waitFor();

  await field(page, 'qcc-key-input').fill('qcc-wrong-key-0000');
  await page.getByTestId('qcc-key-add').click();
  const error = page.getByTestId('external-services-error');
  await error.waitFor({ timeout: 30000 });
  assert.match(await error.textContent(), /企查查 API Key 无效或已失效（401），请检查后重新填写/);
  assert.deepEqual(await slots(), []);
  assert.equal(seen.at(-1).path, '/mcp/company/stream');
  assert.equal(seen.at(-1).method, 'tools/list');

  await field(page, 'qcc-key-label').fill('主账号');
  await field(page, 'qcc-key-input').fill(`  Bearer ${goodKey} `);
  await page.getByTestId('qcc-key-add').click();
  await page.getByTestId('qcc-slot').first().waitFor({ timeout: 30000 });
  assert.equal(seen.at(-1).authorization, `Bearer ${goodKey}`);
  assert.equal((await page.getByTestId('qcc-slot-title').textContent()).trim(), '主账号');
  assert.equal((await page.getByTestId('qcc-slot-status').textContent()).trim(), '可用');
  assert.match(await page.getByTestId('qcc-slots').textContent(), /尾号 7731/);
  assert.match(await page.getByTestId('external-services-note').textContent(), /验证通过/);
  assert.equal(await field(page, 'qcc-key-input').inputValue(), '');
  assert.doesNotMatch(await page.locator('body').textContent(), new RegExp(goodKey));
  const kept = await slots();
  assert.equal(kept.length, 1);
  assert.equal(kept[0].label, '主账号');
  assert.equal(kept[0].state, 'valid');

  // A label too long is refused before the service is asked.
  const asked = seen.length;
  await page.evaluate(() => {
    document.querySelector('[data-testid="qcc-key-label"] input, input[data-testid="qcc-key-label"]').removeAttribute('maxlength');
  });
  await field(page, 'qcc-key-label').fill('一二三四五六七八九十一二三四五六七八九十一二三四五');
  await field(page, 'qcc-key-input').fill(goodKey);
  await page.getByTestId('qcc-key-add').click();
  await until('the label refusal', async () => /标签最多 24 个字/.test((await error.textContent().catch(() => '')) ?? ''), 15000);
  assert.equal(seen.length, asked);

  await page.getByTestId('qcc-slot-remove').click();
  await page.getByTestId('qcc-slots-empty').waitFor({ timeout: 15000 });
  assert.deepEqual(await slots(), []);
  assert.deepEqual(problems, []);
});

await check('外部服务: the fallback switch is kept in the settings', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  const toggle = page.getByTestId('enterprise-fallback');
  await toggle.waitFor({ timeout: 30000 });
  const on = () => toggle.evaluate((el) => el.classList.contains('is-checked'));
  assert.equal(await on(), true);
  assert.equal((await invoke('get_settings')).enterprise_fallback_to_yuandian, true);
  await toggle.click();
  await until('the switch saved', async () => (await invoke('get_settings')).enterprise_fallback_to_yuandian === false, 15000);
  assert.match(await page.getByTestId('external-services-note').textContent(), /不再改用元典/);
  const stored = JSON.parse(readFileSync(settingsPath, 'utf8'));
  assert.equal(stored.migrated.tools.enterprise_fallback_to_yuandian, false);
  await openRoute(page, info, '/settings/external');
  await toggle.waitFor({ timeout: 30000 });
  await until('the switch read back', async () => (await on()) === false, 15000);
  assert.deepEqual(problems, []);
});

qcc.close();
await finish();
