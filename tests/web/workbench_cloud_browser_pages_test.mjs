// The cloud browser in a workbench conversation, against the real program
// and the Cloudflare stand-in (REST, wss relay, headless Chromium browsing
// site.test): 内测功能 → 云端网核浏览器 verifies the token, finds the account
// and switches the beta on; the scripted model opens the site, is refused a
// login link and takes a screenshot. The transcript names each call in
// Chinese with its steps, the refusal with its code and the screenshot as
// saved; the stand-in saw the session bound to site.test.
//
//   node workbench_cloud_browser_pages_test.mjs <runtime file> <data folder>   (QM_FAKE_CLOUDFLARE: the stand-in)
import assert from 'node:assert/strict';
import { field, invoker, openRoute, runtimeInfo, startBrowser, until } from './harness.mjs';
import { startFakeModelServer } from './fake_model_server.mjs';
import { startFakeCloudflare } from './fake_cloudflare_process.mjs';

const info = runtimeInfo();
const invoke = invoker(info);
const cloudflare = await startFakeCloudflare();
cloudflare.use(info.dataRoot);

const textOf = (content) => (typeof content === 'string' ? content : JSON.stringify(content ?? ''));
const toolResults = [];
const model = await startFakeModelServer({
  model: 'fake-chat',
  key: 'sk-cloud-browser',
  respond: (request) => {
    const tools = (request.tools ?? []).map((t) => t.function?.name);
    if (!tools.includes('cloud_browser_session')) return null;
    const messages = request.messages ?? [];
    const results = messages.filter((m) => m.role === 'tool');
    if (results.length === 0)
      return { toolCalls: [{ id: 'call-open', name: 'cloud_browser_session', arguments: JSON.stringify({ operations: [{ action: 'open', url: 'http://site.test/' }] }) }] };
    if (results.length === 1) {
      const opened = JSON.parse(textOf(results[0].content));
      const page = JSON.parse(opened.content);
      const login = page.nodes.find((n) => n.name === '登录');
      return {
        toolCalls: [
          { id: 'call-login', name: 'cloud_browser_session', arguments: JSON.stringify({ session_handle: opened.session_handle, operations: [{ action: 'click', ref: login.reference }] }) },
          { id: 'call-shot', name: 'cloud_browser_session', arguments: JSON.stringify({ session_handle: opened.session_handle, operations: [{ action: 'screenshot' }] }) },
        ],
      };
    }
    for (const m of results) toolResults.push({ id: m.tool_call_id, content: textOf(m.content) });
    return { content: '已在云端核查该网站首页，登录入口不可操作，截图已留存。' };
  },
});

const { check, finish } = await startBrowser();

await check('the token is verified on 内测功能, the model browses site.test, a login is refused and the screenshot kept', async (page, problems) => {
  await openRoute(page, info, '/settings/beta');
  await page.getByTestId('cloud-browser-token-state').waitFor({ timeout: 30000 });
  await field(page, 'cloud-browser-token').fill(cloudflare.token);
  await page.getByTestId('cloud-browser-save').click();
  await page.getByText(`已验证，自动识别到账号 ${cloudflare.account}。`).waitFor({ timeout: 30000 });
  assert.equal((await invoke('get_settings')).cloud_browser_beta_enabled, true);

  await openRoute(page, info, '/settings/providers');
  await page.getByTestId('add-provider').click();
  await field(page, 'provider-name').fill('云浏览器测试模型');
  await field(page, 'provider-endpoint').fill(model.url);
  await field(page, 'provider-key').fill('sk-cloud-browser');
  await page.getByTestId('provider-save').click();
  await page.locator('[data-testid="provider-result"], [data-testid="provider-error"]').first().waitFor({ timeout: 60000 });
  if (await page.getByTestId('provider-error').count()) assert.fail(await page.getByTestId('provider-error').textContent());

  const created = await invoke('create_ai_workspace_v5', { title: '网站核查', kind: 'writing' });
  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  await page.getByTestId('chat-empty').waitFor({ timeout: 30000 });
  await field(page, 'chat-input').fill('帮我看看 site.test 首页有什么');
  await page.getByTestId('chat-send').click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="chat-assistant-turn"]')]
    .some((x) => x.textContent.includes('截图已留存')), null, { timeout: 180000 });

  assert.deepEqual(await cloudflare.guardrails(), { allowedDomains: ['site.test'], allowedDomainSets: ['common-cdns'] });
  assert.match(toolResults.find((r) => r.id === 'call-login')?.content ?? '', /该操作涉及登录、验证码、支付、发送、删除或其他受限制动作，云浏览器已拒绝执行/);
  assert.match(toolResults.find((r) => r.id === 'call-shot')?.content ?? '', /final\.png/);

  await openRoute(page, info, `/workbench/${created.workspaceId}`);
  const calls = page.locator('[data-testid="tool-call"][data-tool="cloud_browser_session"]');
  await until('the three browser calls', async () => (await calls.count()) === 3, 30000);
  assert.equal((await calls.nth(0).getByTestId('tool-call-name').textContent()).trim(), '云浏览器交互会话');
  assert.match(await calls.nth(0).getByTestId('tool-call-detail').textContent(), /^打开 http:\/\/site\.test\//);
  const refused = page.locator('[data-testid="tool-call"][data-tool="cloud_browser_session"][data-ok="false"]');
  assert.equal(await refused.count(), 1);
  assert.match(await refused.getByTestId('tool-call-detail').textContent(), /^点击 · 失败：该操作涉及登录、验证码、支付、发送、删除或其他受限制动作，云浏览器已拒绝执行/);
  const shot = page.locator('[data-testid="tool-call"][data-tool="cloud_browser_session"][data-ok="true"]').last();
  assert.deepEqual(await shot.getByTestId('tool-call-note').allTextContents(), ['截图已保存为本地产物']);
  assert.deepEqual(problems, []);
});

await model.close();
await cloudflare.close();
await finish();
