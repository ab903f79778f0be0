// 设置 → 外部服务 and 内测功能 → 云端网核浏览器 against the real program on a
// fresh home, with stand-ins for Firecrawl, the Cloudflare API and the
// company-data service on 127.0.0.1: the web service is chosen, the DeepSeek
// web key is reported missing, a wrong Firecrawl key is refused and nothing is
// stored, a good one is verified and stored; 企查查 keys are proved before
// they are kept (a refused key is not saved and the page says why), listed
// with their state, removed, and the switch 「企查查不可用时改用元典」 is kept;
// a Cloudflare token that reaches two accounts asks for the account id, one
// that reaches one finds it; 检测 API Key checks a key before it is saved;
// 要素式文书 lists the catalogue.
//
//   node external_services_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const account = '0123456789abcdef0123456789abcdef';

const seen = [];
const services = createServer((req, res) => {
  const auth = req.headers.authorization ?? '';
  seen.push(`${req.method} ${req.url} ${auth}`);
  const reply = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  if (req.url === '/v2/team/credit-usage') {
    if (auth !== 'Bearer fc-good-key') return reply(401, { error: 'Unauthorized' });
    return reply(200, { success: true, data: { remainingCredits: 480, planCredits: 500 } });
  }
  if (req.url === '/client/v4/user/tokens/verify') {
    if (!auth.startsWith('Bearer cf-')) return reply(401, { success: false });
    return reply(200, { success: true, result: { status: 'active' } });
  }
  if (req.url === '/client/v4/accounts') {
    const ids = auth === 'Bearer cf-two-accounts' ? [account, 'fedcba9876543210fedcba9876543210'] : [account];
    return reply(200, { success: true, result: ids.map((id) => ({ id })) });
  }
  reply(404, {});
});
await new Promise((r) => services.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${services.address().port}`;

// The company-data MCP server "company": its tool list for the one key it knows.
const goodKey = 'qcc-page-key-7731';
const qccSeen = [];
const qcc = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const msg = JSON.parse(body || '{}');
    qccSeen.push({ path: req.url, method: msg.method, authorization: req.headers.authorization });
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
v5.service_endpoints = {
  ...(v5.service_endpoints ?? {}),
  firecrawl_base_url: base,
  cloudflare_base_url: base,
  qichacha_base_url: `http://127.0.0.1:${qcc.address().port}/mcp`,
};
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const stored = async (id) => {
  const list = await invoke('list_v5_credential_metadata', { ownerScope: { scope: 'global' } });
  return list.filter((c) => c.provider_or_connector_id === id && c.state === 'valid');
};

const { check, finish } = await startBrowser();

await check('the web service is chosen and the DeepSeek web key is reported missing', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  const status = page.getByTestId('deepseek-web-status');
  await status.waitFor({ timeout: 30000 });
  assert.equal(await status.getAttribute('data-state'), 'missing');
  assert.match(await status.textContent(), /未配置 DeepSeek Key/);
  await page.getByTestId('web-service').click();
  await page.getByRole('option', { name: 'Firecrawl' }).click();
  await page.getByTestId('web-service-note').waitFor();
  assert.equal(await invoke('load_v5_web_search_provider'), 'firecrawl');
  assert.deepEqual(problems, []);
});

await check('a wrong Firecrawl key is refused and kept out of the vault; a good one is stored', async (page, problems) => {
  await openRoute(page, info, '/settings/external');
  await page.getByTestId('deepseek-web-status').waitFor({ timeout: 30000 });
  await field(page, 'research-key-research.firecrawl').fill('fc-wrong-key');
  await page.getByTestId('research-save-research.firecrawl').click();
  const error = page.getByTestId('research-error-research.firecrawl');
  await error.waitFor({ timeout: 30000 });
  assert.equal((await error.textContent()).trim(), 'Firecrawl 凭据无效或无权访问，请到设置中重新验证');
  assert.equal(await field(page, 'research-key-research.firecrawl').inputValue(), 'fc-wrong-key', 'the input stays');
  assert.deepEqual(await stored('research.firecrawl'), []);

  await field(page, 'research-key-research.firecrawl').fill('  Bearer fc-good-key ');
  await page.getByTestId('research-save-research.firecrawl').click();
  await page.getByText('Firecrawl API Key 与额度接口验证成功').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('research-key-state-research.firecrawl').textContent()).trim(), '已验证');
  assert.equal((await stored('research.firecrawl')).length, 1);
  assert.ok(seen.includes('GET /v2/team/credit-usage Bearer fc-good-key'), 'the key went out cleaned');
  assert.deepEqual(problems, []);
});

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
  assert.equal(qccSeen.at(-1).path, '/mcp/company/stream');
  assert.equal(qccSeen.at(-1).method, 'tools/list');

  await field(page, 'qcc-key-label').fill('主账号');
  await field(page, 'qcc-key-input').fill(`  Bearer ${goodKey} `);
  await page.getByTestId('qcc-key-add').click();
  await page.getByTestId('qcc-slot').first().waitFor({ timeout: 30000 });
  assert.equal(qccSeen.at(-1).authorization, `Bearer ${goodKey}`);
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
  const asked = qccSeen.length;
  await page.evaluate(() => {
    document.querySelector('[data-testid="qcc-key-label"] input, input[data-testid="qcc-key-label"]').removeAttribute('maxlength');
  });
  await field(page, 'qcc-key-label').fill('一二三四五六七八九十一二三四五六七八九十一二三四五');
  await field(page, 'qcc-key-input').fill(goodKey);
  await page.getByTestId('qcc-key-add').click();
  await until('the label refusal', async () => /标签最多 24 个字/.test((await error.textContent().catch(() => '')) ?? ''), 15000);
  assert.equal(qccSeen.length, asked);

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
  const onDisk = JSON.parse(readFileSync(settingsPath, 'utf8'));
  assert.equal(onDisk.migrated.tools.enterprise_fallback_to_yuandian, false);
  await openRoute(page, info, '/settings/external');
  await toggle.waitFor({ timeout: 30000 });
  await until('the switch read back', async () => (await on()) === false, 15000);
  assert.deepEqual(problems, []);
});

