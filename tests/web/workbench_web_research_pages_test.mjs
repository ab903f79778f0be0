// The workbench conversation with the web research connectors, against the
// real program and a Firecrawl stand-in on 127.0.0.1: without a Firecrawl
// key the model is not offered `firecrawl_search`; with one saved in
// 设置 → 外部服务 the scripted model searches, the call goes out once with
// the key, and the stored turn names the tool in Chinese with its query
// and the page it found (title, address and date).
//
//   node workbench_web_research_pages_test.mjs <runtime file> <data folder>
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeModelServer } from './fake_model_server.mjs';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const key = 'fc-web-page-key-4417';

const seen = [];
const firecrawl = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const auth = req.headers.authorization ?? '';
    seen.push({ line: `${req.method} ${req.url} ${auth}`, body });
    const reply = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (auth !== `Bearer ${key}`) return reply(401, { error: 'Unauthorized' });
    if (req.url === '/v2/team/credit-usage') return reply(200, { success: true, data: { remainingCredits: 300 } });
    if (req.url === '/v2/search')
      return reply(200, { success: true, data: { web: [{ url: 'https://example.cn/penalty', title: '违约金调整的裁判规则',
        description: '当事人请求调整过高违约金的，法院以实际损失为基础衡量。', publishedDate: '2025-03-01' }] } });
    reply(404, {});
  });
});
await new Promise((r) => firecrawl.listen(0, '127.0.0.1', r));
const settingsPath = join(info.dataRoot, 'v5', 'settings.json');
const v5 = JSON.parse(readFileSync(settingsPath, 'utf8'));
v5.service_endpoints = { ...(v5.service_endpoints ?? {}), firecrawl_base_url: `http://127.0.0.1:${firecrawl.address().port}` };
writeFileSync(settingsPath, JSON.stringify(v5, null, 2), { mode: 0o600 });

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const offered = [];
const toolResults = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-web-research',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('web_search')) return null;
    const messages = request.messages ?? [];
    const last = messages.at(-1);
    if (last?.role !== 'tool') {
      offered.push(tools);
      if (!tools.includes('firecrawl_search')) return { content: '没有 Firecrawl，先用一般检索。' };
      return { toolCalls: [{ id: 'call-fc', name: 'firecrawl_search', arguments: JSON.stringify({ query: '违约金 调整 裁判规则' }) }] };
    }
    for (const m of messages) if (m.role === 'tool') toolResults.push({ id: m.tool_call_id, content: textOf(m.content) });
    return { content: '已用 Firecrawl 检索到公开资料。' };
  },
});

const { check, finish } = await startBrowser();

await check('Firecrawl is offered only with its key, and its search shows in the tool activity', async (page, problems) => {
  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('网络检索测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-web-research');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  const created = await invoke('create_ai_workspace_v5', { title: '违约金检索', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('违约金过高能调整吗？');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('先用一般检索')), null, { timeout: 120000 });
  assert.equal(offered.length, 1);
  assert.ok(!offered[0].includes('firecrawl_search'), 'no key, no Firecrawl tools');

  await openRoute(page, info, '/settings/external');
  await field(page, 'research-key-research.firecrawl').fill(key);
  await page.getByTestId('research-save-research.firecrawl').click();
  await page.getByText('Firecrawl API Key 与额度接口验证成功').waitFor({ timeout: 30000 });

  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await field(page, 'chat-input').fill('再查一下公开的裁判规则。');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('已用 Firecrawl 检索到公开资料')), null, { timeout: 120000 });
  assert.ok(offered[1].includes('firecrawl_search') && offered[1].includes('firecrawl_scrape'), 'offered with the key');
  const searches = seen.filter((s) => s.line.startsWith('POST /v2/search'));
  assert.equal(searches.length, 1);
  assert.equal(searches[0].line, `POST /v2/search Bearer ${key}`);
  assert.equal(JSON.parse(searches[0].body).query, '违约金 调整 裁判规则');
  const answer = JSON.parse(toolResults.find((r) => r.id === 'call-fc')?.content ?? '{}');
  assert.equal(answer.provider, 'firecrawl');
  assert.equal(answer.results?.[0]?.url, 'https://example.cn/penalty');
  assert.ok(!JSON.stringify(answer).includes(key), 'the key stays out of the answer');

  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const call = page.locator('[data-testid="tool-call"][data-tool="firecrawl_search"]');
  await until('the stored search', async () => (await call.count()) === 1, 30000);
  assert.equal(await call.getAttribute('data-ok'), 'true');
  assert.equal((await call.getByTestId('tool-call-name').textContent()).trim(), 'Firecrawl 搜索');
  assert.equal((await call.getByTestId('tool-call-detail').textContent()).trim(), '违约金 调整 裁判规则');
  const result = call.getByTestId('tool-call-result');
  assert.equal(await result.count(), 1);
  assert.match(await result.textContent(), /违约金调整的裁判规则/);
  assert.match(await result.textContent(), /https:\/\/example\.cn\/penalty · 2025-03-01/);
  assert.deepEqual(problems, []);
});

await model.close();
firecrawl.close();
await finish();