await check('云端网核浏览器: two accounts ask for the id, one is found', async (page, problems) => {
  await openRoute(page, info, '/settings/beta');
  await page.getByTestId('cloud-browser-token-state').waitFor({ timeout: 30000 });
  await field(page, 'cloud-browser-token').fill('cf-two-accounts');
  await page.getByTestId('cloud-browser-save').click();
  const error = page.getByTestId('cloud-browser-error');
  await error.waitFor({ timeout: 30000 });
  assert.match(await error.textContent(), /你的 Token 能访问多个账号，请手填要使用的 Account ID/);
  assert.deepEqual(await stored('browser.cloudflare'), []);

  await field(page, 'cloud-browser-token').fill('cf-one-account');
  await page.getByTestId('cloud-browser-save').click();
  await page.getByText(`已验证，自动识别到账号 ${account}。`).waitFor({ timeout: 30000 });
  const settings = await invoke('get_settings');
  assert.equal(settings.cloudflare_account_id, account);
  assert.equal(settings.cloud_browser_beta_enabled, true);
  assert.equal((await stored('browser.cloudflare')).length, 1);
  assert.deepEqual(problems, []);
});

await check('AI 服务: keys are checked before they are saved, and the model list fills the picker', async (page, problems) => {
  const model = await startFakeModelServer({ model: 'fake-chat', key: 'sk-page-check' });
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('key-check').waitFor({ timeout: 30000 });
  await field(page, 'key-check-key').fill('ab');
  await page.getByTestId('key-check-run').click();
  await page.getByTestId('key-check-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('key-check-error').textContent()).trim(), '格式不像 DeepSeek API key(应以 sk- 开头)');

  await page.getByTestId('key-check-vendor').click();
  await page.getByRole('option', { name: 'OpenAI 兼容接口' }).click();
  await field(page, 'key-check-endpoint').fill(model.url);
  await field(page, 'key-check-key').fill('sk-page-check');
  await page.getByTestId('key-check-list').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="key-check-model"]')?.textContent?.includes('fake-chat'), null, { timeout: 30000 });
  await page.getByTestId('key-check-run').click();
  await page.getByTestId('key-check-ok').waitFor({ timeout: 30000 });
  const probe = model.seen.find((r) => r.method === 'POST');
  assert.equal(JSON.parse(probe.body).model, 'fake-chat');
  assert.equal(JSON.parse(probe.body).max_tokens, 16);

  await field(page, 'key-check-key').fill('sk-someone-else');
  await page.getByTestId('key-check-run').click();
  await page.getByTestId('key-check-error').waitFor({ timeout: 30000 });
  assert.equal((await page.getByTestId('key-check-error').textContent()).trim(), 'API Key 无效或已过期(401/403)');
  await model.close();
  assert.deepEqual(problems, []);
});

await check('要素式文书: the catalogue by category, the forms with a schema marked', async (page, problems) => {
  await openRoute(page, info, '/element-templates');
  const groups = page.getByTestId('element-groups');
  await groups.waitFor({ timeout: 30000 });
  assert.equal(await groups.getAttribute('data-count'), '85');
  assert.equal(await page.locator('section[data-category]').count(), 10);
  assert.equal(await page.locator('li[data-type] .el-tag').count(), 50);
  assert.equal(await page.locator('li[data-type="application_distribution"] .el-tag').count(), 0);
  await field(page, 'element-search').fill('离婚');
  await page.waitForFunction(() => document.querySelectorAll('li[data-type]').length === 4, null, { timeout: 10000 });
  assert.deepEqual(problems, []);
});

services.close();
qcc.close();
await finish();
